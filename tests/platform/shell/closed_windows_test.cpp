// The shell's windows as their browser's DevTools channel reports them: a
// closed window reaches the window event handler once, on the main thread; a
// reload is no close; a browser that ends closes its windows; a kept window
// opens again, in a browser of its own; an open window is activated, not
// opened twice, also when a page asks; a gone window's page is no window;
// the exit reports nothing. The browser is a stand-in speaking the channel
// (devtools_browser.py).
#include <gtest/gtest.h>

#include <optional>

#include "loopback_fixture.hpp"
#include "platform/shell/detail/browser_windows.hpp"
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
  // `profile_held`: another instance holds the configured profile; the data
  // folder is then the test's own ("appdata/DuskLanterns").
  explicit StandInShell(std::set<std::string> keep = {}, bool profile_held = false)
      : keep_(std::move(keep)) {
    if (::access("/usr/bin/python3", X_OK) != 0) return;
    root_ = tmp_.path();
    if (profile_held) {
      auto held = detail::ProfileLock::take(root_ / "profile");
      if (held) held_ = std::move(*held);
      if (const char* appdata = std::getenv("APPDATA")) old_appdata_ = appdata;
      ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    }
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
    if (held_) {
      if (old_appdata_) {
        ::setenv("APPDATA", old_appdata_->c_str(), 1);
      } else {
        ::unsetenv("APPDATA");
      }
    }
  }
  fs::path root() const { return root_; }
  bool profile_held() const { return held_ != nullptr; }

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
  // A page's channel labelled `label`, as the window's page opens it (the
  // stand-in loads no page: the launch token is the test's to use).
  std::unique_ptr<websocket::stream<beast::tcp_stream>> page(const std::string& label) {
    if (cookie_.empty()) cookie_ = exchange_launch_token(shell_->port(), shell_->token());
    const std::string host = "127.0.0.1:" + std::to_string(shell_->port());
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
    ws->set_option(websocket::stream_base::decorator([host, cookie = cookie_](auto& req) {
      req.set(http::field::origin, "http://" + host);
      req.set(http::field::cookie, cookie);
    }));
    ws->handshake(host, "/ipc?label=" + label);
    return ws;
  }
  // The value of the answer to `cmd` on `ws`, as JSON text.
  static std::string invoke(websocket::stream<beast::tcp_stream>& ws, const std::string& cmd,
                            const std::string& args = "{}") {
    ws.write(asio::buffer(R"({"kind":"invoke","id":1,"cmd":")" + cmd + R"(","args":)" + args +
                          "}"));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const std::string text = beast::buffers_to_string(buffer.data());
      if (text.find(R"("kind":"answer")") == std::string::npos) continue;
      const std::size_t value = text.find(R"("value":)");
      return value == std::string::npos ? text : text.substr(value + 8, text.size() - value - 9);
    }
  }
  // The browser was asked to activate the page `target`.
  bool activated(const std::string& target) const {
    const auto received = noted("recv ");
    return std::any_of(received.begin(), received.end(), [&](const std::string& line) {
      return line.find(R"("method":"Target.activateTarget")") != std::string::npos &&
             line.find(R"("targetId":")" + target + "\"") != std::string::npos;
    });
  }

 private:
  dl::test::TempDir tmp_{"dl-closed-windows"};
  fs::path root_;
  std::string old_path_;
  std::string cookie_;
  asio::io_context io_;
  std::unique_ptr<detail::ProfileLock> held_;
  std::optional<std::string> old_appdata_;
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
  // Presented again until the shell has seen the window on the channel (the
  // stand-in notes its page before the shell reads of it; a window still
  // opening is not raised).
  ASSERT_TRUE(wait_until([&] {
    EXPECT_TRUE(s.shell().present_window("main"));
    return s.activated("T1");
  }));
  EXPECT_EQ(s.noted("start ").size(), 1u) << "no second window";
  const pid_t browser = s.browser();
  s.stop();
  EXPECT_NE(::kill(browser, 0), 0) << "the browser ends with the shell";
  EXPECT_EQ(s.closed(), std::vector<std::string>{});
}

