// The upload commands: cloud_upload, cloud_pause_upload and cloud_cancel.
#include "cloud/error.hpp"
#include "cloud/upload/upload_driver.hpp"
#include "commands/call.hpp"
#include "library/db.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

cloud::UploadServices services_of(const Call& call, state::AppState& state) {
  cloud::UploadServices services;
  services.db = state.db;
  services.uploads = state.upload_controls;
  services.upload_rate_limit = state.speed_limit_kbps;
  services.app = call.app;
  return services;
}

Outcome cloud_failure(const cloud::CloudError& error) {
  return encode(CommandError::cloud(cloud::cloud_error_json(error)));
}

}  // namespace

runtime::Task<Outcome> cloud_upload(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(guild_id, std::optional<std::int64_t>, call, "guildId");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto result = co_await cloud::run_cloud_upload(services_of(call, **state), id, guild_id);
  if (!result) co_return cloud_failure(result.error());
  auto text = cloud::serialize_upload_outcome(*result);
  if (!text) co_return encode(CommandError::backend(text.error()));
  co_return std::move(*text);
}

runtime::Task<Outcome> cloud_pause_upload(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  cloud::pause_cloud_upload((*state)->upload_controls, id);
  co_return encode_null();
}

runtime::Task<Outcome> cloud_cancel(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto result = co_await cloud::cancel_cloud_upload(services_of(call, **state), id);
  if (!result) co_return cloud_failure(result.error());
  co_return std::string(*result ? "true" : "false");
}

}  // namespace dl::commands
