// The moments a phase trigger of the encounter database waits for: the state of a
// spell cast ("cast" triggers) and of an aura ("aura" triggers).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace dl::records {

enum class CastState : std::uint8_t { Start, Success };
enum class AuraState : std::uint8_t { Applied, Removed };

std::string_view cast_state_name(CastState s);  // "start", "success"
std::string_view aura_state_name(AuraState s);  // "applied", "removed"

// Reads the buffered value of a trigger's "state": the name as a string, or an
// object with the name as its only key and null or {} as its value.
// Failures: "unknown variant `x`, expected `start` or `success`",
// "invalid value: map, expected map with a single key", "invalid type: ..., expected
// unit" (the value under the key), "invalid type: ..., expected string or map".
Result<CastState, json::Error> read_cast_state(const json::Value& value);
Result<AuraState, json::Error> read_aura_state(const json::Value& value);

}  // namespace dl::records
