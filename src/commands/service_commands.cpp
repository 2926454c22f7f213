// Service information, the diagnostics upload, the system check and the
// chosen export targets.
#include <deque>
#include <mutex>

#include "cloud/anonymous_requests.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "commands/call.hpp"
#include "commands/diagnostics_bundle.hpp"
#include "commands/save_targets.hpp"
#include "lifecycle/health.hpp"
#include "log/log.hpp"
#include "records/command_results.hpp"
#include "records/gamedata.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

constexpr std::string_view kTarget = "dusklanterns::commands";
}  // namespace

runtime::Task<Outcome> fetch_announcements(Call call, const Row&) {
  auto lang = arg<std::optional<std::string>>(call, "lang");
  if (!lang) co_return Err(std::move(lang).error());
  co_return encode(co_await cloud::fetch_announcements(std::move(*lang)));
}

runtime::Task<Outcome> fetch_app_config(Call, const Row&) {
  co_return encode(co_await cloud::fetch_app_config());
}

runtime::Task<Outcome> upload_diagnostics(Call, const Row&) {
  cloud::CloudClient client = cloud::stored_token_client();
  const bool authed = cloud::get_client_bearer_token(client).has_value();
  auto bundle = build_diagnostics_bundle();
  if (!bundle) co_return encode(CommandError::backend(bundle.error()));
  auto receipt = co_await cloud::post_diagnostics(std::move(client), std::move(bundle->bytes),
                                                  bundle->file_name);
  if (!receipt) co_return encode(CommandError::cloud(cloud::cloud_error_json(receipt.error())));
  DL_INFO(kTarget, "diagnostics uploaded (authed={}) → code {}", authed, receipt->code);
  records::DiagnosticsUploadResult result;
  result.code = receipt->code;
  result.authed = authed;
  co_return encode(result);
}

Outcome system_support(Call&, const Row&) { return encode(lifecycle::linux_system_support()); }

Outcome tray_shown(Call& call, const Row&) {
  const bool shown = !call.state || !call.state->tray_shown || call.state->tray_shown->load();
  return std::string(shown ? "true" : "false");
}

}  // namespace dl::commands
