// Clips cut into the library and exports to a file the user chose. Both copy
// a range of a library recording's video with FFmpeg on the blocking pool,
// never holding the "db lock" while it runs, and write only inside their
// confinement: a clip below the recordings folder, an export to a path
// confirmed in the export dialog during this run.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "commands/export_dialog.hpp"
#include "commands/save_targets.hpp"
#include "config/config_store.hpp"
#include "library/clip.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "library/db_restore.hpp"
#include "library/folder.hpp"
#include "library/thumbnail.hpp"
#include "log/log.hpp"
#include "records/arguments.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::commands";

template <typename F>
runtime::Task<Result<std::invoke_result_t<F&>, runtime::JoinError>> on_blocking_pool(F job) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return job();
  co_return co_await rt->spawn_blocking(std::move(job));
}

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

// Whole seconds of a range bound: truncated, negative and NaN give 0, saturating.
std::uint32_t whole_secs(double secs) {
  if (!(secs > 0)) return 0;
  if (secs >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(secs);
}

std::int64_t range_ms(double start, double end) {
  const double ms = (end - start) * 1000.0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

// Keeps the records that the clip's own video shows, timed in its seconds. A
// record counts seconds from the pull's start line, which lies `lead_in_ms`
// into the source video; the clip's first frame shows second `origin` of the
// source and its last whole second is `last`. A moment is rounded to the
// whole second.
template <typename R>
std::vector<R> within(const std::vector<R>& list, std::int64_t lead_in_ms, double origin,
                      double last) {
  const double shift = static_cast<double>(lead_in_ms) / 1000.0 - origin;
  std::vector<R> kept;
  for (const R& r : list) {
    const double at = std::round(static_cast<double>(r.time) + shift);
    if (!(at >= 0.0) || at > last) continue;
    kept.push_back(r);
    kept.back().time = static_cast<std::uint32_t>(at);
  }
  return kept;
}

// Whether `path` lies below `folder` once both are made absolute and normal.
bool is_below(const fs::path& path, const fs::path& folder) {
  const fs::path p = fs::absolute(path).lexically_normal();
  const fs::path f = fs::absolute(folder).lexically_normal();
  const fs::path rel = p.lexically_relative(f);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The source row under the "db lock"; Err: the outcome to answer.
Result<library::RecordingDetail, Outcome> read_source(const Call& call, const std::string& id) {
  auto state = state_param(call);
  if (!state) return Err(Outcome(Err(std::move(state).error())));
  if (!(*state)->db) return Err(backend("library not open"));
  Result<std::optional<library::RecordingDetail>, library::DbError> row = std::nullopt;
  {
    auto guard = (*state)->db->lock();
    if (!guard) return Err(backend("db lock: " + guard.error().text()));
    row = library::get_recording_detail_row(**guard, id);
  }
  if (!row) return Err(backend(row.error().message));
  if (!*row) return Err(backend("Aufnahme nicht gefunden"));
  return std::move(**row);
}

std::mutex g_dialogs_mutex;
std::shared_ptr<platform::Dialogs> g_dialogs;  // guarded by g_dialogs_mutex

}  // namespace

void set_export_dialogs(std::shared_ptr<platform::Dialogs> dialogs) {
  std::lock_guard lock(g_dialogs_mutex);
  g_dialogs = std::move(dialogs);
}

std::shared_ptr<platform::Dialogs> export_dialogs() {
  std::lock_guard lock(g_dialogs_mutex);
  if (!g_dialogs) g_dialogs = platform::make_system_dialogs();
  return g_dialogs;
}

runtime::Task<Outcome> pick_export_path(Call call, const Row&) {
  DL_CO_ARG(default_name, std::optional<std::string>, call, "defaultName");
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  DL_CO_ARG(typed_path, std::optional<std::string>, call, "typedPath");
  // Without a dialog the user types the path: a new .mp4 file in a folder
  // they may write, never one that exists, never in the data folder.
  if (typed_path) {
    auto target = check_save_target(*typed_path, ".mp4", data_dir(), TakenName::Refused);
    if (!target) co_return backend(save_fault_text(target.error(), ".mp4"));
    std::string text = utf8_lossy(target->string());
    remember_export_target(text);
    co_return encode(text);
  }
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::SaveFile;
  dialog.title = dialog_title.value_or("Video exportieren");
  dialog.filter = std::make_pair(std::string("MP4-Video"), std::string("mp4"));
  dialog.suggested_name = default_name.value_or("export.mp4");
  auto chosen = co_await platform::pick_on_thread(export_dialogs(), std::move(dialog));
  if (!chosen.shown()) co_return encode(no_dialog_error());
  if (!chosen) co_return encode_null();
  std::string text = utf8_lossy(chosen->string());
  remember_export_target(text);
  co_return encode(text);
}

runtime::Task<Outcome> create_clip(Call call, const Row&) {
  DL_CO_ARG(recording_id, std::string, call, "recordingId");
  DL_CO_ARG(title_arg, std::string, call, "title");
  DL_CO_ARG(start_secs, double, call, "startSecs");
  DL_CO_ARG(end_secs, double, call, "endSecs");
  DL_CO_ARG(tracks_arg, std::optional<std::vector<records::AudioTrackInput>>, call, "audioTracks");
  if (!(end_secs > start_secs)) co_return backend("Ungültiger Clip-Bereich");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());

  auto source = read_source(call, recording_id);
  if (!source) co_return std::move(source).error();
  const fs::path video = source->file_path;
  std::error_code ec;
  (void)fs::status(video, ec);
  if (ec || !fs::exists(video, ec)) co_return backend("Aufnahmedatei fehlt");

  const std::int64_t now = epoch_ms_now();
  std::string stem = video.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "clip";
  const std::string base = fmt::format("{}_clip_{}", stem, now);

  fs::path recordings = config::read_config((*state)->app_data_dir / "config.toml").recordings_dir;
  if (recordings.empty()) recordings = config::resolve_default_recordings_dir();
  const fs::path folder = recordings / library::recording_folder("clip", now) / base;
  const fs::path output = folder / (base + ".mp4");
  if (!is_below(output, recordings)) co_return backend("clip target outside the recordings folder");
  fs::create_directories(folder, ec);  // a failure shows in the cut

  std::vector<records::AudioTrackInput> tracks =
      tracks_arg ? std::move(*tracks_arg)
                 : std::vector<records::AudioTrackInput>{{std::nullopt, 1.0f}};
  auto cut = [video, output, start_secs, end_secs, tracks = std::move(tracks)] {
    return library::cut_clip(video, output, start_secs, end_secs, tracks);
  };
  auto ran = co_await on_blocking_pool(std::move(cut));
  if (!ran) co_return backend("clip task: " + ran.error().text());
  if (!*ran) co_return backend(ran->error().message);

  // The range is in seconds of the source video, the records on the pull's
  // clock. The copied video starts at the keyframe at or before the start;
  // unknown, the whole start second stands for it.
  const std::uint32_t s0 = whole_secs(start_secs);
  const std::uint32_t s1 = whole_secs(end_secs);
  double origin = s0;
  auto probe = [video, start_secs] { return library::cut_starts_at(video, start_secs); };
  auto first = co_await on_blocking_pool(std::move(probe));
  if (first && *first) {
    origin = **first;
  } else {
    DL_WARN(kTarget, "clip: first frame of the cut not found, records timed from second {}: {}", s0,
            first ? (*first).error().message : first.error().text());
  }
  const double last = std::floor(static_cast<double>(s1) - origin + 1e-9);
  const std::int64_t lead_in_ms = source->lead_in_ms.value_or(0);
  auto deaths = within(source->deaths, lead_in_ms, origin, last);
  auto interrupts = within(source->interrupts, lead_in_ms, origin, last);
  auto bosses = within(source->bosses, lead_in_ms, origin, last);

  library::ClipRow clip;
  clip.id = new_uuid_v4();
  clip.title = std::string(trim_spaces(title_arg));
  if (clip.title.empty()) clip.title = source->title + " (Clip)";
  clip.started_at = now;
  const std::int64_t length_ms = range_ms(start_secs, end_secs);
  clip.ended_at = length_ms > std::numeric_limits<std::int64_t>::max() - now
                      ? std::numeric_limits<std::int64_t>::max()
                      : now + length_ms;
  clip.file_path = utf8_lossy(output.string());
  clip.deaths = std::move(deaths);
  clip.interrupts = std::move(interrupts);
  clip.bosses = std::move(bosses);
  clip.roster = std::move(source->roster);
  clip.source_recording_id = recording_id;
  clip.recorder = std::move(source->recorder);
  clip.recorder_guid = std::move(source->recorder_guid);
  {
    auto guard = (*state)->db->lock();
    if (!guard) co_return backend("db lock: " + guard.error().text());
    auto inserted = library::insert_clip_recording(**guard, clip);
    if (!inserted) co_return backend(inserted.error().message);
  }
  const double length_s = end_secs - start_secs;
  library::spawn_thumbnail_worker(clip.file_path, std::nullopt,
                                  static_cast<std::uint64_t>(length_s));
  DL_INFO(kTarget, "clip created: {} ({:.1f}s, {} deaths, {} interrupts) → {}", clip.title,
          length_s, clip.deaths.size(), clip.interrupts.size(), clip.file_path);
  co_return encode(clip.id);
}

runtime::Task<Outcome> export_video(Call call, const Row&) {
  DL_CO_ARG(recording_id, std::string, call, "recordingId");
  DL_CO_ARG(start_secs, double, call, "startSecs");
  DL_CO_ARG(end_secs, double, call, "endSecs");
  DL_CO_ARG(output_path, std::string, call, "outputPath");
  DL_CO_ARG(tracks, std::vector<records::AudioTrackInput>, call, "audioTracks");
  if (!(end_secs > start_secs)) co_return backend("Ungültiger Export-Bereich");
  if (!is_chosen_export_target(output_path)) {
    co_return backend("export target was not chosen in the save dialog");
  }
  auto source = read_source(call, recording_id);
  if (!source) co_return std::move(source).error();
  const fs::path video = source->file_path;
  std::error_code ec;
  if (!fs::exists(video, ec)) co_return backend("Aufnahmedatei fehlt");

  auto cut = [video, output = fs::path(output_path), start_secs, end_secs,
              tracks = std::move(tracks)] {
    return library::cut_clip(video, output, start_secs, end_secs, tracks);
  };
  auto ran = co_await on_blocking_pool(std::move(cut));
  if (!ran) co_return backend("export task: " + ran.error().text());
  if (!*ran) co_return backend(ran->error().message);
  DL_INFO(kTarget, "export done → {}", output_path);
  co_return encode_null();
}

}  // namespace dl::commands
