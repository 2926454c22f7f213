// Panics: failures that end the thread (or job) they happen on.
//
// A panic is an exception that escapes a thread root or a job root. Roots
// catch it and call report_current_panic(), which logs
// "PANIC at <file>:<line>: <message>" with the thread's name and a backtrace,
// sends "app-panic" to the windows once the application is up, and then runs
// the previous hook (the default one writes a short report to stderr).
//
// dl::panic() throws a Panic that carries its source location; any other
// exception type is reported with the location of the root that caught it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dl {

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

namespace log {

struct PanicInfo {
  std::string file;                    // source file of the panic location
  std::uint32_t line = 0;
  std::optional<std::string> message;  // none: the payload was not text
};

// The message text of a report: the payload, or "<non-string panic payload>".
std::string panic_message(const PanicInfo& info);

// The panic in flight on this thread (call from a catch block only).
// REQUIRES: an exception is being handled.
PanicInfo current_panic_info(std::source_location root = std::source_location::current());

// Runs the installed hook chain for `info` on the calling thread.
void report_panic(const PanicInfo& info);

// report_panic(current_panic_info(root)); for catch blocks of roots.
void report_current_panic(std::source_location root = std::source_location::current());

// Installs the process hook: log line, "app-panic" event, then the hook that
// was installed before. Also routes std::terminate through it, and makes the
// report of platform/crash's fatal-signal handler (installed here when it is
// not yet) "PANIC at <fatal signal>: SIGSEGV", the thread's name and a
// backtrace on stderr and in the log file. Call once, after the subscriber is
// installed.
void install_panic_hook();

// Previous-hook chain, replaceable for tests. The default writes
// "thread '<name>' panicked at <file>:<line>:\n<message>" to stderr.
using PanicHook = std::function<void(const PanicInfo&)>;
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// The name of the calling thread as reports show it ("<unnamed>" when none
// was set). Thread roots set it before running their body.
void set_thread_name(std::string_view name);
std::string thread_name();

}  // namespace log
}  // namespace dl
