// The shell's windows as their browser's DevTools channel reports them: a
// closed window reaches the window event handler once, on the main thread; a
// reload is no close; a browser that ends closes its windows; a kept window
// opens again; an open window is activated, not opened twice; the exit
// reports nothing. The browser is a stand-in speaking the channel
// (devtools_browser.py).
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"
#include "support/child_process.hpp"

namespace dl::platform {
namespace {

using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// A shell whose Chromium is the stand-in, served from a thread of its own.
// The handler notes every Closed event with the thread it ran on, and keeps
// the windows named in `keep`.
class StandInShell {
 public:
  explicit StandInShell(std::set<std::string> keep = {}) : keep_(std::move(keep)) {
    if (::access("/usr/bin/python3", X_OK) != 0) return;
    root_ = tmp_.path();
    write_file(root_ / "ui" / "index.html", "<!doctype html><title>ui</title>");
    write_file(root_ / "ui" / "replay.html", "<!doctype html><title>replay</title>");
    write_file(root_ / "bin" / "chromium", "#!/bin/sh\nexec /usr/bin/python3 \"" +
                                               std::string(DL_TEST_DATA_DIR) +
                                               "/devtools_browser.py\" \"$@\"\n");
    fs::permissions(root_ / "bin" / "chromium", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ::setenv("DL_STANDIN_JOURNAL", journal().c_str(), 1);
    shell_ = std::make_unique<LoopbackShell>(LoopbackOptions{.ui_dir = root_ / "ui",
                                                             .open_window = true,
                                                             .announce = nullptr,
                                                             .browser_profile = root_ / "profile",
                                                             .take_signals = false});
    runner_ = std::thread([this] {
      main_thread_ = std::this_thread::get_id();
      AppSetup setup;
      setup.window_event = [this](WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::Closed) return;
        std::lock_guard lock(mutex_);
        closed_.push_back(event.window->label());
        on_main_thread_ = on_main_thread_ && std::this_thread::get_id() == main_thread_;
        event.close_prevented = keep_.count(event.window->label()) > 0;
      };
      shell_->run(std::move(setup));
    });
    shell_->wait_url();
  }
  ~StandInShell() { stop(); }
  void stop() {
    if (!shell_) return;
    shell_->exit(0);
    if (runner_.joinable()) runner_.join();
    shell_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("DL_STANDIN_JOURNAL");
  }

