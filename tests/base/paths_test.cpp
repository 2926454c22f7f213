#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/paths.hpp"
#include "base/utf8.hpp"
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

TEST(Utf8, RejectsMalformedSequences) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},      {"\xc3\xa4", true},    {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},      {"\xc0\xaf", false},   {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xff", false}, {"a\x80", false},
      // Long ASCII runs, read a word at a time, around and across a sequence.
      {"abcdefghijklmnop", true}, {"abcdefg\xc3\xa4" "bcdefghij", true},
      {"abcdefghijklmno\xff", false}, {"abcdefg\xc3" "abcdefghij", false},
      {"abcdefgh\xe2\x82\xac" "abcdefgh\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok \xc3\xa4", "ok \xc3\xa4"},
      {"a\xf0\x90\x80z", "a\xef\xbf\xbdz"},          // truncated 4-byte sequence
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},      // two bad leads
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: lead alone
      {"\xe2\x82", "\xef\xbf\xbd"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected);
}

}  // namespace
}  // namespace dl
