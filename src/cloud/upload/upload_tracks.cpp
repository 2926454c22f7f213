#include "cloud/upload/upload_tracks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "analysis/package.hpp"
#include "base/file_read.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "cloud/upload/upload.hpp"
#include "json/envelope.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kTracks = "dusklanterns::cloud::upload::tracks";

struct TrackRegistry {
  std::mutex mutex;
  std::set<std::string> keys;  // guarded by mutex
};
TrackRegistry& track_registry() {
  static TrackRegistry* registry = new TrackRegistry();
  return *registry;
}

std::string track_label(const UploadTrack& track) {
  if (track.package_version) {
    return fmt::format("{} ({} v{})", track.name, track.kind, *track.package_version);
  }
  return fmt::format("{} ({})", track.name, track.kind);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

struct TrackOutcome {
  enum class Kind { Uploaded, AlreadyPresent, UrlExpired, Failed };
  Kind kind = Kind::Failed;
  records::Track track;
  std::optional<CloudError> error;
};

template <typename T>
runtime::Task<Result<T, CloudError>> send_decoded(CloudClient client, ApiRequest request) {
  auto answer = co_await send_api_request_bg(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  auto body = co_await read_json_response(*answer);
  if (!body) co_return Err(std::move(body).error());
  auto data = json::deserialize_envelope<T>(*body);
  if (!data) co_return Err(CloudError::decode(data.error().text()));
  co_return std::move(*data);
}

runtime::Task<TrackOutcome> upload_track(runtime::Clock& clock, CloudClient client,
                                         std::string recording_id, std::string key,
                                         UploadTrack track, TrackReason reason) {
  const RetryPolicy policy;
  if (auto checked = check_path_id(recording_id); !checked) {
    co_return TrackOutcome{TrackOutcome::Kind::Failed, {}, checked.error()};
  }
  int error = 0;
  std::optional<std::string> whole = read_whole_file(track.path, &error);
  if (!whole) {
    co_return TrackOutcome{TrackOutcome::Kind::Failed, {},
                           CloudError::local("read track: " + std::string(std::strerror(error)))};
  }
  auto bytes = std::make_shared<const std::string>(std::move(*whole));
  if (bytes->empty()) co_return TrackOutcome{TrackOutcome::Kind::AlreadyPresent, {}, {}};

  json::Value body = json::Value::object();
  body["content_type"] = track.content_type;
  body["kind"] = track.kind;
  body["name"] = track.name;
  body["package_version"] =
      track.package_version ? json::Value(*track.package_version) : json::Value();
  body["size_bytes"] = static_cast<std::uint64_t>(bytes->size());
  const std::string body_text = json::to_text(body);
  auto slot_attempt = [&]() -> runtime::Task<Result<records::TrackSlot, CloudError>> {
    ApiRequest request =
        build_api_request(client, Method::Post, "/recordings/" + recording_id + "/tracks");
    request.timeout(std::chrono::seconds(30));
    request.header("Idempotency-Key", key);
    request.header("X-Track-Reason", std::string(track_reason_text(reason)));
    request.json(body_text);
    co_return co_await send_decoded<records::TrackSlot>(client, std::move(request));
  };
  auto slot = co_await retry_service_call(clock, policy, slot_attempt);
  if (!slot) {
    if (slot.error().has_code(ApiError::AlreadyExists)) {
      co_return TrackOutcome{TrackOutcome::Kind::AlreadyPresent, {}, {}};
    }
    co_return TrackOutcome{TrackOutcome::Kind::Failed, {}, std::move(slot).error()};
  }
  PutOptions options;
  options.content_type = track.content_type;
  PutOutcome put = co_await put_part_to_storage(clock, slot->url, bytes, std::move(options));
  std::string etag;
  if (auto* stored = std::get_if<PutOutcome::Stored>(&put.value)) {
    etag = stored->etag.value_or("");
  } else if (std::holds_alternative<PutOutcome::AddressRefused>(put.value)) {
    co_return TrackOutcome{TrackOutcome::Kind::UrlExpired, {}, {}};
  } else if (auto* failed = std::get_if<PutOutcome::Failed>(&put.value)) {
    co_return TrackOutcome{TrackOutcome::Kind::Failed, {}, failed->error};
  }
  const std::string track_id = slot->track.id;
  if (auto checked = check_path_id(track_id); !checked) {
    co_return TrackOutcome{TrackOutcome::Kind::Failed, {}, checked.error()};
  }
  json::Value done = json::Value::object();
  done["etag"] = etag;
  const std::string done_text = json::to_text(done);
  auto complete_attempt = [&]() -> runtime::Task<Result<records::Track, CloudError>> {
    ApiRequest request = build_api_request(
        client, Method::Post, "/recordings/" + recording_id + "/tracks/" + track_id + "/complete");
    request.timeout(std::chrono::seconds(30));
    request.json(done_text);
    co_return co_await send_decoded<records::Track>(client, std::move(request));
  };
  auto completed = co_await retry_service_call(clock, policy, complete_attempt);
  if (!completed) co_return TrackOutcome{TrackOutcome::Kind::Failed, {}, std::move(completed).error()};
  co_return TrackOutcome{TrackOutcome::Kind::Uploaded, std::move(*completed), {}};
}

runtime::Task<void> run_track_uploads(runtime::Clock& clock, std::string recording_id,
                                      std::vector<UploadTrack> tracks, std::uint64_t generation,
                                      TrackReason reason) {
  std::vector<std::string> labels;
  for (const UploadTrack& track : tracks) labels.push_back(track_label(track));
  DL_INFO(kTracks, "[cloud] tracks fuer {} ({}): {}", recording_id, track_reason_text(reason),
          fmt::join(labels, ", "));
  std::vector<UploadTrack> pass;
  for (UploadTrack& track : tracks) {
    if (claim_track_upload(track_key(recording_id, track))) {
      pass.push_back(std::move(track));
    } else {
      DL_INFO(kTracks, "[cloud] track {} fuer {} ({}): laeuft schon oder ist oben, uebersprungen",
              track_label(track), recording_id, track_reason_text(reason));
    }
  }
  std::map<std::string, std::string> keys;
  static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(30),
                                                    std::chrono::seconds(120),
                                                    std::chrono::seconds(600)};
  std::size_t waits = 0;
  for (;;) {
    std::optional<CloudClient> client = load_rotation_token(generation);
    if (!client) {
      DL_INFO(kTracks, "[cloud] tracks fuer {}: abgemeldet, Schluss", recording_id);
      for (const UploadTrack& track : pass) release_track_upload(track_key(recording_id, track));
      co_return;
    }
    std::vector<UploadTrack> retry;
    for (std::size_t i = 0; i < pass.size(); ++i) {
      const UploadTrack& track = pass[i];
      auto key = keys.find(track.name);
      if (key == keys.end()) key = keys.emplace(track.name, new_uuid_v4()).first;
      TrackOutcome outcome =
          co_await upload_track(clock, *client, recording_id, key->second, track, reason);
      switch (outcome.kind) {
        case TrackOutcome::Kind::Uploaded:
          DL_INFO(kTracks, "[cloud] track {} ({}) fuer {}: {} Bytes", outcome.track.name,
                  outcome.track.kind, recording_id, outcome.track.size_bytes);
          break;
        case TrackOutcome::Kind::AlreadyPresent:
          DL_INFO(kTracks, "[cloud] track {} fuer {} ({}): liegt schon auf dem Server",
                  track_label(track), recording_id, track_reason_text(reason));
          break;
        case TrackOutcome::Kind::UrlExpired:
          DL_INFO(kTracks, "[cloud] track {} fuer {}: URL abgelaufen, spaeter neu", track.name,
                  recording_id);
          key->second = new_uuid_v4();
          retry.push_back(track);
          break;
        case TrackOutcome::Kind::Failed: {
          const CloudError& error = *outcome.error;
          if (is_retryable_error(error)) {
            DL_WARN(kTracks, "[cloud] track {} fuer {}: {}", track.name, recording_id,
                    display_cloud_error(error));
            retry.push_back(track);
            break;
          }
          DL_WARN(kTracks, "[cloud] track {} fuer {} abgelehnt: {}", track.name, recording_id,
                  display_cloud_error(error));
          release_track_upload(track_key(recording_id, track));
          if (error.has_code(ApiError::Unauthenticated) ||
              error.has_code(ApiError::BillingSuspended)) {
            for (std::size_t j = i + 1; j < pass.size(); ++j) {
              release_track_upload(track_key(recording_id, pass[j]));
            }
            for (const UploadTrack& open : retry) release_track_upload(track_key(recording_id, open));
            co_return;
          }
          break;
        }
      }
    }
    if (retry.empty()) co_return;
    if (waits >= std::size(kWaits)) {
      DL_WARN(kTracks, "[cloud] tracks fuer {}: aufgegeben ({} offen)", recording_id,
              retry.size());
      for (const UploadTrack& open : retry) release_track_upload(track_key(recording_id, open));
      co_return;
    }
    co_await runtime::sleep_for(clock, kWaits[waits++]);
    pass = std::move(retry);
  }
}

void spawn_track_uploads(std::string recording_id, std::vector<UploadTrack> tracks,
                         std::uint64_t generation, TrackReason reason, runtime::Clock& clock) {
  if (tracks.empty()) {
    DL_INFO(kTracks, "[cloud] tracks fuer {} ({}): keine Dateien", recording_id,
            track_reason_text(reason));
    return;
  }
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) return;
  rt->spawn(run_track_uploads(clock, std::move(recording_id), std::move(tracks), generation,
                              reason));
}

