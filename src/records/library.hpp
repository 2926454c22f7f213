// The library's recordings and queues as the interface receives them. The pull
// records of a recording arrive parsed and are written nested in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"
#include "json/value.hpp"
#include "records/pull.hpp"

namespace dl::records {

// One row of the recordings table (40 members, in this order).
struct LibraryRecording {
  std::string id;
  std::string content_type;
  std::string title;
  std::optional<std::int64_t> encounter_id;
  std::optional<std::int64_t> difficulty;
  std::int64_t pull_number = 1;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int64_t> duration_secs;
  std::optional<bool> success;
  std::optional<std::string> file_path;
  std::vector<DeathRecord> deaths;
  std::optional<KeystoneInfo> keystone;
  std::optional<PvpInfo> pvp;
  std::vector<RosterMember> roster;
  std::vector<HpSample> boss_hp;
  std::optional<std::int64_t> lowest_hp_pct;
  bool aborted = false;
  std::vector<InterruptRecord> interrupts;
  bool permanent = false;
  std::optional<std::string> recorder;
  std::optional<std::string> recorder_guid;
  std::vector<BossKill> bosses;
  std::optional<std::string> wcl_url;
  std::vector<TimelineSpan> spans;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> cloud_record_id;
  std::optional<bool> advanced_logging;
  std::optional<RecordingTech> recorder_tech;
  std::optional<std::string> source_recording_id;
  std::optional<std::int64_t> spans_schema_version;
  std::optional<std::int64_t> spans_phases_hash;
  std::optional<std::int64_t> lead_in_ms;
  std::optional<std::string> game_version;
  std::optional<std::int64_t> fight_started_at;
  std::optional<std::int64_t> fight_ended_at;
  bool video_broken = false;
  std::optional<std::int64_t> stage_hp_pct;
  std::int64_t death_count = 0;
  bool detail_loaded = false;
  bool operator==(const LibraryRecording&) const = default;
};

struct QueuedUpload {
  std::string id;
  std::string title;
  std::optional<std::int64_t> guild_id;
  std::string status;
  std::optional<std::string> held_reason;
  std::optional<json::Value> held_details;  // any JSON the interface stored
  std::optional<std::string> upload_id;
  bool auto_upload = false;  // key "auto"
  std::optional<std::string> error;
  bool operator==(const QueuedUpload&) const = default;
};

struct QueuedDownload {
  std::string cloud_id;
  std::string title;
  std::optional<std::int64_t> size_bytes;
  std::string status;
  std::optional<std::string> error;
  std::int64_t received = 0;
  std::optional<std::string> save_to;
  bool operator==(const QueuedDownload&) const = default;
};

struct ResumableUpload {
  std::string id;
  std::string title;
  std::string record_id;
  std::string upload_id;
  std::int64_t offset = 0;
  std::int64_t total = 0;
  bool operator==(const ResumableUpload&) const = default;
};

const json::RecordDesc& describe(const LibraryRecording*);
const json::RecordDesc& describe(const QueuedUpload*);
const json::RecordDesc& describe(const QueuedDownload*);
const json::RecordDesc& describe(const ResumableUpload*);

// Command results: a JSON array of the records in list order, appended to out.
void write_library_recording_list_json(std::string& out,
                                       const std::vector<LibraryRecording>& list);
void write_library_recording_json(std::string& out, const LibraryRecording& recording);
void write_queued_upload_list_json(std::string& out, const std::vector<QueuedUpload>& list);
void write_queued_download_list_json(std::string& out, const std::vector<QueuedDownload>& list);
void write_resumable_upload_list_json(std::string& out,
                                      const std::vector<ResumableUpload>& list);

}  // namespace dl::records
