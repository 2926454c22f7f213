#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "log/log.hpp"
#include "platform/shell/shell.hpp"

namespace dl::platform {
namespace {

sigset_t exit_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

class SilentHandle final : public AppHandle {
 public:
  Result<void, std::string> emit(std::string_view, std::string) override { return Ok{}; }
};

class HeadlessShell final : public Shell {
 public:
  std::shared_ptr<AppHandle> handle() override { return handle_; }

  int run(AppSetup app) override {
    // SIGINT and SIGTERM are taken by a waiting thread instead of killing
    // the process, so that the loop ends in order.
    block_exit_signals();
    std::thread waiter([this] {
      const sigset_t signals = exit_signals();
      int received = 0;
      if (sigwait(&signals, &received) == 0 && received != 0) {
        DL_INFO("dusklanterns", "received signal {}, exiting", received);
        exit(0);
      }
    });
    waiter.detach();

    if (app.setup) {
      auto done = app.setup(handle_);
      if (!done) throw std::runtime_error("Failed to setup app: " + done.error());
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return exit_code_.has_value(); });
    return *exit_code_;
  }

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<AppHandle> handle_ = std::make_shared<SilentHandle>();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> exit_code_;  // guarded by mutex_
};

}  // namespace

void block_exit_signals() {
  const sigset_t signals = exit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::unique_ptr<Shell> make_headless_shell() { return std::make_unique<HeadlessShell>(); }

class FakeShell::Handle final : public AppHandle {
 public:
  Result<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), std::move(payload)});
    return Ok{};
  }
  mutable std::mutex mutex;
  std::vector<FakeShell::Event> events;
};

FakeShell::FakeShell() : handle_(std::make_shared<Handle>()) {}
std::shared_ptr<AppHandle> FakeShell::handle() { return handle_; }
int FakeShell::run(AppSetup app) {
  if (app.setup) {
    auto done = app.setup(handle_);
    if (!done) throw std::runtime_error("Failed to setup app: " + done.error());
  }
  return exit_code_;
}
void FakeShell::exit(int code) { exit_code_ = code; }
std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(handle_->mutex);
  return handle_->events;
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  return std::find(open_labels_.begin(), open_labels_.end(), label) != open_labels_.end();
}
Result<void, std::string> FakeShell::open_window(const WindowRequest& request) {
  std::lock_guard lock(windows_mutex_);
  if (open_error_) return Err(*open_error_);
  opened_.push_back(request);
  open_labels_.push_back(request.label);
  return Ok{};
}
Result<void, std::string> FakeShell::present_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  presented_.emplace_back(label);
  return Ok{};
}
std::vector<std::string> FakeShell::browser_args(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  return label == "main" ? main_args_ : std::vector<std::string>{};
}
void FakeShell::close_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  open_labels_.erase(std::remove(open_labels_.begin(), open_labels_.end(), label), open_labels_.end());
}
void FakeShell::fail_open_window(std::string text) {
  std::lock_guard lock(windows_mutex_);
  open_error_ = std::move(text);
}
void FakeShell::set_browser_args(std::vector<std::string> args) {
  std::lock_guard lock(windows_mutex_);
  main_args_ = std::move(args);
}
std::vector<WindowRequest> FakeShell::opened_windows() const {
  std::lock_guard lock(windows_mutex_);
  return opened_;
}
std::vector<std::string> FakeShell::presented_windows() const {
  std::lock_guard lock(windows_mutex_);
  return presented_;
}

namespace {
std::atomic<Shell*> g_window_shell{nullptr};
}
void set_window_shell(Shell* shell) { g_window_shell.store(shell); }
Shell* window_shell() { return g_window_shell.load(); }

}  // namespace dl::platform
