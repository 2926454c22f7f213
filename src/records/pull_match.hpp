// The service's answer to a pull-matching request: which service pull, and which
// of its recordings, each local recording belongs to. Reading:
// dl::json::from_text<MatchResult> (object or array form).
#pragma once

#include <string>
#include <vector>

#include "json/record_fwd.hpp"

namespace dl::records {

struct PullMatch {
  std::string local_id;  // the library recording, as the request named it
  std::string pull_id;
  std::vector<std::string> recording_ids;
  bool operator==(const PullMatch&) const = default;
};

struct MatchResult {
  std::vector<PullMatch> matches;  // may be empty
  bool operator==(const MatchResult&) const = default;
};

const json::RecordDesc& describe(const PullMatch*);
const json::RecordDesc& describe(const MatchResult*);

}  // namespace dl::records
