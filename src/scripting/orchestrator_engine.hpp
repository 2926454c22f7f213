// The analysis engine as the encounter database and the phase refresh use it
// (orchestrator::EnginePort): the host of engine.hpp, with release downloads
// through the process's HTTP client (30 s, no headers of its own).
#pragma once

#include "orchestrator/engine_port.hpp"

namespace dl::scripting {

class ScriptEngine final : public orchestrator::EnginePort {
 public:
  // Call on the blocking pool of a running runtime (the download waits there).
  void update_engine(const records::EngineRelease& release,
                     const std::filesystem::path& data_dir) override;
  Result<std::string, orchestrator::EngineError> load_version(
      const std::filesystem::path& data_dir) override;
  Result<std::optional<orchestrator::EnginePhases>, orchestrator::EngineError> run_pull(
      const std::filesystem::path& data_dir, const std::filesystem::path& video_path,
      const records::EncounterDb& db) override;
};

}  // namespace dl::scripting
