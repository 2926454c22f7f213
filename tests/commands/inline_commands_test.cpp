#include <gtest/gtest.h>

#include <fstream>

#include "commands/helpers.hpp"
#include "commands/process_slots.hpp"
#include "commands/routines.hpp"
#include "config/config_store.hpp"
#include "json/record.hpp"
#include "log/subscriber.hpp"
#include "platform/system/opener.hpp"

namespace dl::commands {
namespace {

using testing::Answer;
using testing::DispatcherFixture;
namespace fs = std::filesystem;

class CapturedLog final : public log::Subscriber {
 public:
  void on_record(const log::Record& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(record.target) + "|" + std::string(record.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(DispatcherFixture, ViewsAreSavedListedAndDeleted) {
  manage();
  EXPECT_EQ(call("views_list", "{}"), (Answer{true, "[]"}));
  EXPECT_EQ(call("view_save", R"({"view":{"id":"raid-1","name":"Raid","rev":2}})"),
            (Answer{true, "null"}));
  std::ifstream saved(data_ / "views" / "raid-1.json");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"id\": \"raid-1\",\n  \"name\": \"Raid\",\n  \"rev\": 2\n}");

  // Unreadable files and files of other kinds are left out of the list.
  std::ofstream(data_ / "views" / "broken.json") << "{nope";
  std::ofstream(data_ / "views" / "notes.txt") << "{}";
  EXPECT_EQ(call("views_list", "{}"), (Answer{true, R"([{"id":"raid-1","name":"Raid","rev":2}])"}));

  EXPECT_EQ(call("view_delete", R"({"id":"raid-1"})"), (Answer{true, "null"}));
  EXPECT_FALSE(fs::exists(data_ / "views" / "raid-1.json"));
  EXPECT_EQ(call("view_delete", R"({"id":"raid-1"})"), (Answer{true, "null"}));
}

TEST_F(DispatcherFixture, ViewSaveRefusals) {
  manage();
  const std::string big(1'048'600, 'x');
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"view":{"name":"no id"}})", R"("backend: invalid view id: ")"},
      {R"({"view":{"id":7}})", R"("backend: invalid view id: ")"},
      {R"({"view":{"id":"a/b"}})", R"("backend: invalid view id: a/b")"},
      {R"({"view":{"id":")" + std::string(65, 'a') + "\"}}",
       R"("backend: invalid view id: )" + std::string(65, 'a') + "\""},
      {R"({"view":{"id":"big","text":")" + big + "\"}}", R"("backend: view too large")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 60));
    EXPECT_EQ(call("view_save", c.args), (Answer{false, c.error}));
  }
  EXPECT_FALSE(fs::exists(data_ / "views" / "big.json"));
  // The id may be 64 characters long.
  EXPECT_EQ(call("view_save", R"({"view":{"id":")" + std::string(64, 'a') + "\"}}"),
            (Answer{true, "null"}));
}

TEST_F(DispatcherFixture, ViewSaveReportsAFolderItCannotMake) {
  manage();
  std::ofstream(data_ / "views") << "a file where the folder belongs";
  const auto answer = call("view_save", R"({"view":{"id":"v"}})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json.rfind("\"backend: views dir: ", 0), 0u) << answer->json;
}

TEST_F(DispatcherFixture, RevealOpensOnlyAnExistingLocalFolder) {
  struct Case {
    const char* path;
    const char* folder;  // as the error names it
  };
  const Case cases[] = {
      {"/no/such/folder/video.mp4", "/no/such/folder"},
      {"relative/video.mp4", "relative"},
      {"https://example.org/video.mp4", "https://example.org"},
      {"video.mp4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call("reveal_in_explorer", std::string(R"({"path":")") + c.path + "\"}"),
              (Answer{false, std::string(R"("backend: not an existing local folder: )") +
                                 c.folder + "\""}));
  }
}

// The folder goes to the desktop's opener, and its answer to the page: no
// file manager to start is a failure, not a silent success.
TEST_F(DispatcherFixture, RevealSaysWhenNoFileManagerCouldBeStarted) {
  const fs::path bin = data_ / "bin";
  fs::create_directories(bin);
  fs::create_directories(data_ / "videos");
  struct Case {
    const char* name;
    const char* body;
    Answer want;
  };
  const std::string folder = (data_ / "videos").string();
  const Case cases[] = {
      {"opens", "exit 0", {true, "null"}},
      {"none",
       "exit 3",
       {false, "\"backend: could not open " + folder + ": " + (bin / "none").string() +
                   ": no program to open it is installed\""}},
  };
  struct Reset {
    ~Reset() { platform::system::set_opener_program(""); }
  } reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(bin / c.name) << "#!/bin/sh\n" << c.body << "\n";
    fs::permissions(bin / c.name, fs::perms::owner_all);
    platform::system::set_opener_program((bin / c.name).string());
    EXPECT_EQ(call("reveal_in_explorer", "{\"path\":\"" + folder + "/a.mp4\"}"), c.want);
  }
}

