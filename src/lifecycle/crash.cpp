/*
 * Finds out at start-up whether the previous session ended cleanly, and reports what is known if
 * it did not. A marker file with pid, start time and version is written at each start and deleted
 * by a clean shutdown, so a marker found at start-up stands for a session that never got that far.
 * The report combines minidumps, the crash list and the system journal, limited to the time since
 * that session began. The old marker must be read before the new one replaces it.
 */
#include "lifecycle/crash.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "platform/crash/crash_signal.hpp"

// POSIX leaves the declaration of environ to the program; the child process is given this
// environment.
extern char** environ;

namespace dl::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
constexpr const char* kCrashTarget = "dusklanterns::crash";
// Writing and clearing must use the same name inside the crash folder, or each clean exit would
// look like a crash at the next start.
constexpr const char* kMarker = "session.running";

// The marker's and the crash list's white space: no \v or \f.
constexpr std::string_view kBlank = " \t\r\n";

// Reads exactly count decimal digits from position at; signs and blanks are refused. A range that
// runs past the end gives false, so callers need no length check of their own. In "2024-05",
// position 5 with count 2 gives 5.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

WallTime file_time_to_wall(fs::file_time_type time) {
  return time_point_cast<nanoseconds>(file_clock::to_sys(time));
}

// Runs `argv` and collects its standard output; Err when it cannot start.
Result<std::string, std::string> capture_output(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Err(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes into the pipe, and its error output is dropped so that it
  // cannot mix with the result or reach the terminal.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The argument array must end with a null pointer. The other entries point into argv, which has
  // to stay unchanged until the spawn call returns.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return Err(std::string(std::strerror(spawned)));
  }
  // The parent has closed its write end by now; otherwise read would never see the end of the
  // output. Reading comes before waitpid because a child that fills the pipe would block, and
  // waiting for it first would then hang both sides.
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Repeats the wait when a signal interrupts it, so that the child is reaped and does not stay
  // behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // posix_spawnp reports a missing program as exit code 127 of the child.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) {
    return Err(argv[0] + std::string(": not found"));
  }
  return out;
}

}  // namespace

// Writes UTC with the shortest fraction of 0, 3, 6 or 9 digits that loses nothing: half a second
// gives .500, 250000 ns give .000250. parse_rfc3339 reads this form back from the session marker.
std::string format_rfc3339(WallTime time) {
  // floor rounds towards the past, so the nanoseconds stay non-negative for times before 1970 as
  // well.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                 unsigned(date.month()), unsigned(date.day()),
                                 clock.hours().count(), clock.minutes().count(),
                                 clock.seconds().count());
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      text += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      text += fmt::format(".{:06}", nanos / 1000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

// A UTC time for file names, without colons or fraction: 20240501-120000.
std::string crash_stamp(WallTime time) {
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::optional<WallTime> parse_rfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  // The first digits call and the size test come before any direct indexing, and the chain stops
  // at the first failure, so text[4] to text[16] exist. 20 characters are the shortest valid form:
  // 19 for date and time, plus Z.
  if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are accepted but dropped. Shorter fractions are scaled up below, so
      // .5 becomes 500000000 ns.
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Kept as signed minutes east of UTC and subtracted at the end: 12:00:00+02:00 has offset 120
    // and yields 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text makes the whole value invalid, so callers cut out the time and trim it first.
  if (at != text.size()) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // date.ok() refuses days such as 30 February. Second 60 is let through for leap seconds and
  // lands on the first second of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const sys_seconds base = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  return WallTime(base) + nanoseconds{nanos} - minutes{offset_minutes};
}

// Expects the pid, the start time and the version on one line each. The first two must be valid,
// since the report filters by the time; a missing third line gives "?", and further lines are
// ignored.
std::optional<PreviousSession> parse_session_marker(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 2) return std::nullopt;
  const std::string_view pid_text = trim_ascii(lines[0], kBlank);
  // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum. 4294967296
  // passes this test and is refused by the range check after the loop.
  if (pid_text.empty() || pid_text.size() > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : pid_text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > 0xFFFFFFFFu) return std::nullopt;
  const auto started = parse_rfc3339(trim_ascii(lines[1], kBlank));
  if (!started) return std::nullopt;
  PreviousSession session;
  session.pid = static_cast<std::uint32_t>(pid);
  session.started = *started;
  session.version =
      lines.size() >= 3 ? std::string(trim_ascii(lines[2], kBlank)) : std::string("?");
  return session;
}

std::vector<CrashDump> list_crash_dumps(const fs::path& crash_dir) {
  std::vector<CrashDump> dumps;
  std::error_code ec;
  // A missing or unreadable folder sets ec, so the loop does not start and the list stays empty.
  for (fs::directory_iterator it(crash_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".dmp") continue;
    std::error_code time_error;
    const auto written = it->last_write_time(time_error);
    if (time_error) continue;
    dumps.push_back({file_time_to_wall(written), it->path()});
  }
  // Newest first; the clean-up in install_crash_handler relies on this order to keep the right
  // files.
  std::stable_sort(dumps.begin(), dumps.end(),
                   [](const CrashDump& a, const CrashDump& b) { return a.written > b.written; });
  return dumps;
}

