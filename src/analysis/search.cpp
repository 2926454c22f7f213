// The fight search in a whole combat-log file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "analysis/convert.hpp"
#include "analysis/detail/files.hpp"
#include "log/log.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"
#include "wcl-parser/scan.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace detail {
// Declared by hand here, so a change to the function's parameters has to be repeated in this line.
Result<std::string, std::string> read_exact_at(int fd, std::uint64_t offset, std::uint64_t length);
}

namespace {

// Length of the circle on which times of day are compared.
constexpr std::int64_t kDayMs = 86'400'000;
// Furthest a fight's start may lie from the recording's start, two minutes either way; a distance
// of exactly 120,000 still passes.
constexpr std::int64_t kAcceptMs = 120'000;

// Milliseconds since local midnight of an epoch-millisecond time.
std::optional<std::int64_t> local_time_of_day_ms(std::int64_t epoch_ms) {
  std::int64_t seconds = epoch_ms / 1000;
  std::int64_t millis = epoch_ms % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 the
  // quotient is 0 and the remainder -1, which becomes second -1 and 999 ms, keeping the
  // millisecond part within 0 to 999.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Uses the time zone of the process. Without a result the search below considers no fight at all
  // and ends in the "kein Kampf" error.
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return std::int64_t(local.tm_hour) * 3'600'000 + std::int64_t(local.tm_min) * 60'000 +
         std::int64_t(local.tm_sec) * 1'000 + millis;
}

// Shortest way between two times of day, going across midnight if that is nearer. For 23:59:30
// (86,370,000) and 00:00:30 (30,000) the plain difference is 86,340,000, but less one day it is
// -60,000, so the result is 60,000.
std::int64_t circle_distance(std::int64_t a, std::int64_t b) {
  const std::int64_t d = a - b;
  return std::min({std::llabs(d), std::llabs(d - kDayMs), std::llabs(d + kDayMs)});
}

}  // namespace

