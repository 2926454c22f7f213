#include "shell/legacy_migration.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCurrent = "com.dusklanterns.desktop";
constexpr const char* kCurrentAside = "com.dusklanterns.desktop.vor-umzug";
constexpr const char* kLegacy = "de.tallowbrinker.dusklanterns";

void mark(const fs::path& folder, const std::string& text) {
  fs::create_directories(folder);
  std::ofstream(folder / "mark") << text;
}

std::string mark_of(const fs::path& folder) {
  std::ifstream in(folder / "mark");
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(LegacyMigration, NothingHappensWithoutALegacyFolder) {
  testing::TempDir dir("dl-legacy");
  testing::LogCapture logs;
  mark(dir.path() / kCurrent, "current");
  std::ofstream(dir.path() / kLegacy) << "a plain file";
  migrate_legacy_webview_data(kCurrent, dir.path());
  migrate_legacy_webview_data(kCurrent, {});
  EXPECT_EQ(mark_of(dir.path() / kCurrent), "current");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / kLegacy));
  EXPECT_TRUE(logs.all().empty());
}

TEST(LegacyMigration, MovesTheLegacyFolderAndSetsTheCurrentOneAside) {
  testing::TempDir dir("dl-legacy");
  mark(dir.path() / kLegacy, "legacy");
  mark(dir.path() / kCurrent, "current");
  mark(dir.path() / kCurrentAside, "older");
  testing::LogCapture logs;
  migrate_legacy_webview_data(kCurrent, dir.path());
  EXPECT_EQ(mark_of(dir.path() / kCurrent), "legacy");
  EXPECT_EQ(mark_of(dir.path() / kCurrentAside), "current");
  EXPECT_FALSE(fs::exists(dir.path() / kLegacy));
  EXPECT_EQ(logs.messages_of("dusklanterns::legacy_identifier"),
            std::vector<std::string>{"webview data moved to " + (dir.path() / kCurrent).string()});
}

TEST(LegacyMigration, AMoveThatKeepsFailingPutsTheCurrentFolderBack) {
  testing::TempDir dir("dl-legacy");
  mark(dir.path() / kLegacy, "legacy");
  mark(dir.path() / kCurrent, "current");
  std::vector<std::chrono::milliseconds> pauses;
  int legacy_attempts = 0;
  MigrationEnv env;
  env.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (from.filename() == kLegacy) {
      ++legacy_attempts;
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  env.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  testing::LogCapture logs;
  migrate_legacy_webview_data(kCurrent, dir.path(), env);
  EXPECT_EQ(legacy_attempts, 15);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(14, 200ms));
  EXPECT_EQ(mark_of(dir.path() / kCurrent), "current");
  EXPECT_EQ(mark_of(dir.path() / kLegacy), "legacy");
  const auto messages = logs.messages_of("dusklanterns::legacy_identifier");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "webview data: could not move " + (dir.path() / kLegacy).string() + " (" +
                             std::make_error_code(std::errc::device_or_resource_busy).message() +
                             "), retrying next start");
}

TEST(LegacyMigration, ACurrentFolderThatCannotBeSetAsideIsKept) {
  testing::TempDir dir("dl-legacy");
  mark(dir.path() / kLegacy, "legacy");
  mark(dir.path() / kCurrent, "current");
  MigrationEnv env;
  env.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  testing::LogCapture logs;
  migrate_legacy_webview_data(kCurrent, dir.path(), env);
  EXPECT_EQ(mark_of(dir.path() / kCurrent), "current");
  EXPECT_EQ(mark_of(dir.path() / kLegacy), "legacy");
  const auto messages = logs.messages_of("dusklanterns::legacy_identifier");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("webview data: could not set aside ")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with("), keeping it")) << messages[0];
}

// Every window's profile: the migration's folder with LOCALAPPDATA, else the
// data folder that APPDATA names, else the local data folder.
TEST(BrowserProfile, FollowsTheFolderTheEnvironmentNames) {
  struct Case {
    const char* local;  // LOCALAPPDATA; nullptr: unset
    const char* appdata;
    const char* xdg;
    const char* want;
  };
  const Case cases[] = {
      {"/l", "/a", "/x", "/l/com.dusklanterns.desktop"},
      {nullptr, "/a", "/x", "/a/DuskLanterns/webview"},
      {"relative", "/a", "/x", "/a/DuskLanterns/webview"},
      {nullptr, "relative", "/x", "/x/com.dusklanterns.desktop"},
      {nullptr, nullptr, "/x", "/x/com.dusklanterns.desktop"},
  };
  const char* names[] = {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const char* values[] = {c.local, c.appdata, c.xdg};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(browser_profile_dir(kCurrent), fs::path(c.want));
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace dl::shell