// A page asks for a window to be raised (set_focus, unminimize): its
// browser activates that window's page, the caller's own when no label is
// given.
TEST(ClosedWindows, APageRaisesAWindowThroughItsBrowser) {
  StandInShell s;
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  s.open_replay();
  ASSERT_TRUE(s.wait_pages(2));  // main is T1, replay T2
  auto main_page = s.page("main");
  auto replay_page = s.page("replay");
  // Asked again until the shell has seen the window on the channel (the
  // stand-in notes its page before the shell reads of it; a window still
  // opening is not raised).
  ASSERT_TRUE(wait_until([&] {
    EXPECT_EQ(StandInShell::invoke(*main_page, "plugin:window|set_focus", R"({"label":"replay"})"),
              "null");
    return s.activated("T2");
  }));
  EXPECT_FALSE(s.activated("T1"));
  EXPECT_EQ(StandInShell::invoke(*main_page, "plugin:window|unminimize"), "null");
  ASSERT_TRUE(wait_until([&] { return s.activated("T1"); }));
  EXPECT_EQ(s.noted("start ").size(), 2u) << "no window opened for it";
  s.stop();
}

// Once its browser says a window is gone, its page's connection, which may
// take a while to end, no longer counts as the window: it is not listed, and
// bringing the main window forward opens a new one.
TEST(ClosedWindows, AGoneWindowsLingeringPageIsNoWindow) {
  StandInShell s;
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  auto lingering = s.page("main");
  auto other = s.page("replay");
  EXPECT_EQ(StandInShell::invoke(*other, "plugin:window|get_all_windows"), R"(["main","replay"])");
  const pid_t first = s.browser();
  ASSERT_EQ(::kill(first, SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return !s.closed().empty(); }));
  EXPECT_EQ(StandInShell::invoke(*other, "plugin:window|get_all_windows"), R"(["replay"])");
  EXPECT_EQ(StandInShell::invoke(*other, "plugin:window|is_minimized", R"({"label":"main"})"),
            "false");
  EXPECT_FALSE(s.shell().has_window("main"));
  ASSERT_TRUE(s.shell().present_window("main"));
  ASSERT_TRUE(wait_until([&] { return s.noted("page ").size() == 2 && s.browser() != first; }));
  EXPECT_TRUE(s.shell().has_window("main"));
  // A page that connects from now on is a window again.
  auto fresh = s.page("main");
  EXPECT_EQ(StandInShell::invoke(*other, "plugin:window|get_all_windows"), R"(["main","replay"])");
  s.stop();
}

// A browser that runs on after its last window went would take the next
// window and could end with it: it is ended, and the window gets a browser
// of its own.
TEST(ClosedWindows, ABrowserThatDoesNotEndWithItsLastWindowGivesWayToTheNext) {
  ::setenv("DL_STANDIN_LINGER", "1", 1);
  StandInShell s({"main"});
  ::unsetenv("DL_STANDIN_LINGER");
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.wait_pages(1));
  const pid_t first = s.browser();
  ASSERT_EQ(::kill(first, SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return s.noted("page ").size() == 2 && s.browser() != first; }));
  EXPECT_TRUE(wait_until([&] { return ::kill(first, 0) != 0; }))
      << "the browser without windows still runs";
  EXPECT_TRUE(s.shell().has_window("main"));
  EXPECT_EQ(s.noted("start ").size(), 2u);
  s.stop();
  EXPECT_EQ(s.closed(), std::vector<std::string>{"main"});
}

// The profile another running instance holds (another data folder's, with
// $LOCALAPPDATA shared) would hand this one's windows to that instance's
// browser: they open on the data folder's own profile, and are followed.
TEST(ClosedWindows, AProfileAnotherInstanceHoldsGivesWayToTheDataFoldersOwn) {
  StandInShell s({}, true);
  SKIP_WITHOUT_PYTHON(s);
  ASSERT_TRUE(s.profile_held());
  ASSERT_TRUE(s.wait_pages(1));
  const std::vector<std::string> starts = s.noted("start ");
  ASSERT_EQ(starts.size(), 1u);
  const fs::path own = s.root() / "appdata" / "DuskLanterns" / "webview";
  EXPECT_NE(starts[0].find("file://" + own.string() + "/start-"), std::string::npos) << starts[0];
  ASSERT_EQ(::kill(s.browser(), SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return !s.closed().empty(); }));
  s.stop();
  EXPECT_EQ(s.closed(), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace dl::platform
