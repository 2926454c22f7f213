// Start-up recovery on real files: fragmented videos and tracks made with
// ffmpeg, a library on disk read back through its own queries.
#include "shell/recovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "commands/library_cell.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "platform/mp4/fmp4.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    auto cell = commands::open_library_cell(root_ / "library.db");
    ASSERT_TRUE(cell) << cell.error();
    library_ = std::move(*cell);
  }

  // A row as a killed run leaves it and the start-up marks it.
  void insert(const std::string& id, const fs::path& video, std::int64_t started_at,
              const char* content_type = "raid", bool aborted = true) {
    auto guard = library_->lock();
    library::ActiveRecording row;
    row.id = id;
    row.content_type = content_type;
    row.title = "Vexie";
    row.started_at = started_at;
    ASSERT_TRUE(library::insert_recording(**guard, row));
    ASSERT_TRUE(library::run_statement(
        **guard, "UPDATE recordings SET file_path = ?1, ended_at = ?2, aborted = ?3 WHERE id = ?4",
        {video.string(), started_at, std::int64_t{aborted ? 1 : 0}, id}));
  }

  std::string column(const std::string& id, const char* expression) {
    auto guard = library_->lock();
    auto value = library::query_integer(
        **guard,
        (std::string("SELECT ") + expression + " FROM recordings WHERE id = '" + id + "'").c_str());
    return value ? std::to_string(*value) : "NULL";
  }

  static bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -v error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
  }

  dl::test::TempDir tmp_{"dl_recovery"};
  fs::path root_;
  LibraryCell library_;
};

TEST_F(Recovery, FragmentedVideoAndTracksBecomePlainAndTheRowGetsItsRealEnd) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "no ffmpeg";
  const fs::path folder = root_ / "recording_1";
  fs::create_directories(folder);
  const fs::path video = folder / "recording_1.mp4";
  const std::string frag = " -movflags frag_keyframe+empty_moov+default_base_moof ";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x64:rate=10 -t 2 -c:v libx264 -g 10" + frag +
                     video.string()));
  for (const char* track : {"recording_1.game.m4a", "recording_1.mic.m4a"}) {
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=2 -c:a aac" + frag +
                       (folder / track).string()));
  }
  ASSERT_TRUE(platform::mp4::probe_fmp4(video));
  insert("a", video, 1'000'000);

  testing::LogCapture logs;
  repair_aborted_recordings({{"a", video.string()}}, library_);

  for (const fs::path& file :
       {video, folder / "recording_1.game.m4a", folder / "recording_1.mic.m4a"}) {
    EXPECT_FALSE(platform::mp4::probe_fmp4(file)) << file;
  }
  EXPECT_TRUE(library::check_mp4_boxes(video));
  EXPECT_EQ(column("a", "video_broken"), "0");
  EXPECT_EQ(column("a", "aborted"), "1");
  // The end is the start plus the recovered length (2 s of frames).
  const std::int64_t length = std::stoll(column("a", "ended_at - started_at"));
  EXPECT_GE(length, 1'800);
  EXPECT_LE(length, 2'200);
  const auto lines = logs.messages_of("dusklanterns");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("recording a: recovered ") &&
                                   line.ends_with(" s after a crash");
                          }),
            1);

  // A second start finds it examined, and its end is not moved again.
  repair_aborted_recordings({{"a", video.string()}}, library_);
  EXPECT_EQ(std::stoll(column("a", "ended_at - started_at")), length);
}

// The exit finished the video but not its row: the row gets the video's
// length as its end.
TEST_F(Recovery, APlainVideoGivesItsRowTheRealEnd) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "no ffmpeg";
  const fs::path video = root_ / "plain.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x64:rate=10 -t 3 -c:v libx264 " + video.string()));
  ASSERT_FALSE(platform::mp4::probe_fmp4(video));
  const auto length = plain_mp4_duration_ms(video);
  ASSERT_TRUE(length);
  EXPECT_NEAR(static_cast<double>(*length), 3'000.0, 150.0);
  insert("plain", video, 1'000'000);
  repair_aborted_recordings({{"plain", video.string()}}, library_);
  EXPECT_EQ(column("plain", "ended_at - started_at"), std::to_string(*length));
  EXPECT_EQ(column("plain", "video_broken"), "0");
  EXPECT_EQ(column("plain", "aborted"), "1");
  // A file without a movie header has no length.
  std::ofstream(root_ / "junk.mp4") << "not a video";
  EXPECT_FALSE(plain_mp4_duration_ms(root_ / "junk.mp4"));
  EXPECT_FALSE(plain_mp4_duration_ms(root_ / "missing.mp4"));
}