  bool usable() const { return shell_ != nullptr; }
  LoopbackShell& shell() { return *shell_; }
  fs::path journal() const { return root_ / "journal"; }
  // The lines of the journal that start with `prefix`.
  std::vector<std::string> noted(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream lines(slurp(journal()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // The running stand-in browser's process id, once it has one.
  pid_t browser() const {
    pid_t pid = 0;
    std::ifstream(root_ / "browser.pid") >> pid;
    return pid;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool on_main_thread() {
    std::lock_guard lock(mutex_);
    return on_main_thread_;
  }
  // Asks the shell for a replay window.
  void open_replay() {
    WindowRequest request;
    request.label = "replay";
    request.page = "replay.html?id=1";
    request.width = 800;
    request.height = 600;
    ASSERT_TRUE(shell_->open_window(request));
  }
  // Waits until the browser has announced `pages` pages on its channel.
  bool wait_pages(std::size_t pages) {
    return wait_until([&] { return noted("page ").size() >= pages && browser() > 0; });
  }

 private:
  dl::test::TempDir tmp_{"dl-closed-windows"};
  fs::path root_;
  std::string old_path_;
  std::set<std::string> keep_;
  std::unique_ptr<LoopbackShell> shell_;
  std::thread runner_;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::vector<std::string> closed_;  // guarded by mutex_
  bool on_main_thread_ = true;       // guarded by mutex_
};

#define SKIP_WITHOUT_PYTHON(s) \
  if (!(s).usable()) GTEST_SKIP() << "no /usr/bin/python3"

TEST(ClosedWindows, AClosedWindowReachesTheHandlerOnceAndAReloadIsNoClose) {
  StandInShell s;
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  const pid_t browser = s.browser();
  ASSERT_EQ(::kill(browser, SIGUSR2), 0);  // reload
  ASSERT_EQ(::kill(browser, SIGUSR1), 0);  // close
  ASSERT_TRUE(wait_until([&] { return !s.closed().empty(); }));
  // The browser ended with its last window; still just the one event.
  ASSERT_TRUE(wait_until([&] { return ::kill(browser, 0) != 0; }));
  EXPECT_FALSE(s.shell().has_window("main"));
  s.stop();
  EXPECT_EQ(s.closed(), std::vector<std::string>{"main"});
  EXPECT_TRUE(s.on_main_thread());
}

TEST(ClosedWindows, ABrowserThatEndsClosesAllItsWindows) {
  StandInShell s;
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  s.open_replay();
  // The second start hands its window to the running browser and ends.
  ASSERT_TRUE(s.wait_pages(2));
  EXPECT_EQ(s.noted("start ").size(), 2u);
  EXPECT_TRUE(s.shell().has_window("replay"));
  ASSERT_EQ(::kill(s.browser(), SIGKILL), 0);  // a crash
  ASSERT_TRUE(wait_until([&] { return s.closed().size() == 2; }));
  s.stop();
  std::vector<std::string> closed = s.closed();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"main", "replay"}));
}

TEST(ClosedWindows, TheReplayWindowsCloseLeavesTheMainWindowOpen) {
  StandInShell s;
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  s.open_replay();
  // The replay window is the newest: the stand-in closes it first.
  ASSERT_TRUE(s.wait_pages(2));
  ASSERT_EQ(::kill(s.browser(), SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return !s.closed().empty(); }));
  EXPECT_TRUE(s.shell().has_window("main"));
  s.stop();
  EXPECT_EQ(s.closed(), std::vector<std::string>{"replay"});
}

TEST(ClosedWindows, AKeptMainWindowOpensAgain) {
  StandInShell s({"main"});
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  const pid_t first = s.browser();
  ASSERT_EQ(::kill(first, SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return !s.closed().empty(); }));
  // A browser of its own (the first one ended with its window), on a new start page.
  ASSERT_TRUE(wait_until([&] { return s.noted("page ").size() == 2 && s.browser() != first; }));
  const std::vector<std::string> starts = s.noted("start ");
  EXPECT_NE(starts[0].substr(starts[0].find(' ', 6)), starts[1].substr(starts[1].find(' ', 6)));
  EXPECT_TRUE(s.shell().has_window("main"));
  s.stop();
  EXPECT_EQ(s.closed(), std::vector<std::string>{"main"});
}

// A browser that cannot take the channel (it ends at its start) is started
// once more without it, so that its window still opens.
TEST(ClosedWindows, ABrowserWithoutTheChannelStillOpensItsWindow) {
  ::setenv("DL_STANDIN_NO_CHANNEL", "1", 1);
  StandInShell s;
  ::unsetenv("DL_STANDIN_NO_CHANNEL");
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(wait_until([&] { return s.noted("start ").size() == 2; }));
  const std::vector<std::string> starts = s.noted("start ");
  EXPECT_EQ(starts[0].find("without a channel"), std::string::npos);
  EXPECT_NE(starts[1].find("without a channel"), std::string::npos);
  // The same window: its start page.
  const auto start_page = [](const std::string& line) {
    const std::size_t at = line.find("file://");
    return line.substr(at, line.find(' ', at) - at);
  };
  EXPECT_EQ(start_page(starts[0]), start_page(starts[1]));
  s.stop();
  EXPECT_EQ(s.noted("start ").size(), 2u) << "started once more, not again and again";
  EXPECT_EQ(s.closed(), std::vector<std::string>{});
}

TEST(ClosedWindows, PresentingAnOpenWindowActivatesItAndTheExitReportsNothing) {
  StandInShell s;
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  ASSERT_TRUE(s.shell().present_window("main"));
  ASSERT_TRUE(wait_until([&] {
    const auto received = s.noted("recv ");
    return std::any_of(received.begin(), received.end(), [](const std::string& line) {
      return line.find(R"("method":"Target.activateTarget")") != std::string::npos &&
             line.find(R"("targetId":"T1")") != std::string::npos;
    });
  }));
  EXPECT_EQ(s.noted("start ").size(), 1u) << "no second window";
  const pid_t browser = s.browser();
  s.stop();
  EXPECT_NE(::kill(browser, 0), 0) << "the browser ends with the shell";
  EXPECT_EQ(s.closed(), std::vector<std::string>{});
}

}  // namespace
}  // namespace dl::platform
