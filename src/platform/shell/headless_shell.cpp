#include <signal.h>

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

}  // namespace dl::platform
