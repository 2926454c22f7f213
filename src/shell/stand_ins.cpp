/*
 * Answers the service, engine and analysis ports with fixed results, so callers run their ordinary
 * failure paths. The objects hold no state; the only things remembered are two function-local once
 * flags that limit logging. Only the check for analysis files looks at the disk.
 */
#include "shell/stand_ins.hpp"

#include <mutex>
#include <system_error>

#include "log/log.hpp"

namespace dl::shell {
namespace {

constexpr const char* kTarget = "dusklanterns";

// Shared by the three task requests, so they fail alike; the session lookup builds its own error.
orchestrator::ServiceError unavailable() {
  orchestrator::ServiceError error;
  error.kind = orchestrator::ServiceErrorKind::Network;
  error.message = "service client not available";
  return error;
}

}  // namespace

std::string NoService::base_url() const { return "https://dusklanterns.app/api/v1"; }

runtime::Task<Result<void, orchestrator::ServiceError>> NoService::post_heartbeat(std::string) {
  co_return Err(unavailable());
}

runtime::Task<Result<std::string, orchestrator::ServiceError>> NoService::get_encounters() {
  co_return Err(unavailable());
}

// Answers directly rather than through a task, and with NotLoggedIn instead of Network, so a
// caller can tell a missing account from a failed request.
Result<orchestrator::ServiceSession, orchestrator::ServiceError> NoService::signed_in_session() {
  orchestrator::ServiceError error;
  error.kind = orchestrator::ServiceErrorKind::NotLoggedIn;
  return Err(std::move(error));
}

runtime::Task<Result<std::string, orchestrator::ServiceError>> NoService::patch_recording_spans(
    orchestrator::ServiceSession, std::string, std::string) {
  co_return Err(unavailable());
}

void NoEngine::update_engine(const records::EngineRelease&, const std::filesystem::path&) {
  // Static, so repeated calls, even from several threads or objects, log one line per process.
  static std::once_flag once;
  std::call_once(once, [] { DL_INFO(kTarget, "analysis engine updates are not available yet"); });
}

Result<std::string, orchestrator::EngineError> NoEngine::load_version(
    const std::filesystem::path&) {
  return Err(orchestrator::EngineError{"analysis engine not available"});
}

Result<std::optional<orchestrator::EnginePhases>, orchestrator::EngineError> NoEngine::run_pull(
    const std::filesystem::path&, const std::filesystem::path&, const records::EncounterDb&) {
  return Err(orchestrator::EngineError{"analysis engine not available"});
}

void NoAnalysis::spawn_analysis(const records::LibraryRecording&,
                                std::optional<orchestrator::LogFacts>) {
  static std::once_flag once;
  std::call_once(
      once, [] { DL_INFO(kTarget, "analysis: event tables are not built after a recording yet"); });
}

// Suffixes follow the full name: "a.mp4" needs both "a.mp4.events.parquet" and "a.mp4.meta.json".
bool NoAnalysis::analysis_files_exist(const std::string& video_path) {
  // With an error code, a failed lookup counts as absent instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(video_path + ".events.parquet", ec) &&
         std::filesystem::exists(video_path + ".meta.json", ec);
}

}  // namespace dl::shell