// The video holds its lead-in before the pull's start line, or began inside
// the pull: the row ends where the recording stopped, not one lead-in later.
TEST_F(Recovery, TheRecoveredEndLeavesOutTheLeadIn) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "no ffmpeg";
  const fs::path plain = root_ / "plain.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x64:rate=10 -t 8 -c:v libx264 " + plain.string()));
  const fs::path fragmented = root_ / "fragmented.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x64:rate=10 -t 8 -c:v libx264 -g 10 -movflags "
                     "frag_keyframe+empty_moov+default_base_moof " +
                     fragmented.string()));
  const std::int64_t started = 1'000'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> fight_started_at;
    std::optional<std::int64_t> lead_in_ms;
    std::int64_t lead_left_out;  // of the video's length
  } cases[] = {
      {"5 s of lead-in before the start line", started, 5'000, 5'000},
      {"the start line read 300 ms late", started - 300, 4'700, 5'000},
      {"a cold start 40 s into the pull", started - 40'000, -40'000, 0},
      {"no lead-in known", started, std::nullopt, 0},
      {"no fight start known", std::nullopt, 5'000, 0},
  };
  for (const fs::path& source : {plain, fragmented}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + " " + source.filename().string());
      const fs::path video = root_ / ("v_" + source.filename().string());
      fs::copy_file(source, video, fs::copy_options::overwrite_existing);
      insert("r", video, started);
      {
        auto guard = library_->lock();
        ASSERT_TRUE(library::run_statement(
            **guard, "UPDATE recordings SET fight_started_at = ?1, lead_in_ms = ?2 WHERE id = 'r'",
            {k.fight_started_at ? library::SqlValue(*k.fight_started_at) : library::SqlValue(nullptr),
             k.lead_in_ms ? library::SqlValue(*k.lead_in_ms) : library::SqlValue(nullptr)}));
      }
      repair_aborted_recordings({{"r", video.string()}}, library_);
      const auto length = plain_mp4_duration_ms(video);
      ASSERT_TRUE(length);
      // The fragmented file's length is read from its fragments, the plain
      // one's from its movie header: they may differ in the last millisecond.
      EXPECT_NEAR(static_cast<double>(std::stoll(column("r", "ended_at - started_at"))),
                  static_cast<double>(*length - k.lead_left_out), 2.0);
      auto guard = library_->lock();
      ASSERT_TRUE(library::run_statement(**guard, "DELETE FROM recordings", {}));
    }
  }
}

TEST_F(Recovery, VideosThatCannotBeFinishedOrAreGone) {
  // A plain file that never got its movie box, and a video that was removed.
  const fs::path broken = root_ / "broken.mp4";
  std::ofstream(broken, std::ios::binary) << std::string(
                                                 "\0\0\0\x18"
                                                 "ftypisom",
                                                 12)
                                          << std::string(64, 'x');
  insert("broken", broken, 5'000);
  insert("gone", root_ / "gone.mp4", 6'000);
  testing::LogCapture logs;
  repair_aborted_recordings({{"broken", broken.string()}, {"gone", (root_ / "gone.mp4").string()}},
                            library_);
  EXPECT_EQ(column("broken", "video_broken"), "1");
  EXPECT_EQ(column("broken", "ended_at - started_at"), "0");
  EXPECT_EQ(column("gone", "video_broken IS NULL"), "1");  // listed again next time
  const auto lines = logs.messages_of("dusklanterns");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "recording broken: video never finalized, not playable"),
            lines.end());
}

