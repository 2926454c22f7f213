#include "records/entries.hpp"

#include <chrono>

#include "base/random.hpp"

namespace dl::records {

std::string_view content_type_text(ContentType type) {
  switch (type) {
    case ContentType::Raid: return "raid";
    case ContentType::MythicPlus: return "mythic_plus";
    case ContentType::Arena: return "arena";
    case ContentType::Battleground: return "battleground";
    case ContentType::Clip: return "clip";
    case ContentType::Manual: return "manual";
  }
  return "manual";
}

NewRecordingEntry new_recording_entry_owned(ContentType type, std::string title) {
  NewRecordingEntry entry;
  entry.id = new_uuid_v4();
  entry.content_type = type;
  entry.title = std::move(title);
  entry.started_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  entry.pull_number = 1;
  return entry;
}

NewRecordingEntry new_recording_entry(ContentType type, std::string_view title) {
  return new_recording_entry_owned(type, std::string(title));
}

std::string stored_recording_file_name(const NewRecordingEntry& entry) {
  std::string name = std::to_string(entry.started_at);
  name += '-';
  for (const char c : entry.title) {
    const auto u = static_cast<unsigned char>(c);
    const bool unsafe = c == ' ' || c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    name += unsafe ? '_' : c;
  }
  name += ".mkv";
  return name;
}

namespace {

const json::Value* member(const json::Value* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

std::optional<std::string> string_member(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::optional<std::string> read_conflict_answer(const ServiceErrorView& error,
                                                std::string_view fallback_id) {
  if (error.code != "conflict" || error.details == nullptr) return std::nullopt;
  const auto status = string_member(error.details, "status");
  if (!status || (*status != "ready" && *status != "queued" && *status != "processing"))
    return std::nullopt;
  if (auto id = string_member(error.details, "recording_id")) return id;
  return std::string(fallback_id);
}

std::optional<ExistsAnswer> read_exists_answer(const ServiceErrorView& error) {
  if (error.code != "already_exists" || error.details == nullptr) return std::nullopt;
  auto id = string_member(error.details, "recording_id");
  if (!id) return std::nullopt;
  return ExistsAnswer{std::move(*id), string_member(error.details, "upload_id")};
}

}  // namespace dl::records
