// Downloads against the fake service and its storage: resume after a cut,
// size checks, hostile names, pause and cancel, the commands around them.
#include "cloud/download/download.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "cloud/download/download_run.hpp"
#include "commands/analysis_loader.hpp"
#include "commands/dispatcher.hpp"
#include "commands/export_dialog.hpp"
#include "commands/library_cell.hpp"
#include "commands/save_targets.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "library/db.hpp"
#include "library/db_queues.hpp"
#include "library/db_recordings.hpp"
#include "library/ffmpeg.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/cells.hpp"
#include "state/app_state.hpp"
#include "support/audio_probe.hpp"
#include "support/fake_storage.hpp"
#include "support/sent_events.hpp"

namespace dl::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dl::test::SentEvents;
using dl::testing::FakeReply;
using dl::testing::FakeRequest;
using dl::testing::FakeStorage;

template <typename V>
const V* as(const Result<DownloadOutcome, CloudError>& result) {
  return result ? std::get_if<V>(&result->value) : nullptr;
}

std::string sha256_of(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buffer, n);
}

std::string sha256_of_text(const std::string& text, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << text;
  return sha256_of(scratch);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cloud recording of another member (uploaded from another computer).
std::string recording_json(const std::string& id, std::uint64_t size,
                           const std::string& content_type = "raid",
                           const std::string& title = "Pull 3") {
  return R"({"id":")" + id + R"(","client_recording_id":"11111111-2222-4333-8444-555555555555",)" +
         R"("user_id":99,"uploader_name":"Other","title":)" + json::to_text(json::Value(title)) +
         R"(,"status":"ready","is_public":false,"content_type":)" +
         json::to_text(json::Value(content_type)) + R"(,"game_version":"retail",)" +
         R"("started_at":"2024-01-01T20:15:00Z","size_bytes":)" + std::to_string(size) +
         R"(,"share_url":"https://dusklanterns.app/watch/)" + id + R"("})";
}

class DownloadTest : public dl::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    state_ = std::make_shared<state::AppState>();
    state_->app_data_dir = settings_path().parent_path();
    fs::create_directories(state_->app_data_dir);
    auto library = commands::open_library_cell(state_->app_data_dir / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    state_->download_controls = new_transfer_registry();
    recordings_ = data_.path() / "Videos";
    auto saved = config::commit_config(settings_path(), [this](config::AppConfig& settings) {
      settings.recordings_dir = recordings_;
    });
    ASSERT_TRUE(saved);
    app_ = std::make_shared<SentEvents>();
    tuning_ = default_download_tuning();
    tuning_.retry.base = 10ms;
    tuning_.retry.max = 100ms;
    tuning_.stall_timeout = 10s;
  }

  void serve(const std::string& id, FakeStorage& storage, const std::string& recording,
             const std::string& tracks = "[]") {
    dl::testing::serve_cloud_recording(*service_, id, recording, storage, tracks);
  }

  Result<DownloadOutcome, CloudError> download(const std::string& id,
                                               std::optional<std::string> save_to = std::nullopt) {
    return run(run_cloud_download(app_, id, std::move(save_to),
                               {state_->app_data_dir, state_->db, state_->download_controls},
                               tuning_));
  }

  std::optional<std::pair<std::string, std::string>> part_record(const std::string& id) {
    auto guard = state_->db->lock();
    auto found = library::get_download_part(**guard, id);
    return found ? *found : std::nullopt;
  }

  std::optional<records::LibraryRecording> row(const std::string& local_id) {
    auto guard = state_->db->lock();
    auto found = library::get_recording_row(**guard, local_id);
    return found ? *found : std::nullopt;
  }

  std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }

  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<SentEvents> app_;
  fs::path recordings_;
  DownloadTuning tuning_;
};

TEST_F(DownloadTest, CutTransferResumesFromThePartFileAndOpensInTheLibrary) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-a.mp4", 3'000'000, 7);
  serve("rec-a", video, recording_json("rec-a", video.size()));
  video.cut_next_after(1'200'000);
  tuning_.range_attempts = 1;  // the cut ends this run as a network pause

  auto first = download("rec-a");
  ASSERT_TRUE(first) << display_cloud_error(first.error());
  const auto* pause = as<DownloadOutcome::Paused>(first);
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->reason, TransferPauseReason::Network);
  EXPECT_EQ(pause->total, 3'000'000u);
  const auto record = part_record("rec-a");
  ASSERT_TRUE(record);
  const fs::path target = record->second;
  const fs::path part = build_download_temp_name(target);
  EXPECT_EQ(fs::file_size(part), pause->received);
  EXPECT_GT(pause->received, 0u);
  EXPECT_LE(pause->received, 1'200'000u);
  EXPECT_EQ(target.parent_path(), recordings_ / "Raid" / target.parent_path().filename());

  tuning_.range_attempts = 3;
  auto second = download("rec-a");
  ASSERT_TRUE(second) << display_cloud_error(second.error());
  ASSERT_TRUE(as<DownloadOutcome::Done>(second));
  EXPECT_EQ(as<DownloadOutcome::Done>(second)->local_id, record->first);

  // The second run asked only for what was missing, and the result is the source.
  const auto ranges = video.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], std::nullopt);
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(pause->received) + "-");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(sha256_of(target), sha256_of_text(video.bytes(), data_.path() / "source.bin"));

  const auto restored = row(record->first);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->file_path, target.string());
  EXPECT_EQ(restored->cloud_record_id, "rec-a");
  EXPECT_EQ(part_record("rec-a"), std::nullopt);
  EXPECT_EQ(app_->payloads("library-changed"), std::vector<std::string>{"null"});
  const auto progress = app_->payloads("cloud-download");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), R"({"id":"rec-a","received":0,"total":0,"status":"preparing"})");
  EXPECT_EQ(progress.back(),
            R"({"id":"rec-a","received":3000000,"total":3000000,"status":"finishing"})");

  // A third call finds the local copy.
  auto third = download("rec-a");
  ASSERT_TRUE(third);
  ASSERT_TRUE(as<DownloadOutcome::Skipped>(third));
  EXPECT_EQ(as<DownloadOutcome::Skipped>(third)->local_id, record->first);
}

// A file that appeared at the planned target while the download was paused
// belongs to someone else: it stays, and the video goes beside it.
TEST_F(DownloadTest, AForeignFileAtTheTargetIsNeverOverwritten) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-o.mp4", 1'500'000, 12);
  serve("rec-o", video, recording_json("rec-o", video.size()));
  video.cut_next_after(500'000);
  tuning_.range_attempts = 1;
  ASSERT_TRUE(as<DownloadOutcome::Paused>(download("rec-o")));
  const fs::path target = part_record("rec-o")->second;
  std::ofstream(target) << "someone else's file";

  tuning_.range_attempts = 3;
  auto done = download("rec-o");
  ASSERT_TRUE(as<DownloadOutcome::Done>(done)) << (done ? "" : display_cloud_error(done.error()));
  EXPECT_EQ(read_file(target), "someone else's file");
  const auto restored = row(as<DownloadOutcome::Done>(done)->local_id);
  ASSERT_TRUE(restored && restored->file_path);
  EXPECT_EQ(fs::path(*restored->file_path),
            target.parent_path() / (target.stem().string() + "_2.mp4"));
  EXPECT_EQ(read_file(*restored->file_path), video.bytes());
}

