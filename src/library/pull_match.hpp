// Pull-match items: the description of a library recording that the service
// matches against the pulls it holds, and the matches it answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"
#include "records/library.hpp"
#include "records/pull_match.hpp"

namespace dl::library {

struct PullMatchItem {
  std::string local_id;
  std::string content_type;  // "raid", "mplus", "arena", "battleground", "clip" or "other"
  std::optional<std::int64_t> guild_id;
  std::optional<std::int64_t> encounter_id;
  std::optional<std::int64_t> map_id;
  std::optional<std::int64_t> key_level;
  std::optional<std::string> difficulty;
  std::string started_at;  // UTC "%Y-%m-%dT%H:%M:%S.mmmZ"
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> fight_started_at;
  std::optional<std::string> fight_ended_at;
  std::vector<std::string> roster_guids;
  bool operator==(const PullMatchItem&) const = default;
};

using records::PullMatch;

const json::RecordDesc& describe(const PullMatchItem*);

// The item of one recording (an index row carries all it needs). Cannot fail.
PullMatchItem pull_match_labels(const records::LibraryRecording& recording,
                                std::optional<std::int64_t> guild_id);

// Epoch milliseconds as UTC with three decimals and "Z"; a time outside the
// calendar gives the Unix epoch.
std::string format_utc_ms(std::int64_t epoch_ms);

// The item as a compact JSON object, keys in declaration order (nulls written).
std::string serialize_pull_match_request(const PullMatchItem& item);
// Appends one match as {"local_id","pull_id","recording_ids"}.
void serialize_pull_match(const PullMatch& match, std::string& out);

}  // namespace dl::library