// The analysis tracks' start, moved onto a runtime worker (the task needs one).
runtime::Task<void> start_rebuilt_package_tracks(std::string record_id, std::string video_path,
                                                 std::uint64_t generation, runtime::Clock& clock) {
  start_analysis_track_uploads(std::move(record_id), std::move(video_path), generation, clock);
  co_return;
}

}  // namespace

std::string_view track_reason_text(TrackReason reason) {
  switch (reason) {
    case TrackReason::AfterUpload: return "after_upload";
    case TrackReason::AlreadyUploaded: return "already_uploaded";
    case TrackReason::PackageRebuilt: return "package_rebuilt";
  }
  return "after_upload";
}

std::vector<UploadTrack> build_upload_tracks(const std::filesystem::path& video) {
  std::vector<UploadTrack> tracks;
  const std::string stem = video.stem().string();
  if (video.has_parent_path() && !stem.empty() && is_valid_utf8(stem)) {
    std::error_code error;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(video.parent_path(), error), end;
         !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = stem + ".";
    std::set<std::string> taken;
    for (const std::string& name : names) {
      if (!is_valid_utf8(name) || name.size() < prefix.size() + 5 ||
          name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - 4, 4, ".m4a") != 0) {
        continue;
      }
      const std::string part = name.substr(prefix.size(), name.size() - prefix.size() - 4);
      std::string mapped;
      std::size_t count = 0;
      for (std::size_t i = 0; i < part.size() && count < 64;) {
        const auto byte = static_cast<unsigned char>(part[i]);
        std::size_t width = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        const char c = part[i];
        const bool keep = width == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        mapped += keep ? c : '_';
        i += width;
        ++count;
      }
      std::string chosen = mapped;
      for (int n = 2; taken.count(chosen) != 0; ++n) chosen = mapped + "_" + std::to_string(n);
      taken.insert(chosen);
      tracks.push_back({chosen, video.parent_path() / name, std::nullopt, "audio", "audio/mp4"});
    }
  }
  std::filesystem::path thumb = video;
  thumb += ".thumb.jpg";
  if (is_file(thumb)) tracks.push_back({"thumbnail", thumb, std::nullopt, "thumbnail", "image/jpeg"});
  const analysis::AnalysisPaths paths = analysis::analysis_paths(video);
  if (is_file(paths.events) && is_file(paths.meta)) {
    auto version = analysis::read_package_version(video);
    const std::uint32_t v = version ? version->version : 1;
    tracks.push_back({"analysis_events", paths.events, v, "analysis_events",
                      "application/vnd.apache.parquet"});
    tracks.push_back({"analysis_meta", paths.meta, v, "analysis_meta", "application/json"});
  }
  return tracks;
}

