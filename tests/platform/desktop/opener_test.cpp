#include "platform/system/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.hpp"

namespace dl::platform::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for xdg-open: a shell script that notes its argument, then runs `body`.
fs::path opener(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\necho \"$1\" > \"" << (dir / (name + ".arg")).string() << "\"\n"
                      << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

struct OpenerReset {
  ~OpenerReset() { set_opener_program(""); }
};

// What the desktop's opener answers decides: its own failure is a failure,
// its success or its staying (it runs the program it started) is a success.
TEST(DesktopOpener, ReportsWhatTheOpenerAnswers) {
  testing::TempDir dir("dl-opener");
  OpenerReset reset;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    const char* reason;                      // part of the failure text
    std::chrono::milliseconds settle = 60s;  // only a hang waits this long
  };
  const Case cases[] = {
      {"opened", "exit 0", true, ""},
      {"no-browser", "exit 3", false, "no program to open it is installed"},
      {"no-file", "exit 2", false, "does not exist"},
      {"failed-start", "exit 4", false, "could not be started"},
      {"other", "exit 9", false, "exit code 9"},
      {"killed", "kill -9 $$", false, "ended by signal 9"},
      // Stays until its program ends: opened, as far as anyone can tell.
      {"stays", "exec /bin/sleep 5", true, "", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_opener_program(opener(dir.path(), c.name, c.body).string());
    const auto opened = open_with_desktop("https://example.org/a b", c.settle);
    EXPECT_EQ(static_cast<bool>(opened), c.ok) << (opened ? "" : opened.error());
    if (!opened) {
      EXPECT_NE(opened.error().find(c.reason), std::string::npos) << opened.error();
    }
    // A staying opener may not have written it yet.
    const fs::path note = dir.path() / (std::string(c.name) + ".arg");
    std::string line;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         line.empty() && std::chrono::steady_clock::now() < deadline;) {
      std::ifstream arg(note);
      std::getline(arg, line);
      if (line.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(line, "https://example.org/a b");  // one argument, as given
  }
}

TEST(DesktopOpener, SaysWhenThereIsNoOpener) {
  testing::TempDir dir("dl-opener");
  OpenerReset reset;
  set_opener_program((dir.path() / "missing-opener").string());
  const auto opened = open_with_desktop("/tmp", 60s);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("is not installed"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace dl::platform::system