// A move that happened before the restore failed: the next call finds the
// whole video at the recorded target and only restores it.
TEST_F(DownloadTest, AVideoMovedBeforeAFailedRestoreIsOnlyRestored) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-m.mp4", 20'000, 13);
  serve("rec-m", video, recording_json("rec-m", 20'000));
  const fs::path target = recordings_ / "Raid" / "2024-01-01" / "recording_20240101_211500.mp4";
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << video.bytes();
  {
    auto guard = state_->db->lock();
    ASSERT_TRUE(library::put_download_part(**guard, "rec-m", "local-m", target.string()));
  }
  auto done = download("rec-m");
  ASSERT_TRUE(as<DownloadOutcome::Done>(done)) << (done ? "" : display_cloud_error(done.error()));
  EXPECT_EQ(as<DownloadOutcome::Done>(done)->local_id, "local-m");
  EXPECT_TRUE(video.ranges().empty());
  EXPECT_EQ(row("local-m")->file_path, target.string());
  EXPECT_EQ(part_record("rec-m"), std::nullopt);
}

TEST_F(DownloadTest, RetriesACutWithinOneRunAndResumesWithARange) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-b.mp4", 2'500'000, 3);
  serve("rec-b", video, recording_json("rec-b", video.size()));
  video.cut_next_after(900'000);
  auto done = download("rec-b");
  ASSERT_TRUE(done) << display_cloud_error(done.error());
  ASSERT_TRUE(as<DownloadOutcome::Done>(done));
  const auto ranges = video.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  ASSERT_TRUE(ranges[1]);
  EXPECT_NE(*ranges[1], "bytes=0-");
  const auto restored = row(as<DownloadOutcome::Done>(done)->local_id);
  ASSERT_TRUE(restored && restored->file_path);
  EXPECT_EQ(read_file(*restored->file_path), video.bytes());
  EXPECT_EQ(log_lines_with("Versuch 1/3").size(), 1u);
}

// The storage disagrees with the link's size: the part file and the resume
// record go, so the next call starts over.
TEST_F(DownloadTest, WrongLengthsAreRefusedAndStartOver) {
  struct Case {
    const char* name;
    std::uint64_t link_size;  // what the service's link claims
    std::uint64_t stored;     // what the storage holds
  };
  const Case cases[] = {
      {"storage longer than the link", 1'000'000, 1'500'000},
      {"storage shorter than the link states", 1'500'000, 1'000'000},
  };
  sign_in();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-size-" + std::to_string(++n);
    FakeStorage video(*service_, "/storage/" + id, c.stored, 11);
    service_->route("GET", "/api/v1/recordings/" + id, [id, c](const FakeRequest&) {
      return FakeReply::data(recording_json(id, c.link_size));
    });
    service_->route("GET", "/api/v1/recordings/" + id + "/download",
                    [&video, c](const FakeRequest&) {
                      return FakeReply::data(R"({"url":")" + video.url() + R"(","size_bytes":)" +
                                             std::to_string(c.link_size) +
                                             R"(,"content_type":"video/mp4","expires_at":"x"})");
                    });
    auto result = download(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CloudError::local("size_mismatch"));
    EXPECT_EQ(part_record(id), std::nullopt);
    for (const fs::path& file : files_under(recordings_)) {
      EXPECT_EQ(file.filename().string().find(".part"), std::string::npos) << file;
    }
  }
}

TEST_F(DownloadTest, ChangedSourceWhileResumingIsDetected) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-c.mp4", 2'000'000, 5);
  serve("rec-c", video, recording_json("rec-c", 2'000'000));
  video.cut_next_after(700'000);
  tuning_.range_attempts = 1;
  auto first = download("rec-c");
  ASSERT_TRUE(first);
  ASSERT_TRUE(as<DownloadOutcome::Paused>(first));
  const fs::path target = part_record("rec-c")->second;

  // The object behind the link was replaced by a longer one; the link still
  // says 2,000,000, the range answer's total says otherwise.
  video.replace(2'400'000, 6);
  service_->route("GET", "/api/v1/recordings/rec-c/download", [&video](const FakeRequest&) {
    return FakeReply::data(
        R"({"url":")" + video.url() +
        R"(","size_bytes":2000000,"content_type":"video/mp4","expires_at":"x"})");
  });
  auto second = download("rec-c");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CloudError::local("size_mismatch"));
  EXPECT_FALSE(fs::exists(build_download_temp_name(target)));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(part_record("rec-c"), std::nullopt);
}

// Names that come from the service never place a file outside the folder.
TEST_F(DownloadTest, HostileNamesStayInsideTheRecordingsFolder) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-h.mp4", 4'000, 9);
  FakeStorage track(*service_, "/storage/rec-h.track", 100, 10);
  auto item = [&track](const std::string& kind, const std::string& name) {
    return R"({"id":"t","kind":)" + json::to_text(json::Value(kind)) + R"(,"name":)" +
           json::to_text(json::Value(name)) + R"(,"content_type":"audio/mp4","status":"ready",)" +
           R"("size_bytes":100,"url":")" + track.url() + R"(","expires_at":"x"})";
  };
  const std::string tracks = "[" + item("audio", "../../../outside") + "," +
                             item("audio", "/etc/passwd") + "," + item("audio", "a\x01\x1b[2Jb") +
                             "," + item("../thumbnail", "x") + "," + item("audio", "../..") + "]";
  serve("rec-h", video,
        recording_json("rec-h", 4'000, "../../escape", "../../../../tmp/evil\n\x01name"), tracks);
  auto done = download("rec-h");
  ASSERT_TRUE(done) << display_cloud_error(done.error());
  ASSERT_TRUE(as<DownloadOutcome::Done>(done));

  const auto everything = files_under(data_.path());
  std::vector<std::string> names;
  for (const fs::path& file : everything) {
    const std::string text = file.lexically_normal().string();
    if (file.filename() == "library.db" || file.filename() == "config.toml" ||
        text.rfind((data_.path() / "DuskLanterns").string(), 0) == 0) {
      continue;
    }
    EXPECT_EQ(text.rfind((recordings_ / "Manual").string() + "/", 0), 0u) << text;
    EXPECT_EQ(text.find(".."), std::string::npos) << text;
    for (char c : file.filename().string()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
    names.push_back(file.filename().string());
  }
  const auto restored = row(as<DownloadOutcome::Done>(done)->local_id);
  ASSERT_TRUE(restored && restored->file_path);
  const std::string stem = fs::path(*restored->file_path).stem().string();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{stem + ".a2Jb.m4a", stem + ".etcpasswd.m4a",
                                             stem + ".mp4", stem + ".outside.m4a"}));
}

