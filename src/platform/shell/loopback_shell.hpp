// The loopback shell: the interface as pages of a local web server.
//
// An HTTP and WebSocket server on 127.0.0.1 with an ephemeral port serves the
// built interface, the local-file route and the icon route; each window is a
// page holding one WebSocket that carries its commands and the events. The
// main window is opened as a Chromium app window when Chromium is on PATH.
//
// Windows. The shell's Chromium windows report their end through the
// browser's DevTools channel (detail/browser_windows.hpp): a window closed by
// its frame's ×, by Ctrl+W or by the window manager, or whose browser ended,
// reaches AppSetup::window_event as WindowEvent::Closed on the main thread
// (not during the exit); a reload is no close. The browsers end with the
// shell, and with the process however it ends; a start ends the browsers an
// earlier run left on the profile, unless another running instance holds it
// (the windows then use "webview" in the data folder when that is free).
//
// Security. Addresses carry one-time tokens (64 hex digits, "?token=T"): the
// launch token of the announced main window address, and a fresh one for
// every window the shell opens or reopens. A token is spent only by the GET
// of an interface page (an HTML file, status 200) that it opens: that answer
// sets the cookie "dl_token_PORT=S; Path=/; HttpOnly; SameSite=Strict", S
// being a second random secret that never appears in an address. Any other
// request showing a token (HEAD, a script, an asset, a missing page, a
// WebSocket) is refused and leaves it live; of two loads at once one gets
// the cookie. No token stands on a command line (other users read /proc):
// Chromium gets "--app=file://<profile>/start-<random>.html", a start page
// (mode 0600, in the profile folder made mode 0700) that sends the window on
// to its address; it is removed when its token is spent and at the exit.
// Every other request must carry the cookie, a Host equal to
// "127.0.0.1:PORT" and, when it has one, an Origin equal to
// "http://127.0.0.1:PORT" (WebSocket upgrades must have it); a request with
// "Sec-Fetch-Site: cross-site" is refused, but for the start page's
// navigation to a one-time address. Refusals are "403 forbidden".
// No CORS header is ever sent; pages may not be framed.
//
// Connections. One whose peer socket belongs to another user (the kernel's
// socket tables name its owner; an owner not found is refused too) is closed
// at accept. Until a request passes the checks a connection has 10 s for
// its first request, and at most 64 such connections are kept: a newer one
// closes the oldest. A window's read loop waits while its unanswered invokes
// and its queued frames hold 64 MiB; a frame that would raise its queue past
// 1 GiB (the page reads nothing) closes its channel. Parked answers hold at
// most 2 GiB until their last byte is written: beyond that the oldest
// unfetched ones go, and when the answers being fetched hold it all, a new
// one is refused with an error answer. A fetch whose page reads nothing for
// 30 s is cut off.
//
// Routes (GET only):
//   /ipc?label=main          the window's WebSocket ("main" or "replay")
//   /asset/<encoded path>    a file inside the asset scope (Shell::allow_asset_path):
//                            the absolute path, percent-encoded (its leading "/"
//                            may be left out); decoded it may hold no ".." segment,
//                            and it is resolved (symlinks too) before the scope
//                            check; single byte ranges
//   /dlicon/<size>/<name>    the icon cache (AppSetup::icon)
//   anything else            a file of the built interface ("/" is index.html)
//
// WebSocket messages are JSON text frames:
//   page -> shell  {"kind":"invoke","id":7,"cmd":"get_library_rev","args":{...}}
//                  id: a number or string chosen by the page; args: an object
//                  (absent: {}). "cmd" may be "plugin:PLUGIN|OPERATION" for the
//                  shell's own operations (event|emit, event|emit_to,
//                  event|listen, event|unlisten, app|name, app|version,
//                  app|identifier, window|get_all_windows (the open labels),
//                  window|is_minimized {label}, window|set_focus and
//                  window|unminimize {label} (raise, restore and focus the
//                  window, as present_window does for an open one; they
//                  open none)), checked against the
//                  window's grants ("Command KEY not allowed by ACL").
//                  A binary frame carries raw bytes as the payload: 4 bytes of
//                  big-endian length N, N bytes of the JSON envelope above
//                  without "args", then the bytes.
//                  {"kind":"window","event":"resized","minimized":true}
//                    (the page's window was minimised, or is shown again)
//                  {"kind":"window","event":"close-requested"}
//   shell -> page  {"kind":"answer","id":7,"ok":true,"value":<JSON>}
//                  {"kind":"answer","id":7,"ok":false,"error":<JSON>}
//                  answers come in completion order, one per invoke;
//                  {"kind":"event","event":"window-hidden","payload":<JSON>}
//                  to every window; {"kind":"window","op":"close"} when the
//                  page's close request was not cancelled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace dl::platform {

