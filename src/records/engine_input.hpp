// The pull input of an analysis engine run: the actors of the pull's analysis
// metadata in the engine's form, and the first fight's encounter, difficulty
// and length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/record_fwd.hpp"
#include "records/meta_file.hpp"

namespace dl::records {

// One actor as the engine receives it: {"actor", "npcId", "kind"}, npcId null
// when the actor has none.
struct EngineActor {
  std::uint32_t actor = 0;
  std::optional<std::uint32_t> npc_id;
  std::string kind;  // the actor's unit type text
  bool operator==(const EngineActor&) const = default;
};
const json::RecordDesc& describe(const EngineActor*);

struct EnginePullInput {
  std::vector<EngineActor> actors;
  std::optional<std::uint32_t> encounter_id;
  std::optional<std::uint32_t> difficulty;
  bool has_duration = false;
  std::uint32_t duration_ms = 0;  // meaningful when has_duration
  bool operator==(const EnginePullInput&) const = default;
};

// The metadata's actors in the engine's form, in document order.
std::vector<EngineActor> map_meta_for_engine(const std::vector<MetaActor>& actors);

// The input of one engine run from an already read metadata document.
EnginePullInput engine_pull_input(const MetaFile& meta);

// Reads a pull's analysis metadata (the video path with ".meta.json" appended)
// with its aura types completed. Fails with the meta path, ": " and the system's
// or the parser's error text.
Result<MetaFile, std::string> read_analysis_meta(const std::filesystem::path& video);

// Reads the metadata of the pull whose video this is and builds the engine
// input; the reading error comes back unchanged.
Result<EnginePullInput, std::string> build_engine_pull_input(const std::filesystem::path& video);

}  // namespace dl::records
