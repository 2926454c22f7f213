#include "commands/window_handlers.hpp"

#include "log/log.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

constexpr const char* kTarget = "dusklanterns::commands";

void emit_window_hidden(const WindowHandlerDeps& deps) {
  if (deps.app) deps.app->emit("window-hidden", "null").ignore();
}

// Hiding needs a tray icon to come back by.
bool hide_to_tray(const WindowHandlerDeps& deps) {
  if (!deps.state || !deps.state->hide_to_tray_flag ||
      !deps.state->hide_to_tray_flag->load(std::memory_order_relaxed)) {
    return false;
  }
  return !deps.state->tray_shown || deps.state->tray_shown->load(std::memory_order_relaxed);
}

runtime::Task<void> serve_icon(IconServer serve, std::string path,
                               platform::IconRequest::Send respond) {
  co_await serve(std::move(path), std::move(respond));
}

}  // namespace

void on_window_event(platform::WindowEvent& event, const WindowHandlerDeps& deps) {
  if (!event.window) return;
  if (event.kind == platform::WindowEvent::Kind::Resized) {
    auto minimized = event.window->is_minimized();
    if (minimized && *minimized) emit_window_hidden(deps);
    return;
  }
  if (event.window->label() != "main") return;
  const bool closed = event.kind == platform::WindowEvent::Kind::Closed;
  if (hide_to_tray(deps)) {
    // A window already gone is as hidden as it gets.
    if (!closed) {
      event.close_prevented = true;
      event.window->hide().ignore();
    }
    if (closed) DL_INFO(kTarget, "the main window was closed; DuskLanterns runs on in the tray");
    emit_window_hidden(deps);
    return;
  }
  const bool quit = deps.confirm_quit ? deps.confirm_quit() : true;
  if (quit) {
    if (closed) DL_INFO(kTarget, "the main window was closed; quitting");
    if (deps.exit) deps.exit(0);
  } else {
    // Kept: a window already gone opens again.
    if (closed)
      DL_INFO(kTarget, "the main window was closed, but the recording goes on: it opens again");
    event.close_prevented = true;
  }
}

std::string icon_request_path(std::string_view uri) {
  std::string_view rest = uri;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    const std::size_t path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

void icon_scheme_handler(platform::IconRequest request, const runtime::Executor& executor,
                         IconServer serve) {
  runtime::spawn(executor, serve_icon(std::move(serve), icon_request_path(request.uri),
                                      std::move(request.respond)));
}

}  // namespace dl::commands