TEST_F(DownloadTest, SidecarsArriveOnlyWithTheirSize) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-s.mp4", 5'000, 1);
  FakeStorage thumb(*service_, "/storage/rec-s.jpg", 300, 2);
  FakeStorage events(*service_, "/storage/rec-s.parquet", 120, 3);
  auto item = [](const FakeStorage& s, const std::string& kind, std::uint64_t claimed) {
    return R"({"id":"t","kind":")" + kind + R"(","name":"n","content_type":"x","status":"ready",)" +
           R"("size_bytes":)" + std::to_string(claimed) + R"(,"url":")" + s.url() +
           R"(","expires_at":"x"})";
  };
  serve("rec-s", video, recording_json("rec-s", 5'000),
        "[" + item(thumb, "thumbnail", 300) + "," + item(events, "analysis_events", 999) + "]");
  auto done = download("rec-s");
  ASSERT_TRUE(done);
  const fs::path target = *row(as<DownloadOutcome::Done>(done)->local_id)->file_path;
  EXPECT_EQ(read_file(target.string() + ".thumb.jpg"), thumb.bytes());
  EXPECT_FALSE(fs::exists(target.string() + ".events.parquet"));
  EXPECT_FALSE(fs::exists(target.parent_path() / (target.stem().string() + ".events.parquet")));
  EXPECT_FALSE(fs::exists(target.string() + ".events.dl"));
  EXPECT_FALSE(fs::exists(target.parent_path() / (target.stem().string() + ".events.dl")));
  EXPECT_EQ(log_lines_with("size_mismatch: 120 statt 999").size(), 1u);
}

