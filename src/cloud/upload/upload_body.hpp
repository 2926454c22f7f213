// The body of a new upload (POST /uploads): the recording's activity in the
// service's words, its ids and times at the top level and its pull records in
// "meta". Every key is always present (absent values as null); the value tree
// keeps its keys sorted. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "records/library.hpp"

namespace dl::cloud {

// `recording` with its boss-health samples loaded; `size_bytes` the video's
// size; `source_record_id` the service id of the recording it was cut from.
json::Value build_upload_body(const records::LibraryRecording& recording,
                              std::uint64_t size_bytes, std::optional<std::int64_t> guild_id,
                              const std::optional<std::string>& source_record_id);

enum class KeystoneVerdict { InTime, Depleted, Unknown };

// From the built-in timer table and the run's rating; the rating wins (a
// disagreement is logged as a warning).
KeystoneVerdict keystone_verdict(std::uint32_t map_id, std::optional<std::uint64_t> duration_ms,
                                 std::optional<double> run_rating);

// UTC "%Y-%m-%dT%H:%M:%S.mmmZ"; outside the calendar 1970-01-01T00:00:00.000Z.
std::string format_fight_started_at(std::int64_t epoch_ms);

}  // namespace dl::cloud
