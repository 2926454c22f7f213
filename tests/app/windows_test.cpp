// The windows on a desktop: the real program with its real Chromium app
// window under a private Xvfb run by a real window manager (openbox), a
// private session bus with or without a tray watcher, and a pull recorded
// from a combat log written live or none. The main window is closed by its
// frame's ×, by Ctrl+W, by the window manager's close (_NET_CLOSE_WINDOW, as
// a task bar sends it) and by killing its browser:
//   - with a tray it is hidden, without a question, and comes back from the
//     tray's "show" or a second start; a second start while it is open
//     focuses it;
//   - without a tray it quits, or while recording asks the recording
//     question (the dialog program stands in for zenity and writes what it
//     is asked): "Keep recording" brings the window back, "Quit" ends the
//     program after the recording was finalised.
// After a SIGKILL of the program no browser process is left; a start ends
// the browsers a run that died left on its profile, and no other browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "desktop.hpp"
#include "platform/capture/window_lookup.hpp"
#include "screen.hpp"
#include "support/child_process.hpp"
#include "support/private_bus.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dl::testing::app::App;
using dl::testing::app::log_time_now;
using dl::testing::app::Screen;
using dl::testing::app::slurp;
using dl::testing::app::wait_for;

bool on_path(const std::string& tool) {
  return dl::testing::run_command({"sh", "-c", "command -v " + tool}) == 0;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

enum class Way { FrameButton, CtrlW, WindowManager, KillBrowser };
constexpr Way kEveryWay[] = {Way::FrameButton, Way::CtrlW, Way::WindowManager, Way::KillBrowser};
constexpr const char* kHidden = "the main window was closed; DuskLanterns runs on in the tray";

const char* way_name(Way way) {
  switch (way) {
    case Way::FrameButton:
      return "the frame's close button";
    case Way::CtrlW:
      return "Ctrl+W";
    case Way::WindowManager:
      return "the window manager's close";
    case Way::KillBrowser:
      return "killing the browser";
  }
  return "?";
}

// The recording question as zenity is asked it.
struct Question {
  std::string title, text, quit, keep;
};
const std::map<std::string, Question> kQuestions = {
    {"en",
     {"Recording in progress",
      "DuskLanterns is recording. The recording will be saved if you quit now.\n\nQuit anyway?",
      "Quit", "Keep recording"}},
    {"de",
     {"Aufnahme läuft",
      "DuskLanterns nimmt gerade auf. Die Aufnahme wird gespeichert, wenn du jetzt "
      "beendest.\n\nTrotzdem beenden?",
      "Beenden", "Weiter aufnehmen"}},
};

class WindowsOnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    for (const char* tool : {"openbox", "xdotool", "sqlite3"}) {
      if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    root_ = tmp_.path();
    x_ = std::make_unique<dl::testing::XvfbServer>(1600, 1200);
    if (x_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    bus_ = std::make_unique<dl::testing::PrivateBus>();
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    for (const char* d : {"appdata/DuskLanterns", "home", "run", "bin", "asked", "videos",
                          "World of Warcraft/_retail_/Logs"}) {
      fs::create_directories(root_ / d);
    }
    ::chmod((root_ / "run").c_str(), 0700);
    // The dialog program: writes what it is asked (one argument per NUL) and
    // answers with the code the test writes for it.
    const fs::path asked = root_ / "asked";
    std::ofstream(root_ / "bin" / "zenity")
        << "#!/bin/sh\nn=$(ls \"" << asked.string() << "\" | grep -c '^q')\n"
        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" << asked.string()
        << "/t$n\"\nmv \"" << asked.string() << "/t$n\" \"" << asked.string() << "/q$n\"\n"
        << "while [ ! -e \"" << asked.string() << "/a$n\" ]; do sleep 0.05; done\n"
        << "exit $(cat \"" << asked.string() << "/a$n\")\n";
    fs::permissions(root_ / "bin" / "zenity", fs::perms::owner_all);
    env_ = {"APPDATA=" + (root_ / "appdata").string(),
            "HOME=" + (root_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "NO_COLOR=1",
            "DISPLAY=" + x_->display(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
            "PATH=" + (root_ / "bin").string() + ":" +
                (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            dl::testing::OwnProcessTable::instance().environment_entry()};
    if (const char* tz = std::getenv("TZ")) env_.push_back(std::string("TZ=") + tz);
    wm_ = std::make_unique<dl::testing::ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"},
        dl::testing::ChildOptions{
            .env = {{"DISPLAY", x_->display()}, {"HOME", (root_ / "home").string()}}});
    screen_ = std::make_unique<Screen>(x_->display());
    ASSERT_TRUE(screen_->open());
    ASSERT_TRUE(wait_for([&] { return screen_->managed(); }, 60s)) << "openbox did not start";
  }

  void TearDown() override {
    if (HasFailure() && !root_.empty()) {
      std::fprintf(stderr, "== app.out\n%s\n== second.out\n%s\n", slurp(root_ / "app.out").c_str(),
                   slurp(root_ / "second.out").c_str());
    }
    app_.reset();
    game_.reset();
    watcher_.reset();
    if (client_) g_object_unref(client_);
    screen_.reset();
    wm_.reset();
    bus_.reset();
    x_.reset();
  }

  fs::path data() const { return root_ / "appdata" / "DuskLanterns"; }
  fs::path profile() const { return data() / "webview"; }

  void configure(const std::string& language) {
    std::ofstream(data() / "config.toml")
        << "language = \"" << language << "\"\nhide_to_tray = true\n"
        << "recordings_dir = \"" << (root_ / "videos").string() << "\"\n"
        << "[[games]]\nversion = \"retail\"\nlog_dir = \""
        << (root_ / "World of Warcraft/_retail_/Logs").string() << "\"\nenabled = true\n"
        << "[recorder]\nfps = 30\noutput_width = 640\noutput_height = 360\n"
        << "quality = \"medium\"\nmin_free_gb = 0\n";
  }

  void with_tray() { watcher_ = std::make_unique<dl::testing::TestWatcher>(bus_->address()); }

  // Starts the program and waits for its main window with its page loaded.
  void start() {
    app_ = std::make_unique<App>(std::vector<std::string>{}, env_, root_ / "app.out",
                                 App::Window::Browser);
    ASSERT_TRUE(app_->running());
    ASSERT_TRUE(wait_main_window()) << "no main window";
    if (watcher_) {
      ASSERT_TRUE(watcher_->registered.wait_count(1));
      service_ = watcher_->registered.snapshot()[0];
      client_ = dl::testing::client_connection(bus_->address());
      ASSERT_NE(client_, nullptr);
    }
  }

  bool wait_main_window() {
    return wait_for([&] { return screen_->windows_titled("DuskLanterns").size() == 1; }, 120s);
  }
  // A main window other than the one close() closed shows (that one may
  // still be on the screen for a moment). A new browser's window may get the
  // id the old one's had (the X server hands an ended client's ids out
  // again): its process tells it apart.
  bool wait_new_main_window() {
    return wait_for(
        [&] {
          const auto windows = screen_->windows_titled("DuskLanterns");
          return windows.size() == 1 &&
                 (windows[0].id != closed_.id || windows[0].pid != closed_.pid);
        },
        120s);
  }
  bool wait_no_main_window() {
    return wait_for([&] { return screen_->windows_titled("DuskLanterns").empty(); }, 60s);
  }

  std::size_t log_count(const std::string& text) const {
    const std::string out = slurp(root_ / "app.out");
    std::size_t n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  bool wait_log_count(const std::string& text, std::size_t n) {
    return wait_for([&] { return log_count(text) >= n; }, 60s);
  }

  // The game runs (seen only through the test's own process table).
  void start_game() {
    game_ = std::make_unique<dl::testing::ChildProcess>(
        std::vector<std::string>{DL_GAME_BINARY, "640", "360"},
        dl::testing::ChildOptions{.env = {{"DISPLAY", x_->display()}}});
    ASSERT_TRUE(game_->started());
    dl::testing::OwnProcessTable::instance().add_real(game_->pid());
  }

  // A boss pull starts in the combat log; waits until it is recorded: the
  // library row has its file, not yet its end.
  void record_a_pull() {
    const fs::path log = root_ / "World of Warcraft/_retail_/Logs/WoWCombatLog-121525_100000.txt";
    const auto line = [&](const std::string& event) {
      std::ofstream(log, std::ios::app) << log_time_now() << "  " << event << "\n";
    };
    line("COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1");
    line(R"(ZONE_CHANGE,2769,"Liberation of Undermine",16)");
    line(R"(ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769)");
    ASSERT_TRUE(wait_for([&] { return recording(); }, 120s)) << "the pull is not recorded";
  }
  bool recording() {
    return sql("SELECT count(*) FROM recordings WHERE ended_at IS NULL AND file_path IS NOT "
               "NULL") == "1";
  }
  std::string sql(const std::string& query) {
    return trimmed(dl::testing::run_and_capture({"sqlite3", "-readonly", "-cmd", ".timeout 20000",
                                                 (data() / "library.db").string(), query})
                       .out);
  }

  // The questions asked so far, each as its arguments.
  std::vector<std::vector<std::string>> questions() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 0; fs::exists(root_ / "asked" / ("q" + std::to_string(n))); ++n) {
      const std::string text = slurp(root_ / "asked" / ("q" + std::to_string(n)));
      std::vector<std::string> args;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t nul = text.find('\0', at);
        args.push_back(text.substr(at, nul - at));
        at = nul == std::string::npos ? text.size() : nul + 1;
      }
      out.push_back(std::move(args));
    }
    return out;
  }
  // Waits for question `n` and checks it is the recording question in `language`.
  void expect_question(std::size_t n, const std::string& language) {
    ASSERT_TRUE(wait_for([&] { return questions().size() > n; }, 60s)) << "no question asked";
    const std::vector<std::string> args = questions()[n];
    const Question& q = kQuestions.at(language);
    const std::vector<std::string> expected{"--question",
                                            "--no-markup",
                                            "--icon-name=dialog-warning",
                                            "--title=" + q.title,
                                            "--text=" + q.text,
                                            "--ok-label=" + q.quit,
                                            "--cancel-label=" + q.keep};
    EXPECT_EQ(args, expected);
  }
  // The first button (0) quits, the second (1) keeps recording.
  void answer(std::size_t n, int button) {
    std::ofstream(root_ / "asked" / ("a" + std::to_string(n))) << button << "\n";
  }

  // Closes the main window `way`; `closed_` is its id.
  void close(Way way) {
    SCOPED_TRACE(way_name(way));
    const auto windows = screen_->windows_titled("DuskLanterns");
    ASSERT_EQ(windows.size(), 1u);
    const std::uint64_t window = windows[0].id;
    closed_ = windows[0];
    const std::string id = std::to_string(window);
    switch (way) {
      case Way::FrameButton: {
        auto button = screen_->close_button(window);
        ASSERT_TRUE(button) << "no frame around the window";
        ASSERT_EQ(screen_->run({"xdotool", "mousemove", std::to_string(button->first),
                                std::to_string(button->second), "click", "1"}),
                  0);
        break;
      }
      case Way::CtrlW:
        ASSERT_EQ(screen_->run({"xdotool", "windowactivate", "--sync", id}), 0);
        ASSERT_EQ(screen_->run({"xdotool", "key", "--clearmodifiers", "ctrl+w"}), 0);
        break;
      case Way::WindowManager:
        screen_->close_by_window_manager(window);
        break;
      case Way::KillBrowser:
        ASSERT_TRUE(windows[0].pid);
        ASSERT_EQ(::kill(*windows[0].pid, SIGKILL), 0);
        break;
    }
  }

  // Closes the main window `way` and waits until it is gone and the program,
  // still running, says it runs on in the tray (the `hidden`-th time).
  void close_to_the_tray(Way way, std::size_t hidden) {
    close(way);
    ASSERT_TRUE(wait_no_main_window());
    ASSERT_TRUE(wait_log_count(kHidden, hidden));
    EXPECT_TRUE(app_->running());
  }

  void show_from_tray() {
    ASSERT_TRUE(dl::testing::app::click_tray_item(client_, service_, "DuskLanterns anzeigen"));
  }
  void start_again() {
    App second({}, env_, root_ / "second.out", App::Window::Browser);
    const int status = second.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a second start hands over and ends";
  }

  // Processes of a browser on this test's profile or home (the crash
  // reporter's database is kept there), or in the process group of one of
  // the `browsers` the program started, from the machine's /proc.
  std::vector<std::string> browsers_left(const std::set<pid_t>& browsers = {}) const {
    std::vector<std::string> out;
    const std::string mine[] = {"--user-data-dir=" + profile().string(),
                                (root_ / "home" / ".config").string()};
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = slurp(it->path() / "cmdline");
      for (char& c : cmdline) c = c == '\0' ? ' ' : c;
      // The group is the fifth field of stat, after the name in parentheses.
      const std::string stat = slurp(it->path() / "stat");
      std::istringstream fields(stat.substr(stat.rfind(')') + 1));
      char state = 0;
      pid_t parent = 0, group = 0;
      fields >> state >> parent >> group;
      if (state == 'Z') continue;
      bool ours = browsers.count(group) > 0;
      for (const std::string& path : mine) {
        ours = ours || (cmdline.find("chrom") != std::string::npos &&
                        cmdline.find(path) != std::string::npos);
      }
      if (ours) out.push_back(name + " " + cmdline.substr(0, 120));
    }
    return out;
  }
  // SIGKILL of the program: its browsers end all the same.
  void kill_and_expect_no_browser_left() {
    std::set<pid_t> browsers;
    for (const auto& window : screen_->windows_titled("DuskLanterns")) {
      if (window.pid) browsers.insert(*window.pid);
    }
    ASSERT_FALSE(browsers.empty());
    ASSERT_FALSE(browsers_left(browsers).empty()) << "the check sees the browser";
    app_->signal(SIGKILL);
    const int status = app_->wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::vector<std::string> left;
    EXPECT_TRUE(wait_for(
        [&] {
          left = browsers_left(browsers);
          return left.empty();
        },
        60s))
        << ::testing::PrintToString(left);
  }

  dl::test::TempDir tmp_{"dl-windows"};
  fs::path root_;
  std::unique_ptr<dl::testing::XvfbServer> x_;
  std::unique_ptr<dl::testing::PrivateBus> bus_;
  std::unique_ptr<dl::testing::ChildProcess> wm_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<dl::testing::TestWatcher> watcher_;
  GDBusConnection* client_ = nullptr;
  std::string service_;
  std::unique_ptr<dl::testing::ChildProcess> game_;
  std::unique_ptr<App> app_;
  std::vector<std::string> env_;
  dl::platform::capture::TopLevelWindow closed_;  // the main window close() closed last
};

