// check_update, install_update and install_stable.
#include "commands/update_commands.hpp"

#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "cloud/auth.hpp"
#include "cloud/endpoint.hpp"
#include "commands/call.hpp"
#include "commands/settings_appliers.hpp"
#include "commands/support_bodies.hpp"
#include "config/config_store.hpp"
#include "lifecycle/crash.hpp"
#include "log/log.hpp"
#include "net/url.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "records/command_results.hpp"
#include "state/app_state.hpp"
#include "update/updater.hpp"

namespace dl::commands {
namespace {

constexpr std::string_view kTarget = "dusklanterns::commands";
constexpr auto kUpdateTimeout = std::chrono::seconds(20);

Outcome failure(std::string text) { return Err(json_string("backend: " + text)); }

template <typename F>
runtime::Task<Result<std::invoke_result_t<F&>, runtime::JoinError>> blocking(F job) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return job();
  co_return co_await rt->spawn_blocking(std::move(job));
}

std::filesystem::path config_path_of(const Call& call) {
  if (call.state && !call.state->app_data_dir.empty()) {
    return call.state->app_data_dir / "config.toml";
  }
  return data_dir() / "config.toml";
}

std::filesystem::path logs_dir_of(const Call& call) {
  if (call.state && !call.state->app_data_dir.empty()) return call.state->app_data_dir / "logs";
  return logs_dir();
}

runtime::Task<std::optional<std::string>> download_and_install_update(Call& call,
                                                                      update::OfferedRelease release,
                                                                      bool automatic) {
  bool recording = false;
  if (call.state && call.state->recorder) {
    try {
      recording = co_await call.state->recorder->is_recording();
    } catch (...) {
      recording = false;  // an unanswered query counts as "not recording"
    }
  }
  if (recording) co_return std::string("recording_in_progress");

  // A copy that cannot take any update fetches nothing and counts no attempt.
  std::shared_ptr<update::UpdatePlatform> platform = update::update_platform();
  if (auto block = update::install_block(*platform)) {
    DL_WARN(kTarget, "update {} not installed: {}", release.version, block->text);
    co_return std::move(block->text);
  }

  const std::filesystem::path config_path = config_path_of(call);
  const std::uint32_t count = update_attempts_for_version(config_path, release.version);
  if (automatic && count >= 2) {
    DL_WARN(kTarget,
            "automatic update to {} stood down after {} failed attempts — manual install still "
            "available",
            release.version, count);
    co_return std::string("update_auto_blocked");
  }
  if (automatic) {
    auto saved = config::record_update_attempt(config_path, release.version, count);
    if (!saved)
      DL_WARN(kTarget, "could not persist update attempt marker: {}", saved.error().message);
  }
  DL_INFO(kTarget, "installing update {} (auto={}, attempt {})", release.version,
          automatic ? "true" : "false", count + 1);

  std::shared_ptr<AppHandle> app = call.app;
  std::uint64_t downloaded = 0;
  auto on_chunk = [app, &downloaded](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    if (!app) return;
    const std::string payload = "{\"downloaded\":" + std::to_string(downloaded) +
                                ",\"total\":" + (total ? std::to_string(*total) : "null") + "}";
    (void)app->emit("update:progress", payload);
  };
  const std::string signature = release.signature;
  auto package = co_await update::download_package(std::move(release), kUpdateTimeout, on_chunk);
  if (!package) co_return std::move(package).error();

  auto layout = platform->running_copy();
  if (!layout) co_return std::move(layout).error();
  auto install = [bytes = std::move(*package), signature, key = update::updater_public_key(),
                  root = *layout]() { return update::install_package(bytes, signature, key, root); };
  auto installed = co_await blocking(std::move(install));
  if (!installed) co_return installed.error().text();
  if (!*installed) co_return std::move(*installed).error();

  lifecycle::clear_session_marker(logs_dir_of(call));
  auto restarted = platform->restart(*layout);
  if (!restarted) co_return std::move(restarted).error();
  co_return std::nullopt;
}

runtime::Task<Outcome> install_from(Call call,
                                    runtime::AsyncMutex<std::optional<update::OfferedRelease>>& slot,
                                    std::string_view empty_text, bool automatic) {
  std::optional<update::OfferedRelease> release;
  {
    auto guard = co_await slot.lock();
    release = std::exchange(*guard, std::nullopt);
  }
  if (!release) co_return failure(std::string(empty_text));
  auto failed = co_await download_and_install_update(call, std::move(*release), automatic);
  if (failed) co_return failure(std::move(*failed));
  co_return encode_null();
}

}  // namespace