TEST_F(DispatcherFixture, SharedLinkIsTakenOnce) {
  **pending_shared_link().lock() = "dusklanterns://share/abc";
  EXPECT_EQ(call("take_shared_link", "{}"), (Answer{true, R"("dusklanterns://share/abc")"}));
  EXPECT_EQ(call("take_shared_link", "{}"), (Answer{true, "null"}));
}

TEST_F(DispatcherFixture, ConversionCancelSetsTheFlag) {
  conversion_cancel_flag() = false;
  EXPECT_EQ(call("analysis_convert_cancel", "{}"), (Answer{true, "null"}));
  EXPECT_TRUE(conversion_cancel_flag().load());
  conversion_cancel_flag() = false;
}

TEST_F(DispatcherFixture, UiLogKeepsTheFirst400Characters) {
  auto owned = std::make_unique<CapturedLog>();
  CapturedLog* captured = owned.get();
  log::ScopedSubscriber scoped(std::move(owned));
  // "é" is two bytes: the cut counts characters, not bytes.
  std::string line;
  for (int i = 0; i < 450; ++i) line += "\xC3\xA9";
  EXPECT_EQ(call("ui_log", "{\"line\":\"" + line + "\"}"), (Answer{true, "null"}));
  EXPECT_EQ(call("ui_log", R"({"line":"short"})"), (Answer{true, "null"}));
  std::lock_guard lock(captured->mutex);
  ASSERT_EQ(captured->lines.size(), 2u);
  EXPECT_EQ(captured->lines[0], "ui|" + line.substr(0, 800));
  EXPECT_EQ(captured->lines[1], "ui|short");
}

TEST(SharedRoutines, Values) {
  const auto defaulted = default_audio_tracks(std::nullopt);
  ASSERT_EQ(defaulted.size(), 1u);
  EXPECT_EQ(defaulted[0].path, std::nullopt);
  EXPECT_EQ(defaulted[0].volume, 1.0F);
  EXPECT_TRUE(default_audio_tracks(std::vector<AudioTrackInput>{}).empty());

  EXPECT_EQ(error_value(recording_file_missing_error()), R"("backend: Aufnahmedatei fehlt")");

  EXPECT_EQ(format_tailer_message(std::nullopt), std::nullopt);
  EXPECT_EQ(format_tailer_message(std::string("Blackhand")), "-Blackhand");

  Result<int, std::error_code> failed = Err(std::error_code(EACCES, std::system_category()));
  auto converted = backend_failure_from_io(std::move(failed));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind, CommandError::Kind::Backend);
  EXPECT_EQ(converted.error().text, "Permission denied (os error 13)");
  EXPECT_EQ(*backend_failure_from_io(Result<int, std::error_code>(4)), 4);

  auto tracks = json::from_text<std::vector<AudioTrackInput>>(
      R"([{"path":null,"volume":0.5},{"path":"/a/mic.m4a","volume":1}])");
  ASSERT_TRUE(tracks);
  EXPECT_EQ((*tracks)[0].path, std::nullopt);
  EXPECT_EQ((*tracks)[1].path, "/a/mic.m4a");
}

}  // namespace
}  // namespace dl::commands

namespace dl::commands {
namespace {

using testing::Answer;
using testing::DispatcherFixture;

TEST_F(DispatcherFixture, BrokenSettingsBackupIsReported) {
  const auto settings = data_ / "config.toml";
  config::note_config_broken(settings, std::nullopt);
  EXPECT_EQ(call("config_broken_backup", "{}"), (Answer{true, "null"}));
  config::note_config_broken(settings, data_ / "config.toml.bak-20261215-040000");
  EXPECT_EQ(call("config_broken_backup", "{}"),
            (Answer{true, json_string((data_ / "config.toml.bak-20261215-040000").string())}));
  config::note_config_broken(settings, std::nullopt);
  EXPECT_EQ(call("config_broken_backup", "{}"), (Answer{true, "null"}));
}

}  // namespace
}  // namespace dl::commands
