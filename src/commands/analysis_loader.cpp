#include "commands/analysis_loader.hpp"

#include <fstream>
#include <system_error>

#include "analysis/cloud_cache.hpp"
#include "analysis/convert.hpp"
#include "analysis/package.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/http.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "log/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCloudTarget = "dusklanterns::cloud::analysis_cache";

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

// The lock of the service part of the fetch: one holder, waiters in order.
runtime::AsyncMutex<int>& analysis_fetch_lock() {
  static runtime::AsyncMutex<int> lock(0);
  return lock;
}

// The track's body written to `dest` through a part file; the service's size
// must match. Err: the failure's text.
runtime::Task<Result<void, std::string>> download_track(const records::TrackDownload& track,
                                                        fs::path dest) {
  cloud::HttpRequest request;
  request.url = *track.url;
  request.timeout = std::chrono::seconds(30);
  auto answer = co_await cloud::HttpClient::shared().send(std::move(request));
  if (!answer) {
    co_return Err(std::string("network: ") +
                  (answer.error().chain.empty() ? "" : answer.error().chain.front()));
  }
  if (answer->status() != 200) co_return Err("http " + std::to_string(answer->status()));
  auto body = co_await answer->read_all();
  if (!body) {
    co_return Err(std::string("network: ") +
                  (body.error().chain.empty() ? "" : body.error().chain.front()));
  }
  if (track.size_bytes != 0 && body->size() != track.size_bytes) {
    co_return Err("size " + std::to_string(body->size()) + " != " +
                  std::to_string(track.size_bytes));
  }
  fs::path part = dest;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(body->data(), std::streamsize(body->size()));
    if (!out.flush()) co_return Err(part.string() + ": write failed");
  }
  std::error_code ec;
  fs::rename(part, dest, ec);
  if (ec) co_return Err(dest.string() + ": " + ec.message());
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

  auto list = [&client, &id] { return cloud::list_recording_tracks(*client, id); };
  auto listed =
      co_await cloud::retry_service_call(runtime::system_clock(), cloud::RetryPolicy{}, list);
  if (!listed) {
    DL_WARN(kCloudTarget, "[cloud] analysis tracks of {}: {}", id,
            cloud::display_cloud_error(listed.error()));
    co_return if_present(video);
  }
  const records::TrackDownload* events = nullptr;
  const records::TrackDownload* meta = nullptr;
  for (const auto& track : *listed) {
    if (!track.url) continue;
    if (events == nullptr && track.kind == "analysis_events") events = &track;
    if (meta == nullptr && track.kind == "analysis_meta") meta = &track;
  }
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
    for (const auto* track : {events, meta}) {
      const fs::path dest = track == events ? paths.events : paths.meta;
      auto done = co_await download_track(*track, dest);
      if (!done) {
        DL_WARN(kCloudTarget, "[cloud] analysis {} of {}: {}", track->kind, id, done.error());
        fs::remove(paths.events, ec);
        fs::remove(paths.meta, ec);
        co_return std::nullopt;
      }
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
    auto refresh = [row = std::move(*row)] { analysis::rebuild_stale_package(row); };
    if (runtime::Runtime* rt = runtime::Runtime::current()) {
      (void)co_await rt->spawn_blocking(std::move(refresh));
    } else {
      refresh();
    }
  }
  auto row = read_row(*state, id);
  if (!row) co_return co_await fetch_cloud_package(state->app_data_dir, std::move(id));
  if (row->file_path && is_regular_file(*row->file_path)) co_return if_present(*row->file_path);
  if (row->cloud_record_id) {
    co_return co_await fetch_cloud_package(state->app_data_dir, *row->cloud_record_id);
  }
  co_return std::nullopt;
}

}  // namespace dl::commands