std::vector<UploadTrack> split_analysis_tracks(std::vector<UploadTrack> tracks) {
  std::vector<UploadTrack> out;
  for (UploadTrack& track : tracks) {
    if (track.kind.rfind("analysis_", 0) == 0) out.push_back(std::move(track));
  }
  return out;
}

std::string track_key(const std::string& recording_id, const UploadTrack& track) {
  return fmt::format("{}/{}/{}", recording_id, track.name, track.package_version.value_or(0));
}

bool claim_track_upload(const std::string& key) {
  TrackRegistry& registry = track_registry();
  std::lock_guard lock(registry.mutex);
  return registry.keys.insert(key).second;
}

void release_track_upload(const std::string& key) {
  TrackRegistry& registry = track_registry();
  std::lock_guard lock(registry.mutex);
  registry.keys.erase(key);
}

void start_recording_track_uploads(std::string record_id, std::string video_path,
                                   std::uint64_t generation, TrackReason reason,
                                   runtime::Clock& clock) {
  spawn_track_uploads(std::move(record_id), build_upload_tracks(video_path), generation, reason,
                      clock);
}

void start_analysis_track_uploads(std::string record_id, std::string video_path,
                                  std::uint64_t generation, runtime::Clock& clock) {
  spawn_track_uploads(std::move(record_id), split_analysis_tracks(build_upload_tracks(video_path)),
                      generation, TrackReason::PackageRebuilt, clock);
}

PackageUpload rebuilt_package_upload(runtime::Executor executor, runtime::Clock& clock) {
  return [executor = std::move(executor), &clock](const std::string& record_id,
                                                  const std::filesystem::path& video) {
    const std::uint64_t generation = sign_in_generation();
    if (!load_rotation_token(generation)) return false;
    runtime::spawn(executor,
                   start_rebuilt_package_tracks(record_id, video.string(), generation, clock));
    return true;
  };
}

}  // namespace dl::cloud
