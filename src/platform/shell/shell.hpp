// The desktop shell: windows, the event loop and events to the interface.
// On Linux the program runs the loopback shell (loopback_shell.hpp); the
// headless shell serves no window; tests use FakeShell.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "json/value.hpp"

namespace dl::platform {

// A page that takes large answers by fetch gets a JSON text from this size
// on through the answer route (parked) instead of on its socket.
inline constexpr std::size_t kParkedAnswerBytes = 4u << 20;

// The single-use answer channel of one command request. Answering consumes
// it; a second answer is dropped. A responder destroyed unanswered answers
// the error "request dropped without an answer", so a page never waits
// forever. Any thread.
class Responder {
 public:
  // `send(ok, json_text)`: ok carries the result, else the error value.
  using Send = std::function<void(bool ok, std::string json_text)>;
  // `send_form(form, body)`: the result in another form than JSON text, one
  // of those the request named (InvokeRequest::forms).
  using SendForm = std::function<void(std::string form, std::string body)>;
  Responder() = default;
  explicit Responder(Send send, SendForm send_form = nullptr)
      : send_(std::move(send)), send_form_(std::move(send_form)) {}
  Responder(Responder&& other) noexcept
      : send_(std::move(other.send_)), send_form_(std::move(other.send_form_)) {
    other.send_ = nullptr;
    other.send_form_ = nullptr;
  }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void answer(bool ok, std::string json_text);
  // A responder made without a SendForm answers the error "the caller reads
  // no FORM answer" instead.
  void answer_in_form(std::string form, std::string body);
  bool answered() const { return !send_; }

 private:
  Send send_;
  SendForm send_form_;
};

// Raw bytes sent in place of a JSON argument object.
struct BytesPayload {
  std::string bytes;
};

// One command request of a page, as the shell hands it to the dispatcher.
struct InvokeRequest {
  std::string command;
  std::variant<json::Value, BytesPayload> payload;  // normally a JSON object
  std::string window_label;                         // "main", "replay"
  std::shared_ptr<AppHandle> app;
  // Forms other than JSON text the caller reads a result in (a command
  // that has one may answer in it); empty for most callers.
  std::vector<std::string> forms;
  Responder responder;
};

// A window as the window event handler sees it.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Err when the shell cannot tell.
  virtual Result<bool, std::string> is_minimized() = 0;
  // Err when the window cannot be hidden.
  virtual Result<void, std::string> hide() = 0;
};

struct WindowEvent {
  // Closed: the window has gone already (its frame's close button, a key,
  // the window manager's close, or its browser ended); it cannot be kept.
  enum class Kind { Resized, CloseRequested, Closed };
  Kind kind = Kind::Resized;
  Window* window = nullptr;
  // A handler sets this to keep the window open after a close request; after
  // Closed, to have the shell open it again.
  bool close_prevented = false;
};

// One request of the "dlicon" scheme. `uri` is "http://dlicon.localhost"
// followed by the request's path and query. The responder answers once with
// a status, a content type and the body; unanswered it gives 500.
struct IconRequest {
  using Send = std::function<void(int status, std::string content_type, std::string body)>;
  std::string uri;
  Send respond;
};

// What the program registers with the shell before it runs.
struct AppSetup {
  // Runs once on the main thread when the event loop is ready.
  // Err ends the program with "Failed to setup app: " and the error.
  std::function<Result<void, std::string>(const std::shared_ptr<AppHandle>&)> setup;
  // Every command request of a page, on the main thread. True: the handler
  // took the request (and its responder). False: the name is unknown, the
  // request is untouched and the shell answers "Command NAME not found".
  std::function<bool(InvokeRequest& request)> invoke;
  // Resize, close-request and closed events of every window, on the main thread.
  std::function<void(WindowEvent& event)> window_event;
  // Requests of the "dlicon" scheme, on the main thread; must not block.
  std::function<void(IconRequest request)> icon;
};

// A further window the back end opens (sizes and position in logical pixels).
struct WindowRequest {
  std::string label;  // the page names itself by it ("replay")
  std::string page;   // the interface's page with its query: "replay.html?..."
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<double> x, y;  // set together or not at all
  std::vector<std::string> browser_args;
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

  // Widens the scope of the local-file route: `path` (a file, or a folder with
  // everything below it) may be served. Paths are resolved (symlinks
  // included) when allowed; a path that does not exist is not added. Shells
  // without such a route ignore it. Any thread.
  virtual void allow_asset_path(const std::filesystem::path& path) {}
  // Replaces the whole scope of the local-file route with `paths` (files, or
  // folders with everything below them). A folder that does not exist yet is
  // held by its path, so the files made in it later may be served; every
  // request is still resolved and must lie inside. Any thread.
  virtual void set_asset_paths(const std::vector<std::filesystem::path>& paths) {}

  // Called during setup: the main window is not opened when the loop starts
  // (only the tray icon shows), until present_window("main").
  virtual void keep_main_window_hidden() {}

  // Called during setup: the main window opens when the loop starts, and is
  // then minimised (also after keep_main_window_hidden). Shells that cannot
  // minimise open it as usual.
  virtual void open_main_window_minimized() {}

  // Runs `work` on the main thread, after what is queued there; shells
  // without a queue of their own run it at once. Any thread.
  virtual void post(std::function<void()> work) { work(); }

  // Shows the window `label`, leaves the minimised state and gives it the
  // focus (reopening the main window when it was closed). Err when the shell
  // cannot. Any thread.
  virtual Result<void, std::string> present_window(std::string_view label) {
    return Err(std::string("windows cannot be presented by this shell"));
  }

  // Whether a window with this label is open. Any thread.
  virtual bool has_window(std::string_view label) { return false; }

  // Opens a new window; Err carries the shell's reason. Any thread.
  virtual Result<void, std::string> open_window(const WindowRequest& request) {
    return Err(std::string("windows cannot be opened by this shell"));
  }

  // The additional browser arguments the window `label` runs with.
  virtual std::vector<std::string> browser_args(std::string_view label) { return {}; }
};

// The running shell as commands reach it: set once by the set-up, cleared
// before the shell goes. Null while there is none. Any thread.
void set_window_shell(Shell* shell);
Shell* window_shell();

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

  // Windows: open_window records the request (or fails with the text given
  // to fail_open_window) and counts the window as open until close_window;
  // present_window records the label.
  bool has_window(std::string_view label) override;
  Result<void, std::string> open_window(const WindowRequest& request) override;
  Result<void, std::string> present_window(std::string_view label) override;
  std::vector<std::string> browser_args(std::string_view label) override;
  void close_window(std::string_view label);
  void fail_open_window(std::string text);
  void set_browser_args(std::vector<std::string> args);  // the main window's
  std::vector<WindowRequest> opened_windows() const;
  std::vector<std::string> presented_windows() const;

 private:
  class Handle;
  std::shared_ptr<Handle> handle_;
  int exit_code_ = 0;
  mutable std::mutex windows_mutex_;  // guards the members below
  std::vector<WindowRequest> opened_;
  std::vector<std::string> open_labels_;
  std::vector<std::string> presented_;
  std::vector<std::string> main_args_;
  std::optional<std::string> open_error_;
};

}  // namespace dl::platform
