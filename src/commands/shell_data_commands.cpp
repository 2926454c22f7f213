// Addresses and the licence notice handed to the desktop's opener, and the
// advanced-logging state of the followed combat log.
#include <filesystem>

#include "base/utf8.hpp"
#include "cloud/oauth.hpp"
#include "commands/call.hpp"
#include "shell/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

// The folder the application runs from (its installed resources live there).
Result<fs::path, std::string> resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("resource folder: " + ec.message());
  return exe.parent_path();
}

}  // namespace

runtime::Task<Outcome> open_url(Call call, const Row&) {
  DL_CO_ARG(url, std::string, call, "url");
  // The raw text: no trimming, letter case counts.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    co_return backend("only http(s) URLs allowed");
  }
  auto opened = cloud::open_in_browser(url);
  if (!opened) co_return backend(opened.error());
  co_return encode_null();
}

runtime::Task<Outcome> open_licenses(Call, const Row&) {
  auto dir = resource_dir();
  if (!dir) co_return backend(dir.error());
  const fs::path notice = *dir / "THIRD-PARTY-LICENSES.txt";
  std::error_code ec;
  (void)fs::status(notice, ec);
  if (ec || !fs::exists(notice, ec)) co_return backend("license file missing from installation");
  auto opened = cloud::open_in_browser(utf8_lossy(notice.string()));
  if (!opened) co_return backend(opened.error());
  co_return encode_null();
}

runtime::Task<Outcome> advanced_logging_state(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  std::optional<bool> value;
  if ((*state)->advanced_logging_status) {
    auto guard = (*state)->advanced_logging_status->lock();
    if (guard) value = **guard;  // poisoned: unknown
  }
  if (!value) co_return encode_null();
  co_return std::string(*value ? "true" : "false");
}

}  // namespace dl::commands