// The user's files are never replaced: a taken name (a file, a link) gives
// "name (2).mp4" beside it, which the answer names; no folder is made; a
// paused save resumes into the name it took.
TEST_F(DownloadTest, SaveToModeNeverReplacesAFileAndMakesNoFolder) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-f.mp4", 50'000, 4);
  serve("rec-f", video, recording_json("rec-f", 50'000));
  FakeStorage other(*service_, "/storage/rec-g.mp4", 40'000, 5);
  serve("rec-g", other, recording_json("rec-g", 40'000));
  const fs::path folder = data_.path() / "chosen";
  fs::create_directories(folder);
  const fs::path chosen = folder / "pull.mp4";
  std::ofstream(chosen) << "an older file";
  const fs::path elsewhere = data_.path() / "elsewhere.mp4";
  fs::create_symlink(elsewhere, folder / "link.mp4");

  struct Case {
    std::string id;
    fs::path chosen;
    fs::path written;
    std::string bytes;
  };
  const Case cases[] = {
      {"rec-f", chosen, folder / "pull (2).mp4", video.bytes()},
      {"rec-g", chosen, folder / "pull (3).mp4", other.bytes()},
      {"rec-f", folder / "link.mp4", folder / "link (2).mp4", video.bytes()},
      {"rec-g", folder / "new.mp4", folder / "new.mp4", other.bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.string());
    auto saved = download(c.id, c.chosen.string());
    ASSERT_TRUE(saved) << display_cloud_error(saved.error());
    EXPECT_EQ(
        *serialize_download_outcome(*saved),
        R"({"outcome":"saved","path":)" + json::to_text(json::Value(c.written.string())) + "}");
    EXPECT_EQ(read_file(c.written), c.bytes);
  }
  EXPECT_EQ(read_file(chosen), "an older file");
  EXPECT_TRUE(fs::is_symlink(folder / "link.mp4"));
  EXPECT_FALSE(fs::exists(elsewhere));

  // A long taken name: the number fits by a shorter stem, cut by whole
  // characters, so that the part file's name fits too.
  std::string long_text(232, 'a');
  long_text.append("\xc3\xa9" "bbb.mp4");
  const fs::path long_name = folder / long_text;
  std::ofstream(long_name) << "a long-named file";
  auto beside_long = download("rec-g", long_name.string());
  ASSERT_TRUE(as<DownloadOutcome::Saved>(beside_long)) << (beside_long ? "" : display_cloud_error(beside_long.error()));
  std::string short_text(232, 'a');
  short_text.append(" (2).mp4");
  const fs::path shortened = folder / short_text;
  EXPECT_EQ(as<DownloadOutcome::Saved>(beside_long)->path, shortened.string());
  EXPECT_EQ(read_file(shortened), other.bytes());
  EXPECT_EQ(read_file(long_name), "a long-named file");
  // The room the save rule keeps for the part file is the part file's.
  EXPECT_EQ(build_download_temp_name(long_name).filename().native().size(),
            long_text.size() + commands::kDownloadPartNameRoom);

  // A folder that is not there is not made.
  auto missing = download("rec-f", (folder / "new" / "sub" / "x.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CloudError::local("save path: the folder does not exist"));
  EXPECT_FALSE(fs::exists(folder / "new"));

  // Cut off and paused beside a taken name: the next call resumes there.
  video.cut_next_after(20'000);
  tuning_.range_attempts = 1;
  auto paused = download("rec-f", chosen.string());
  ASSERT_TRUE(as<DownloadOutcome::Paused>(paused));
  EXPECT_TRUE(fs::exists(build_download_temp_name(folder / "pull (4).mp4")));
  auto resumed = download("rec-f", chosen.string());
  ASSERT_TRUE(as<DownloadOutcome::Saved>(resumed));
  EXPECT_EQ(as<DownloadOutcome::Saved>(resumed)->path, (folder / "pull (4).mp4").string());
  EXPECT_EQ(read_file(folder / "pull (4).mp4"), video.bytes());
  EXPECT_EQ(read_file(chosen), "an older file");
  EXPECT_EQ(app_->payloads("library-changed").size(), 0u);
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/rec-f").size(), 0u);
}

// Two other members' perspectives saved into one chosen folder: each lands
// in it under its own name and plays.
TEST_F(DownloadTest, OtherPerspectivesLandInTheChosenFolder) {
  if (!dl::testing::have_ffmpeg_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  sign_in();
  const auto ffmpeg = library::find_ffmpeg();
  ASSERT_TRUE(ffmpeg.ok());
  auto clip = [&](const std::string& name, const std::string& tone) {
    const fs::path out = data_.path() / name;
    auto made = library::run_process(
        *ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10",
                  "-f", "lavfi", "-i", "sine=frequency=" + tone + ":duration=1", "-c:v",
                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                  "-shortest", out.string()});
    EXPECT_TRUE(made.ok() && made->exit_code == 0);
    return read_file(out);
  };
  FakeStorage first(*service_, "/storage/pov-a.mp4", FakeStorage::Contents{clip("a.mp4", "440")});
  FakeStorage second(*service_, "/storage/pov-b.mp4", FakeStorage::Contents{clip("b.mp4", "660")});
  serve("pov-a", first, recording_json("pov-a", first.size()));
  serve("pov-b", second, recording_json("pov-b", second.size()));

  const fs::path folder = data_.path() / "home" / "Videos";
  fs::create_directories(folder);
  for (const auto& [id, name] : {std::pair{"pov-a", "Ana - Heroic kill.mp4"},
                                 std::pair{"pov-b", "Bo - Heroic kill.mp4"}}) {
    const std::string target = (folder / name).string();
    auto saved = download(id, target);
    ASSERT_TRUE(saved) << display_cloud_error(saved.error());
    ASSERT_TRUE(as<DownloadOutcome::Saved>(saved));
    EXPECT_EQ(as<DownloadOutcome::Saved>(saved)->path, target);
    const auto streams = dl::testing::probe_audio_streams(target);
    ASSERT_EQ(streams.size(), 1u) << target;
    EXPECT_EQ(streams[0].codec, "aac");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ana - Heroic kill.mp4", "Bo - Heroic kill.mp4"}));
  EXPECT_EQ(read_file(folder / "Bo - Heroic kill.mp4"), second.bytes());

  // A backslash is an ordinary character of a folder's name here.
  const fs::path odd = data_.path() / "home" / "Raid\\Night";
  fs::create_directories(odd);
  auto saved = download("pov-a", (odd / "Ana.mp4").string());
  ASSERT_TRUE(saved) << display_cloud_error(saved.error());
  EXPECT_EQ(read_file(odd / "Ana.mp4"), first.bytes());
}

TEST_F(DownloadTest, SignedOutAndSecondRunsAreRefused) {
  auto signed_out = download("rec-x");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), CloudError::not_logged_in());
  EXPECT_TRUE(app_->events().empty());

  sign_in();
  auto [control, watch] = new_transfer_control();
  auto slot = claim_transfer_slot(state_->download_controls, "rec-x", control);
  ASSERT_TRUE(slot);
  auto again = download("rec-x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CloudError::local("already_downloading"));
  EXPECT_EQ(transfer_running(state_->download_controls, "rec-x"), true);
}

// The storage's answers to a ranged request and what the transfer makes of them.
TEST_F(DownloadTest, StorageAnswersDecideTheTransfer) {
  sign_in();
  using Kind = VideoFetchResult::Kind;
  struct Case {
    const char* name;
    std::uint64_t part_before;        // bytes already in the part file
    std::vector<FakeReply> replies;   // one-shot answers of the storage, in order
    std::optional<Kind> kind;         // none: a failure
    std::optional<CloudError> error;  // the failure
    std::optional<TransferPauseReason> reason;
    std::size_t link_requests;
    std::uint64_t part_after;
  };
  auto range_reply = [](std::string content_range) {
    FakeReply reply = FakeReply::json("", 206);
    reply.headers = {{"Content-Type", "video/mp4"}, {"Content-Range", std::move(content_range)}};
    reply.body = std::string(900, 'x');
    return reply;
  };
  auto status = [](unsigned code) {
    FakeReply reply = FakeReply::json("", code);
    return reply;
  };
  std::vector<Case> cases;
  cases.push_back({"complete part file: no ranged request", 1000, {}, Kind::Done, {}, {}, 1, 1000});
  cases.push_back({"longer part file starts over", 1500, {}, Kind::Done, {}, {}, 1, 1000});
  cases.push_back({"range that starts elsewhere truncates, then refetches",
                   100,
                   {range_reply("bytes 0-999/1000")},
                   Kind::Done,
                   {},
                   {},
                   1,
                   1000});
  cases.push_back({"changed total",
                   100,
                   {range_reply("bytes 100-999/2000")},
                   {},
                   CloudError::local("size_mismatch"),
                   {},
                   1,
                   100});
  cases.push_back(
      {"416 truncates and starts over", 100, {status(416)}, Kind::Done, {}, {}, 1, 1000});
  cases.push_back({"404 ends at once",
                   100,
                   {status(404)},
                   {},
                   build_api_error(404, std::nullopt, ""),
                   {},
                   1,
                   100});
  cases.push_back({"refused links are renewed, then given up",
                   100,
                   {status(403), status(410), status(403), status(403)},
                   Kind::Interrupted,
                   {},
                   TransferPauseReason::UrlRefreshFailed,
                   4,
                   100});
  cases.push_back({"503 three times pauses for the network",
                   100,
                   {status(503), status(503), status(503)},
                   Kind::Interrupted,
                   {},
                   TransferPauseReason::Network,
                   1,
                   100});
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-t" + std::to_string(++n);
    FakeStorage video(*service_, "/storage/" + id, 1000, 30 + n);
    serve(id, video, recording_json(id, 1000));
    for (FakeReply& reply : c.replies) service_->push("GET", "/storage/" + id, std::move(reply));
    const fs::path target = data_.path() / "fetch" / (id + ".mp4");
    fs::create_directories(target.parent_path());
    const fs::path part = build_download_temp_name(target);
    std::ofstream(part, std::ios::binary) << std::string(c.part_before, 'p');
    auto [control, watch] = new_transfer_control();
    auto result = run(
        fetch_recording_video(new_cloud_client_with_token("t"), tuning_, watch, id, target, {}));
    if (c.kind) {
      ASSERT_TRUE(result) << display_cloud_error(result.error());
      EXPECT_EQ(result->kind, *c.kind);
      if (c.reason) {
        EXPECT_EQ(result->reason, *c.reason);
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/" + id + "/download").size(),
              c.link_requests);
    EXPECT_EQ(fs::file_size(part), c.part_after);
    if (c.part_after == 1000 && c.part_before != 1000) {
      EXPECT_EQ(read_file(part), video.bytes());
    }
  }
}

TEST_F(DownloadTest, TooLittleSpaceStopsBeforeTheTransfer) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-n.mp4", 10'000, 2);
  serve("rec-n", video, recording_json("rec-n", 10'000));
  tuning_.space_reserve = 1'000;
  tuning_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(10'999); };
  auto full = download("rec-n");
  const auto* no_space = as<DownloadOutcome::NoSpace>(full);
  ASSERT_TRUE(no_space);
  EXPECT_EQ(no_space->needed, 11'000u);
  EXPECT_EQ(no_space->free, 10'999u);
  EXPECT_TRUE(video.ranges().empty());
  EXPECT_TRUE(part_record("rec-n"));  // kept for a later try
}

TEST_F(DownloadTest, TheDescriptionIsAskedAtMostThreeTimes) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-d.mp4", 2'000, 2);
  serve("rec-d", video, recording_json("rec-d", 2'000));
  for (int i = 0; i < 2; ++i) {
    service_->push("GET", "/api/v1/recordings/rec-d", FakeReply::with_fault(FakeReply::Fault::Cut));
  }
  EXPECT_TRUE(as<DownloadOutcome::Done>(download("rec-d")));
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/rec-d").size(), 3u);

  for (int i = 0; i < 3; ++i) {
    service_->push("GET", "/api/v1/recordings/rec-e", FakeReply::error(503, "unavailable", "busy"));
  }
  auto failed = download("rec-e");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().has_code(ApiError::Unavailable));
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/rec-e").size(), 3u);

  auto missing = download("rec-f");  // no route: 404 at once
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().has_code(ApiError::NotFound));
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/rec-f").size(), 1u);
  EXPECT_EQ(app_->payloads("cloud-download").front(),
            R"({"id":"rec-d","received":0,"total":0,"status":"preparing"})");
}

TEST_F(DownloadTest, RefusedTrackLinksAreListedOnceMore) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-r.mp4", 3'000, 2);
  FakeStorage audio(*service_, "/storage/rec-r.m4a", 50, 3);
  const std::string tracks =
      R"([{"id":"a","kind":"audio","name":"Voice","content_type":"audio/mp4","status":"ready",)"
      R"("size_bytes":50,"url":")" +
      audio.url() +
      R"(","expires_at":"x"},)"
      R"({"id":"b","kind":"audio","name":"Gone","content_type":"audio/mp4","status":"ready",)"
      R"("size_bytes":50,"url":")" +
      service_->origin() + R"(/storage/none","expires_at":"x"}])";
  serve("rec-r", video, recording_json("rec-r", 3'000), tracks);
  service_->push("GET", "/storage/rec-r.m4a", FakeReply::error(403, "forbidden", "expired"));
  auto done = download("rec-r");
  ASSERT_TRUE(as<DownloadOutcome::Done>(done));
  const fs::path target = *row(as<DownloadOutcome::Done>(done)->local_id)->file_path;
  EXPECT_EQ(read_file(target.parent_path() / (target.stem().string() + ".Voice.m4a")),
            audio.bytes());
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/rec-r/tracks").size(), 2u);
  EXPECT_EQ(log_lines_with("track-Links von rec-r abgelaufen (Runde 1)").size(), 1u);
  EXPECT_EQ(log_lines_with("[cloud] track Gone (audio) von rec-r: api 404 not_found").size(), 2u);
}

// A cloud recording's analysis package is fetched like every download: a
// link the storage refuses is renewed, a dropped transfer is retried, and too
// little room stops it before anything is fetched; the log says which.
// A recording downloaded into the library keeps its analysis: the two
// analysis tracks land under the names the package loader reads, so the pull
// opens with its tables. A download of an earlier version, whose two files
// carry the video's stem only, is taken up by the loader as well.
TEST_F(DownloadTest, ADownloadedRecordingOpensWithItsAnalysis) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-an.mp4", 5'000, 11);
  FakeStorage events(*service_, "/storage/rec-an.events", 900, 12);
  FakeStorage meta(*service_, "/storage/rec-an.meta", 80, 13);
  auto item = [](const char* kind, const FakeStorage& file) {
    return R"({"id":"t","kind":")" + std::string(kind) +
           R"(","name":"x","content_type":"application/octet-stream","status":"ready","size_bytes":)" +
           std::to_string(file.size()) + R"(,"url":")" + file.url() + R"(","expires_at":"x"})";
  };
  serve("rec-an", video, recording_json("rec-an", 5'000),
        "[" + item("analysis_events", events) + "," + item("analysis_meta", meta) + "]");
  auto done = download("rec-an");
  ASSERT_TRUE(as<DownloadOutcome::Done>(done));
  const std::string local_id = as<DownloadOutcome::Done>(done)->local_id;
  const fs::path target = *row(local_id)->file_path;
  EXPECT_EQ(read_file(target.string() + ".events.parquet"), events.bytes());
  EXPECT_EQ(read_file(target.string() + ".meta.json"), meta.bytes());
  auto package = run(commands::load_analysis_package(state_, local_id));
  ASSERT_TRUE(package);
  EXPECT_EQ(*package, target);
  EXPECT_TRUE(service_->requests_to("GET", "/api/v1/recordings/" + local_id + "/tracks").empty());

  // The names an earlier download left: moved to the loader's names once.
  const fs::path stem = target.parent_path() / target.stem();
  fs::rename(target.string() + ".events.parquet", stem.string() + ".events.parquet");
  fs::rename(target.string() + ".meta.json", stem.string() + ".meta.json");
  auto adopted = run(commands::load_analysis_package(state_, local_id));
  ASSERT_TRUE(adopted);
  EXPECT_EQ(read_file(target.string() + ".events.parquet"), events.bytes());
  EXPECT_FALSE(fs::exists(stem.string() + ".events.parquet"));
  EXPECT_FALSE(fs::exists(stem.string() + ".meta.json"));
}

TEST_F(DownloadTest, AnalysisTracksComeThroughTheDownloadHelper) {
  sign_in();
  FakeStorage events_a(*service_, "/storage/pk-a.events", 30'000, 5);
  FakeStorage meta_a(*service_, "/storage/pk-a.meta", 600, 6);
  FakeStorage events_b(*service_, "/storage/pk-b.events", 30'000, 7);
  FakeStorage meta_b(*service_, "/storage/pk-b.meta", 600, 8);
  auto tracks = [](const FakeStorage& events, const FakeStorage& meta) {
    auto item = [](const char* kind, const FakeStorage& file) {
      return R"({"id":"t","kind":")" + std::string(kind) +
             R"(","name":"x","content_type":"application/octet-stream","status":"ready",)"
             R"("size_bytes":)" +
             std::to_string(file.size()) + R"(,"url":")" + file.url() + R"(","expires_at":"x"})";
    };
    return "[" + item("analysis_events", events) + "," + item("analysis_meta", meta) + "]";
  };
  FakeStorage unused(*service_, "/storage/pk.mp4", 10, 1);
  serve("pk-a", unused, recording_json("pk-a", 10), tracks(events_a, meta_a));
  serve("pk-b", unused, recording_json("pk-b", 10), tracks(events_b, meta_b));
  const fs::path cache = data_.path() / "appdata";

  // The events link has expired by the time it is fetched; the meta transfer drops.
  service_->push("GET", "/storage/pk-a.events", FakeReply::error(403, "forbidden", "expired"));
  meta_a.cut_next_after(100);
  auto fetched = run(commands::fetch_cloud_package(cache, "pk-a", tuning_));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(read_file(fs::path(fetched->string() + ".events.parquet")), events_a.bytes());
  EXPECT_EQ(read_file(fs::path(fetched->string() + ".meta.json")), meta_a.bytes());
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/pk-a/tracks").size(), 2u);
  EXPECT_EQ(meta_a.ranges().size(), 2u);
  EXPECT_EQ(log_lines_with("[cloud] analysis analysis_events of pk-a: link refused").size(), 1u);

  // A link refused as often as renewals are allowed: the last new one serves.
  FakeStorage events_c(*service_, "/storage/pk-c.events", 3'000, 9);
  FakeStorage meta_c(*service_, "/storage/pk-c.meta", 60, 10);
  serve("pk-c", unused, recording_json("pk-c", 10), tracks(events_c, meta_c));
  for (std::uint32_t i = 0; i < tuning_.link_rounds; ++i) {
    service_->push("GET", "/storage/pk-c.events", FakeReply::error(403, "forbidden", "expired"));
  }
  auto renewed = run(commands::fetch_cloud_package(cache, "pk-c", tuning_));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(read_file(fs::path(renewed->string() + ".events.parquet")), events_c.bytes());
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/recordings/pk-c/tracks").size(),
            tuning_.link_rounds + 1);

  // Too little room beside the cache: nothing is fetched.
  tuning_.space_reserve = 1'000;
  tuning_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(31'599); };
  EXPECT_FALSE(run(commands::fetch_cloud_package(cache, "pk-b", tuning_)));
  EXPECT_TRUE(events_b.ranges().empty());
  EXPECT_TRUE(meta_b.ranges().empty());
  EXPECT_EQ(log_lines_with("[cloud] analysis analysis_events of pk-b: local: no_space: 31600 "
                           "needed, 31599 free")
                .size(),
            1u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(cache / "analysis-cache")) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pk-a.mp4.events.parquet", "pk-a.mp4.meta.json",
                                            "pk-c.mp4.events.parquet", "pk-c.mp4.meta.json"}));
}

