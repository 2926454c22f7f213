#include "cloud/upload_labels.hpp"

#include "base/ascii.hpp"
#include "json/record.hpp"

namespace dl::cloud {
namespace {

std::string content_label(std::string_view type) {
  if (type == "raid") return "raid";
  if (type == "clip") return "clip";
  if (type == "arena") return "arena";
  if (type == "mplus" || type == "m+" || type == "mythicplus" || type == "mythic_plus") {
    return "mplus";
  }
  if (type == "battleground" || type == "bg" || type == "pvp") return "battleground";
  return "other";
}

std::optional<std::string> difficulty_name(std::string_view version, std::int64_t id) {
  if (version.empty()) version = "retail";
  if (version == "retail" || version == "ptr" || version == "beta") {
    switch (id) {
      case 14: return "normal";
      case 15: return "heroic";
      case 16:
      case 233: return "mythic";
      case 17: return "lfr";
      default: return std::nullopt;
    }
  }
  if (version == "classic") {
    switch (id) {
      case 3:
      case 175: return "10";
      case 4:
      case 176: return "25";
      case 5:
      case 193: return "10h";
      case 6:
      case 194: return "25h";
      case 7: return "lfr";
      case 9: return "40";
      case 14: return "flex";
      case 148: return "20";
      default: return std::nullopt;
    }
  }
  if (version == "classic_era") {
    switch (id) {
      case 9:
      case 186: return "40";
      case 148:
      case 185:
      case 226: return "20";
      case 197: return "10";
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string trimmed_lower(std::string_view text) {
  return ascii_lower(trim_ascii(text, " \t\r\n"));
}

}  // namespace

const json::RecordDesc& describe(const UploadLabels*) {
  using U = UploadLabels;
  static const auto desc = json::Record<U>("UploadLabels")
                               .required("content_type", &U::content_type)
                               .optional("game_version", &U::game_version)
                               .optional("difficulty", &U::difficulty)
                               .optional("difficulty_id", &U::difficulty_id)
                               .optional("key_level", &U::key_level)
                               .optional("pvp_bracket", &U::pvp_bracket)
                               .done();
  return desc;
}

UploadLabels name_upload_labels(const records::LibraryRecording& recording) {
  UploadLabels labels;
  labels.content_type = content_label(recording.content_type);
  labels.game_version = recording.game_version;
  const std::optional<std::int64_t>& difficulty = recording.difficulty;
  if (labels.content_type == "raid" && difficulty && *difficulty > 0 &&
      *difficulty <= 0xFFFFFFFFLL) {
    labels.difficulty_id = *difficulty;
    labels.difficulty = difficulty_name(recording.game_version.value_or(""), *difficulty);
  }
  if (recording.keystone && recording.keystone->keystone_level != 0) {
    labels.key_level = recording.keystone->keystone_level;
  } else if (labels.content_type == "mplus" && difficulty && *difficulty > 0) {
    labels.key_level = *difficulty;
  }
  if (labels.content_type == "battleground") {
    labels.pvp_bracket = "battleground";
  } else if (labels.content_type == "arena" && recording.pvp) {
    const std::string match = trimmed_lower(recording.pvp->match_type);
    if (!match.empty()) {
      labels.pvp_bracket = match.find("solo shuffle") != std::string::npos ? "solo_shuffle"
                           : match.find("skirmish") != std::string::npos   ? "skirmish"
                                                                           : "arena";
    }
  }
  return labels;
}

}  // namespace dl::cloud
