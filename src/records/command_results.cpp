#include "records/command_results.hpp"

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const GameHealth*) {
  using G = GameHealth;
  static const auto desc = Record<G>("GameHealth")
                               .required("version", &G::version)
                               .required("log_dir", &G::log_dir)
                               .required("enabled", &G::enabled)
                               .required("dir_exists", &G::dir_exists)
                               .required("log_count", &G::log_count)
                               .done();
  return desc;
}

const RecordDesc& describe(const HealthReport*) {
  using H = HealthReport;
  static const auto desc = Record<H>("HealthReport")
                               .required("os_version", &H::os_version)
                               .required("windows_build", &H::windows_build)
                               .required("wgc_supported", &H::wgc_supported)
                               .required("can_record", &H::can_record)
                               .required("wow_running", &H::wow_running)
                               .required("is_recording", &H::is_recording)
                               .required("games", &H::games)
                               .required("watched_dirs", &H::watched_dirs)
                               .optional("active_log", &H::active_log)
                               .optional("active_log_age_secs", &H::active_log_age_secs)
                               .required("active_log_size_bytes", &H::active_log_size_bytes)
                               .optional("advanced_logging", &H::advanced_logging)
                               .optional("last_pull_roster", &H::last_pull_roster)
                               .required("recordings_dir", &H::recordings_dir)
                               .required("recordings_dir_writable", &H::recordings_dir_writable)
                               .required("disk_free_bytes", &H::disk_free_bytes)
                               .required("disk_unknown", &H::disk_unknown)
                               .required("disk_low", &H::disk_low)
                               .required("disk_critical", &H::disk_critical)
                               .required("min_free_gb", &H::min_free_gb)
                               .done();
  return desc;
}

const RecordDesc& describe(const SystemSupport*) {
  using S = SystemSupport;
  static const auto desc = Record<S>("SystemSupport")
                               .required("windows_build", &S::windows_build)
                               .required("os_version", &S::os_version)
                               .required("wgc_supported", &S::wgc_supported)
                               .required("can_record", &S::can_record)
                               .done();
  return desc;
}

const json::EnumDesc& describe_enum(const MediaType*) {
  static const json::EnumDesc desc{{"ssd", "hdd", "unknown"}};
  return desc;
}

const RecordDesc& describe(const DiskStatus*) {
  using D = DiskStatus;
  static const auto desc = Record<D>("DiskStatus")
                               .required("free_bytes", &D::free_bytes)
                               .required("total_bytes", &D::total_bytes)
                               .required("used_by_app_bytes", &D::used_by_app_bytes)
                               .required("media_type", &D::media_type)
                               .optional("volume", &D::volume)
                               .required("min_free_gb", &D::min_free_gb)
                               .required("unknown", &D::unknown)
                               .required("low", &D::low)
                               .required("critical", &D::critical)
                               .done();
  return desc;
}

const RecordDesc& describe(const StorageUsage*) {
  static const auto desc = Record<StorageUsage>("StorageUsage")
                               .required("used_bytes", &StorageUsage::used_bytes)
                               .required("cap_gb", &StorageUsage::cap_gb)
                               .done();
  return desc;
}

const RecordDesc& describe(const UpdateInfo*) {
  using U = UpdateInfo;
  static const auto desc = Record<U>("UpdateInfo")
                               .required("available", &U::available)
                               .required("current", &U::current)
                               .required("latest", &U::latest)
                               .required("notes", &U::notes)
                               .required("latest_is_stable", &U::latest_is_stable)
                               .optional("stable_version", &U::stable_version)
                               .optional("stable_notes", &U::stable_notes)
                               .required("stable_is_downgrade", &U::stable_is_downgrade)
                               .required("auto_blocked", &U::auto_blocked)
                               .optional("install_blocked", &U::install_blocked)
                               .done();
  return desc;
}

const RecordDesc& describe(const EncounterDbInfo*) {
  using E = EncounterDbInfo;
  static const auto desc = Record<E>("EncounterDbInfo")
                               .required("schema_version", &E::schema_version)
                               .required("generated_at", &E::generated_at)
                               .required("encounter_count", &E::encounter_count)
                               .required("url", &E::url)
                               .required("current_raids", &E::current_raids)
                               .required("raids", &E::raids)
                               .required("boss_icons", &E::boss_icons)
                               .done();
  return desc;
}

const RecordDesc& describe(const EncounterReplay*) {
  using E = EncounterReplay;
  static const auto desc = Record<E>("EncounterReplay")
                               .required("entities", &E::entities)
                               .required("mechanics", &E::mechanics)
                               .optional("mechanics_status", &E::mechanics_status)
                               .done();
  return desc;
}

const RecordDesc& describe(const AnalysisFailure*) {
  using A = AnalysisFailure;
  static const auto desc = Record<A>("AnalysisFailure")
                               .required("code", &A::code)
                               .required("detail", &A::detail)
                               .required("attempts", &A::attempts)
                               .optional("last_at", &A::last_at)
                               .required("recorded_at", &A::recorded_at)
                               .required("video_exists", &A::video_exists)
                               .optional("log_path", &A::log_path)
                               .required("log_exists", &A::log_exists)
                               .optional("span_start", &A::span_start)
                               .optional("span_end", &A::span_end)
                               .done();
  return desc;
}

const RecordDesc& describe(const AnalysisExport*) {
  using A = AnalysisExport;
  static const auto desc = Record<A>("AnalysisExport")
                               .required("parquet_path", &A::parquet_path)
                               .required("meta_path", &A::meta_path)
                               .required("parquet_bytes", &A::parquet_bytes)
                               .required("meta_bytes", &A::meta_bytes)
                               .done();
  return desc;
}

const RecordDesc& describe(const LegacyConvertResult*) {
  using L = LegacyConvertResult;
  static const auto desc = Record<L>("LegacyConvertResult")
                               .required("converted", &L::converted)
                               .required("failed", &L::failed)
                               .required("cancelled", &L::cancelled)
                               .done();
  return desc;
}

const RecordDesc& describe(const DiagnosticsUploadResult*) {
  using D = DiagnosticsUploadResult;
  static const auto desc = Record<D>("DiagnosticsUploadResult")
                               .required("code", &D::code)
                               .optional("url", &D::url)
                               .required("authed", &D::authed)
                               .done();
  return desc;
}

}  // namespace dl::records
