#include "shell/exit_flow.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/window_handlers.hpp"
#include "lifecycle/crash.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/power/power.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "state/app_state.hpp"
#include "support/bus_peers.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A recorder whose answers and stop duration the test sets; notes its calls.
class ScriptedRecorder final : public recorder::RecorderBackend {
 public:
  bool recording = false;
  std::chrono::milliseconds stop_takes{0};
  std::chrono::milliseconds query_takes{0};
  bool stop_fails = false;

  asio::awaitable<Result<void, recorder::BackendError>> start_recording(
      std::optional<std::string>, std::uint32_t) override {
    co_return Ok{};
  }
  asio::awaitable<Result<recorder::FinishedRecording, recorder::BackendError>> stop_recording()
      override {
    note("stop");
    co_await pause(stop_takes);
    if (stop_fails) co_return Err(recorder::BackendError{"encoder gone"});
    recording = false;
    recorder::FinishedRecording done;
    done.file_path = "/videos/pull.mp4";
    note("stopped");
    co_return done;
  }
  asio::awaitable<bool> is_recording() override {
    co_await pause(query_takes);
    co_return recording;
  }
  asio::awaitable<Result<std::string, recorder::BackendError>> start_preview() override {
    co_return std::string();
  }
  asio::awaitable<void> stop_preview() override { co_return; }
  void update_cover_slots(std::vector<config::CoverSlot>) override {}
  asio::awaitable<void> set_armed(bool armed) override {
    note(armed ? "armed" : "disarmed");
    co_return;
  }
  std::optional<std::string> status_text() override { return std::nullopt; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  static asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    if (how_long.count() == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class ScriptedBox final : public MessageBox {
 public:
  MessageAnswer answer = MessageAnswer::First;
  std::vector<std::string> asked;
  MessageAnswer ask(MessageLevel level, const std::string& title, const std::string& text,
                    const std::string& first, const std::string& second) override {
    asked.push_back((level == MessageLevel::Warning ? "warning|" : "other|") + title + "|" + text +
                    "|" + first + "|" + second);
    return answer;
  }
};

class ExitFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::start({.worker_threads = 2}));
    state_ = std::make_shared<state::AppState>();
    state_->app_data_dir = dir_.path();
    state_->recorder = recorder_;
    state_->manual_recording = runtime::make_locked(std::optional<orchestrator::ManualRecording>());
    env_.runtime = rt_.get();
    env_.message_box = &box_;
    env_.data_dir = dir_.path();
    // A recorder that answers is waited for as long as only a hang takes.
    env_.exit_limit = kHangLimit;
    env_.query_limit = kHangLimit;
    env_.sleep_limit = kHangLimit;
    env_.disarm_limit = kHangLimit;
    env_.session_end_limit = kHangLimit;
  }
  void TearDown() override { rt_->shutdown(); }
  // The limit of a case: short where the recorder answers late (it outlasts
  // the limit however slow the machine), else only a hang reaches it.
  static std::chrono::milliseconds limit_for(std::chrono::milliseconds takes) {
    return takes > 0ms ? 200ms : kHangLimit;
  }
  static constexpr std::chrono::milliseconds kHangLimit = 60s;

  void language(const std::string& value) {
    std::ofstream(dir_.path() / "config.toml") << "language = \"" << value << "\"\n";
  }

  testing::TempDir dir_{"dl-exit"};
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<ScriptedRecorder> recorder_ = std::make_shared<ScriptedRecorder>();
  std::shared_ptr<state::AppState> state_;
  ScriptedBox box_;
  ExitEnv env_;
};

TEST_F(ExitFlow, ConfirmQuitAsksOnlyWhileRecordingInTheSettingsLanguage) {
  EXPECT_TRUE(confirm_quit(state_, env_));
  EXPECT_TRUE(box_.asked.empty());

  recorder_->recording = true;
  const std::string english =
      "warning|Recording in progress|DuskLanterns is recording. The recording will be saved if "
      "you quit now.\n\nQuit anyway?|Quit|Keep recording";
  const std::string german =
      "warning|Aufnahme läuft|DuskLanterns nimmt gerade auf. Die Aufnahme wird gespeichert, "
      "wenn du jetzt beendest.\n\nTrotzdem beenden?|Beenden|Weiter aufnehmen";
  struct Case {
    std::string language;
    MessageAnswer answer;
    bool quit;
    const std::string& asked;
  } cases[] = {{"de-DE", MessageAnswer::First, true, german},
               {"de", MessageAnswer::Second, false, german},
               {"deu", MessageAnswer::Dismissed, false, german},
               {"DE", MessageAnswer::First, true, english},
               {"", MessageAnswer::Second, false, english},
               {"d", MessageAnswer::First, true, english}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    language(c.language);
    box_.asked.clear();
    box_.answer = c.answer;
    EXPECT_EQ(confirm_quit(state_, env_), c.quit);
    ASSERT_EQ(box_.asked.size(), 1u);
    EXPECT_EQ(box_.asked[0], c.asked);
  }
  // Answering does not stop anything.
  EXPECT_TRUE(recorder_->calls().empty());
}

