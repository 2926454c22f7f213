// The ranged video transfer and the small helpers the download shares.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "cloud/download/download.hpp"
#include "cloud/download/download_race.hpp"
#include "json/envelope.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "records/selection.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::cloud::download::fetch";

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

struct BodyEnded {};
struct LinkRefused {};
struct StoppedBy {
  TransferControl value;
};
using Attempt = std::variant<BodyEnded, LinkRefused, StoppedBy, CloudError>;

// Outcome of the link request: the link, "give up for now" (a retryable error
// used up its tries), or a failure.
struct LinkGiveUp {};
using LinkOutcome = std::variant<records::DownloadLink, LinkGiveUp, CloudError>;

runtime::Task<Result<records::DownloadLink, CloudError>> request_download_link_once(
    CloudClient client, const std::string& cloud_id) {
  if (auto checked = check_path_id(cloud_id); !checked) co_return Err(std::move(checked).error());
  ApiRequest request =
      build_api_request(client, Method::Get, "/recordings/" + cloud_id + "/download");
  auto answer = co_await send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  auto body = co_await read_json_response(*answer);
  if (!body) co_return Err(std::move(body).error());
  auto link = json::deserialize_envelope<records::DownloadLink>(*body);
  if (!link) co_return Err(CloudError::decode(link.error().text()));
  std::optional<std::string> url = records::keep_https_playback_url(link->url);
  if (!url) co_return Err(CloudError::decode("download url is not https"));
  link->url = std::move(*url);
  co_return std::move(*link);
}

runtime::Task<LinkOutcome> request_download_link(const CloudClient& client,
                                                 const DownloadTuning& tuning,
                                                 const std::string& cloud_id,
                                                 runtime::Clock& clock) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto link = co_await request_download_link_once(client, cloud_id);
    if (link) co_return std::move(*link);
    CloudError error = std::move(link).error();
    if (!is_retryable_error(error)) co_return error;
    std::optional<runtime::Duration> delay;
    if (attempt < tuning.retry.max_attempts)
      delay = compute_retry_delay(tuning.retry, error, attempt);
    if (!delay) co_return LinkGiveUp{};
    co_await runtime::sleep_for(clock, *delay);
  }
}

// Appends the body to the part file. `written` is the part file's length in
// effect; the result is body ended, stopped, or an error.
runtime::Task<Attempt> write_body(
    net::HttpAnswer& answer, const fs::path& part, std::uint64_t written, std::uint64_t expected,
    const DownloadTuning& tuning, const TransferReceiver& control, runtime::Clock& clock,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const int fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) co_return CloudError::local("open part: " + system_text(errno));
  Attempt result = BodyEnded{};
  runtime::SteadyTime last_report = clock.now();
  for (;;) {
    // A piece that is there already is taken as the race below would take it
    // (a ready piece wins over a stop), without its timer.
    auto ready = answer.ready_chunk();
    if (!ready) {
      auto raced = co_await race_control(control, clock, tuning.stall_timeout, answer.next_chunk());
      if (raced.control) {
        result = StoppedBy{*raced.control};
        break;
      }
      if (!raced.value) {
        result = CloudError::timeout();
        break;
      }
      ready = std::move(*raced.value);
    }
    auto& chunk = *ready;
    if (!chunk) {
      result = cloud_error_from_transport(chunk.error());
      break;
    }
    if (!*chunk) break;  // the end of the body
    const std::string& bytes = **chunk;
    if (written + bytes.size() > expected) {
      result = CloudError::local("size_mismatch");
      break;
    }
    std::size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = CloudError::local("write part: " + system_text(n < 0 ? errno : ENOSPC));
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (failed) break;
    written += bytes.size();
    const runtime::SteadyTime now = clock.now();
    if (now - last_report >= tuning.progress_interval) {
      last_report = now;
      if (progress) progress(written, expected);
    }
  }
  if (::close(fd) != 0) result = CloudError::local("flush part: " + system_text(errno));
  co_return result;
}

