// The process's one handler of fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT), run on an alternate stack of the installing thread so
// that a stack overflow there still reaches it. On such a signal it
//   1. writes the crash line and crash text (crash_signal.hpp), once
//      install_crash_signal_capture has named their folder;
//   2. runs the report hook (log/ sets one: the "PANIC at <fatal signal>"
//      lines on stderr and in the log file);
//   3. ends the process by the signal's default action, so its exit status
//      is the signal's (a handler installed before this one is not run).
// The handler does only async-signal-safe work, and so must the hook.
#pragma once

namespace dl::platform {

// Installs the alternate stack (on the calling thread) and the handler, once
// per process; later calls change nothing. Any thread may call.
void install_fatal_signal_handler();

// Step 2 of the handler: called with the signal number on the thread that
// took the signal, after the crash files. Null: none. Replaces the hook set
// before; takes effect for signals taken after the call.
// REQUIRES: the hook does only async-signal-safe work and returns.
using FatalSignalReport = void (*)(int signal) noexcept;
void set_fatal_signal_report(FatalSignalReport report) noexcept;

// "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT"; "signal" for any other.
const char* fatal_signal_name(int signal) noexcept;

}  // namespace dl::platform
