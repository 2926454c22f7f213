/*
 * Turns a fatal signal into one line in a shared log and a separate text file with a backtrace.
 * install_crash_signal_capture copies the folder and version into fixed global buffers, raises a
 * flag and then installs the handler. When a signal arrives, write_crash_files checks that flag,
 * builds its text in stack buffers and hands it to plain file descriptors. The formatting helpers
 * here exist because the handler must not allocate or use stdio or locale code, any of which may
 * have been interrupted halfway.
 */
#include "platform/crash/crash_signal.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/crash/detail/crash_files.hpp"
#include "platform/crash/fatal_signal.hpp"

namespace dl::platform {
namespace {

constexpr std::size_t kPathMax = 3072;

char g_crash_dir[kPathMax] = {};
char g_version[64] = {};
// Stored with release after both buffers are filled and loaded with acquire in the handler, so a
// handler that sees true also sees complete strings.
std::atomic<bool> g_folder_set{false};  // g_crash_dir and g_version are written

// A fixed buffer that text is appended to without allocation.
struct Line {
  char data[kPathMax + 512];
  std::size_t size = 0;
  // Stops one byte short of the buffer, so data[size] is still a valid index for the terminator
  // callers add before using the text as a path. Text that does not fit is cut silently.
  void add(const char* text) {
    while (*text && size + 1 < sizeof data) data[size++] = *text++;
  }
  void add_char(char c) {
    if (size + 1 < sizeof data) data[size++] = c;
  }
  // Digits come out lowest first, are padded with zeros up to width and are then added in reverse.
  // Signal 11 in base 16 with width 8 gives "0000000B"; width 0 means no padding, and zero still
  // prints one digit. The bases used here, 10 and 16, need at most 20 digits for 64 bits.
  void add_uint(std::uint64_t value, int base, int width, bool upper) {
    char digits[32];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      digits[n++] = set[value % static_cast<std::uint64_t>(base)];
      value /= static_cast<std::uint64_t>(base);
    } while (value != 0);
    while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
    while (n > 0) add_char(digits[--n]);
  }
};

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a calendar date (proleptic Gregorian).
Civil civil_from_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 second becomes day -1
  // with 86399 seconds left.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Moves day 0 to 0000-03-01. With years starting in March the leap day falls last, so month
  // lengths follow one formula, and 146097 days make a full 400-year era. Day 11016 becomes
  // 730484: era 4, doe 146096, yoe 399, doy 365, mp 11, which yields 2000-02-29.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest % 3600 / 60), static_cast<unsigned>(rest % 60)};
}

void add_rfc3339(Line& line, const timespec& now) {
  const Civil c = civil_from_seconds(now.tv_sec);
  line.add_uint(static_cast<std::uint64_t>(c.year), 10, 4, false);
  line.add_char('-');
  line.add_uint(c.month, 10, 2, false);
  line.add_char('-');
  line.add_uint(c.day, 10, 2, false);
  line.add_char('T');
  line.add_uint(c.hour, 10, 2, false);
  line.add_char(':');
  line.add_uint(c.minute, 10, 2, false);
  line.add_char(':');
  line.add_uint(c.second, 10, 2, false);
  const auto nanos = static_cast<std::uint64_t>(now.tv_nsec);
  // Prints the shortest of no fraction, 3, 6 or 9 digits that loses nothing: 120000000 ns gives
  // ".120", 5000 ns gives ".000005".
  if (nanos != 0) {
    line.add_char('.');
    if (nanos % 1000000 == 0) {
      line.add_uint(nanos / 1000000, 10, 3, false);
    } else if (nanos % 1000 == 0) {
      line.add_uint(nanos / 1000, 10, 6, false);
    } else {
      line.add_uint(nanos, 10, 9, false);
    }
  }
  line.add("+00:00");
}

void add_stamp(Line& line, const timespec& now) {
  const Civil c = civil_from_seconds(now.tv_sec);
  line.add_uint(static_cast<std::uint64_t>(c.year), 10, 4, false);
  line.add_uint(c.month, 10, 2, false);
  line.add_uint(c.day, 10, 2, false);
  line.add_char('-');
  line.add_uint(c.hour, 10, 2, false);
  line.add_uint(c.minute, 10, 2, false);
  line.add_uint(c.second, 10, 2, false);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A write interrupted before moving any data is retried; any other error, or a zero result,
    // drops the rest, since a crashing process has no better way to handle it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uintptr_t instruction_address(void* context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(
      static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  (void)context;
  // Zero stands for an unknown address and makes the crash line print "module=?".
  return 0;
#endif
}

}  // namespace