struct MainWindow final : platform::Window {
  std::string label() const override { return "main"; }
  Result<bool, std::string> is_minimized() override { return false; }
  Result<void, std::string> hide() override {
    ++hides;
    return Ok{};
  }
  int hides = 0;
};

// A desktop without a tray icon: closing the main window, hide-to-tray on,
// is the tray's quit; while a recording runs the question comes first and
// "Keep recording" keeps the window and the recording.
TEST_F(ExitFlow, WithoutATrayIconClosingTheWindowQuitsAfterTheQuestion) {
  state_->hide_to_tray_flag = runtime::make_atomic(true);
  state_->tray_shown = runtime::make_atomic(false);
  language("en");
  recorder_->recording = true;
  struct Case {
    MessageAnswer answer;
    bool closed;
  } cases[] = {{MessageAnswer::Second, false}, {MessageAnswer::Dismissed, false},
               {MessageAnswer::First, true}};
  for (const Case& c : cases) {
    box_.asked.clear();
    box_.answer = c.answer;
    int exit_code = -1;
    commands::WindowHandlerDeps deps{state_, [&] { return confirm_quit(state_, env_); },
                                     [&](int code) { exit_code = code; }, nullptr};
    MainWindow window;
    platform::WindowEvent event{platform::WindowEvent::Kind::CloseRequested, &window, false};
    commands::on_window_event(event, deps);
    ASSERT_EQ(box_.asked.size(), 1u);
    EXPECT_TRUE(box_.asked[0].starts_with("warning|Recording in progress|"));
    EXPECT_EQ(window.hides, 0);
    EXPECT_EQ(event.close_prevented, !c.closed);
    EXPECT_EQ(exit_code, c.closed ? 0 : -1);
  }
  EXPECT_TRUE(recorder_->calls().empty());

  // Once the desktop shows the icon again, closing hides the window as before.
  state_->tray_shown->store(true);
  box_.asked.clear();
  int exit_code = -1;
  commands::WindowHandlerDeps deps{state_, [&] { return confirm_quit(state_, env_); },
                                   [&](int code) { exit_code = code; }, nullptr};
  MainWindow window;
  platform::WindowEvent event{platform::WindowEvent::Kind::CloseRequested, &window, false};
  commands::on_window_event(event, deps);
  EXPECT_TRUE(event.close_prevented);
  EXPECT_EQ(window.hides, 1);
  EXPECT_TRUE(box_.asked.empty());
  EXPECT_EQ(exit_code, -1);
}

TEST_F(ExitFlow, TheExitFinalisesARunningRecordingWithinItsLimit) {
  struct Case {
    bool recording;
    std::chrono::milliseconds stop_takes;
    bool stop_fails;
    std::vector<std::string> messages;
  } cases[] = {
      {false, 0ms, false, {}},
      {true, 0ms, false,
       {"shutdown while recording — finalizing the file before exit",
        "recording finalized on exit: /videos/pull.mp4"}},
      {true, 0ms, true,
       {"shutdown while recording — finalizing the file before exit",
        "could not finalize the recording on exit: encoder gone"}},
      {true, 5000ms, false,
       {"shutdown while recording — finalizing the file before exit",
        "finalizing the recording on exit timed out after 30 s"}},
  };
  for (const Case& c : cases) {
    env_.exit_limit = limit_for(c.stop_takes);
    testing::LogCapture logs;
    recorder_->recording = c.recording;
    recorder_->stop_takes = c.stop_takes;
    recorder_->stop_fails = c.stop_fails;
    finalize_on_exit(state_, env_);
    EXPECT_EQ(logs.messages_of("dusklanterns"), c.messages);
  }
}

TEST_F(ExitFlow, TrayEventsShowTheWindowOrQuitAfterTheQuestion) {
  std::vector<std::string> calls;
  MainWindowOps window;
  window.show = [&]() -> Result<void, std::string> {
    calls.push_back("show");
    return Ok{};
  };
  window.set_focus = [&]() -> Result<void, std::string> {
    calls.push_back("focus");
    return Ok{};
  };
  using K = TrayIconEvent::Kind;
  struct Click {
    TrayIconEvent event;
    bool shows;
  } clicks[] = {{{K::Click, TrayButton::Left, TrayButtonState::Up}, true},
                {{K::Click, TrayButton::Left, TrayButtonState::Down}, false},
                {{K::Click, TrayButton::Right, TrayButtonState::Up}, false},
                {{K::Click, TrayButton::Middle, TrayButtonState::Up}, false},
                {{K::DoubleClick, TrayButton::Left, TrayButtonState::Up}, false},
                {{K::Enter, TrayButton::Left, TrayButtonState::Up}, false}};
  for (const Click& c : clicks) {
    calls.clear();
    on_tray_icon_event(c.event, window);
    const std::vector<std::string> expected =
        c.shows ? std::vector<std::string>{"show", "focus"} : std::vector<std::string>{};
    EXPECT_EQ(calls, expected);
  }
  struct Item {
    std::string id;
    bool confirm_answer;
    std::vector<std::string> calls;
  } items[] = {{"quit", true, {"confirm", "exit 0"}},
               {"quit", false, {"confirm"}},
               {"show", true, {"show", "focus"}},
               {"Quit", true, {}},
               {"SHOW", true, {}},
               {"", true, {}}};
  for (const Item& item : items) {
    calls.clear();
    on_tray_menu_event(
        item.id,
        [&] {
          calls.push_back("confirm");
          return item.confirm_answer;
        },
        [&](int code) { calls.push_back("exit " + std::to_string(code)); }, window);
    EXPECT_EQ(calls, item.calls) << item.id;
  }
}