// The commands around a running download, through the dispatcher.
class DownloadCommands : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    dispatcher_ = std::make_unique<commands::Dispatcher>(runtime_->executor());
    dispatcher_->manage(state_);
  }
  void TearDown() override {
    dispatcher_.reset();
    DownloadTest::TearDown();
  }

  struct Answer {
    bool ok = false;
    std::string json;
  };
  std::future<Answer> invoke(const std::string& name, const std::string& args) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    platform::InvokeRequest request;
    request.command = name;
    request.payload = *json::parse(args);
    request.window_label = "main";
    request.app = app_;
    request.responder = platform::Responder([answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    });
    EXPECT_TRUE(dispatcher_->invoke_handler(request));
    return future;
  }
  Answer call(const std::string& name, const std::string& args) {
    auto future = invoke(name, args);
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << name;
      return {};
    }
    return future.get();
  }

  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(DownloadCommands, PauseKeepsThePartFileAndCancelOfAPausedOneDropsIt) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-p.mp4", 2'000'000, 8);
  serve("rec-p", video, recording_json("rec-p", 2'000'000));
  // The storage never answers.
  service_->push("GET", "/storage/rec-p.mp4", FakeReply::with_fault(FakeReply::Fault::Stall));

  auto running = invoke("cloud_download", R"({"cloudId":"rec-p","saveTo":null})");
  ASSERT_TRUE(service_->wait_for_requests("GET", "/storage/rec-p.mp4", 1));
  EXPECT_EQ(call("cloud_download_pause", R"({"cloudId":"rec-p"})").json, "null");
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  const Answer paused = running.get();
  EXPECT_TRUE(paused.ok) << paused.json;
  EXPECT_EQ(paused.json, R"({"outcome":"paused","reason":"user","received":0,"total":2000000})");
  const auto record = part_record("rec-p");
  ASSERT_TRUE(record);
  EXPECT_EQ(transfer_running(state_->download_controls, "rec-p"), false);

  // Cancel of a download that is not running throws its leftovers away.
  std::ofstream(build_download_temp_name(record->second)) << "partial";
  EXPECT_EQ(call("cloud_download_cancel", R"({"cloudId":"rec-p"})").json, "null");
  EXPECT_FALSE(fs::exists(build_download_temp_name(record->second)));
  EXPECT_FALSE(fs::exists(fs::path(record->second).parent_path()));
  EXPECT_EQ(part_record("rec-p"), std::nullopt);
}

