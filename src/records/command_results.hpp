// Records that only commands return: health and system checks, disk and storage
// state, update information, the encounter-database summary and replay data, the
// stored analysis failure, the analysis export, the legacy conversion and the
// diagnostics upload. Written with dl::json::write_text (compact, keys in declaration
// order, every member present, absent values as null; an optional whole result is
// written "null"); none of them can fail to be written. Reading (dl::json::from_text /
// from_value) follows the same keys, every member required except the optional ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"
#include "json/value.hpp"
#include "records/encounter_db.hpp"

namespace dl::records {

// One configured game install as the health check saw it.
struct GameHealth {
  std::string version;  // the game flavour
  std::string log_dir;
  bool enabled = false;
  bool dir_exists = false;
  std::uint64_t log_count = 0;  // combat-log files found
  bool operator==(const GameHealth&) const = default;
};

struct HealthReport {
  std::string os_version;
  std::uint32_t windows_build = 0;
  bool wgc_supported = false;
  bool can_record = false;
  bool wow_running = false;
  bool is_recording = false;
  std::vector<GameHealth> games;
  std::uint64_t watched_dirs = 0;
  std::optional<std::string> active_log;
  std::optional<std::uint64_t> active_log_age_secs;
  std::uint64_t active_log_size_bytes = 0;
  std::optional<bool> advanced_logging;  // none: the log gave no answer
  std::optional<bool> last_pull_roster;  // none: the log gave no answer
  std::string recordings_dir;
  bool recordings_dir_writable = false;
  std::uint64_t disk_free_bytes = 0;
  bool disk_unknown = false;
  bool disk_low = false;
  bool disk_critical = false;
  std::uint32_t min_free_gb = 0;
  bool operator==(const HealthReport&) const = default;
};

// Build number before the version text, the reverse of HealthReport.
struct SystemSupport {
  std::uint32_t windows_build = 0;
  std::string os_version;
  bool wgc_supported = false;
  bool can_record = false;
  bool operator==(const SystemSupport&) const = default;
};

// Written "ssd", "hdd", "unknown".
enum class MediaType : std::uint8_t { Ssd, Hdd, Unknown };

struct DiskStatus {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t used_by_app_bytes = 0;
  MediaType media_type = MediaType::Unknown;
  std::optional<std::string> volume;
  std::uint32_t min_free_gb = 0;
  bool unknown = false;
  bool low = false;
  bool critical = false;
  bool operator==(const DiskStatus&) const = default;
};

struct StorageUsage {
  std::uint64_t used_bytes = 0;
  std::uint32_t cap_gb = 0;
  bool operator==(const StorageUsage&) const = default;
};

struct UpdateInfo {
  bool available = false;
  std::string current;
  std::string latest;
  std::string notes;
  bool latest_is_stable = false;
  std::optional<std::string> stable_version;
  std::optional<std::string> stable_notes;
  bool stable_is_downgrade = false;
  bool auto_blocked = false;
  // Why no update can be installed on this copy (see update::InstallBlock);
  // none: it can.
  std::optional<std::string> install_blocked;
  bool operator==(const UpdateInfo&) const = default;
};

// The summary of the loaded encounter database; boss_icons' keys are written as
// their decimal digits in quotes.
struct EncounterDbInfo {
  std::uint32_t schema_version = 0;
  std::string generated_at;
  std::uint64_t encounter_count = 0;
  std::string url;
  std::vector<CurrentRaid> current_raids;
  std::vector<Raid> raids;
  std::map<std::uint32_t, std::string> boss_icons;
  bool operator==(const EncounterDbInfo&) const = default;
};

// Free JSON written as held (object keys in ascending byte order).
struct EncounterReplay {
  std::vector<json::Value> entities;
  std::vector<json::Value> mechanics;
  std::optional<std::string> mechanics_status;
  bool operator==(const EncounterReplay&) const = default;
};

struct AnalysisFailure {
  std::string code;
  std::string detail;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> last_at;
  std::int64_t recorded_at = 0;
  bool video_exists = false;
  std::optional<std::string> log_path;
  bool log_exists = false;
  std::optional<std::uint64_t> span_start;
  std::optional<std::uint64_t> span_end;
  bool operator==(const AnalysisFailure&) const = default;
};

struct AnalysisExport {
  std::string parquet_path;
  std::string meta_path;
  std::uint64_t parquet_bytes = 0;
  std::uint64_t meta_bytes = 0;
  bool operator==(const AnalysisExport&) const = default;
};

struct LegacyConvertResult {
  std::uint32_t converted = 0;
  std::uint32_t failed = 0;
  bool cancelled = false;
  bool operator==(const LegacyConvertResult&) const = default;
};

// The diagnostics upload's answer: the service receipt's code, the report's address
// and whether it was sent signed in.
struct DiagnosticsUploadResult {
  std::string code;
  std::optional<std::string> url;
  bool authed = false;
  bool operator==(const DiagnosticsUploadResult&) const = default;
};

const json::RecordDesc& describe(const GameHealth*);
const json::RecordDesc& describe(const HealthReport*);
const json::RecordDesc& describe(const SystemSupport*);
const json::EnumDesc& describe_enum(const MediaType*);
const json::RecordDesc& describe(const DiskStatus*);
const json::RecordDesc& describe(const StorageUsage*);
const json::RecordDesc& describe(const UpdateInfo*);
const json::RecordDesc& describe(const EncounterDbInfo*);
const json::RecordDesc& describe(const EncounterReplay*);
const json::RecordDesc& describe(const AnalysisFailure*);
const json::RecordDesc& describe(const AnalysisExport*);
const json::RecordDesc& describe(const LegacyConvertResult*);
const json::RecordDesc& describe(const DiagnosticsUploadResult*);

}  // namespace dl::records
