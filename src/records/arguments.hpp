// Records that exist only as command arguments. Read with dl::json::from_value<R>
// (or a list: from_value<std::vector<R>>) from the parsed argument: an object by its
// snake_case keys (camelCase keys are not these records' keys and are skipped) or an
// array of the fields in order. The first failing value ends the read ("missing field
// `volume`", "invalid type: boolean `true`, expected f32"); a list with one failing
// element fails whole. Written back in the same keys (compact, declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record_fwd.hpp"
#include "json/value.hpp"

namespace dl::records {

// One audio file of a new audio mix and its gain.
struct MixTrack {
  std::string path;
  float volume = 0.0f;
  bool operator==(const MixTrack&) const = default;
};

// One audio track of an export or a clip; no path: the recording's own audio.
struct AudioTrackInput {
  std::optional<std::string> path;
  float volume = 0.0f;  // 1 leaves the track unchanged
  bool operator==(const AudioTrackInput&) const = default;
};

// One pull of a script run over several pulls: the recording and the context handed
// to the script unchanged (null is a context too).
struct ScriptPullJob {
  std::string id;
  json::Value context;
  bool operator==(const ScriptPullJob&) const = default;
};

// One local pull to be matched with the service's records; the array form may leave
// the guild off.
struct PullMatchRequest {
  std::string local_id;
  std::optional<std::int64_t> guild_id;
  bool operator==(const PullMatchRequest&) const = default;
};

// A local recording and the cloud recording it belongs to.
struct RelinkPair {
  std::string local_id;
  std::string cloud_id;
  bool operator==(const RelinkPair&) const = default;
};

const json::RecordDesc& describe(const MixTrack*);
const json::RecordDesc& describe(const AudioTrackInput*);
const json::RecordDesc& describe(const ScriptPullJob*);
const json::RecordDesc& describe(const PullMatchRequest*);
const json::RecordDesc& describe(const RelinkPair*);

}  // namespace dl::records
