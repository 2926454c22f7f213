/*
 * Picks the application's own links out of command-line arguments, stores one as the pending link
 * and tells the pages. Arguments of the first and of later starts go through parse_app_link, and
 * only its normalised result is passed on. The first start just fills the slot. A later one sends
 * the accepted links in one event, then stores the first, raises the window and sends a second
 * event, by which time the link can already be fetched.
 */
#include "shell/deep_links.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "commands/process_slots.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "log/log.hpp"

namespace dl::shell {
namespace {

constexpr const char* kTarget = "dusklanterns::deep_link";
constexpr std::string_view kScheme = "dusklanterns";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void store_link(std::string link) {
  auto& slot = commands::pending_shared_link();
  // A poisoned slot is used all the same.
  if (slot.is_poisoned()) slot.clear_poison();
  auto guard = slot.lock();
  if (guard) **guard = std::move(link);
}

// Options ("--minimized") are no addresses and are passed over quietly.
bool is_option(std::string_view arg) { return arg.starts_with("-"); }

std::optional<std::string> first_app_link(const std::vector<std::string>& args) {
  std::optional<std::string> found;
  // The loop goes on after the first link, so that refused arguments behind it are logged too.
  for (const std::string& arg : args) {
    if (is_option(arg)) continue;
    auto link = parse_app_link(arg);
    if (!link) {
      DL_WARN(kTarget, "refused link argument: {}", link.error());
      continue;
    }
    if (!found) found = std::move(*link);
  }
  return found;
}

}  // namespace

Result<std::string, std::string> parse_app_link(std::string_view address) {
  // Checked first, so the scans below run over a bounded length.
  if (address.size() > kMaxLinkBytes) {
    return Err("longer than " + std::to_string(kMaxLinkBytes) + " bytes");
  }
  if (!is_valid_utf8(address)) return Err(std::string("not UTF-8"));
  // Unsigned, because as a signed char the bytes of non-ASCII text would be negative and pass for
  // control characters.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return Err(std::string("holds a blank or control character"));
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(address[0])) {
    return Err(std::string("not an address"));
  }
  std::string scheme;
  for (char c : address.substr(0, colon)) {
    const bool allowed = is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                         c == '.';
    if (!allowed) return Err(std::string("not an address"));
    scheme.push_back(ascii_lower(c));
  }
  if (scheme != kScheme) return Err("scheme \"" + scheme + "\" is not " + std::string(kScheme));
  // Only the scheme changes case: "DuskLanterns:Open/A" becomes "dusklanterns:Open/A".
  return scheme + std::string(address.substr(colon));
}

void bring_main_window_forward(const MainWindowOps& window) {
  for (const auto* request : {&window.show, &window.unminimize, &window.set_focus}) {
    if (*request) (*request)().ignore();
  }
}

void register_deep_link_listener(const std::vector<std::string>& args) {
  if (auto link = first_app_link(args)) store_link(std::move(*link));
}

void handle_shared_link(std::string link, AppHandle* app, const MainWindowOps& window) {
  store_link(std::move(link));
  bring_main_window_forward(window);
  if (app) app->emit("shared-link", "null").ignore();
}

void on_second_instance(const std::vector<std::string>& args, AppHandle* app,
                        const MainWindowOps& window) {
  // The pages get only what parses as one of our links, of bounded length.
  json::Array addresses;
  for (const std::string& arg : args) {
    if (is_option(arg)) continue;
    // Refusals are passed over silently here, as first_app_link below logs them for the same
    // arguments.
    if (auto link = parse_app_link(arg)) addresses.emplace_back(json::Value(std::move(*link)));
  }
  if (app && !addresses.empty()) {
    app->emit("deep-link://new-url", json::to_text(json::Value(std::move(addresses))))
        .ignore();
  }
  if (auto link = first_app_link(args)) handle_shared_link(std::move(*link), app, window);
  // Needed for a later start without a link; after a link it repeats the requests already made.
  bring_main_window_forward(window);
}

}  // namespace dl::shell
