// Stand-ins for the parts of the back end that other work brings later: the
// service client, the analysis engine and the analysis queries. None of them
// pretends success: the service answers that it is unavailable, the engine
// that it cannot be loaded, and the analysis builds no tables.
#pragma once

#include "orchestrator/engine_port.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/service_port.hpp"

namespace dl::shell {

// Every request fails with a network error "service client not available";
// no account is signed in.
class NoService final : public orchestrator::ServicePort {
 public:
  std::string base_url() const override;
  runtime::Task<Result<void, orchestrator::ServiceError>> post_heartbeat(
      std::string client_id) override;
  runtime::Task<Result<std::string, orchestrator::ServiceError>> get_encounters() override;
  Result<orchestrator::ServiceSession, orchestrator::ServiceError> signed_in_session() override;
  runtime::Task<Result<std::string, orchestrator::ServiceError>> patch_recording_spans(
      orchestrator::ServiceSession session, std::string cloud_record_id,
      std::string body_json) override;
};

// The engine cannot be loaded: "analysis engine not available".
class NoEngine final : public orchestrator::EnginePort {
 public:
  void update_engine(const records::EngineRelease& release,
                     const std::filesystem::path& data_dir) override;
  Result<std::string, orchestrator::EngineError> load_version(
      const std::filesystem::path& data_dir) override;
  Result<std::optional<orchestrator::EnginePhases>, orchestrator::EngineError> run_pull(
      const std::filesystem::path& data_dir, const std::filesystem::path& video_path,
      const records::EncounterDb& db) override;
};

// Builds no event tables (logs that once); reports whether the two table
// files of a video exist.
class NoAnalysis final : public orchestrator::AnalysisPort {
 public:
  void spawn_analysis(const records::LibraryRecording& row,
                      std::optional<orchestrator::LogFacts> log_facts) override;
  bool analysis_files_exist(const std::string& video_path) override;
};

}  // namespace dl::shell