struct LoopbackOptions {
  std::filesystem::path ui_dir;           // the built interface; empty: find_ui_dir()
  bool open_window = true;                // open Chromium (when on PATH)
  // Gets "main window: URL"; without open_window, every further window is
  // announced there ("replay window: URL") instead of opened. Null: nothing.
  std::FILE* announce = stdout;
  std::filesystem::path browser_profile;  // Chromium's profile; empty: data_dir()/"webview"
  bool take_signals = true;               // SIGINT/SIGTERM end the loop (as the headless shell)
  // Remembers the port across starts, so that the pages' origin (and with it
  // their local storage) stays the same while the port is free. Empty: a new
  // ephemeral port at every start.
  std::filesystem::path port_file;
  // The service the pages may reach ("https://host[:port]"): over https and,
  // for the realtime channel, over wss. Empty: none.
  std::string service_origin;
  // Further sources of the policy as it writes them ("https://*.cdn.example",
  // "http://127.0.0.1:port"): the media hosts, whose videos, images and
  // embedded players the pages show and whose addresses they reach; and the
  // character-render host, whose images they show.
  std::vector<std::string> media_sources;
  std::string render_source;
  // The live preview's stream server, whose pictures the pages show and read.
  std::string preview_source = "http://127.0.0.1:9788";
  // Minimises the browser window of process `pid` once it shows (a minimised
  // start); runs on the main thread right after the browser was started.
  // Empty: the window opens as usual.
  std::function<void(pid_t pid)> minimize_browser;
  // Answers parked for the page to fetch hold at most this much all together,
  // an answer being fetched counting until its last byte is written; a fetch
  // whose page reads nothing for `answer_stall_time` is cut off.
  std::size_t max_parked_bytes = std::size_t{2} << 30;
  std::chrono::milliseconds answer_stall_time{30'000};
  // The interface language ("de", "en", ...) of the page that answers a page
  // load without access (a spent or missing window address); empty: English.
  // Called on the network thread.
  std::function<std::string()> interface_language;
};

// The built interface: $DL_UI_DIR when set, else the first of
// <exe>/../share/dusklanterns/ui, <exe>/ui/dist, <source tree>/ui/dist that
// holds an index.html, else empty (a page saying so is served).
std::filesystem::path find_ui_dir();

// The pages' content-security policy for a shell served on `host`
// ("127.0.0.1:port") with `service_origin`, `media_sources` and
// `render_source` and `preview_source` as in LoopbackOptions: the service
// host and its subdomains and the media hosts may be reached and show images,
// media and frames; the render host shows images only; the preview may be
// reached and shows images.
std::string content_security_policy(std::string_view host, std::string_view service_origin,
                                    const std::vector<std::string>& media_sources = {},
                                    std::string_view render_source = {},
                                    std::string_view preview_source = "http://127.0.0.1:9788");

class LoopbackShell final : public Shell {
 public:
  explicit LoopbackShell(LoopbackOptions options = {});
  ~LoopbackShell() override;

  std::shared_ptr<AppHandle> handle() override;
  // Binds the server, calls setup, prints "main window: URL", opens the
  // window, then runs inline work on the calling thread until exit().
  // Returns the exit code; 1 when the server cannot be bound.
  int run(AppSetup app) override;
  void exit(int code) override;
  void allow_asset_path(const std::filesystem::path& path) override;
  void set_asset_paths(const std::vector<std::filesystem::path>& paths) override;
  void post(std::function<void()> work) override;
  void keep_main_window_hidden() override;
  // The main window opens at the start and is handed to
  // LoopbackOptions::minimize_browser.
  void open_main_window_minimized() override;
  // A window of the shell's Chromium is raised, restored and focused by its
  // browser (nothing while it is still opening); a page in another browser
  // is asked to raise itself ({"kind":"window","op":"show"}); the main window
  // is opened again, on a fresh one-time address, when there is none.
  Result<void, std::string> present_window(std::string_view label) override;
  // A window of the shell's Chromium is open or opening, or a page of the
  // window is connected.
  bool has_window(std::string_view label) override;
  // A Chromium app window on the page, with a one-time token of its own in its
  // address (traded for the session cookie like the main window's); Err when
  // Chromium is missing or cannot be started.
  Result<void, std::string> open_window(const WindowRequest& request) override;

  // Blocks until run() serves; the main window's URL with the token, or
  // empty when run() failed to bind. Any thread.
  std::string wait_url();
  std::uint16_t port() const;
  // The launch token of the announced main window address.
  std::string token() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dl::platform