TEST_F(ExitFlow, SleepFinalisesFirstThenDisarmsAndWakeClearsTheFlag) {
  struct Case {
    bool recording;
    std::chrono::milliseconds query_takes;
    std::vector<std::string> recorder_calls;
    std::vector<std::string> messages;
  } cases[] = {
      {true, 0ms, {"stop", "stopped", "disarmed"},
       {"system is going to sleep while recording, finalizing the file",
        "recording finalized before sleep: /videos/pull.mp4"}},
      {false, 0ms, {"disarmed"}, {"system is going to sleep, capture disarmed"}},
      // A recorder that does not answer in time counts as not recording.
      {true, 3000ms, {"disarmed"}, {"system is going to sleep, capture disarmed"}},
  };
  for (const Case& c : cases) {
    env_.query_limit = limit_for(c.query_takes);
    auto recorder = std::make_shared<ScriptedRecorder>();
    recorder->recording = c.recording;
    recorder->query_takes = c.query_takes;
    state_->recorder = recorder;
    testing::LogCapture logs;
    system_sleeping() = false;
    on_before_sleep(state_, env_);
    EXPECT_TRUE(system_sleeping().load());
    EXPECT_EQ(recorder->calls(), c.recorder_calls);
    EXPECT_EQ(logs.messages_of("dusklanterns::shutdown"), c.messages);
    logs.clear();
    on_after_wake();
    EXPECT_FALSE(system_sleeping().load());
    EXPECT_EQ(logs.messages_of("dusklanterns::shutdown"),
              std::vector<std::string>{"system woke from sleep"});
  }
}

// logind's sleep notice during a recording: the file is finished before the
// machine may sleep (the delay inhibitor is released only afterwards).
TEST_F(ExitFlow, ASuspendDuringARecordingFinalisesItBeforeTheInhibitorGoes) {
  testing::PrivateBus system_bus;
  if (system_bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  testing::ScriptedLogind logind(system_bus.address());
  recorder_->recording = true;
  recorder_->stop_takes = 300ms;
  platform::PowerHandlers handlers;
  handlers.before_sleep = [this] { on_before_sleep(state_, env_); };
  handlers.after_wake = [] { on_after_wake(); };
  auto watch = platform::watch_power({.bus_address = system_bus.address()}, std::move(handlers));
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(logind.requests.wait_count(1));
  testing::LogCapture logs;
  logind.emit("PrepareForSleep", true);
  ASSERT_TRUE(logind.wait_released(0));
  EXPECT_EQ(recorder_->calls(), (std::vector<std::string>{"stop", "stopped", "disarmed"}));
  EXPECT_EQ(logs.messages_of("dusklanterns::shutdown"),
            (std::vector<std::string>{"system is going to sleep while recording, finalizing the file",
                                      "recording finalized before sleep: /videos/pull.mp4"}));
  EXPECT_TRUE(system_sleeping().load());
  logind.emit("PrepareForSleep", false);
  ASSERT_TRUE(logind.requests.wait_count(2));
  EXPECT_FALSE(system_sleeping().load());
}

TEST_F(ExitFlow, SessionEndFinalisesAndAlwaysClearsTheMarker) {
  struct Case {
    bool recording;
    std::chrono::milliseconds query_takes;
    std::vector<std::string> messages;
  } cases[] = {
      {false, 0ms, {}},
      {true, 0ms,
       {"the session is ending while recording — finalizing the file",
        "recording finalized before the session ended: /videos/pull.mp4"}},
      {true, 3000ms, {"recorder did not answer at session end, not finalizing"}},
  };
  for (const Case& c : cases) {
    env_.query_limit = limit_for(c.query_takes);
    lifecycle::CrashCaptureEnv crash;
    crash.version = "0.1.25";
    crash.install_signal_capture = false;
    lifecycle::install_crash_handler(dir_.path() / "logs", crash);
    ASSERT_TRUE(fs::exists(dir_.path() / "logs" / "crash" / "session.running"));
    auto recorder = std::make_shared<ScriptedRecorder>();
    recorder->recording = c.recording;
    recorder->query_takes = c.query_takes;
    state_->recorder = recorder;
    testing::LogCapture logs;
    on_session_end(state_, env_);
    EXPECT_EQ(logs.messages_of("dusklanterns::shutdown"), c.messages);
    EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "crash" / "session.running"));
  }
}

}  // namespace
}  // namespace dl::shell