TEST_F(DownloadCommands, CancelOfARunningDownloadWaitsForItToLeave) {
  sign_in();
  FakeStorage video(*service_, "/storage/rec-k.mp4", 2'000'000, 8);
  serve("rec-k", video, recording_json("rec-k", 2'000'000));
  service_->push("GET", "/storage/rec-k.mp4", FakeReply::with_fault(FakeReply::Fault::Stall));
  auto running = invoke("cloud_download", R"({"cloudId":"rec-k","saveTo":null})");
  ASSERT_TRUE(service_->wait_for_requests("GET", "/storage/rec-k.mp4", 1));
  ASSERT_TRUE(part_record("rec-k"));
  EXPECT_EQ(call("cloud_download_cancel", R"({"cloudId":"rec-k"})").json, "null");
  // The answer came after the download left the registry.
  EXPECT_EQ(transfer_running(state_->download_controls, "rec-k"), false);
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get().json, R"({"outcome":"cancelled"})");
  EXPECT_EQ(part_record("rec-k"), std::nullopt);
}

// Answers the save dialogs in order; "not shown" once they run out.
class ScriptedSaveDialogs final : public platform::Dialogs {
 public:
  explicit ScriptedSaveDialogs(std::vector<fs::path> answers) : answers_(std::move(answers)) {}
  platform::DialogAnswer pick(const platform::FileDialog&) override {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return platform::DialogAnswer::not_shown("no file dialog on this system");
    fs::path next = answers_.front();
    answers_.erase(answers_.begin());
    return next;
  }

 private:
  std::mutex mutex_;
  std::vector<fs::path> answers_;
};