runtime::Task<Attempt> one_attempt(
    const records::DownloadLink& link, const fs::path& part, std::uint64_t length,
    const DownloadTuning& tuning, const TransferReceiver& control, runtime::Clock& clock,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const std::uint64_t expected = link.size_bytes;
  net::HttpRequest request;
  request.method = "GET";
  request.url = link.url;
  if (length > 0) request.headers.push_back({"range", "bytes=" + std::to_string(length) + "-"});
  auto raced = co_await race_control(control, clock, tuning.stall_timeout,
                                     net::HttpClient::shared().send(std::move(request)));
  if (raced.control) co_return StoppedBy{*raced.control};
  if (!raced.value) co_return CloudError::timeout();
  if (!*raced.value) co_return cloud_error_from_transport(raced.value->error());
  net::HttpAnswer& answer = **raced.value;
  const std::uint16_t status = answer.status();
  if (status == 200) {
    if (auto stated = answer.header("content-length")) {
      if (*stated != std::to_string(expected)) co_return CloudError::local("size_mismatch");
    }
    if (length > 0) {
      if (auto cut = truncate_part_file(part); !cut) co_return std::move(cut).error();
    }
    co_return co_await write_body(answer, part, 0, expected, tuning, control, clock, progress);
  }
  if (status == 206) {
    auto range = parse_download_content_range(answer);
    if (range && range->second != expected) co_return CloudError::local("size_mismatch");
    if (range && range->first == length) {
      co_return co_await write_body(answer, part, length, expected, tuning, control, clock,
                                    progress);
    }
    if (auto cut = truncate_part_file(part); !cut) co_return std::move(cut).error();
    co_return BodyEnded{};
  }
  if (status == 403 || status == 410) {
    DL_INFO(kTarget, "[cloud] download-Link abgelaufen ({}), hole einen neuen", status);
    co_return LinkRefused{};
  }
  if (status == 416) {
    if (auto cut = truncate_part_file(part); !cut) co_return std::move(cut).error();
    co_return BodyEnded{};
  }
  co_return build_api_error(status, std::nullopt, "");
}

VideoFetchResult interrupted(TransferPauseReason reason) {
  VideoFetchResult out;
  out.kind = VideoFetchResult::Kind::Interrupted;
  out.reason = reason;
  return out;
}

VideoFetchResult stopped_by(TransferControl value) {
  VideoFetchResult out;
  out.kind = VideoFetchResult::Kind::Stopped;
  out.control = value;
  return out;
}

VideoFetchResult done_with(std::uint64_t size) {
  VideoFetchResult out;
  out.size = size;
  return out;
}

}  // namespace

std::string serialize_download_progress(const DownloadProgress& progress) {
  static constexpr const char* kPhases[] = {"preparing", "downloading", "finishing"};
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string(progress.id);
  w.key("received");
  w.u64(progress.received);
  w.key("total");
  w.u64(progress.total);
  w.key("status");
  w.string(kPhases[static_cast<int>(progress.status)]);
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("{}");
}

fs::path build_download_temp_name(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !dl::is_valid_utf8(name)) name = "video.mp4";
  return target.parent_path() / ("download." + name + ".part");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range_value(
    std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  value = trim_ascii(value, " \t");
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) {
    return parse_decimal<std::uint64_t>(trim_ascii(text, " \t"));
  };
  auto start = number(range.substr(0, dash));
  auto total = number(value.substr(slash + 1));
  if (!start || !total) return std::nullopt;
  return std::make_pair(*start, *total);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_download_content_range(
    const net::HttpAnswer& answer) {
  auto value = answer.header("content-range");
  if (!value) return std::nullopt;
  return parse_content_range_value(*value);
}

Result<void, CloudError> truncate_part_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Err(CloudError::local(system_text(errno)));
  }
  if (::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return Err(CloudError::local(system_text(error)));
  }
  ::close(fd);
  return Ok();
}

