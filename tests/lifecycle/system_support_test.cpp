// The system-support check against X servers started here: whether the game
// window is read through Composite shows in the version text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/health.hpp"
#include "support/xvfb.hpp"

namespace dl::lifecycle {
namespace {

constexpr const char* kScreenAreaNote = ", window capture from the screen (no Composite extension)";

// Points $DISPLAY at `display` for the scope; the old value comes back.
class DisplayOverride {
 public:
  explicit DisplayOverride(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayOverride() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemSupport, VersionTextTellsWhenWindowsAreReadFromTheScreen) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    bool note;
  };
  const Case cases[] = {
      {"with Composite", {}, false},
      {"without Composite", {"-extension", "Composite"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dl::testing::XvfbServer server(640, 480, c.server_args);
    if (server.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    DisplayOverride display(server.display());
    const records::SystemSupport support = linux_system_support();
    EXPECT_TRUE(support.wgc_supported);
    EXPECT_TRUE(support.can_record);
    EXPECT_EQ(support.os_version.ends_with(kScreenAreaNote), c.note) << support.os_version;
  }
}

TEST(SystemSupport, NoDisplayCannotRecord) {
  DisplayOverride display(":0.bad-display");
  const records::SystemSupport support = linux_system_support();
  EXPECT_FALSE(support.wgc_supported);
  EXPECT_FALSE(support.can_record);
  EXPECT_EQ(support.os_version.find("Composite"), std::string::npos);
}

}  // namespace
}  // namespace dl::lifecycle