// A video saved for another member's recording goes only where the user
// said (the save dialog, its typed field, a chosen folder), never into the
// data folder, a system folder or a folder that is not there, and never over
// a file or through a link's name: the probe's every path, through the
// commands the interface calls.
TEST_F(DownloadCommands, ASavedVideoGoesOnlyWhereTheUserSaidAndNeverOverAFile) {
  sign_in();
  FakeStorage video(*service_, "/storage/pov-s.mp4", 30'000, 9);
  serve("pov-s", video, recording_json("pov-s", 30'000));
  const fs::path home = data_.path() / "home";
  const fs::path videos = home / "Videos";
  fs::create_directories(videos);
  std::ofstream(videos / "Bo - Plexus.mp4") << "the first pull";
  fs::create_symlink(home / "target-of-link.txt", videos / "link.mp4");
  const fs::path library_db = state_->app_data_dir / "library.db";
  const auto is_library = [&] {
    return read_file(library_db).rfind(std::string("SQLite format 3\0", 16), 0) == 0;
  };
  ASSERT_TRUE(is_library());
  const auto quoted = [](const fs::path& p) { return json::to_text(json::Value(p.string())); };
  const auto download_to = [&](const fs::path& target) {
    return call("cloud_download", R"({"cloudId":"pov-s","saveTo":)" + quoted(target) + "}");
  };
  const auto typed = [&](const fs::path& path) {
    return call("pick_video_save_path",
                R"({"defaultName":"x.mp4","typedPath":)" + quoted(path) + "}");
  };

  // Paths no dialog and no typed field gave are refused before anything is asked.
  const fs::path unchosen[] = {videos / "Cy.mp4", library_db,
                               state_->app_data_dir / "config.toml.new", "/dev/shm/x.mp4",
                               home / "new" / "sub" / "x.mp4"};
  for (const fs::path& target : unchosen) {
    const Answer answer = download_to(target);
    EXPECT_FALSE(answer.ok) << target;
    EXPECT_NE(answer.json.find("save_path_not_chosen"), std::string::npos) << answer.json;
  }
  EXPECT_TRUE(service_->requests_to("GET", "/api/v1/recordings/pov-s/download").empty());

  // Typed where no dialog exists: each refusal is said for the field.
  struct Refusal {
    fs::path path;
    std::string reason;
  };
  const Refusal refusals[] = {
      {library_db, "the name must end in .mp4"},
      {state_->app_data_dir / "x.mp4", "the folder is the application's data folder"},
      {"/dev/shm/x.mp4", "the folder belongs to the system"},
      {home / "new" / "sub" / "x.mp4", "the folder does not exist"},
      {videos / ".." / "x.mp4", "the path steps up with .."},
      {"Videos/x.mp4", "not an absolute path"},
      {fs::path(videos.string() + "/a\nb.mp4"), "the path holds a control character"},
  };
  for (const Refusal& r : refusals) {
    const Answer answer = typed(r.path);
    EXPECT_FALSE(answer.ok) << r.path;
    EXPECT_EQ(answer.json, json::to_text(json::Value("backend: " + r.reason))) << r.path;
  }
  EXPECT_FALSE(fs::exists(home / "new"));

  // A dialog's answer in the data folder is refused all the same.
  commands::set_export_dialogs(std::make_shared<ScriptedSaveDialogs>(std::vector<fs::path>{
      state_->app_data_dir / "recording.mp4", videos / "Bo - Plexus.mp4", videos / "link.mp4"}));
  const Answer data_pick = call("pick_video_save_path", R"({"defaultName":"x.mp4"})");
  ASSERT_TRUE(data_pick.ok) << data_pick.json;
  const Answer into_data = download_to(state_->app_data_dir / "recording.mp4");
  EXPECT_FALSE(into_data.ok);
  EXPECT_NE(into_data.json.find("save path: the folder is the application's data folder"),
            std::string::npos)
      << into_data.json;
  EXPECT_FALSE(fs::exists(state_->app_data_dir / "recording.mp4"));

  // An existing video and a link's name, chosen in the dialog: the video goes
  // beside each, the answer names where.
  for (const auto& [chosen, written] :
       {std::pair{videos / "Bo - Plexus.mp4", videos / "Bo - Plexus (2).mp4"},
        std::pair{videos / "link.mp4", videos / "link (2).mp4"}}) {
    const Answer pick = call("pick_video_save_path", R"({"defaultName":"x.mp4"})");
    ASSERT_EQ(pick.json, quoted(chosen));
    const Answer saved = download_to(chosen);
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(saved.json, R"({"outcome":"saved","path":)" + quoted(written) + "}");
    EXPECT_EQ(read_file(written), video.bytes());
  }
  EXPECT_EQ(read_file(videos / "Bo - Plexus.mp4"), "the first pull");
  EXPECT_TRUE(fs::is_symlink(videos / "link.mp4"));
  EXPECT_FALSE(fs::exists(home / "target-of-link.txt"));

  // A typed path and a typed folder are taken as the dialog's answers are.
  const Answer typed_file = typed(videos / "Typed");
  ASSERT_TRUE(typed_file.ok) << typed_file.json;
  EXPECT_EQ(typed_file.json, quoted(videos / "Typed.mp4"));
  EXPECT_TRUE(download_to(videos / "Typed.mp4").ok);
  const Answer typed_folder =
      call("pick_video_save_folder", R"({"typedPath":)" + quoted(home) + "}");
  ASSERT_EQ(typed_folder.json, quoted(home));
  const Answer into_folder = download_to(home / "Cy - Plexus.mp4");
  EXPECT_TRUE(into_folder.ok) << into_folder.json;
  EXPECT_EQ(read_file(home / "Cy - Plexus.mp4"), video.bytes());
  EXPECT_FALSE(download_to(home / "sub" / "Cy - Plexus.mp4").ok);

  EXPECT_TRUE(is_library());
  commands::set_export_dialogs(nullptr);
}

TEST_F(DownloadCommands, OwnRecordingsFollowTheCursorUntilItRepeatsOrEnds) {
  sign_in();
  std::vector<std::string> pages = {
      R"({"data":[)" + recording_json("r1", 1) + "," + recording_json("r2", 1) +
          R"(],"meta":{"next_cursor":"c1","deleted":["zz"]}})",
      R"({"data":[)" + recording_json("r3", 1) + R"(],"meta":{"next_cursor":"c2"}})",
      R"({"data":[)" + recording_json("r4", 1) + R"(],"meta":{"next_cursor":"c2"}})",
  };
  for (const std::string& page : pages) {
    service_->push("GET", "/api/v1/recordings", FakeReply::json(page));
  }
  const Answer listed = call("cloud_list_own_recordings", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  auto value = json::parse(listed.json);
  ASSERT_TRUE(value && value->is_array());
  std::vector<std::string> ids;
  for (const auto& item : value->as_array()) ids.push_back(item.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  const auto sent = service_->requests_to("GET", "/api/v1/recordings");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "uploader=me&status=ready&limit=200");
  EXPECT_EQ(sent[1].query, "uploader=me&status=ready&limit=200&cursor=c1");
  EXPECT_EQ(sent[2].query, "uploader=me&status=ready&limit=200&cursor=c2");

  // A failing page fails the whole listing.
  service_->push("GET", "/api/v1/recordings",
                 FakeReply::json(R"({"data":[],"meta":{"next_cursor":"n"}})"));
  service_->push("GET", "/api/v1/recordings", FakeReply::error(403, "forbidden", "no"));
  const Answer failed = call("cloud_list_own_recordings", "{}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json.rfind(R"({"kind":"api","code":"forbidden","status":403)", 0), 0u)
      << failed.json;
}

// Where a recording goes: a resume record, a linked row, the row it was
// uploaded from, or a new id; targets never take a name that is in use.
TEST_F(DownloadTest, PlansFollowTheirRulesInOrder) {
  const char* zone = std::getenv("TZ");
  const std::optional<std::string> old_zone = zone ? std::optional<std::string>(zone) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct RestoreZone {
    std::optional<std::string> zone;
    ~RestoreZone() {
      if (zone) {
        ::setenv("TZ", zone->c_str(), 1);
      } else {
        ::unsetenv("TZ");
      }
      ::tzset();
    }
  } restore_zone{old_zone};
  const fs::path day = recordings_ / "Raid" / "2024-01-01";
  fs::create_directories(day);
  std::ofstream(day / "existing.mp4") << "v";
  auto exec = [this](const std::string& text) {
    auto guard = state_->db->lock();
    ASSERT_EQ(sqlite3_exec((*guard)->connection.get(), text.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << text;
  };
  const std::string uuid = "11111111-2222-4333-8444-555555555555";
  exec("INSERT INTO recordings (id, title, content_type, started_at, file_path, cloud_record_id) "
       "VALUES ('linked-there', 't', 'raid', 1, '" + (day / "existing.mp4").string() + "', 'c-linked'),"
       "('linked-gone', 't', 'raid', 2, '/nowhere/x.mp4', 'c-gone'),"
       "('" + uuid + "', 't', 'raid', 3, '" + (day / "existing.mp4").string() + "', NULL)");
  exec("INSERT INTO download_parts (cloud_id, local_id, target_path) VALUES "
       "('c-linked-resumed', 'linked-there', '/resume/here.mp4')");
  auto recording = [](const std::string& id, std::optional<std::string> client, const char* type) {
    records::Recording r;
    r.id = id;
    r.client_recording_id = std::move(client);
    r.content_type = type;
    r.started_at = "2024-01-01T20:15:00Z";
    return r;
  };
  struct Case {
    const char* name;
    records::Recording recording;
    bool skipped;
    std::optional<std::string> local_id;  // none: a new random id
    std::optional<fs::path> target;       // none: a new target in the day folder
    bool row_exists;
  };
  records::Recording resumed = recording("c-linked-resumed", std::nullopt, "raid");
  const Case cases[] = {
      {"a resume record wins", resumed, false, "linked-there", fs::path("/resume/here.mp4"), true},
      {"a linked row with its video is skipped", recording("c-linked", std::nullopt, "raid"), true,
       "linked-there", day / "existing.mp4", true},
      {"a linked row without its video is fetched again", recording("c-gone", std::nullopt, "raid"),
       false, "linked-gone", day / "recording_20240101_201500.mp4", true},
      {"the row it was uploaded from", recording("c-own", uuid, "raid"), true, uuid,
       day / "existing.mp4", true},
      {"a clip never takes a raid's row", recording("c-clip", uuid, "clip"), false, std::nullopt,
       recordings_ / "Clips" / "2024-01-01" / "recording_20240101_201500.mp4", false},
      {"an own id without a row", recording("c-new", "22222222-2222-4333-8444-555555555555", "raid"),
       false, "22222222-2222-4333-8444-555555555555", day / "recording_20240101_201500.mp4", false},
      {"an id that is no UUID", recording("c-odd", "../../etc", "raid"), false, std::nullopt,
       day / "recording_20240101_201500.mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = state_->db->lock();
    auto plan = plan_download_target(**guard, c.recording, recordings_);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->skipped, c.skipped);
    if (c.local_id) {
      EXPECT_EQ(plan->local_id, *c.local_id);
    } else {
      EXPECT_EQ(plan->local_id.size(), 36u);
      EXPECT_NE(plan->local_id, uuid);
    }
    EXPECT_EQ(plan->target, c.target.value_or(fs::path()));
    EXPECT_EQ(plan->row_exists, c.row_exists);
  }
  // Taken names: the file itself, or only its part file.
  std::ofstream(day / "recording_20240101_201500.mp4") << "v";
  std::ofstream(day / "download.recording_20240101_201500_2.mp4.part") << "p";
  EXPECT_EQ(build_download_target(recordings_, recording("x", std::nullopt, "raid")),
            day / "recording_20240101_201500_3.mp4");
}

TEST(ContentRange, ReadsOnlyWellFormedValues) {
  struct Case {
    const char* value;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
  };
  const Case cases[] = {
      {"bytes 100-999/1000", std::make_pair(100u, 1000u)},
      {"  bytes +7-9/ 20 ", std::make_pair(7u, 20u)},
      {"bytes 7/20", std::nullopt},
      {"bytes 0-9/*", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"bytes0-9/10", std::nullopt},
      {"bytes 0-9/18446744073709551616", std::nullopt},
      {"bytes 0-9/18446744073709551615", std::make_pair(0u, 18446744073709551615u)},
      {"bytes -9/10", std::nullopt},
      {"bytes 1-\x7f/10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_content_range_value(c.value), c.expected) << c.value;
  }
}

TEST(DownloadNames, PartFilesAndTrackFiles) {
  EXPECT_EQ(build_download_temp_name("/v/pull.mp4"), fs::path("/v/download.pull.mp4.part"));
  EXPECT_EQ(build_download_temp_name(std::string("/v/\xff.mp4")),
            fs::path("/v/download.video.mp4.part"));
  records::TrackDownload track;
  track.kind = "audio";
  track.name = "Game Audio!";
  EXPECT_EQ(build_sidecar_file_name("/v/recording_20240101_201500.mp4", track),
            fs::path("/v/recording_20240101_201500.GameAudio.m4a"));
  track.name = "!!!";
  EXPECT_EQ(build_sidecar_file_name("/v/r.mp4", track), std::nullopt);
  // The package files keep the video's whole name, as the analysis reads them.
  track.kind = "analysis_meta";
  EXPECT_EQ(build_sidecar_file_name("/v/r.mp4", track), fs::path("/v/r.mp4.meta.json"));
  track.kind = "analysis_events";
  EXPECT_EQ(build_sidecar_file_name("/v/r.mp4", track), fs::path("/v/r.mp4.events.parquet"));
  EXPECT_EQ(build_sidecar_file_name(std::string("/v/\xff.mp4"), track),
            fs::path(std::string("/v/\xff.mp4.events.parquet")));
  track.kind = "thumbnail";
  EXPECT_EQ(build_sidecar_file_name("/v/r.mp4", track), fs::path("/v/r.mp4.thumb.jpg"));
  track.kind = "other";
  EXPECT_EQ(build_sidecar_file_name("/v/r.mp4", track), std::nullopt);
}

}  // namespace
}  // namespace dl::cloud
