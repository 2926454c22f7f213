// The shell's two other entry points: the window event handler and the
// handler of the "dlicon" scheme. Both run on the main thread and return
// quickly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/runtime.hpp"

namespace dl::state {
struct AppState;
}

namespace dl::commands {

struct WindowHandlerDeps {
  // The hide-to-tray switch is read from here; null (not yet managed) counts
  // as off.
  std::shared_ptr<state::AppState> state;
  // Yes at once while no recording runs, else the user's choice. Null: yes.
  std::function<bool()> confirm_quit;
  // The shell's orderly exit.
  std::function<void(int code)> exit;
  std::shared_ptr<AppHandle> app;
};

// Resize: emits "window-hidden" (payload null) when the window is now
// minimised. Close request of "main": with hide-to-tray on and the tray icon
// shown, cancels the close, hides the window and emits "window-hidden";
// otherwise (no tray icon on this desktop too) exits with 0 when
// confirm_quit says yes, else cancels the close. "main" closed (gone
// already): the same, but nothing is hidden and a kept window is to be
// opened again (close_prevented). Other windows close. Failed queries, hides
// and emits are ignored.
void on_window_event(platform::WindowEvent& event, const WindowHandlerDeps& deps);

// The path of an address: after the authority, before any query or fragment;
// "/" when empty.
std::string icon_request_path(std::string_view uri);

// Answers one icon request from the icon cache, exactly once.
using IconServer =
    std::function<runtime::Task<void>(std::string path, platform::IconRequest::Send respond)>;

// Starts `serve` with the request's path on `executor` and returns at once.
void icon_scheme_handler(platform::IconRequest request, const runtime::Executor& executor,
                         IconServer serve);

}  // namespace dl::commands
