#include "cloud/media_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/decimal.hpp"
#include "cloud/endpoint.hpp"
#include "cloud/error.hpp"
#include "log/log.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kRecordingsTarget = "dusklanterns::cloud::recordings";
constexpr const char* kProbeTarget = "video_probe";
constexpr std::uint64_t kFirstRangeEnd = 65'535;
constexpr std::uint64_t kBoxHeader = 16;
constexpr int kBoxWalkLimit = 64;
constexpr std::size_t kBoxesListed = 12;
constexpr std::uint64_t kMaxMoov = 8'388'608;
constexpr std::uint64_t kThroughputMinSize = 4'194'304;
constexpr std::uint64_t kThroughputBytes = 2'097'152;

constexpr const char* kProbeHeaders[] = {
    "content-length", "content-range", "accept-ranges",    "content-type",
    "cache-control",  "cdn-cache",     "cdn-cachedat",     "cdn-edgestorageid",
    "cdn-pullzone",   "cdn-requestid", "server",           "age",
    "etag",           "last-modified", "content-encoding", "transfer-encoding"};

constexpr const char* kSampleEntries[] = {"hvc1", "hev1", "avc1", "avc3",
                                          "av01", "vp09", "mp4a", "Opus"};

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

bool is_visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::uint64_t be(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

bool is_allowed_media_host(std::string_view address) {
  auto url = net::parse_url(address);
  if (!url || url->host.empty()) return false;
  const std::string& host = url->host;
  auto allowed = [&host](std::string_view domain) {
    if (domain.empty()) return false;
    if (host == domain) return true;
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), std::string::npos, domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
  };
  if (allowed(service_host())) return true;
  for (std::string_view domain : kMediaCdnDomains) {
    if (allowed(domain)) return true;
  }
  DL_WARN(kRecordingsTarget, "ignoring a playback URL on {}", host);
  return false;
}

runtime::Task<Result<MediaRangeResult, std::string>> fetch_media_range(std::string address,
                                                                       std::uint64_t first,
                                                                       std::uint64_t last) {
  const auto start = std::chrono::steady_clock::now();
  net::HttpRequest request;
  request.url = std::move(address);
  request.headers.push_back({"Range", fmt::format("bytes={}-{}", first, last), false});
  auto answer = co_await net::HttpClient::shared().send(std::move(request));
  if (!answer) co_return Err(net::describe_error_chain(answer.error()));
  MediaRangeResult result;
  result.head_ms = elapsed_ms(start);
  result.status = answer->status();
  result.headers = answer->headers();
  const std::uint64_t wanted = last - first + 1;
  while (result.body.size() < wanted) {
    auto chunk = co_await answer->next_chunk();
    if (!chunk) {
      co_return Err(fmt::format("abbruch nach {} B: {}", result.body.size(),
                                net::describe_error_chain(chunk.error())));
    }
    if (!*chunk) break;
    result.body += **chunk;
  }
  if (result.body.size() > wanted) result.body.resize(wanted);
  result.total_ms = elapsed_ms(start);
  co_return result;
}

std::optional<std::uint64_t> parse_content_range(const HeaderList& headers, std::uint16_t status) {
  if (const std::string* range = find_header(headers, "content-range");
      range && is_visible(*range)) {
    const std::size_t slash = range->rfind('/');
    if (slash != std::string::npos) {
      if (auto size = parse_decimal<std::uint64_t>(std::string_view(*range).substr(slash + 1))) {
        return size;
      }
    }
  }
  if (status != 200) return std::nullopt;
  const std::string* length = find_header(headers, "content-length");
  if (!length || !is_visible(*length)) return std::nullopt;
  return parse_decimal<std::uint64_t>(*length);
}

std::string list_probe_headers(const HeaderList& headers) {
  std::vector<std::string> parts;
  for (const char* name : kProbeHeaders) {
    const std::string* value = find_header(headers, name);
    if (!value) continue;
    parts.push_back(fmt::format("{}={}", name, is_visible(*value) ? *value : std::string("?")));
  }
  return join(parts, " · ");
}

std::optional<BoxEntry> parse_box_header(std::string_view bytes, std::uint64_t offset,
                                         std::uint64_t file_size) {
  if (bytes.size() < 8) return std::nullopt;
  BoxEntry box;
  box.offset = offset;
  for (std::size_t i = 4; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    box.type += (c >= '!' && c <= '~') ? static_cast<char>(c) : '?';
  }
  const std::uint64_t size = be(bytes, 0, 4);
  if (size == 0) {
    box.size = offset > file_size ? 0 : file_size - offset;
  } else if (size == 1) {
    if (bytes.size() < 16) return std::nullopt;
    box.size = be(bytes, 8, 8);
  } else {
    box.size = size;
  }
  return box;
}

std::string judge_moov_placement(const std::vector<BoxEntry>& boxes, std::uint64_t file_size,
                                 bool reached_end) {
  const BoxEntry* moov = nullptr;
  const BoxEntry* mdat = nullptr;
  std::size_t moofs = 0;
  for (const BoxEntry& box : boxes) {
    if (box.type == "moov" && !moov) moov = &box;
    if (box.type == "mdat" && !mdat) mdat = &box;
    if (box.type == "moof") ++moofs;
  }
  if (moofs > 0) {
    return fmt::format(
        "FRAGMENTIERT ({}{} moof): Player muss Fragmente lesen, um Laenge und Sprungziele zu "
        "kennen",
        moofs, reached_end ? "" : "+");
  }
  if (!moov) {
    return reached_end ? "KEIN moov: Datei unvollstaendig oder kaputt"
                       : "moov nicht in den ersten Boxen gefunden";
  }
  if (mdat && mdat->offset < moov->offset) {
    return fmt::format(
        "moov HINTEN bei {:.1f} von {:.1f} MB: Player braucht eine Range-Anfrage ans Dateiende",
        mb(moov->offset), mb(file_size));
  }
  return fmt::format("moov vorne bei {} B ({:.2f} MB), faststart", moov->offset, mb(moov->size));
}

