// Records of the audio commands, written as the interface receives them
// (keys in declaration order, absent values as null).
#pragma once

#include <optional>
#include <string>

#include "json/record_fwd.hpp"

namespace dl::records {

// One sidecar track of a recording and its volume in the last remix.
struct AudioTrack {
  std::string label;
  std::string path;
  float volume = 1.0f;
  bool operator==(const AudioTrack&) const = default;
};

// One application that can be recorded on its own.
struct ProcessInfo {
  std::string exe;
  std::string name;
  std::optional<std::string> icon;  // "data:image/png;base64,..."
  bool running = false;
  bool operator==(const ProcessInfo&) const = default;
};

// One microphone: the capture device id and its name.
struct MicDevice {
  std::string id;
  std::string name;
  bool operator==(const MicDevice&) const = default;
};

const json::RecordDesc& describe(const AudioTrack*);
const json::RecordDesc& describe(const ProcessInfo*);
const json::RecordDesc& describe(const MicDevice*);

}  // namespace dl::records
