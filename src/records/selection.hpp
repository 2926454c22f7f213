// Small selection steps of list processing: which crash-log lines and event-log
// entries the crash capture keeps, and which stored value a cleanup candidate's file
// names. None of them fails: a bad input only drops the item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dl::records {

// Keeps a crash-log line whose first word (after leading white space) is an RFC 3339
// date-time at or after cutoff_ms (UTC epoch milliseconds).
bool keep_crash_log_line(std::string_view line, std::int64_t cutoff_ms);

// Keeps an event-log entry that names the application's executable ("dusklanterns",
// ASCII letters compared without regard to case).
bool keep_event_log_entry(std::string_view entry);

// The value stored under the stem (the file name before its first ".") of path;
// none for no path, a file name that is not valid UTF-8, or a stem not in the map.
std::optional<std::int64_t> lookup_cleanup_file(
    const std::optional<std::filesystem::path>& path,
    const std::map<std::string, std::int64_t, std::less<>>& by_stem);

}  // namespace dl::records
