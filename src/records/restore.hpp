// Rebuilding a library row from a downloaded cloud recording: the service's
// Recording and the metadata object its uploader sent under "meta". Never fails:
// values that do not read become absent, empty lists or dropped list elements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/pull.hpp"
#include "records/service.hpp"

namespace dl::records {

struct RestoredRecording {
  std::string id;
  std::string content_type;
  std::string title;
  std::optional<std::int64_t> encounter_id;
  std::optional<std::int64_t> difficulty;
  std::int64_t pull_number = 1;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<bool> success;
  std::string file_path;
  std::vector<DeathRecord> deaths;
  std::optional<KeystoneInfo> keystone;
  std::vector<RosterMember> roster;
  std::vector<HpSample> boss_hp;
  std::optional<FightPct> hp_pct;
  std::vector<InterruptRecord> interrupts;
  std::optional<std::string> recorder;
  std::vector<BossKill> bosses;
  std::optional<std::string> wcl_url;
  std::vector<TimelineSpan> spans;
  std::string cloud_record_id;
  std::optional<RecordingTech> recorder_tech;
  std::optional<std::string> source_recording_id;
  std::optional<PvpInfo> pvp;
  std::optional<std::string> recorder_guid;
  std::optional<std::int64_t> spans_schema_version;
  std::optional<std::int64_t> lead_in_ms;
  std::optional<std::string> game_version;
  std::optional<std::int64_t> fight_started_at;
  std::optional<std::int64_t> fight_ended_at;
  bool operator==(const RestoredRecording&) const = default;
};

// The service content type as a local one: "raid", "clip", "arena", "battleground"
// unchanged, "mplus" as "mythic_plus", anything else "manual".
std::string name_recording_kind(std::string_view service_type);

// An RFC 3339 date-time as UTC epoch milliseconds (fraction truncated), or none.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The first of "pov_started_at", "started_at", "created_at" that parses; else now_ms.
std::int64_t cloud_recording_start_ms(const Recording& recording, std::int64_t now_ms);

// Replaces a number under "time" of an object element by a non-negative integer
// (rounded half away from zero, clamped to u64); other elements stay unchanged.
void normalize_item_time(json::Value& element);

using ElementNormaliser = void (*)(json::Value&);
// The elements of a metadata array that read as the record, in order; the others
// are dropped. A value that is not an array gives an empty list.
std::vector<DeathRecord> deserialize_death_record_list_from_meta(const json::Value* list);
std::vector<RosterMember> deserialize_roster_member_list_from_meta(const json::Value* list);
std::vector<HpSample> deserialize_hp_sample_list_from_meta(const json::Value* list);
std::vector<InterruptRecord> deserialize_interrupt_record_list_from_meta(const json::Value* list);
std::vector<BossKill> deserialize_boss_kill_list_from_meta(const json::Value* list);
std::vector<TimelineSpan> deserialize_timeline_span_list_from_meta(const json::Value* list);

// The path of a downloaded video in folder (the caller joins the base folder and
// the recording's content and date folders): "recording_<local %Y%m%d_%H%M%S of
// start_ms>.mp4", then "_2", "_3", ... before ".mp4" until neither the file nor its
// partial download "download.<name>.part" exists there. A failing existence check
// counts as a missing file.
std::filesystem::path recording_file_stem(const std::filesystem::path& folder,
                                          std::int64_t start_ms);

// The restored row. now_ms stands in for a start time the service does not give.
RestoredRecording build_restored_recording(const Recording& recording, std::string local_id,
                                           std::string file_path,
                                           std::optional<std::string> source_recording_id,
                                           std::int64_t now_ms);

}  // namespace dl::records