void detail::write_crash_files(int sig, siginfo_t* info, void* context) noexcept {
  // An empty folder would turn the paths below into files in the root directory, so it counts as
  // not set.
  if (!g_folder_set.load(std::memory_order_acquire) || g_crash_dir[0] == '\0') return;
  const int saved_errno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uintptr_t pc = instruction_address(context);

  Line dump;
  dump.add(g_crash_dir);
  dump.add("/dusklanterns-");
  add_stamp(dump, now);
  dump.add(".dmp");
  dump.data[dump.size] = '\0';

  Line line;
  add_rfc3339(line, now);
  line.add(" v");
  line.add(g_version);
  line.add(" code=0x");
  line.add_uint(static_cast<std::uint64_t>(sig), 16, 8, true);
  line.add(" addr=0x");
  line.add_uint(pc, 16, 0, true);
  line.add(" module=");
  Dl_info module{};
  if (pc != 0 && ::dladdr(reinterpret_cast<void*>(pc), &module) != 0 && module.dli_fname &&
      module.dli_fname[0] != '\0') {
    const char* name = std::strrchr(module.dli_fname, '/');
    line.add(name ? name + 1 : module.dli_fname);
    line.add("+0x");
    // The offset from the load base stays the same between runs even when the module is loaded at
    // a different address.
    line.add_uint(pc - reinterpret_cast<std::uintptr_t>(module.dli_fbase), 16, 0, true);
  } else {
    line.add("?");
  }
  // The returned name may point into this buffer, which therefore has to live until the crash text
  // is written too.
  char name_buffer[32];
  const char* thread = crash_thread_name(name_buffer);
  line.add(" thread=");
  line.add(thread);
  line.add(" dump=");
  line.add(dump.data);
  line.add_char('\n');

  Line crashes;
  crashes.add(g_crash_dir);
  crashes.add("/crashes.txt");
  crashes.data[crashes.size] = '\0';
  // The log line is written before the dump is opened, so it survives a failure there. Append mode
  // keeps earlier crashes.
  const int log_fd = ::open(crashes.data, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd >= 0) {
    write_all(log_fd, line.data, line.size);
    ::close(log_fd);
  }

  const int dump_fd = ::open(dump.data, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (dump_fd >= 0) {
    Line text;
    text.add("signal: ");
    text.add_uint(static_cast<std::uint64_t>(sig), 10, 0, false);
    text.add(" (");
    text.add(fatal_signal_name(sig));
    text.add(")\naddress: 0x");
    text.add_uint(pc, 16, 0, true);
    text.add("\nfault address: 0x");
    text.add_uint(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16, 0, true);
    text.add("\nthread: ");
    text.add(thread);
    text.add("\nversion: ");
    text.add(g_version);
    text.add("\nbacktrace:\n");
    write_all(dump_fd, text.data, text.size);
    // At most 64 frames are recorded; the symbols go straight to the descriptor because
    // backtrace_symbols would allocate.
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, dump_fd);
    ::close(dump_fd);
  }
  errno = saved_errno;
}

const char* crash_thread_name(char (&buffer)[32]) noexcept {
  std::memset(buffer, 0, sizeof buffer);
  if (::prctl(PR_GET_NAME, buffer, 0, 0, 0) != 0 || buffer[0] == '\0') return "<unnamed>";
  // A thread without a name of its own carries the program's (15 characters).
  char program[16] = {};
  // Linux keeps 15 characters of a thread name, so the program name is cut to the same length
  // before comparing. The zeroed sixteenth byte terminates it.
  std::strncpy(program, program_invocation_short_name, 15);
  if (std::strcmp(buffer, program) == 0) return "<unnamed>";
  return buffer;
}

void install_crash_signal_capture(const std::filesystem::path& crash_dir,
                                  std::string_view version) {
  if (g_folder_set.load()) return;
  const std::string& dir = crash_dir.native();
  // The 64 spare bytes cover the longest suffix added to the folder, the 33 characters of the dump
  // file name. A longer path returns before the handler is installed.
  if (dir.size() + 64 >= kPathMax) return;
  std::memcpy(g_crash_dir, dir.c_str(), dir.size() + 1);
  // Keeps at most 63 bytes, leaving room for the terminator; a string_view need not carry one.
  const std::size_t version_size = std::min(version.size(), sizeof g_version - 1);
  std::memcpy(g_version, version.data(), version_size);
  g_version[version_size] = '\0';

  g_folder_set.store(true, std::memory_order_release);
  install_fatal_signal_handler();
}

}  // namespace dl::platform