TEST_F(Recovery, UnfinishedRowsAreMarkedAborted) {
  for (const char* id : {"x", "y"}) {
    auto guard = library_->lock();
    library::ActiveRecording row;
    row.id = id;
    row.content_type = "raid";
    row.title = "t";
    row.started_at = 42'000;
    ASSERT_TRUE(library::insert_recording(**guard, row));
  }
  std::size_t marked = 0;
  {
    auto guard = library_->lock();
    marked = mark_unfinished_recordings(**guard);
  }
  EXPECT_EQ(marked, 2u);
  for (const char* id : {"x", "y"}) {
    EXPECT_EQ(column(id, "ended_at"), "42000");
    EXPECT_EQ(column(id, "aborted"), "1");
  }
}

// A log with one pull of two players: deaths at 30 s, 60 s and 80 s, the
// end at 100 s. The run was killed 75 s into the pull.
class InterruptedPullRecovery : public Recovery {
 protected:
  static std::string died(const char* time, const char* guid, const char* name) {
    return std::string("5/1 ") + time + "  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000," +
           guid + ",\"" + name + "\",0x511,0x0";
  }
  static std::string combatant(const char* guid) {
    return std::string("5/1 20:01:00.100  COMBATANT_INFO,") + guid +
           ",1,1145,2210,81234,12004,0,0,0,4512,4512,4512,0,0,9876,9876,9876,0,1543,12211,12211,"
           "12211,52342,263,[(80823,381647,1)],(0,199041,0,0),[(905,489,(),(1,2),())],[],8,0,0,0";
  }
  void SetUp() override {
    Recovery::SetUp();
    log_ = root_ / "WoWCombatLog.txt";
    lines_ = {
        "5/1 20:00:40.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0",
        "5/1 20:00:10.000  SPELL_DAMAGE,long before",
        "5/1 20:00:50.000  SPELL_DAMAGE,pre-pull",
        "5/1 20:01:00.000  ENCOUNTER_START,2902,\"Some Boss\",16,20,2657",
        combatant("Player-1-0A"),
        combatant("Player-1-0B"),
        died("20:01:30.000", "Player-1-0A", "Anna-Realm"),
        died("20:02:00.000", "Player-1-0B", "Bert-Realm"),
        "5/1 20:02:14.000  SPELL_DAMAGE,last covered line",
        died("20:02:20.000", "Player-1-0A", "Anna-Realm"),
        "5/1 20:02:40.000  ENCOUNTER_END,2902,\"Some Boss\",16,20,0,100000",
    };
    std::ofstream out(log_, std::ios::binary);
    for (const std::string& line : lines_) out << line << "\r\n";
    video_ = root_ / "pull.mp4";
    std::ofstream(video_) << "video";
  }
  // Byte offset of line `index` in the log.
  std::int64_t offset(std::size_t index) const {
    std::int64_t at = 0;
    for (std::size_t i = 0; i < index; ++i) at += static_cast<std::int64_t>(lines_[i].size() + 2);
    return at;
  }
  // The row a run killed `covered_ms` into the pull leaves after the repair.
  void interrupted(const std::string& id, std::int64_t log_start, std::int64_t covered_ms) {
    insert(id, video_, 1'000'000);
    auto guard = library_->lock();
    ASSERT_TRUE(library::run_statement(
        **guard,
        "UPDATE recordings SET log_path = ?1, log_pre = ?2, log_start = ?3, ended_at = ?4, "
        "fight_started_at = ?5 WHERE id = ?6",
        {log_.string(), offset(2), log_start, 1'000'000 + covered_ms, std::int64_t{1'000'000},
         id}));
  }
  static std::string zcat(const fs::path& path) {
    std::string out;
    FILE* pipe = popen(("zcat '" + path.string() + "'").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  fs::path log_, video_;
  std::vector<std::string> lines_;
};

TEST_F(InterruptedPullRecovery, TheRowGetsThePartOfThePullItCovers) {
  interrupted("a", offset(3), 75'000);
  testing::LogCapture logs;
  EXPECT_EQ(recover_interrupted_pulls(library_, {root_, {}}), std::vector<std::string>{"a"});

  const fs::path slice = video_.string() + ".clog.gz";
  ASSERT_TRUE(fs::exists(slice));
  std::string expected = lines_[0] + "\n";
  for (std::size_t i = 2; i <= 8; ++i) expected += lines_[i] + "\n";
  EXPECT_EQ(zcat(slice), expected);
  EXPECT_EQ(column("a", "log_pre"), std::to_string(offset(2)));
  EXPECT_EQ(column("a", "log_start"), std::to_string(offset(3)));
  EXPECT_EQ(column("a", "log_end"), std::to_string(offset(9)));
  EXPECT_EQ(column("a", "deaths"), "2");
  EXPECT_EQ(column("a", "json_array_length(roster_json)"), "2");
  EXPECT_EQ(column("a", "aborted"), "1");
  EXPECT_EQ(column("a", "success IS NULL"), "1");
  EXPECT_EQ(column("a", "ended_at - started_at"), "75000");

  // Done once: the row has its span now.
  EXPECT_TRUE(recover_interrupted_pulls(library_, {root_, {}}).empty());
}

// The app started 45 s into the pull: the death at 30 s is before the
// video's first frame, the one at 60 s is its own.
TEST_F(InterruptedPullRecovery, AColdStartInsideThePullKeepsOnlyWhatItRecorded) {
  interrupted("a", offset(3), 75'000);
  {
    auto guard = library_->lock();
    ASSERT_TRUE(library::run_statement(
        **guard, "UPDATE recordings SET lead_in_ms = -45000, started_at = 1045000 WHERE id = 'a'",
        {}));
  }
  EXPECT_EQ(recover_interrupted_pulls(library_, {root_, {}}), std::vector<std::string>{"a"});
  EXPECT_EQ(column("a", "deaths"), "1");
  EXPECT_EQ(column("a", "json_extract(deaths_json, '$[0].time')"), "60");
  EXPECT_EQ(column("a", "json_array_length(roster_json)"), "2");
}

TEST_F(InterruptedPullRecovery, EndsAtThePullsOwnEndAndLeavesRowsItCannotPlace) {
  struct Case {
    const char* name;
    std::int64_t log_start;
    std::int64_t covered_ms;
    bool recovered;
    std::int64_t log_end;
  } cases[] = {
      {"the pull ended before the run did", offset(3), 300'000, true, offset(11)},
      {"the start offset is no pull's start", offset(2), 75'000, false, 0},
      {"the start offset is inside a line", offset(3) + 4, 75'000, false, 0},
      {"no real end", offset(3), 0, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::error_code ec;
    fs::remove(video_.string() + ".clog.gz", ec);
    {
      auto guard = library_->lock();
      ASSERT_TRUE(library::run_statement(**guard, "DELETE FROM recordings", {}));
    }
    interrupted("b", k.log_start, k.covered_ms);
    const auto ids = recover_interrupted_pulls(library_, {root_, {}});
    EXPECT_EQ(ids.size(), k.recovered ? 1u : 0u);
    EXPECT_EQ(fs::exists(video_.string() + ".clog.gz"), k.recovered);
    EXPECT_EQ(column("b", "log_end"), k.recovered ? std::to_string(k.log_end) : "NULL");
  }
  // A log that is gone leaves the row for the next start.
  fs::remove(log_);
  fs::remove(video_.string() + ".clog.gz");
  {
    auto guard = library_->lock();
    ASSERT_TRUE(library::run_statement(**guard, "DELETE FROM recordings", {}));
  }
  interrupted("c", offset(3), 75'000);
  EXPECT_TRUE(recover_interrupted_pulls(library_, {root_, {}}).empty());
  EXPECT_EQ(column("c", "log_end"), "NULL");
}

TEST_F(Recovery, FolderSortMovesLooseRecordingsIntoFoldersOfTheirOwn) {
  const fs::path recordings = root_ / "videos";
  // Loose in its date folder, with a slice beside it.
  const fs::path loose = recordings / "Raid" / "recording_20260310_200000.mp4";
  fs::create_directories(loose.parent_path());
  std::ofstream(loose) << "video";
  std::ofstream(loose.string() + ".clog.gz") << "slice";
  // Already in its own folder.
  const fs::path sorted = recordings / "Raid" / "x" / "recording_b" / "recording_b.mp4";
  fs::create_directories(sorted.parent_path());
  std::ofstream(sorted) << "video";
  // Files removed by hand.
  const fs::path removed = recordings / "recording_c.mp4";
  const std::int64_t start = 1'773'172'800'000;  // 2026-03-10
  insert("loose", loose, start, "raid", false);
  insert("sorted", sorted, start, "raid", false);
  insert("removed", removed, start, "raid", false);

  testing::LogCapture logs;
  migrate_folder_sort(recordings, library_);

  const fs::path target = recordings / library::recording_folder("raid", start) /
                          "recording_20260310_200000" / "recording_20260310_200000.mp4";
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(target.string() + ".clog.gz"));
  EXPECT_FALSE(fs::exists(loose));
  {
    auto guard = library_->lock();
    auto row = library::get_recording_file_path(**guard, "loose");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, target.string());
    auto kept = library::get_recording_file_path(**guard, "sorted");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, sorted.string());
    auto untouched = library::get_recording_file_path(**guard, "removed");
    ASSERT_TRUE(untouched && *untouched);
    EXPECT_EQ(**untouched, removed.string());
  }
  const auto lines = logs.messages_of("dusklanterns");
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.find("recording_c.mp4 did not arrive") !=
                                      std::string::npos &&
                                  line.find("(0 file(s) failed)") != std::string::npos;
                         }),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "folder-sort migration: moved 1 recording(s) into per-recording folders"),
            lines.end());
}

// Rows whose folders are gone (a drive or a date folder removed by hand) are
// said in one line however many there are: with one, the line names its
// folder; with more, it gives the count and the first folder.
TEST_F(Recovery, FolderSortSaysTheUnreadableFoldersInOneLine) {
  const fs::path recordings = root_ / "videos";
  fs::create_directories(recordings);
  const std::int64_t start = 1'773'172'800'000;  // 2026-03-10
  struct Case {
    const char* name;
    int rows;
    const char* line;  // the one line; {first} is the first row's folder
  };
  for (const Case& c : {Case{"one row", 1, "folder-sort migration: cannot read {first}: "},
                        Case{"many rows", 40,
                             "folder-sort migration: cannot read the folders of 40 "
                             "recording(s); the first, {first}: "}}) {
    SCOPED_TRACE(c.name);
    {
      auto guard = library_->lock();
      ASSERT_TRUE(library::run_statement(**guard, "DELETE FROM recordings", {}));
    }
    fs::path first;
    for (int i = 0; i < c.rows; ++i) {
      const fs::path folder = recordings / "Raid" / ("gone-" + std::to_string(i));
      if (i == 0) first = folder;
      insert("row" + std::to_string(i), folder / ("recording_" + std::to_string(i) + ".mp4"),
             start + i, "raid", false);
    }
    testing::LogCapture logs;
    migrate_folder_sort(recordings, library_);
    const auto lines = logs.messages_of("dusklanterns");
    std::vector<std::string> unreadable;
    for (const std::string& line : lines) {
      if (line.starts_with("folder-sort migration: cannot read")) unreadable.push_back(line);
    }
    ASSERT_EQ(unreadable.size(), 1u) << ::testing::PrintToString(lines);
    std::string expected = c.line;
    expected.replace(expected.find("{first}"), 7, first.string());
    EXPECT_TRUE(unreadable[0].starts_with(expected)) << unreadable[0];
    EXPECT_NE(unreadable[0].find("No such file or directory"), std::string::npos) << unreadable[0];
  }
}

// Reads a small file whole.
std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "pull.mp4" and "pull.2.mp4" side by side: each moves with its own side
// files into a folder of its own, and each row follows its own video.
TEST_F(Recovery, FolderSortMovesEachOfTwoRecordingsWhoseNamesShareABeginning) {
  const fs::path recordings = root_ / "videos";
  const fs::path folder = recordings / "Raid";
  fs::create_directories(folder);
  for (const char* name : {"pull.mp4", "pull.mp4.clog.gz", "pull.2.mp4", "pull.2.mp4.clog.gz"}) {
    std::ofstream(folder / name) << name;
  }
  const std::int64_t start = 1'773'172'800'000;  // 2026-03-10
  insert("first", folder / "pull.mp4", start, "raid", false);
  insert("second", folder / "pull.2.mp4", start + 1000, "raid", false);

  migrate_folder_sort(recordings, library_);

  const fs::path base = recordings / library::recording_folder("raid", start);
  auto guard = library_->lock();
  for (const auto& [id, stem] : {std::pair<std::string, std::string>{"first", "pull"},
                                 std::pair<std::string, std::string>{"second", "pull.2"}}) {
    SCOPED_TRACE(id);
    auto row = library::get_recording_file_path(**guard, id);
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE(fs::exists(**row)) << **row;
    EXPECT_EQ(text_of(**row), stem + ".mp4");
    EXPECT_EQ(text_of(**row + ".clog.gz"), stem + ".mp4.clog.gz");
    EXPECT_EQ(fs::path(**row).parent_path().parent_path(), base) << **row;
  }
}

TEST_F(Recovery, FolderSortNeverReplacesAFileAndTakesTheNextFreeName) {
  const fs::path recordings = root_ / "videos";
  const std::int64_t start = 1'773'172'800'000;  // 2026-03-10
  const std::string stem = "recording_20260310_200000";
  // Another recording already holds that folder and those names.
  const fs::path taken = recordings / library::recording_folder("raid", start) / stem;
  fs::create_directories(taken);
  std::ofstream(taken / (stem + ".mp4")) << "other video";
  std::ofstream(taken / (stem + ".mp4.clog.gz")) << "other slice";
  const fs::path loose = recordings / "Raid" / (stem + ".mp4");
  std::ofstream(loose) << "video";
  std::ofstream(loose.string() + ".clog.gz") << "slice";
  insert("loose", loose, start, "raid", false);

  migrate_folder_sort(recordings, library_);

  EXPECT_EQ(text_of(taken / (stem + ".mp4")), "other video");
  EXPECT_EQ(text_of(taken / (stem + ".mp4.clog.gz")), "other slice");
  const fs::path moved = taken.parent_path() / (stem + "_2") / (stem + "_2.mp4");
  EXPECT_EQ(text_of(moved), "video");
  EXPECT_EQ(text_of(moved.string() + ".clog.gz"), "slice");
  EXPECT_FALSE(fs::exists(loose));
  auto guard = library_->lock();
  auto row = library::get_recording_file_path(**guard, "loose");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, moved.string());
}

TEST_F(Recovery, FolderSortLeavesFilesOutsideTheRecordingsFolderWhereTheyAre) {
  const fs::path recordings = root_ / "videos";
  fs::create_directories(recordings);
  const std::int64_t start = 1'773'172'800'000;
  // A row that names a file elsewhere, directly and through "..".
  const fs::path outside = root_ / "elsewhere" / "recording_20260310_200000.mp4";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "not ours";
  const fs::path dotted = recordings / ".." / "elsewhere" / "recording_20260310_210000.mp4";
  std::ofstream(dotted) << "not ours either";
  insert("outside", outside, start, "raid", false);
  insert("dotted", dotted, start, "raid", false);

  testing::LogCapture logs;
  migrate_folder_sort(recordings, library_);

  EXPECT_EQ(text_of(outside), "not ours");
  EXPECT_EQ(text_of(dotted), "not ours either");
  auto guard = library_->lock();
  for (const auto& [id, path] : {std::pair{"outside", outside}, std::pair{"dotted", dotted}}) {
    auto row = library::get_recording_file_path(**guard, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, path.string()) << id;
  }
  const auto lines = logs.messages_of("dusklanterns");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("lies outside") != std::string::npos;
                          }),
            2);
}

}  // namespace
}  // namespace dl::shell
