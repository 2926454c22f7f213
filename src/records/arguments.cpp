#include "records/arguments.hpp"

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const MixTrack*) {
  static const auto desc = Record<MixTrack>("MixTrack")
                               .required("path", &MixTrack::path)
                               .required("volume", &MixTrack::volume)
                               .done();
  return desc;
}

const RecordDesc& describe(const AudioTrackInput*) {
  static const auto desc = Record<AudioTrackInput>("AudioTrackInput")
                               .optional("path", &AudioTrackInput::path)
                               .required("volume", &AudioTrackInput::volume)
                               .done();
  return desc;
}

const RecordDesc& describe(const ScriptPullJob*) {
  static const auto desc = Record<ScriptPullJob>("ScriptPullJob")
                               .required("id", &ScriptPullJob::id)
                               .required("context", &ScriptPullJob::context)
                               .done();
  return desc;
}

const RecordDesc& describe(const PullMatchRequest*) {
  // Defaulted, not optional: the array form may end before the guild.
  static const auto desc = Record<PullMatchRequest>("PullMatchRequest")
                               .required("local_id", &PullMatchRequest::local_id)
                               .defaulted("guild_id", &PullMatchRequest::guild_id)
                               .done();
  return desc;
}

const RecordDesc& describe(const RelinkPair*) {
  static const auto desc = Record<RelinkPair>("RelinkPair")
                               .required("local_id", &RelinkPair::local_id)
                               .required("cloud_id", &RelinkPair::cloud_id)
                               .done();
  return desc;
}

}  // namespace dl::records