// With a tray every way of closing hides the window, which comes back from
// the tray and from a second start; a second start while it is open focuses
// it, and restores it when it is minimised (which its page tells the
// program). Nothing is asked.
TEST_F(WindowsOnADesktop, WithATrayClosingHidesTheWindowAndItComesBack) {
  configure("en");
  with_tray();
  start();
  std::size_t hidden = 0;
  for (Way way : kEveryWay) {
    SCOPED_TRACE(way_name(way));
    close_to_the_tray(way, ++hidden);
    if (HasFatalFailure()) return;
    if (way == Way::FrameButton || way == Way::WindowManager) {
      show_from_tray();
    } else {
      start_again();
    }
    ASSERT_TRUE(wait_main_window());
  }
  EXPECT_TRUE(questions().empty());

  // Another window takes the focus; a second start gives it back.
  dl::testing::ChildProcess other({DL_GAME_BINARY, "320", "200"},
                                  {.env = {{"DISPLAY", x_->display()}}});
  ASSERT_TRUE(other.started());
  const std::uint64_t main = screen_->windows_titled("DuskLanterns")[0].id;
  std::optional<std::uint64_t> other_window;
  ASSERT_TRUE(wait_for(
      [&] {
        other_window = dl::platform::capture::wait_for_window_of(x_->display(), other.pid(), 1s);
        return other_window.has_value();
      },
      60s));
  ASSERT_EQ(screen_->run({"xdotool", "windowactivate", "--sync", std::to_string(*other_window)}),
            0);
  ASSERT_NE(screen_->active(), main);
  start_again();
  EXPECT_TRUE(wait_for([&] { return screen_->active() == main; }, 60s)) << "not focused";
  EXPECT_EQ(screen_->windows_titled("DuskLanterns").size(), 1u) << "no second window";
  // Minimised, its page tells the program (which then sends "window-hidden");
  // a second start restores and focuses it.
  constexpr const char* kPageHidden = "loopback shell: window main hidden";
  constexpr const char* kPageShown = "loopback shell: window main shown";
  const std::size_t hidden_pages = log_count(kPageHidden);
  const std::size_t shown_pages = log_count(kPageShown);
  ASSERT_EQ(screen_->run({"xdotool", "windowminimize", "--sync", std::to_string(main)}), 0);
  ASSERT_TRUE(wait_no_main_window()) << "not minimised";
  EXPECT_TRUE(wait_log_count(kPageHidden, hidden_pages + 1)) << "the page did not tell";
  start_again();
  EXPECT_TRUE(wait_main_window()) << "not restored";
  EXPECT_TRUE(wait_for([&] { return screen_->active() == main; }, 60s)) << "not focused";
  EXPECT_TRUE(wait_log_count(kPageShown, shown_pages + 1));

  kill_and_expect_no_browser_left();
}

