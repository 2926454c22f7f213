#include "commands/analysis_loader.hpp"

#include <system_error>

#include "analysis/cloud_cache.hpp"
#include "analysis/convert.hpp"
#include "analysis/package.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/download/download.hpp"
#include "cloud/download/download_run.hpp"
#include "cloud/error.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "log/log.hpp"
#include "net/http.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCloudTarget = "dusklanterns::cloud::analysis_cache";
constexpr const char* kLoaderTarget = "dusklanterns::commands";

std::optional<records::LibraryRecording> read_row(const state::AppState& state,
                                                  const std::string& id) {
  if (!state.db) return std::nullopt;
  auto guard = state.db->lock();
  if (!guard) return std::nullopt;
  auto row = library::get_recording_row(**guard, id);
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> if_present(const fs::path& video) {
  if (analysis::analysis_files_exist(video)) return video;
  return std::nullopt;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Downloads of earlier versions named the two package files after the video's
// stem ("recording_X.events.parquet" beside "recording_X.mp4"). Such a pair
// beside a downloaded video takes the names the analysis reads, once.
void adopt_stem_named_package(const records::LibraryRecording& row) {
  if (!row.cloud_record_id || !row.file_path) return;
  const fs::path video(*row.file_path);
  std::error_code ec;
  if (!fs::is_regular_file(video, ec) || video.extension() != ".mp4") return;
  const analysis::AnalysisPaths wanted = analysis::analysis_paths(video);
  if (entry_exists(wanted.events) || entry_exists(wanted.meta)) return;
  const fs::path stem = video.parent_path() / video.stem();
  const fs::path events = fs::path(stem.string() + ".events.parquet");
  const fs::path meta = fs::path(stem.string() + ".meta.json");
  if (!fs::is_regular_file(events, ec) || !fs::is_regular_file(meta, ec)) return;
  fs::rename(events, wanted.events, ec);
  if (!ec) fs::rename(meta, wanted.meta, ec);
  if (ec) {
    DL_WARN(kLoaderTarget, "analysis: {} package of an earlier download kept: {}", row.id,
            ec.message());
    return;
  }
  DL_INFO(kLoaderTarget, "analysis: {} package of an earlier download renamed", row.id);
}

// The lock of the service part of the fetch: one holder, waiters in order.
runtime::AsyncMutex<int>& analysis_fetch_lock() {
  static runtime::AsyncMutex<int> lock(0);
  return lock;
}

// The first track of `kind` that has a link.
const records::TrackDownload* track_of(const std::vector<records::TrackDownload>& tracks,
                                       std::string_view kind) {
  for (const auto& track : tracks) {
    if (track.url && track.kind == kind) return &track;
  }
  return nullptr;
}

runtime::Task<Result<std::vector<records::TrackDownload>, cloud::CloudError>> list_tracks(
    const cloud::CloudClient& client, const std::string& id, const cloud::DownloadTuning& tuning) {
  runtime::Clock& clock = tuning.clock ? *tuning.clock : runtime::system_clock();
  auto list = [&client, &id] { return cloud::list_recording_tracks(client, id); };
  co_return co_await cloud::retry_service_call(clock, tuning.retry, list);
}

// A failed package download: which track, and why.
struct TrackFailure {
  std::string kind;
  cloud::CloudError error;
};

// Both tracks into the cache through the download helper, as every download
// goes: the volume's free space first, then each track (a dropped transfer
// is retried by the helper; a link the storage refuses is renewed by listing
// the tracks again, at most the tuning's link rounds times per track).
runtime::Task<Result<void, TrackFailure>> download_package(
    const cloud::CloudClient& client, const cloud::DownloadTuning& tuning, const std::string& id,
    std::vector<records::TrackDownload> tracks, const analysis::AnalysisPaths& paths,
    const fs::path& folder) {
  const records::TrackDownload* events = track_of(tracks, "analysis_events");
  const records::TrackDownload* meta = track_of(tracks, "analysis_meta");
  if (tuning.free_space) {
    const std::uint64_t needed = events->size_bytes + meta->size_bytes + tuning.space_reserve;
    if (const auto free = tuning.free_space(folder); free && *free < needed) {
      co_return Err(TrackFailure{
          events->kind,
          cloud::CloudError::local(fmt::format("no_space: {} needed, {} free", needed, *free))});
    }
  }
  for (const std::string_view kind : {std::string_view("analysis_events"), std::string_view("analysis_meta")}) {
    const fs::path dest = kind == "analysis_events" ? paths.events : paths.meta;
    for (std::uint32_t round = 1;; ++round) {
      const records::TrackDownload* track = track_of(tracks, kind);
      if (track == nullptr) {
        co_return Err(TrackFailure{std::string(kind), cloud::CloudError::local("no link")});
      }
      auto done = co_await cloud::download_sidecar_track(*track->url, dest, tuning,
                                                         track->size_bytes);
      if (done) break;
      const bool refused = done.error().has_code(cloud::ApiError::Forbidden) ||
                           done.error().has_code(cloud::ApiError::UploadExpired);
      if (!refused || round > tuning.link_rounds) {
        co_return Err(TrackFailure{std::string(kind), std::move(done).error()});
      }
      DL_INFO(kCloudTarget, "[cloud] analysis {} of {}: link refused, asking for a new one", kind,
              id);
      auto listed = co_await list_tracks(client, id, tuning);
      if (!listed) co_return Err(TrackFailure{std::string(kind), std::move(listed).error()});
      tracks = std::move(*listed);
    }
  }
  co_return Ok();
}

}  // namespace

bool acceptable_cloud_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

runtime::Task<std::optional<fs::path>> fetch_cloud_package(fs::path data_dir, std::string id) {
  co_return co_await fetch_cloud_package(std::move(data_dir), std::move(id),
                                         cloud::default_download_tuning());
}

runtime::Task<std::optional<fs::path>> fetch_cloud_package(fs::path data_dir, std::string id,
                                                           cloud::DownloadTuning tuning) {
  const fs::path folder = data_dir / analysis::kAnalysisCacheFolder;
  const fs::path video = folder / (id + ".mp4");
  auto client = cloud::load_rotation_token(cloud::sign_in_generation());
  if (!client) {
    if (!acceptable_cloud_id(id)) co_return std::nullopt;
    co_return if_present(video);
  }
  if (!acceptable_cloud_id(id)) co_return std::nullopt;
  auto& confirmed = analysis::analysis_checked_names();
  auto& missing = analysis::analysis_recent_checks();
  if (analysis::analysis_seen_within(confirmed, id, std::nullopt)) co_return if_present(video);
  if (analysis::analysis_seen_within(missing, id, analysis::kAnalysisRecheckAge)) {
    co_return std::nullopt;
  }
  auto held = co_await analysis_fetch_lock().lock();
  if (analysis::analysis_seen_within(confirmed, id, std::nullopt)) co_return if_present(video);

  auto listed = co_await list_tracks(*client, id, tuning);
  if (!listed) {
    DL_WARN(kCloudTarget, "[cloud] analysis tracks of {}: {}", id,
            cloud::display_cloud_error(listed.error()));
    co_return if_present(video);
  }
  const records::TrackDownload* events = track_of(*listed, "analysis_events");
  const records::TrackDownload* meta = track_of(*listed, "analysis_meta");
  if (events == nullptr || meta == nullptr) {
    analysis::remember_analysis_check(missing, id);
    co_return if_present(video);
  }
  const auto paths = analysis::analysis_paths(video);
  bool current = analysis::analysis_files_exist(video);
  if (current) {
    const auto version = analysis::read_package_version(video);
    if (version && events->package_version && version->version < *events->package_version) {
      current = false;
    }
  }
  if (!current) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto done = co_await download_package(*client, tuning, id, std::move(*listed), paths, folder);
    if (!done) {
      DL_WARN(kCloudTarget, "[cloud] analysis {} of {}: {}", done.error().kind, id,
              cloud::display_cloud_error(done.error().error));
      fs::remove(paths.events, ec);
      fs::remove(paths.meta, ec);
      co_return std::nullopt;
    }
    analysis::forget_cached_analysis(video);
    DL_INFO(kCloudTarget, "[cloud] analysis package of {} cached", id);
    analysis::prune_analysis_cache(folder, analysis::kAnalysisCacheLimit);
  }
  analysis::touch_analysis_package(video);
  analysis::remember_analysis_check(confirmed, id);
  co_return if_present(video);
}

runtime::Task<std::optional<fs::path>> load_analysis_package(std::shared_ptr<state::AppState> state,
                                                             std::string id) {
  if (!state) co_return std::nullopt;
  if (auto row = read_row(*state, id)) {
    adopt_stem_named_package(*row);
    auto refresh = [row = std::move(*row)] { analysis::rebuild_stale_package(row); };
    if (runtime::Runtime* rt = runtime::Runtime::current()) {
      (void)co_await rt->spawn_blocking(std::move(refresh));
    } else {
      refresh();
    }
  }
  auto row = read_row(*state, id);
  if (!row) co_return co_await fetch_cloud_package(state->app_data_dir, std::move(id));
  if (row->file_path) {
    // A video moved or deleted by hand leaves its tables beside the old path:
    // they still serve the analysis and the replay.
    if (auto present = if_present(*row->file_path)) co_return present;
    if (is_regular_file(*row->file_path)) co_return std::nullopt;
  }
  if (row->cloud_record_id) {
    co_return co_await fetch_cloud_package(state->app_data_dir, *row->cloud_record_id);
  }
  co_return std::nullopt;
}

}  // namespace dl::commands
