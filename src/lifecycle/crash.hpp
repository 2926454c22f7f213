// Crash capture and the session marker. At every start the crash folder
// (logs/crash) is checked for "session.running": a marker left there means
// the previous process died or was killed, and a report of that session
// ("last-session-{start}.txt": its crash lines, crash texts and the system
// log's crash entries since it started) is written and logged at ERROR. Then
// a fresh marker (pid, start time, version) is written, crash texts beyond
// the newest three are deleted and the fatal-signal capture is installed.
// The orderly exit and the session end delete the marker. Nothing here ever
// fails its caller: file errors are swallowed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dl::lifecycle {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC: "+00:00", a fraction of 3, 6 or 9 digits as needed.
std::string format_rfc3339(WallTime time);
// Any offset ("Z" or ±HH:MM), any fraction; none when not such a time.
std::optional<WallTime> parse_rfc3339(std::string_view text);
// "%Y%m%d-%H%M%S" in UTC.
std::string crash_stamp(WallTime time);

struct PreviousSession {
  std::uint32_t pid = 0;
  WallTime started;
  std::string version;  // "?" when the marker has no third line
};
std::optional<PreviousSession> parse_session_marker(std::string_view text);

struct CrashDump {
  WallTime written;
  std::filesystem::path path;
};
// Every "*.dmp" of the folder, newest first; empty when unreadable.
std::vector<CrashDump> list_crash_dumps(const std::filesystem::path& crash_dir);

// The system log's crash entries of this program since a time, as text; Err
// with the reason when the log cannot be read.
using CrashEventQuery = std::function<Result<std::string, std::string>(WallTime since)>;
// journalctl's entries of systemd-coredump, newest first, at most 30.
CrashEventQuery system_crash_events();

struct CrashCaptureEnv {
  std::string version;
  std::uint32_t pid = 0;
  WallTime now;
  CrashEventQuery events;
  bool install_signal_capture = true;
};
// The report on `previous` (steps of the start check), without writing it.
std::string previous_session_report(const std::filesystem::path& crash_dir,
                                    const PreviousSession& previous, const CrashEventQuery& events);

// The start check with this process's facts, then the signal capture.
void install_crash_handler(const std::filesystem::path& logs_dir);
void install_crash_handler(const std::filesystem::path& logs_dir, const CrashCaptureEnv& env);

// Deletes logs_dir/crash/session.running; errors are ignored.
void clear_session_marker(const std::filesystem::path& logs_dir);

}  // namespace dl::lifecycle
