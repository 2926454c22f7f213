// The browsers an earlier run left: found by their profile argument among the
// user's own processes, ended (SIGKILL for one that ignores SIGTERM), and
// looked for only while no other running instance holds the profile.
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"
#include "platform/shell/detail/browser_windows.hpp"
#include "support/child_process.hpp"

namespace dl::platform {
namespace {

using detail::browsers_on_profile;
using detail::end_leftover_browsers;
using detail::ProfileLock;

// A made-up process in a table laid out like /proc.
void fake_process(const fs::path& table, const std::string& id,
                  const std::vector<std::string>& args) {
  std::string cmdline;
  for (const std::string& a : args) cmdline += a + '\0';
  write_file(table / id / "cmdline", cmdline);
}

TEST(LeftoverBrowsers, AreFoundByTheirExactProfileArgumentAndOwner) {
  const dl::test::TempDir tmp("dl-leftover-table");
  const fs::path table = tmp.path() / "proc";
  const std::string profile = "/home/u/.local/share/com.dusklanterns.desktop";
  const std::string flag = "--user-data-dir=" + profile;
  struct Case {
    const char* id;
    std::vector<std::string> args;
    bool found;
  };
  const Case cases[] = {
      {"101", {"/usr/lib/chromium/chromium", "--app=file:///x", flag}, true},
      {"102", {"/usr/lib/chromium/chromium", "--type=renderer", flag, "--lang=en"}, true},
      {"103", {"/usr/lib/chromium/chromium", flag + "-other"}, false},
      {"104", {"/usr/lib/chromium/chromium", flag + "/"}, false},
      {"105", {"/usr/lib/chromium/chromium", "--user-data-dir=/home/u/.config/chromium"}, false},
      {"106", {"sh", "-c", "echo " + flag}, false},
      {"107", {}, false},                   // a process that has ended (no arguments)
      {"self", {"chromium", flag}, false},  // not a process id
  };
  for (const Case& c : cases) fake_process(table, c.id, c.args);
  fake_process(table, std::to_string(::getpid()), {"dusklanterns", flag});  // never itself

  std::vector<pid_t> expected;
  for (const Case& c : cases) {
    if (c.found) expected.push_back(static_cast<pid_t>(std::stoi(c.id)));
  }
  EXPECT_EQ(browsers_on_profile(table, profile, ::geteuid()), expected);
  // Another user's processes are never among them.
  EXPECT_EQ(browsers_on_profile(table, profile, ::geteuid() + 1), std::vector<pid_t>{});
  EXPECT_EQ(browsers_on_profile(table, "", ::geteuid()), std::vector<pid_t>{});
  EXPECT_EQ(browsers_on_profile(tmp.path() / "missing", profile, ::geteuid()),
            std::vector<pid_t>{});
}

TEST(LeftoverBrowsers, TheProfileIsHeldByOneRunAtATime) {
  const dl::test::TempDir tmp("dl-leftover-lock");
  const fs::path profile = tmp.path() / "new" / "profile";
  auto first = ProfileLock::take(profile);
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  struct stat folder {};
  ASSERT_EQ(::stat(profile.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  auto second = ProfileLock::take(profile);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr) << "held by the first";
  first->reset();
  auto third = ProfileLock::take(profile);
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE(*third, nullptr);
}

// Real processes standing in for a left browser: one that ends on SIGTERM,
// one that ignores it, and one on another profile that must stay.
TEST(LeftoverBrowsers, AreEndedAndOthersAreLeftAlone) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const dl::test::TempDir tmp("dl-leftover-end");
  const fs::path table = tmp.path() / "proc";
  fs::create_directories(table);
  const fs::path profile = tmp.path() / "profile";
  const fs::path other = tmp.path() / "other-profile";
  const std::string sleeper = "import time\nwhile True: time.sleep(1)\n";
  // It says when it ignores SIGTERM; until then a SIGTERM would still end it.
  const fs::path deaf_ready = tmp.path() / "deaf-ready";
  const std::string stubborn =
      "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nopen('" +
      deaf_ready.string() + "', 'w').close()\nwhile True: time.sleep(1)\n";
  dl::testing::ChildProcess polite(
      {"/usr/bin/python3", "-c", sleeper, "--user-data-dir=" + profile.string()});
  dl::testing::ChildProcess deaf(
      {"/usr/bin/python3", "-c", stubborn, "--user-data-dir=" + profile.string()});
  dl::testing::ChildProcess bystander(
      {"/usr/bin/python3", "-c", sleeper, "--user-data-dir=" + other.string()});
  for (const auto* child : {&polite, &deaf, &bystander}) {
    ASSERT_TRUE(child->started());
    fs::create_directory_symlink("/proc/" + std::to_string(child->pid()),
                                 table / std::to_string(child->pid()));
  }
  // Until each has read its arguments into its command line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((browsers_on_profile(table, profile, ::geteuid()).size() < 2 || !fs::exists(deaf_ready)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(browsers_on_profile(table, profile, ::geteuid()).size(), 2u);
  ASSERT_TRUE(fs::exists(deaf_ready));

  EXPECT_EQ(end_leftover_browsers(table, profile), 2u);
  const auto ended = [](dl::testing::ChildProcess& child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!child.exited() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child.exited();
  };
  EXPECT_TRUE(ended(polite));
  EXPECT_TRUE(ended(deaf)) << "SIGKILL after SIGTERM was ignored";
  EXPECT_FALSE(bystander.exited());
  EXPECT_EQ(end_leftover_browsers(table, profile), 0u);
}

}  // namespace
}  // namespace dl::platform
