#include "records/entries.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <system_error>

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

std::string uuid_v4_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint8_t, 16> b = bytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

namespace {

std::array<std::uint8_t, 16> random_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

NewRecordingEntry new_recording_entry_owned(ContentType type, std::string title) {
  NewRecordingEntry entry;
  entry.id = uuid_v4_from_bytes(random_bytes());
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