runtime::Task<Result<VideoFetchResult, CloudError>> fetch_recording_video(
    CloudClient client, const DownloadTuning& tuning, TransferReceiver control,
    std::string cloud_id, fs::path target,
    std::function<void(std::uint64_t, std::uint64_t)> progress) {
  runtime::Clock& clock = tuning.clock ? *tuning.clock : runtime::system_clock();
  const fs::path part = build_download_temp_name(target);
  std::error_code ec;
  fs::file_status part_status = fs::status(part, ec);
  if (!fs::exists(part_status) && fs::is_regular_file(target, ec)) {
    co_return done_with(file_length(target));
  }

  std::optional<records::DownloadLink> link;
  std::uint32_t attempt = 1;
  std::uint32_t refused_links = 0;
  for (;;) {
    const TransferControl now = control.current();
    if (now != TransferControl::Run) {
      co_return stopped_by(now);
    }
    if (!link) {
      LinkOutcome got = co_await request_download_link(client, tuning, cloud_id, clock);
      if (auto* error = std::get_if<CloudError>(&got)) co_return Err(std::move(*error));
      if (std::holds_alternative<LinkGiveUp>(got)) {
        co_return interrupted(TransferPauseReason::Network);
      }
      link = std::get<records::DownloadLink>(std::move(got));
    }
    const std::uint64_t expected = link->size_bytes;
    std::uint64_t length = file_length(part);
    if (length > expected) {
      if (auto cut = truncate_part_file(part); !cut) co_return Err(std::move(cut).error());
      length = 0;
    }
    if (length == expected) {
      co_return done_with(expected);
    }
    if (part.has_parent_path() && tuning.free_space) {
      const std::uint64_t needed = expected - length + tuning.space_reserve;
      if (auto free = tuning.free_space(part.parent_path()); free && *free < needed) {
        VideoFetchResult full;
        full.kind = VideoFetchResult::Kind::NoSpace;
        full.needed = needed;
        full.free = *free;
        co_return full;
      }
    }
    if (progress) progress(length, expected);
    const std::uint64_t start_length = length;

    Attempt outcome = co_await one_attempt(*link, part, length, tuning, control, clock, progress);
    const std::uint64_t end_length = file_length(part);

    if (std::holds_alternative<BodyEnded>(outcome)) {
      if (end_length == expected) {
        co_return done_with(end_length);
      }
      attempt = end_length > start_length ? 1 : attempt + 1;
      if (attempt <= tuning.range_attempts) continue;
      co_return interrupted(TransferPauseReason::Network);
    }
    if (std::holds_alternative<LinkRefused>(outcome)) {
      if (++refused_links > tuning.link_rounds) {
        DL_WARN(kTarget, "[cloud] download {}: auch {} neue Links abgelehnt", cloud_id,
                tuning.link_rounds);
        co_return interrupted(TransferPauseReason::UrlRefreshFailed);
      }
      link.reset();
      continue;
    }
    if (auto* stopped = std::get_if<StoppedBy>(&outcome)) {
      co_return stopped_by(stopped->value);
    }
    CloudError error = std::get<CloudError>(std::move(outcome));
    if (!is_retryable_error(error)) co_return Err(std::move(error));
    if (end_length > start_length) attempt = 1;
    DL_WARN(kTarget, "[cloud] download {} Versuch {}/{}: {}", cloud_id, attempt,
            tuning.range_attempts, display_cloud_error(error));
    if (attempt >= tuning.range_attempts) {
      co_return interrupted(TransferPauseReason::Network);
    }
    std::optional<runtime::Duration> delay = compute_retry_delay(tuning.retry, error, attempt);
    if (!delay) {
      co_return interrupted(TransferPauseReason::Network);
    }
    if (auto stop = co_await select_control_or_sleep(clock, *delay, control)) {
      co_return stopped_by(*stop);
    }
    ++attempt;
  }
}

}  // namespace dl::cloud