CrashEventQuery system_crash_events() {
  return [](WallTime since) -> Result<std::string, std::string> {
    // Rounded down to whole seconds so that an entry from the very second of the start is not
    // lost; the @ prefix marks Unix seconds for journalctl.
    const auto seconds = floor<std::chrono::seconds>(since).time_since_epoch().count();
    auto out = capture_output({"journalctl", "-q", "--no-pager", "-r", "-n", "30", "-o",
                               "short-iso", "--since", "@" + std::to_string(seconds),
                               "SYSLOG_IDENTIFIER=systemd-coredump"});
    if (!out) return Err(out.error());
    // The lines are views into the repaired text, which must outlive them.
    const std::string text = utf8_lossy(*out);
    std::string kept;
    for (std::string_view line : split_lines(text)) {
      // The limit of 30 lines applies before this filter, so the result can hold fewer. No match
      // gives an empty string, which is not an error.
      if (ascii_lower(line).find("dusklanterns") == std::string::npos) continue;
      kept += std::string(trim_ascii_end(line, " \t")) + "\n";
    }
    return kept;
  };
}

std::string previous_session_report(const fs::path& crash_dir, const PreviousSession& previous,
                                    const CrashEventQuery& events) {
  std::string report = fmt::format("Letzte Sitzung (pid {}, v{}, gestartet {}) endete nicht sauber.\n",
                                   previous.pid, previous.version,
                                   format_rfc3339(previous.started));
  std::vector<CrashDump> dumps = list_crash_dumps(crash_dir);
  // Dumps from earlier sessions still lie in the folder and do not belong to this crash.
  std::erase_if(dumps, [&](const CrashDump& d) { return d.written < previous.started; });
  const std::string crashes = read_whole_file(crash_dir / "crashes.txt").value_or("");
  for (std::string_view line : split_lines(crashes)) {
    const std::string_view rest = trim_ascii(line, kBlank);
    // Only a line whose first word is a time can be placed in the session; other lines, such as
    // blank ones, fail the parse and are left out. For a line without blanks the word is the whole
    // line.
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    const auto when = parse_rfc3339(word);
    if (!when || *when < previous.started) continue;
    report += "Crash-Filter: " + std::string(line) + "\n";
  }
  for (const CrashDump& dump : dumps) report += "Minidump: " + dump.path.string() + "\n";
  std::string event_text;
  if (events) {
    auto found = events(previous.started);
    // A failed query leaves its own text here, so the report does not go on to claim that there
    // was no coredump entry.
    event_text = found ? *found : "(Ereignisprotokoll nicht lesbar: " + found.error() + ")\n";
  }
  if (!event_text.empty()) {
    report += "systemd-coredump-Journal:\n" + event_text;
  } else {
    report +=
        "Kein systemd-coredump-Bericht: beendet per kill oder Systemmonitor, Stromausfall oder "
        "Neustart ohne Abmelden.\n";
  }
  return report;
}

// The order matters: the old marker is evaluated first, then overwritten, then old dumps are
// trimmed, and signal capture comes last. File errors are ignored throughout, so a read-only log
// folder does not stop the start.
void install_crash_handler(const fs::path& logs_dir, const CrashCaptureEnv& env) {
  const fs::path crash_dir = logs_dir / "crash";
  std::error_code ignored;
  fs::create_directories(crash_dir, ignored);
  if (auto marker = read_whole_file(crash_dir / kMarker)) {
    if (auto previous = parse_session_marker(*marker)) {
      const std::string report = previous_session_report(crash_dir, *previous, env.events);
      DL_ERROR(kCrashTarget, "CRASH in der letzten Sitzung\n{}", report);
      // Named after the start of the crashed session, so reporting the same session again replaces
      // its file instead of adding one.
      std::ofstream out(crash_dir / ("last-session-" + crash_stamp(previous->started) + ".txt"),
                        std::ios::binary | std::ios::trunc);
      out << report;
    }
  }
  {
    // Written even when the old marker could not be parsed. The three lines must match what
    // parse_session_marker expects; the inner scope closes the file, so it is flushed before the
    // next steps.
    std::ofstream out(crash_dir / kMarker, std::ios::binary | std::ios::trunc);
    out << env.pid << '\n' << format_rfc3339(env.now) << '\n' << env.version << '\n';
  }
  const std::vector<CrashDump> dumps = list_crash_dumps(crash_dir);
  // The list is sorted newest first, so indexes 0 to 2 are the dumps that stay.
  for (std::size_t i = 3; i < dumps.size(); ++i) fs::remove(dumps[i].path, ignored);
  if (env.install_signal_capture) platform::install_crash_signal_capture(crash_dir, env.version);
}

// Fills in the values of the running process; the overload above takes them as arguments and so
// works with any pid, time and event source.
void install_crash_handler(const fs::path& logs_dir) {
  CrashCaptureEnv env;
  env.version = std::string(kAppVersion);
  env.pid = static_cast<std::uint32_t>(::getpid());
  env.now = time_point_cast<nanoseconds>(system_clock::now());
  env.events = system_crash_events();
  install_crash_handler(logs_dir, env);
}

// Belongs at the end of an orderly shutdown: a crash after this call leaves no marker and is not
// reported at the next start. A marker that is already gone is no error.
void clear_session_marker(const fs::path& logs_dir) {
  std::error_code ignored;
  fs::remove(logs_dir / "crash" / kMarker, ignored);
}

}  // namespace dl::lifecycle
