/*
 * Reports panics, std::terminate and fatal signals. Roots call report_current_panic(), which reads
 * the text and location of the exception in flight and passes them to the current hook.
 * install_panic_hook() puts a logging hook in front of the one it finds and gives std::terminate
 * and fatal signals their own entry points. The terminate path still goes through the hook; the
 * signal path does not, and writes straight to file descriptors.
 */
#include "log/panic.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "log/file_writer.hpp"
#include "log/log.hpp"
#include "platform/crash/fatal_signal.hpp"

namespace dl {

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

namespace log {
namespace {

constexpr std::string_view kNonString = "<non-string panic payload>";
constexpr std::size_t kThreadNameMax = 64;

// Plain storage so that the fatal-signal handler can read it safely.
thread_local char t_thread_name[kThreadNameMax] = {};

std::mutex g_hook_mutex;
std::shared_ptr<const PanicHook> g_hook;  // guarded by g_hook_mutex; null: default hook

void default_hook(const PanicInfo& info) {
  const std::string text = fmt::format("\nthread '{}' panicked at {}:{}:\n{}\n", thread_name(),
                                       info.file, info.line, panic_message(info));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Returns a shared copy so that the hook runs without the mutex held: a hook may replace itself,
// and one that is replaced meanwhile lives until its report ends.
std::shared_ptr<const PanicHook> current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

// The hook installed by install_panic_hook: log line, event, previous hook.
void report_with_log(const PanicInfo& info, const PanicHook& previous) {
  const std::string location = fmt::format("{}:{}", info.file, info.line);
  const std::string message = panic_message(info);
  // Collecting the backtrace is costly, so it is skipped when the line would be dropped.
  if (enabled(Level::Error)) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    DL_ERROR("dusklanterns", "PANIC at {}: {}\nthread: {}\n{}", location, message, thread_name(),
             trace.str());
  }
  if (AppHandle* handle = app_handle()) {
    (void)handle->emit("app-panic", json::to_text(json::Value(fmt::format("{}: {}", location, message))));
  }
  previous(info);
}

// --- std::terminate -------------------------------------------------------

[[noreturn]] void on_terminate() {
  if (std::current_exception()) {
    report_current_panic(std::source_location::current());
  } else {
    report_panic(PanicInfo{"<terminate>", 0, std::string("std::terminate called")});
  }
  // std::abort() runs no destructors or exit handlers, so lines still queued for the log file have
  // to be flushed first.
  flush_process_log(std::chrono::milliseconds(2000));
  ::signal(SIGABRT, SIG_DFL);  // reported already
  std::abort();
}

// --- fatal signals ----------------------------------------------------------

void write_all(int fd, const char* data, std::size_t size) {
  // write() may take only part of the data: if 60 of 100 bytes go out, the next round sends the
  // other 40. EINTR is retried; other errors end the attempt, as there is nowhere left to report
  // them.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_str(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// The report step of platform/crash's fatal-signal handler; only
// async-signal-safe calls.
void report_fatal_signal(int sig) noexcept {
  const char* name = t_thread_name[0] != '\0' ? t_thread_name : "<unnamed>";
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  const int fds[] = {STDERR_FILENO, current_log_fd()};
  for (const int fd : fds) {
    if (fd < 0) continue;
    write_str(fd, "ERROR dusklanterns: PANIC at <fatal signal>: ");
    write_str(fd, platform::fatal_signal_name(sig));
    write_str(fd, "\nthread: ");
    write_str(fd, name);
    write_str(fd, "\n");
    ::backtrace_symbols_fd(frames, depth, fd);
  }
}

}  // namespace

std::string panic_message(const PanicInfo& info) {
  return info.message ? *info.message : std::string(kNonString);
}

// Rethrows the exception in flight and lets the catch clauses sort it. Panic comes before
// std::exception, its base, or its own location would be lost and root reported instead. Another
// payload type, such as an int, leaves message empty. With no exception in flight the rethrow
// calls std::terminate.
PanicInfo current_panic_info(std::source_location root) {
  PanicInfo info{root.file_name(), static_cast<std::uint32_t>(root.line()), std::nullopt};
  try {
    throw;
  } catch (const Panic& panic) {
    info.file = panic.where().file_name();
    info.line = static_cast<std::uint32_t>(panic.where().line());
    info.message = panic.what();
  } catch (const std::exception& error) {
    info.message = error.what();
  } catch (const char* text) {
    info.message = text;
  } catch (const std::string& text) {
    info.message = text;
  } catch (...) {
  }
  return info;
}

void report_panic(const PanicInfo& info) {
  const auto hook = current_hook();
  if (hook) {
    (*hook)(info);
  } else {
    default_hook(info);
  }
}

void report_current_panic(std::source_location root) { report_panic(current_panic_info(root)); }

// Leaves the slot empty, so reports go to default_hook until set_panic_hook() is called again.
PanicHook take_panic_hook() {
  std::lock_guard lock(g_hook_mutex);
  std::shared_ptr<const PanicHook> hook = std::move(g_hook);
  g_hook.reset();
  if (!hook) return default_hook;
  return *hook;
}

void set_panic_hook(PanicHook hook) {
  // The hook must be callable: report_panic() checks for a missing hook, not for an empty
  // function.
  auto shared = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(shared);
}

void install_panic_hook() {
  // A second call would wrap the logging hook in itself, and each panic would then be logged
  // twice.
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    report_with_log(info, previous);
  });
  std::set_terminate(on_terminate);

  platform::set_fatal_signal_report(report_fatal_signal);
  platform::install_fatal_signal_handler();
}

void set_thread_name(std::string_view name) {
  // Leaves one byte for the terminator, so a 70-byte name keeps its first 63 bytes.
  const std::size_t size = std::min(name.size(), kThreadNameMax - 1);
  std::memcpy(t_thread_name, name.data(), size);
  t_thread_name[size] = '\0';
  // The kernel keeps 15 characters; it is for tools like top and gdb.
  const std::string kernel_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
}

std::string thread_name() {
  return t_thread_name[0] != '\0' ? std::string(t_thread_name) : std::string("<unnamed>");
}

}  // namespace log
}  // namespace dl
