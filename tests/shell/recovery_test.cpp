// Start-up recovery on real files: fragmented videos and tracks made with
// ffmpeg, a library on disk read back through its own queries.
#include "shell/recovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/library_cell.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "platform/mp4/fmp4.hpp"
#include "support/log_capture.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/dl_recovery_XXXXXX";
    root_ = ::mkdtemp(name);
    auto cell = commands::open_library_cell(root_ / "library.db");
    ASSERT_TRUE(cell) << cell.error();
    library_ = std::move(*cell);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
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
