// Predicates over single items of a folder listing, for the scans of other
// modules (game-install detection, repair of aborted recordings, crash
// reporting, crash capture, the diagnostics report's newest log). A listing
// error item is always dropped. Names are compared byte for byte
// (case-sensitive); on this platform a name is bytes, its exact text form
// exists when they are valid UTF-8, and its lossy form replaces invalid
// bytes with U+FFFD. None of them sorts, logs or reports; pure except
// keep_flavour_folder, which asks the file system whether the entry is a
// folder. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dl::analysis {

struct ListingEntry {
  std::filesystem::path folder;  // the listed folder
  std::string name;              // as the listing reports it
  std::int64_t last_write = 0;   // 100 ns ticks since 1601-01-01, as listed
};
// None: an item the listing reported as an error.
using ListingItem = std::optional<ListingEntry>;

// A folder (links followed; a failing query counts as none) whose lossy
// name is at least 3 bytes, begins and ends with "_".
std::optional<ListingEntry> keep_flavour_folder(const ListingItem& item);
// The full path when the exact name begins with `prefix`, is at least 4
// bytes and ends with ".m4a" (prefix and suffix may share bytes).
std::optional<std::filesystem::path> keep_sidecar_audio_path(std::string_view prefix,
                                                             const ListingItem& item);
// (last-write time, full path) when the name's extension (after the last
// "."; none for a leading-dot-only name or "..") is exactly "dmp".
std::optional<std::pair<std::int64_t, std::filesystem::path>> keep_crash_dump(
    const ListingItem& item);
// The full path when the lossy name begins with "last-session-".
std::optional<std::filesystem::path> keep_last_session_file(const ListingItem& item);

using NewestLog = std::pair<std::int64_t, std::filesystem::path>;
// One step of the newest-log search: an item whose lossy name passes the
// app-log test replaces `best` unless best's time is greater.
NewestLog newest_log_fold_step(NewestLog best, const ListingItem& item);
// The whole search: the first passing entry starts, every later item folds.
template <typename Items>
std::optional<NewestLog> newest_app_log(const Items& items);

}  // namespace dl::analysis

#include "records/log_files.hpp"

template <typename Items>
std::optional<dl::analysis::NewestLog> dl::analysis::newest_app_log(const Items& items) {
  std::optional<NewestLog> best;
  for (const ListingItem& item : items) {
    if (best) {
      best = newest_log_fold_step(std::move(*best), item);
    } else if (item) {
      // The name test of the fold, for the starting entry.
      auto folded = newest_log_fold_step(NewestLog{INT64_MIN, {}}, item);
      if (!folded.second.empty()) best = std::move(folded);
    }
  }
  return best;
}