std::string name_media_codecs(std::string_view moov) {
  std::vector<std::string> found;
  for (const char* name : kSampleEntries) {
    if (moov.find(name) != std::string_view::npos) found.emplace_back(name);
  }
  if (moov.find("mvex") != std::string_view::npos) found.emplace_back("mvex(fragmentiert)");
  if (found.empty()) return "keine bekannten Codecs";
  return join(found, ", ");
}

runtime::Task<void> probe_remote_media(std::string address, std::string tag) {
  std::vector<std::string> lines;
  auto report = [&lines, &tag] {
    for (const std::string& line : lines) DL_INFO(kProbeTarget, "{}: {}", tag, line);
  };

  auto first = co_await fetch_media_range(address, 0, kFirstRangeEnd);
  if (!first) {
    lines.push_back("anfrage fehlgeschlagen: " + first.error());
    report();
    co_return;
  }
  const bool ranged = first->status == 206;
  lines.push_back(fmt::format("range 0-{}: status {} ({}), erstes byte {} ms, {} B in {} ms",
                              kFirstRangeEnd, first->status,
                              ranged ? "range ok" : "RANGE IGNORIERT", first->head_ms,
                              first->body.size(), first->total_ms));
  lines.push_back("header: " + list_probe_headers(first->headers));
  const std::optional<std::uint64_t> size = parse_content_range(first->headers, first->status);
  if (!size) {
    lines.push_back("dateigroesse unbekannt");
    report();
    co_return;
  }
  lines.push_back(fmt::format("dateigroesse {:.1f} MB", mb(*size)));
  if (first->status > 399) {
    report();
    co_return;
  }

  std::vector<BoxEntry> boxes;
  std::uint64_t offset = 0;
  bool reached_end = false;
  for (int examined = 0;; ++examined) {
    if (examined >= kBoxWalkLimit) break;
    if (offset >= *size) {
      reached_end = true;
      break;
    }
    std::string header;
    if (offset + kBoxHeader <= first->body.size()) {
      header = first->body.substr(offset);
    } else if (ranged) {
      const std::uint64_t last = std::min(offset + kBoxHeader - 1, *size - 1);
      auto fetched = co_await fetch_media_range(address, offset, last);
      if (!fetched) {
        lines.push_back(fmt::format("box-kopf bei {}: {}", offset, fetched.error()));
        break;
      }
      if (fetched->status != 206) {
        lines.push_back(fmt::format("box-kopf bei {}: status {}", offset, fetched->status));
        break;
      }
      header = std::move(fetched->body);
    } else {
      break;
    }
    std::optional<BoxEntry> box = parse_box_header(header, offset, *size);
    if (!box) break;
    if (box->size < 8) {
      lines.push_back(
          fmt::format("ungueltige box '{}' bei {} (groesse {})", box->type, offset, box->size));
      break;
    }
    offset += box->size;
    boxes.push_back(std::move(*box));
  }

  std::vector<std::string> listed;
  for (std::size_t i = 0; i < boxes.size() && i < kBoxesListed; ++i) {
    listed.push_back(fmt::format("{}@{:.1f}MB({:.2f}MB)", boxes[i].type, mb(boxes[i].offset),
                                 mb(boxes[i].size)));
  }
  std::string box_line = join(listed, " · ");
  if (boxes.size() > kBoxesListed) {
    box_line += fmt::format(" · … {} weitere", boxes.size() - kBoxesListed);
  }
  lines.push_back("boxen: " + box_line);
  lines.push_back("aufbau: " + judge_moov_placement(boxes, *size, reached_end));

  auto moov = std::find_if(boxes.begin(), boxes.end(),
                           [](const BoxEntry& box) { return box.type == "moov"; });
  if (moov != boxes.end() && moov->size <= kMaxMoov && ranged) {
    auto fetched = co_await fetch_media_range(address, moov->offset, moov->offset + moov->size - 1);
    if (!fetched) {
      lines.push_back("moov laden: " + fetched.error());
    } else {
      lines.push_back(fmt::format("moov {:.2f} MB geladen in {} ms: {}", mb(moov->size),
                                  fetched->total_ms, name_media_codecs(fetched->body)));
    }
  }

  if (ranged && *size > kThroughputMinSize) {
    const std::uint64_t from = *size / 2;
    auto fetched = co_await fetch_media_range(address, from, from + kThroughputBytes - 1);
    if (!fetched) {
      lines.push_back("durchsatz mitte: " + fetched.error());
    } else {
      const std::uint64_t ms = std::max<std::uint64_t>(fetched->total_ms, 1);
      const double rate = mb(fetched->body.size()) / (static_cast<double>(ms) / 1000.0);
      const std::string* cache = find_header(fetched->headers, "cdn-cache");
      lines.push_back(fmt::format(
          "durchsatz mitte: {:.1f} MB/s ({} B in {} ms, erstes byte {} ms, cdn-cache={})", rate,
          fetched->body.size(), fetched->total_ms, fetched->head_ms,
          cache && is_visible(*cache) ? *cache : std::string("-")));
    }
  }
  report();
}

}  // namespace dl::cloud
