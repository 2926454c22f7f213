#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace dl {
namespace {

TEST(DataDir, PrefersAppdataThenXdgThenHome) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/a", "/x", "/h", "/a/DuskLanterns"},
      {nullptr, "/x", "/h", "/x/DuskLanterns"},
      {"", "/x", "/h", "/x/DuskLanterns"},
      {"/bad\xff", nullptr, "/h", "/h/.local/share/DuskLanterns"},
      {nullptr, nullptr, nullptr, "DuskLanterns"},
  };
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    set("APPDATA", c.appdata);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(data_dir().string(), c.expected);
  }
}

TEST(ResourceDir, ShareFolderOfAnInstalledLayoutElseTheProgramsFolder) {
  namespace fs = std::filesystem;
  const dl::test::TempDir tmp("dl-resource");
  const fs::path root = tmp.path();
  fs::create_directories(root / "opt" / "share" / "dusklanterns");
  fs::create_directories(root / "opt" / "bin");
  fs::create_directories(root / "build" / "app");
  fs::create_directories(root / "bare" / "bin");
  struct Case {
    const char* program;
    const char* expected;
  };
  for (const Case& c : {Case{"opt/bin/dusklanterns", "opt/share/dusklanterns"},
                        Case{"build/app/dusklanterns", "build/app"},
                        Case{"bare/bin/dusklanterns", "bare/bin"}}) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(resource_dir_of(root / c.program), root / c.expected);
  }
}

}  // namespace
}  // namespace dl
