// Between the fatal-signal handler and the crash capture of this module.
#pragma once

#include <signal.h>

namespace dl::platform::detail {

// Step 1 of the fatal-signal handler: appends the crash line and writes the
// crash text (crash_signal.hpp) when install_crash_signal_capture has set
// their folder; nothing otherwise. Async-signal-safe; keeps errno.
void write_crash_files(int signal, siginfo_t* info, void* context) noexcept;

}  // namespace dl::platform::detail
