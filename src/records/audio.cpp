#include "records/audio.hpp"

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const AudioTrack*) {
  static const auto desc = Record<AudioTrack>("AudioTrack")
                               .required("label", &AudioTrack::label)
                               .required("path", &AudioTrack::path)
                               .required("volume", &AudioTrack::volume)
                               .done();
  return desc;
}

const RecordDesc& describe(const ProcessInfo*) {
  static const auto desc = Record<ProcessInfo>("ProcessInfo")
                               .required("exe", &ProcessInfo::exe)
                               .required("name", &ProcessInfo::name)
                               .optional("icon", &ProcessInfo::icon)
                               .required("running", &ProcessInfo::running)
                               .done();
  return desc;
}

const RecordDesc& describe(const MicDevice*) {
  static const auto desc = Record<MicDevice>("MicDevice")
                               .required("id", &MicDevice::id)
                               .required("name", &MicDevice::name)
                               .done();
  return desc;
}

}  // namespace dl::records
