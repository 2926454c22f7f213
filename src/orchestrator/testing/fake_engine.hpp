// A scripted EnginePort for tests: a fixed version (or load failure) and
// one answer per video path; every call is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orchestrator/engine_port.hpp"

namespace dl::orchestrator {

class FakeEngine final : public EnginePort {
 public:
  // Ok(version) or the load failure; "fake-1" at start.
  void set_version(Result<std::string, EngineError> version);
  // The answer run_pull gives for `video_path`; a path without one gives Ok(none).
  void set_pull_answer(const std::filesystem::path& video_path,
                       Result<std::optional<EnginePhases>, EngineError> answer);

  // The releases update_engine was called with, in call order.
  std::vector<records::EngineRelease> updates() const;
  // The video paths run_pull was called with, in call order.
  std::vector<std::filesystem::path> pulls() const;
  std::size_t load_count() const;

  void update_engine(const records::EngineRelease& release,
                     const std::filesystem::path& data_dir) override;
  Result<std::string, EngineError> load_version(const std::filesystem::path& data_dir) override;
  Result<std::optional<EnginePhases>, EngineError> run_pull(
      const std::filesystem::path& data_dir, const std::filesystem::path& video_path,
      const records::EncounterDb& db) override;

 private:
  mutable std::mutex mutex_;
  Result<std::string, EngineError> version_ = std::string("fake-1");  // guarded by mutex_
  std::map<std::filesystem::path, Result<std::optional<EnginePhases>, EngineError>>
      answers_;                                  // guarded by mutex_
  std::vector<records::EngineRelease> updates_;  // guarded by mutex_
  std::vector<std::filesystem::path> pulls_;     // guarded by mutex_
  std::size_t loads_ = 0;                        // guarded by mutex_
};

}  // namespace dl::orchestrator
