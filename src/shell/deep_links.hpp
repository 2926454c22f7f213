// Links of the application's own scheme ("dusklanterns:"), from the first
// start's command line or handed over by a later start, end in the
// process-wide pending link that the interface takes with `take_shared_link`.
// An argument that is not such a link (another scheme, over 2048 bytes, not
// UTF-8, with control characters or blanks) is refused with a logged reason.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"

namespace dl::shell {

inline constexpr std::size_t kMaxLinkBytes = 2048;

// The link as it is stored (the scheme in lower case), or why it is refused.
Result<std::string, std::string> parse_app_link(std::string_view address);

// The three requests that bring the main window forward; a null member or a
// failing request is skipped and the next one still tried.
struct MainWindowOps {
  std::function<Result<void, std::string>()> show;
  std::function<Result<void, std::string>()> unminimize;
  std::function<Result<void, std::string>()> set_focus;
};
void bring_main_window_forward(const MainWindowOps& window);

// Set-up: the first of our links among the process's own arguments fills the
// pending link. No event, no window.
void register_deep_link_listener(const std::vector<std::string>& args);

// Stores `link` (replacing any), brings the main window forward and sends
// "shared-link" with null to every window (a failed send is ignored).
void handle_shared_link(std::string link, AppHandle* app, const MainWindowOps& window);

// A later start's arguments: the addresses among them go out as
// "deep-link://new-url"; the first of ours is handled as above; then the main
// window is brought forward. Main thread.
void on_second_instance(const std::vector<std::string>& args, AppHandle* app,
                        const MainWindowOps& window);

}  // namespace dl::shell
