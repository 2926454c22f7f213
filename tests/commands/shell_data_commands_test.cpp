// Addresses and the licence notice handed to the opener (a recording fake),
// and the advanced-logging state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "cloud/oauth.hpp"
#include "commands/helpers.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::DispatcherFixture;

// Stands in for the system opener. The address is noted before the failure flag is looked at, so a
// failed open still appears in `opened`.
class RecordingBrowser final : public cloud::Browser {
 public:
  Result<void, std::string> open(const std::string& address) override {
    std::lock_guard lock(mutex);
    opened.push_back(address);
    if (fail) return Err(std::string("open browser failed (2)"));
    return Ok();
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  bool fail = false;
};

// The fake is installed before manage(), and TearDown takes it out again before the base fixture
// is torn down, so it does not outlive its test.
class ShellData : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    cloud::set_browser(browser_);
    manage();
  }
  void TearDown() override {
    cloud::set_browser(nullptr);
    DispatcherFixture::TearDown();
  }
  std::shared_ptr<RecordingBrowser> browser_ = std::make_shared<RecordingBrowser>();
};

TEST_F(ShellData, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.org/a?b=c", true},
      {"http://", true},
      {"HTTPS://example.org", false},
      {" https://example.org", false},
      {"mailto:someone@example.org", false},
      {"file:///etc/passwd", false},
      {"/home/user/file.txt", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  // Gathers the accepted addresses in call order. Comparing the whole list after the loop shows
  // that no refused address reached the opener.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string args = std::string(R"({"url":")") + c.url + "\"}";
    const Answer expected_answer =
        c.opens ? Answer{true, "null"} : Answer{false, R"("backend: only http(s) URLs allowed")"};
    EXPECT_EQ(call("open_url", args), expected_answer);
    if (c.opens) expected.push_back(c.url);
  }
  EXPECT_EQ(browser_->opened, expected);
  EXPECT_EQ(call("open_url", R"({"url":7})"),
            (Answer{false,
                    R"("invalid args `url` for command `open_url`: invalid type: integer `7`, expected a string")"}));
  // Set only after `opened` was compared, since this call adds an entry too. The opener's own text
  // comes back behind "backend: ".
  browser_->fail = true;
  EXPECT_EQ(call("open_url", R"({"url":"https://x"})"),
            (Answer{false, R"x("backend: open browser failed (2)")x"}));
}

TEST_F(ShellData, LicenceNoticeBesideTheProgram) {
  const fs::path notice = fs::read_symlink("/proc/self/exe").parent_path() / "THIRD-PARTY-LICENSES.txt";
  // A notice left by an aborted run would hide the missing-file answer.
  fs::remove(notice);
  EXPECT_EQ(call("open_licenses", "{}"),
            (Answer{false, R"("backend: license file missing from installation")"}));
  std::ofstream(notice) << "licences\n";
  EXPECT_EQ(call("open_licenses", "{}"), (Answer{true, "null"}));
  fs::remove(notice);
  EXPECT_EQ(browser_->opened, std::vector<std::string>{notice.string()});
}

TEST_F(ShellData, AdvancedLoggingStateAsKnown) {
  EXPECT_EQ(call("advanced_logging_state", "{}"), (Answer{true, "null"}));
  // A cell that holds no value yet answers null, just like no cell at all.
  state_->advanced_logging_status = runtime::make_locked(std::optional<bool>());
  EXPECT_EQ(call("advanced_logging_state", "{}"), (Answer{true, "null"}));
  **state_->advanced_logging_status->lock() = true;
  EXPECT_EQ(call("advanced_logging_state", "{}"), (Answer{true, "true"}));
  **state_->advanced_logging_status->lock() = false;
  EXPECT_EQ(call("advanced_logging_state", "{}"), (Answer{true, "false"}));
  // Leaving the scope by an exception while the guard is held poisons the lock. The cell last held
  // false, so the null below comes from the poisoning and not from the value.
  try {
    auto guard = state_->advanced_logging_status->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("advanced_logging_state", "{}"), (Answer{true, "null"}));
}

}  // namespace
}  // namespace dl::commands
