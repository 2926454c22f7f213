#include "shell/startup_hooks.hpp"

#include <memory>
#include <mutex>

#include "log/log.hpp"

namespace dl::shell {
namespace {

constexpr const char* kTarget = "dusklanterns";

// Logs "{what}: not part of this build yet" the first time it is called.
struct Once {
  explicit Once(std::string what) : what(std::move(what)) {}
  void note() {
    // call_once keeps the line single even when hooks are called from several threads at the same
    // time.
    std::call_once(flag, [this] { DL_INFO(kTarget, "{}: not part of this build yet", what); });
  }
  std::string what;
  std::once_flag flag;
};

// Held through a shared_ptr because std::function needs a copyable callable and a once_flag cannot
// be copied.
std::shared_ptr<Once> once(std::string what) { return std::make_shared<Once>(std::move(what)); }

// A task that only notes its missing part (its argument lives in the frame).
runtime::Task<void> note_and_end(std::shared_ptr<Once> missing) {
  // The pointer is taken by value, so the coroutine frame keeps the note alive even if the hook is
  // destroyed first.
  missing->note();
  co_return;
}

}  // namespace

StartupHooks default_startup_hooks() {
  StartupHooks hooks;
  hooks.install_crash_handler = [n = once("crash capture")](const std::filesystem::path&) {
    n->note();
  };
  hooks.register_deep_link_listener = [n = once("deep links")](const std::shared_ptr<AppHandle>&) {
    n->note();
  };
  hooks.update_config_version_note = [n = once("update version note")](const std::string&) {
    n->note();
  };
  hooks.update_asset_scopes = [n = once("interface file-access scopes")](
                                  const config::AppConfig&, library::LibraryDb*) { n->note(); };
  hooks.backfill_recent_analysis =
      [n = once("analysis back-fill")](const std::shared_ptr<AppState>&) { n->note(); };
  hooks.start_server_time_sync = [n = once("server-time synchronisation")](runtime::Runtime&) {
    n->note();
  };
  hooks.run_token_rotation = [n = once("service-token rotation")](std::filesystem::path) {
    return note_and_end(n);
  };
  hooks.set_autostart = [n = once("autostart")](bool) { n->note(); };
  hooks.install_session_end_hook =
      [n = once("sleep and session-end handling")](const std::shared_ptr<AppState>&) { n->note(); };
  hooks.show_main_window = [n = once("main window visibility")](MainWindowVisibility) {
    n->note();
  };
  hooks.build_tray =
      [n = once("tray icon")](const std::shared_ptr<AppState>&) -> Result<void, std::string> {
    n->note();
    return Ok();
  };
  // run_heartbeat is still empty here; calling it untested would throw std::bad_function_call.
  return hooks;
}

}  // namespace dl::shell
