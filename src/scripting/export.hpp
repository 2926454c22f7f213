// A pull written for the encounter tool: every event row, the position
// tracks, the phase starts and the encounter, as one gzip-compressed compact
// JSON object. Blocking: call from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace dl::scripting {

struct ExportError {
  std::optional<std::error_code> io;  // set: the file could not be made or written
  std::string text;                   // otherwise the failure's text
};

// Writes {"encounter","events","phaseStarts","tracks"} to `target` (replaced
// when it exists; left behind when a later step fails). Ok: the target's
// path as text.
Result<std::string, ExportError> write_encounter_tool_export(const std::filesystem::path& video,
                                                             const std::vector<std::int64_t>& phase_starts,
                                                             const std::filesystem::path& target,
                                                             std::uint32_t encounter);

}  // namespace dl::scripting