// Works in two passes: a scan of the whole log picks the fight nearest in time of day, then only
// the log header and that fight's bytes are read again and decoded in full. The fight is looked up
// a second time in the decoded slice before its tables are written beside the video.
Result<AnalysisPaths, library::BackendError> find_fight_in_log(const Recording& recording,
                                                               const fs::path& log_file) {
  using library::BackendError;
  if (!recording.file_path) return Err(BackendError::backend("Aufnahme ohne Datei"));
  const fs::path video = *recording.file_path;

  std::ifstream scan_file;
  std::vector<char> buffer(8 * 1024);
  // Set before the file is opened, because a stream may ignore a buffer handed to it later. The
  // buffer has to stay alive until the close below.
  scan_file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  scan_file.open(log_file, std::ios::binary);
  if (!scan_file) {
    return Err(BackendError::backend("Logdatei " + log_file.string() + ": " +
                                     detail::os_error_text(errno)));
  }
  const std::uint64_t length = detail::file_length(log_file).value_or(0);
  auto scan = wcl::wcl_scan_log_window(scan_file);
  scan_file.close();
  if (!scan) return Err(BackendError::backend("Kampfsuche: " + scan.error().display()));

  const std::optional<std::int64_t> recorded = local_time_of_day_ms(recording.started_at);
  const bool has_key = recording.keystone.has_value();
  const std::uint32_t key_level = has_key ? recording.keystone->keystone_level : 0;
  const wcl::WclScanFight* chosen = nullptr;
  std::int64_t chosen_distance = 0;
  if (recorded) {
    for (const wcl::WclScanFight& candidate : scan->fights) {
      // A fight without a start time can't be compared and is never chosen.
      if (!candidate.start_ms) continue;
      const std::int64_t distance = circle_distance(*candidate.start_ms, *recorded);
      if (distance > kAcceptMs) continue;
      // Ids only rule a fight out when both sides have one; if either is missing, time alone
      // decides. The keystone level below is treated the same way.
      if (recording.encounter_id && candidate.encounter_id &&
          *recording.encounter_id != std::int64_t(*candidate.encounter_id)) {
        continue;
      }
      if (has_key && candidate.keystone_level && *candidate.keystone_level != key_level) continue;
      // The strict comparison keeps the earlier entry of the list when two fights are equally
      // near.
      if (chosen == nullptr || distance < chosen_distance) {
        // Points into scan->fights, so scan must stay alive and unchanged until the last use of
        // chosen.
        chosen = &candidate;
        chosen_distance = distance;
      }
    }
  }
  if (chosen == nullptr) {
    return Err(BackendError::backend("kein Kampf im Log passt zu dieser Aufnahme (" +
                                     std::to_string(scan->fights.size()) + " Kämpfe gescannt)"));
  }

  const int fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(BackendError::backend("Logdatei: " + detail::os_error_text(errno)));
  std::string slice;
  // Appends the bytes from `from` up to but not including `to` to slice. An empty or reversed
  // range adds nothing and counts as success.
  auto read_part = [&](std::uint64_t from, std::uint64_t to) -> Result<void, std::string> {
    if (to <= from) return Ok();
    auto part = detail::read_exact_at(fd, from, to - from);
    if (!part) return Err(std::move(part).error());
    slice.append(*part);
    return Ok();
  };
  if (scan->header) {
    if (auto r = read_part(scan->header->first, scan->header->second); !r) {
      ::close(fd);
      return Err(BackendError::backend(r.error()));
    }
    // Ends the header with a line break, so that the fight's first line can't run on from the
    // header's last one.
    if (slice.empty() || slice.back() != '\n') slice.push_back('\n');
  }
  const auto [from, to] = wcl::fight_byte_range(*chosen, length);
  // The result is checked only after the close, so the descriptor is released on failure too.
  auto r = read_part(from, to);
  ::close(fd);
  if (!r) return Err(BackendError::backend(r.error()));

  const wcl::WclParser state = wcl::wcl_event_record_writer(slice, recording.id);
  slice.clear();
  const wcl::WclFight* matched = nullptr;
  size_t matches = 0;
  for (const wcl::WclFight& fight : state.fights) {
    if (static_cast<std::uint8_t>(fight.kind) != chosen->kind) continue;
    if (chosen->encounter_id && fight.encounter_id &&
        *chosen->encounter_id != *fight.encounter_id) {
      continue;
    }
    // Allows two seconds between the scan's start and the decoded one: 1,500 ms apart still
    // matches, 2,001 does not. The chosen fight has a start here, since the scan loop skips those
    // without.
    if (chosen->start_ms && std::llabs(fight.start_ms - *chosen->start_ms) > 2'000) continue;
    matched = &fight;
    ++matches;
  }
  // Exactly one match is required. With none there is nothing to export, and with several matched
  // would merely be the last of them.
  if (matches != 1) {
    return Err(BackendError::backend("Kampf " + std::to_string(chosen->fight_number) +
                                     " aus dem Scan fehlt im Ausschnitt (" +
                                     std::to_string(state.fights.size()) + " Kaempfe dekodiert)"));
  }
  auto tables = wcl::parse_log_slice(state, {matched->fight_id});
  if (!tables) return Err(BackendError::backend("Export: " + tables.error().display()));
  AnalysisPaths paths = analysis_paths(video);
  paths.unreadable_stamps = state.unreadable_stamps;
  // Comes before the write, so the cached analysis is already dropped even if writing the new
  // package fails.
  forget_cached_analysis(video);
  if (auto written = write_analysis_package(paths, tables->first, tables->second); !written) {
    return Err(BackendError::backend(written.error()));
  }
  if (state.unreadable_stamps > 0)
    DL_WARN(kAnalysisTarget, "analysis: {}: {} lines with an unreadable time stamp", recording.id,
            state.unreadable_stamps);
  DL_INFO(kAnalysisTarget, "analysis: fight {} → {} ({} bytes) + {}", matched->fight_id,
          paths.events.string(), detail::file_length(paths.events).value_or(0),
          paths.meta.string());
  return paths;
}

}  // namespace dl::analysis
