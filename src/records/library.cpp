#include "records/library.hpp"

#include <utility>

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const LibraryRecording*) {
  using L = LibraryRecording;
  static const auto desc = Record<L>("LibraryRecording")
                               .required("id", &L::id)
                               .required("content_type", &L::content_type)
                               .required("title", &L::title)
                               .optional("encounter_id", &L::encounter_id)
                               .optional("difficulty", &L::difficulty)
                               .required("pull_number", &L::pull_number)
                               .required("started_at", &L::started_at)
                               .optional("ended_at", &L::ended_at)
                               .optional("duration_secs", &L::duration_secs)
                               .optional("success", &L::success)
                               .optional("file_path", &L::file_path)
                               .required("deaths", &L::deaths)
                               .optional("keystone", &L::keystone)
                               .optional("pvp", &L::pvp)
                               .required("roster", &L::roster)
                               .required("boss_hp", &L::boss_hp)
                               .optional("lowest_hp_pct", &L::lowest_hp_pct)
                               .required("aborted", &L::aborted)
                               .required("interrupts", &L::interrupts)
                               .required("permanent", &L::permanent)
                               .optional("recorder", &L::recorder)
                               .optional("recorder_guid", &L::recorder_guid)
                               .required("bosses", &L::bosses)
                               .optional("wcl_url", &L::wcl_url)
                               .required("spans", &L::spans)
                               .optional("file_size", &L::file_size)
                               .optional("cloud_record_id", &L::cloud_record_id)
                               .optional("advanced_logging", &L::advanced_logging)
                               .optional("recorder_tech", &L::recorder_tech)
                               .optional("source_recording_id", &L::source_recording_id)
                               .optional("spans_schema_version", &L::spans_schema_version)
                               .optional("spans_phases_hash", &L::spans_phases_hash)
                               .optional("lead_in_ms", &L::lead_in_ms)
                               .optional("game_version", &L::game_version)
                               .optional("fight_started_at", &L::fight_started_at)
                               .optional("fight_ended_at", &L::fight_ended_at)
                               .required("video_broken", &L::video_broken)
                               .optional("stage_hp_pct", &L::stage_hp_pct)
                               .required("death_count", &L::death_count)
                               .required("detail_loaded", &L::detail_loaded)
                               .done();
  return desc;
}

const RecordDesc& describe(const QueuedUpload*) {
  static const auto desc = Record<QueuedUpload>("QueuedUpload")
                               .required("id", &QueuedUpload::id)
                               .required("title", &QueuedUpload::title)
                               .optional("guild_id", &QueuedUpload::guild_id)
                               .required("status", &QueuedUpload::status)
                               .optional("held_reason", &QueuedUpload::held_reason)
                               .defaulted("held_details", &QueuedUpload::held_details)
                               .defaulted("upload_id", &QueuedUpload::upload_id)
                               .required("auto", &QueuedUpload::auto_upload)
                               .optional("error", &QueuedUpload::error)
                               .done();
  return desc;
}

const RecordDesc& describe(const QueuedDownload*) {
  static const auto desc = Record<QueuedDownload>("QueuedDownload")
                               .required("cloud_id", &QueuedDownload::cloud_id)
                               .required("title", &QueuedDownload::title)
                               .optional("size_bytes", &QueuedDownload::size_bytes)
                               .required("status", &QueuedDownload::status)
                               .optional("error", &QueuedDownload::error)
                               .defaulted("received", &QueuedDownload::received)
                               .defaulted("save_to", &QueuedDownload::save_to)
                               .done();
  return desc;
}

const RecordDesc& describe(const ResumableUpload*) {
  static const auto desc = Record<ResumableUpload>("ResumableUpload")
                               .required("id", &ResumableUpload::id)
                               .required("title", &ResumableUpload::title)
                               .required("record_id", &ResumableUpload::record_id)
                               .required("upload_id", &ResumableUpload::upload_id)
                               .required("offset", &ResumableUpload::offset)
                               .required("total", &ResumableUpload::total)
                               .done();
  return desc;
}

namespace {

// These records hold no path, so the writer cannot fail.
template <typename T>
void append(std::string& out, const T& v) {
  json::Writer w;
  json::write_to(w, v);
  std::string text = *std::move(w).finish();
  // A list answer is tens of megabytes: handed over, not copied, when it is all.
  if (out.empty()) {
    out = std::move(text);
  } else {
    out += text;
  }
}

}  // namespace

void write_library_recording_list_json(std::string& out,
                                       const std::vector<LibraryRecording>& list) {
  append(out, list);
}
void write_library_recording_json(std::string& out, const LibraryRecording& recording) {
  append(out, recording);
}
void write_queued_upload_list_json(std::string& out, const std::vector<QueuedUpload>& list) {
  append(out, list);
}
void write_queued_download_list_json(std::string& out, const std::vector<QueuedDownload>& list) {
  append(out, list);
}
void write_resumable_upload_list_json(std::string& out,
                                      const std::vector<ResumableUpload>& list) {
  append(out, list);
}

}  // namespace dl::records