PendingUpdates& pending_updates() {
  static PendingUpdates* pending = new PendingUpdates();  // lives until exit
  return *pending;
}

bool is_service_host_url(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || parsed->host.empty()) return false;
  const std::string host = ascii_lower(parsed->host);
  const std::string domain = cloud::service_host();
  return host == domain || host.ends_with("." + domain);
}

runtime::Task<Outcome> check_update(Call call, const Row&) {
  const std::string current(kAppVersion);
  update::UpdaterConfig main_check;
  main_check.endpoints = update_endpoints(std::nullopt);
  main_check.timeout = kUpdateTimeout;
  main_check.current_version = current;
  const std::string token = cloud::get_cached_auth_token().value_or("");
  if (!token.empty()) main_check.headers.emplace_back("Authorization", "Bearer " + token);
  auto latest = co_await update::check_for_release(std::move(main_check));
  if (!latest) co_return failure(std::move(latest).error());

  if (*latest && !is_service_host_url((*latest)->url)) {
    const auto parsed = net::parse_url((*latest)->url);
    DL_INFO(kTarget, "update download goes to {} — dropping the auth header",
            parsed && !parsed->host.empty() ? parsed->host : std::string("?"));
  }
  if (*latest && !is_service_host_url((*latest)->url)) (*latest)->headers.clear();

  update::UpdaterConfig stable_check;
  stable_check.endpoints = update_endpoints(std::string("stable"));
  stable_check.timeout = kUpdateTimeout;
  stable_check.current_version = current;
  stable_check.offer = update::UpdaterConfig::Offer::AnyDifferent;
  std::optional<update::OfferedRelease> stable;
  if (stable_check.endpoints.empty()) {
    DL_WARN(kTarget, "stable update probe failed: {}", "no stable endpoint");
  } else if (auto found = co_await update::check_for_release(std::move(stable_check)); found) {
    stable = std::move(*found);
  }

  records::UpdateInfo info;
  info.current = current;
  info.available = latest->has_value();
  info.latest = *latest ? (*latest)->version : current;
  info.notes = *latest ? (*latest)->notes.value_or("") : "";
  info.latest_is_stable = *latest ? (stable && stable->version == (*latest)->version) : true;
  if (stable) {
    info.stable_version = stable->version;
    info.stable_notes = stable->notes;
    const auto ours = update::parse_semver(current);
    const auto theirs = update::parse_semver(stable->version);
    info.stable_is_downgrade = ours && theirs && update::compare_semver(*theirs, *ours) < 0;
  }
  if (auto block = update::install_block(*update::update_platform())) {
    info.install_blocked = std::move(block->code);
  }
  if (*latest) {
    const auto path = config_path_of(call);
    const std::string version = (*latest)->version;
    auto read = [path, version] { return update_attempts_for_version(path, version); };
    auto attempts = co_await blocking(std::move(read));
    info.auto_blocked = attempts && *attempts >= 2;
  }

  PendingUpdates& pending = pending_updates();
  {
    auto guard = co_await pending.latest.lock();
    *guard = std::move(*latest);
  }
  {
    auto guard = co_await pending.stable.lock();
    *guard = std::move(stable);
  }
  co_return encode(info);
}

runtime::Task<Outcome> install_update(Call call, const Row&) {
  DL_CO_ARG(automatic, std::optional<bool>, call, "auto");
  co_return co_await install_from(std::move(call), pending_updates().latest,
                                  "No pending update — call check_update first",
                                  automatic.value_or(false));
}

runtime::Task<Outcome> install_stable(Call call, const Row&) {
  co_return co_await install_from(std::move(call), pending_updates().stable,
                                  "No stable build cached — call check_update first", false);
}

}  // namespace dl::commands
