// The sidecar tracks of a downloaded recording: thumbnail, audio tracks and
// the analysis files, each renamed into place only when complete.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "analysis/package.hpp"
#include "base/utf8.hpp"
#include "cloud/download/download.hpp"
#include "log/log.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::cloud::download::sidecars";

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The video's stem: its file name without the last extension.
std::optional<std::string> video_stem(const fs::path& video) {
  std::string stem = video.stem().string();
  if (!dl::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

runtime::Task<Result<std::uint64_t, CloudError>> fetch_track_once(const std::string& url,
                                                                  const fs::path& temp,
                                                                  const DownloadTuning& tuning,
                                                                  runtime::Clock& clock) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  auto sent = co_await runtime::with_timeout(clock, tuning.stall_timeout,
                                             net::HttpClient::shared().send(std::move(request)));
  if (!sent) co_return Err(CloudError::timeout());
  if (!*sent) co_return Err(cloud_error_from_transport(sent->error()));
  net::HttpAnswer& answer = **sent;
  if (answer.status() < 200 || answer.status() > 299) {
    co_return Err(build_api_error(answer.status(), std::nullopt, ""));
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) co_return Err(CloudError::local("create track: " + system_text(errno)));
  std::uint64_t count = 0;
  for (;;) {
    auto chunk = co_await runtime::with_timeout(clock, tuning.stall_timeout, answer.next_chunk());
    if (!chunk) {
      ::close(fd);
      co_return Err(CloudError::timeout());
    }
    if (!*chunk) {
      ::close(fd);
      co_return Err(cloud_error_from_transport(chunk->error()));
    }
    if (!**chunk) break;
    const std::string& bytes = ***chunk;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : ENOSPC;
        ::close(fd);
        co_return Err(CloudError::local("write track: " + system_text(error)));
      }
      done += static_cast<std::size_t>(n);
    }
    count += bytes.size();
  }
  if (::close(fd) != 0) co_return Err(CloudError::local("flush track: " + system_text(errno)));
  co_return count;
}

}  // namespace

std::optional<fs::path> build_sidecar_file_name(const fs::path& video,
                                                const records::TrackDownload& track) {
  const fs::path folder = video.parent_path();
  if (track.kind == "thumbnail") {
    fs::path out = video;
    out += ".thumb.jpg";
    return out;
  }
  // The package files keep the video's whole name, ".mp4" included, as the
  // analysis reads them.
  if (track.kind == "analysis_events") return analysis::analysis_paths(video).events;
  if (track.kind == "analysis_meta") return analysis::analysis_paths(video).meta;
  if (track.kind == "audio") {
    auto stem = video_stem(video);
    if (!stem) return std::nullopt;
    std::string name;
    for (char c : track.name) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_') {
        name += c;
      }
    }
    if (name.empty()) return std::nullopt;
    return folder / (*stem + "." + name + ".m4a");
  }
  return std::nullopt;
}

runtime::Task<Result<void, CloudError>> download_sidecar_track(std::string url, fs::path target,
                                                               const DownloadTuning& tuning,
                                                               std::uint64_t expected) {
  runtime::Clock& clock = tuning.clock ? *tuning.clock : runtime::system_clock();
  fs::path temp = target;
  temp.replace_extension("dl");
  std::error_code ec;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto fetched = co_await fetch_track_once(url, temp, tuning, clock);
    if (!fetched) {
      CloudError error = std::move(fetched).error();
      std::optional<runtime::Duration> delay;
      if (is_retryable_error(error) && attempt < tuning.retry.max_attempts) {
        delay = compute_retry_delay(tuning.retry, error, attempt);
      }
      if (delay) {
        co_await runtime::sleep_for(clock, *delay);
        continue;
      }
      fs::remove(temp, ec);
      co_return Err(std::move(error));
    }
    if (*fetched != expected) {
      fs::remove(temp, ec);
      co_return Err(
          CloudError::local(fmt::format("size_mismatch: {} statt {}", *fetched, expected)));
    }
    fs::rename(temp, target, ec);
    if (ec) co_return Err(CloudError::local("rename track: " + ec.message()));
    co_return Ok();
  }
}

runtime::Task<void> download_sidecars(CloudClient client, const DownloadTuning& tuning,
                                      std::string cloud_id, fs::path video) {
  runtime::Clock& clock = tuning.clock ? *tuning.clock : runtime::system_clock();
  for (std::uint32_t listing = 1;; ++listing) {
    std::optional<std::vector<records::TrackDownload>> tracks;
    for (std::uint32_t attempt = 1;; ++attempt) {
      auto page = co_await list_recording_tracks(client, cloud_id);
      if (page) {
        tracks = std::move(*page);
        break;
      }
      std::optional<runtime::Duration> delay;
      if (is_retryable_error(page.error()) && attempt < tuning.retry.max_attempts) {
        delay = compute_retry_delay(tuning.retry, page.error(), attempt);
      }
      if (!delay) {
        DL_WARN(kTarget, "[cloud] tracks von {} nicht lesbar: {}", cloud_id,
                display_cloud_error(page.error()));
        co_return;
      }
      co_await runtime::sleep_for(clock, *delay);
    }
    bool links_expired = false;
    for (const records::TrackDownload& track : *tracks) {
      if (!track.url) continue;
      std::optional<fs::path> target = build_sidecar_file_name(video, track);
      if (!target) continue;
      std::error_code ec;
      (void)fs::symlink_status(*target, ec);
      if (!ec) continue;  // something is there already
      auto fetched = co_await download_sidecar_track(*track.url, *target, tuning, track.size_bytes);
      if (fetched) continue;
      if (fetched.error().has_code(ApiError::Forbidden) ||
          fetched.error().has_code(ApiError::UploadExpired)) {
        links_expired = true;
        continue;
      }
      DL_WARN(kTarget, "[cloud] track {} ({}) von {}: {}", track.name, track.kind, cloud_id,
              display_cloud_error(fetched.error()));
    }
    if (!links_expired) co_return;
    DL_INFO(kTarget, "[cloud] track-Links von {} abgelaufen (Runde {})", cloud_id, listing);
    if (listing >= 2) co_return;
  }
}

}  // namespace dl::cloud
