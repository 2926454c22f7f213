#include "records/pull_match.hpp"

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const PullMatch*) {
  static const auto desc = Record<PullMatch>("PullMatch")
                               .required("local_id", &PullMatch::local_id)
                               .required("pull_id", &PullMatch::pull_id)
                               .defaulted("recording_ids", &PullMatch::recording_ids)
                               .done();
  return desc;
}

const RecordDesc& describe(const MatchResult*) {
  static const auto desc =
      Record<MatchResult>("MatchResult").required("matches", &MatchResult::matches).done();
  return desc;
}

}  // namespace dl::records
