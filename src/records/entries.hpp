// New library entries, the stored file name of a recording, and the two service
// answers that say a recording already exists there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace dl::records {

enum class ContentType : std::uint8_t { Raid, MythicPlus, Arena, Battleground, Clip, Manual };

// "raid", "mythic_plus", "arena", "battleground", "clip", "manual".
std::string_view content_type_text(ContentType type);

// The title of an arena recording when the log named no zone.
inline constexpr std::string_view default_arena_title = "Arena";

// What the library inserts when a recording starts; the library adds the rest of
// its row (all absent, empty or 0 at this point).
struct NewRecordingEntry {
  std::string id;  // random version-4 UUID, lower case with hyphens
  ContentType content_type = ContentType::Manual;
  std::string title;
  std::int64_t started_at = 0;  // epoch milliseconds
  std::int64_t pull_number = 1;
  bool operator==(const NewRecordingEntry&) const = default;
};

// A fresh entry with a new id and the current time. Panics (std::system_error)
// only when the kernel has no random bytes to give.
NewRecordingEntry new_recording_entry(ContentType type, std::string_view title);
NewRecordingEntry new_recording_entry_owned(ContentType type, std::string title);

// "{started_at}-{title}.mkv" with blanks as "_". Characters that could reach
// outside the target folder ("/", "\", control characters) also become "_".
std::string stored_recording_file_name(const NewRecordingEntry& entry);

// The parts of a failed service call the readers look at: the API error code and
// its details value (nullptr when the service sent none, or the failure was no API
// error).
struct ServiceErrorView {
  std::string_view code;
  const json::Value* details = nullptr;
};

// "conflict" with a details status of "ready", "queued" or "processing": the
// details' "recording_id" when it is a string, else fallback_id. Otherwise none.
std::optional<std::string> read_conflict_answer(const ServiceErrorView& error,
                                                std::string_view fallback_id);

struct ExistsAnswer {
  std::string recording_id;
  std::optional<std::string> upload_id;
  bool operator==(const ExistsAnswer&) const = default;
};
// "already_exists" whose details hold a string "recording_id"; the upload id when
// "upload_id" is a string. Otherwise none.
std::optional<ExistsAnswer> read_exists_answer(const ServiceErrorView& error);

}  // namespace dl::records
