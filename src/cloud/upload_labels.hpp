// A recording's activity in the service's words, as the upload body, the
// pull matching and the interface's upload queue name it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record_fwd.hpp"
#include "records/library.hpp"

namespace dl::cloud {

struct UploadLabels {
  std::string content_type;  // raid, clip, arena, mplus, battleground or other
  std::optional<std::string> game_version;
  std::optional<std::string> difficulty;  // the raid difficulty's name
  std::optional<std::int64_t> difficulty_id;
  std::optional<std::int64_t> key_level;
  std::optional<std::string> pvp_bracket;
  bool operator==(const UploadLabels&) const = default;
};

const json::RecordDesc& describe(const UploadLabels*);

// Pure; cannot fail.
UploadLabels name_upload_labels(const records::LibraryRecording& recording);

}  // namespace dl::cloud
