// What the encounter database and the phase code need of the analysis engine: its
// update to a release the database names, its version, and its phase computation
// for one recorded pull. The script host behind it is another module's; a scripted
// fake is testing/fake_engine.hpp. Every operation blocks: call it on the runtime's
// blocking pool (or on a plain thread), never on a worker thread. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "records/encounter_db.hpp"
#include "records/pull.hpp"

namespace dl::orchestrator {

struct EngineError {
  std::string message;
  const std::string& text() const { return message; }
};

// A pull's phases as the engine computed them, with the engine's version text.
struct EnginePhases {
  records::PhaseResult result;
  std::string version;
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;

  // Brings the locally stored engine in `data_dir` up to `release`; logs its own
  // failures, returns when done.
  virtual void update_engine(const records::EngineRelease& release,
                             const std::filesystem::path& data_dir) = 0;

  // Loads the engine afresh from `data_dir` and gives its "VERSION" text (the
  // engine instance is discarded). Err: why it could not be loaded.
  virtual Result<std::string, EngineError> load_version(const std::filesystem::path& data_dir) = 0;

  // Computes the phases of the pull recorded in `video_path` from its event tables.
  // Ok(none): the recording has no event tables, or its fight has no encounter id.
  // Err: the tables, the engine or its answer failed.
  virtual Result<std::optional<EnginePhases>, EngineError> run_pull(
      const std::filesystem::path& data_dir, const std::filesystem::path& video_path,
      const records::EncounterDb& db) = 0;
};

}  // namespace dl::orchestrator
