// The desktop shell: windows, the event loop and events to the interface.
// On Linux the program runs a headless shell (no windows) until a loopback
// shell serves the interface; tests use FakeShell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"

namespace dl::platform {

// What the program registers with the shell before it runs.
struct AppSetup {
  // Runs once on the main thread when the event loop is ready.
  // Err ends the program with "Failed to setup app: " and the error.
  std::function<Result<void, std::string>(const std::shared_ptr<AppHandle>&)> setup;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The handle that sends events to every window; any thread.
  virtual std::shared_ptr<AppHandle> handle() = 0;

  // Runs the event loop on the calling (main) thread: calls `app.setup`
  // once, then serves until exit() is asked for. Returns the exit code.
  virtual int run(AppSetup app) = 0;

  // Asks the loop to end with `code`; any thread.
  virtual void exit(int code) = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts afterwards, so that the shell's loop takes them and ends in order.
// REQUIRES: called first in main, before any thread exists.
void block_exit_signals();

// Serves no window: events go nowhere; the loop ends on exit(), SIGINT or
// SIGTERM (exit code 0).
std::unique_ptr<Shell> make_headless_shell();

// Records events for tests; run() calls setup and returns at once with the
// code of an exit() asked for during setup, else 0.
class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  FakeShell();
  std::shared_ptr<AppHandle> handle() override;
  int run(AppSetup app) override;
  void exit(int code) override;
  std::vector<Event> events() const;

 private:
  class Handle;
  std::shared_ptr<Handle> handle_;
  int exit_code_ = 0;
};

}  // namespace dl::platform