// With a tray, closing while a pull is recorded hides the window without a
// question; the recording goes on.
TEST_F(WindowsOnADesktop, WithATrayClosingWhileRecordingHidesWithoutAQuestion) {
  configure("en");
  with_tray();
  start_game();
  start();
  record_a_pull();
  std::size_t hidden = 0;
  for (Way way : kEveryWay) {
    SCOPED_TRACE(way_name(way));
    close_to_the_tray(way, ++hidden);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(recording());
    show_from_tray();
    ASSERT_TRUE(wait_main_window());
  }
  EXPECT_TRUE(questions().empty());
  EXPECT_TRUE(recording());
  kill_and_expect_no_browser_left();
}

// Without a tray, closing while recording asks the recording question in the
// interface's language: "Keep recording" brings the window back and the pull
// is recorded on; "Quit" ends the program with the recording finalised.
class WithoutATrayWhileRecording : public WindowsOnADesktop,
                                   public ::testing::WithParamInterface<std::string> {};

TEST_P(WithoutATrayWhileRecording, ClosingAsksAndKeepOrQuitHolds) {
  const std::string language = GetParam();
  configure(language);
  start_game();
  start();
  record_a_pull();
  // The ways in another order per language, so that each way meets "Quit" once.
  std::vector<Way> ways(std::begin(kEveryWay), std::end(kEveryWay));
  if (language == "de") std::reverse(ways.begin(), ways.end());
  for (std::size_t n = 0; n < ways.size(); ++n) {
    SCOPED_TRACE(way_name(ways[n]));
    close(ways[n]);
    expect_question(n, language);
    if (HasFatalFailure()) return;
    if (n + 1 < ways.size()) {
      answer(n, 1);  // Keep recording
      ASSERT_TRUE(wait_new_main_window()) << "the window does not come back";
      EXPECT_TRUE(app_->running());
      EXPECT_TRUE(recording());
      continue;
    }
    answer(n, 0);  // Quit
    const int status = app_->wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(log_count("recording finalized on exit: "), 1u);
  }
  EXPECT_EQ(log_count("the main window was closed, but the recording goes on: it opens again"),
            ways.size() - 1);
  EXPECT_TRUE(wait_for([&] { return browsers_left().empty(); }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Languages, WithoutATrayWhileRecording, ::testing::Values("en", "de"));

// Without a tray and with nothing recorded, every way of closing quits at
// once with 0, without a question, and leaves no browser.
class WithoutATray : public WindowsOnADesktop, public ::testing::WithParamInterface<Way> {};

TEST_P(WithoutATray, ClosingQuits) {
  configure("en");
  start();
  close(GetParam());
  const int status = app_->wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(log_count("the main window was closed; quitting"), 1u);
  EXPECT_TRUE(questions().empty());
  EXPECT_TRUE(wait_for([&] { return browsers_left().empty(); }, 60s));
}

INSTANTIATE_TEST_SUITE_P(EveryWay, WithoutATray, ::testing::ValuesIn(kEveryWay),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           switch (way.param) {
                             case Way::FrameButton:
                               return std::string("FrameButton");
                             case Way::CtrlW:
                               return std::string("CtrlW");
                             case Way::WindowManager:
                               return std::string("WindowManager");
                             case Way::KillBrowser:
                               return std::string("KillBrowser");
                           }
                           return std::string("Unknown");
                         });

// A browser that a run which died left on the profile is ended by the next
// start; a browser on another profile is left alone.
TEST_F(WindowsOnADesktop, AStartEndsTheBrowsersADeadRunLeft) {
  configure("en");
  // Each with a home of its own: the crash reporter keeps its files there.
  const auto browser = [&](const fs::path& profile, const std::string& title,
                           const fs::path& home) {
    std::vector<std::string> argv{
        "/usr/bin/chromium", "--app=data:text/html,<title>" + title + "</title>",
        "--user-data-dir=" + profile.string(), "--no-first-run", "--no-default-browser-check"};
    if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
    std::map<std::string, std::string> env{{"DISPLAY", x_->display()}, {"HOME", home.string()}};
    return std::make_unique<dl::testing::ChildProcess>(argv, dl::testing::ChildOptions{.env = env});
  };
  const fs::path elsewhere = root_ / "another-profile";
  fs::create_directories(root_ / "home-elsewhere");
  auto left = browser(profile(), "Left", root_ / "home");
  auto bystander = browser(elsewhere, "Bystander", root_ / "home-elsewhere");
  const auto shows = [&](const std::string& title) {
    for (const auto& window : dl::platform::capture::list_top_level_windows(x_->display())) {
      if (window.title == title) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return shows("Left") && shows("Bystander"); }, 120s));
  // The program sees both (its process table is the test's own).
  dl::testing::OwnProcessTable::instance().add_real(left->pid());
  dl::testing::OwnProcessTable::instance().add_real(bystander->pid());

  start();
  EXPECT_TRUE(wait_for([&] { return left->exited(); }, 60s)) << "the left browser still runs";
  EXPECT_FALSE(shows("Left"));
  EXPECT_FALSE(bystander->exited());
  EXPECT_TRUE(shows("Bystander"));
  EXPECT_EQ(log_count("browser process(es) an earlier run left on " + profile().string()), 1u);
  EXPECT_EQ(screen_->windows_titled("DuskLanterns").size(), 1u);
  kill_and_expect_no_browser_left();
}

}  // namespace
