// Crash capture for fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT),
// the first step of the process's fatal-signal handler (fatal_signal.hpp).
// On such a signal the handler appends one line to "crashes.txt" in the
// crash folder:
//   {time} v{version} code=0x{signal:08X} addr=0x{pc:X} module={file}+0x{offset:X}
//   thread={name} dump={path}
// and writes a crash text of its own at that path ("dusklanterns-{%Y%m%d-%H%M%S}.dmp",
// UTC): the signal, the instruction and fault addresses, the thread and a
// backtrace. The report hook follows, then the signal's default action, so
// the process still ends as it would have.
// Only async-signal-safe work happens in the handler.
#pragma once

#include <filesystem>
#include <string_view>

namespace dl::platform {

// Sets the crash folder and version and installs the fatal-signal handler
// (install_fatal_signal_handler) when it is not yet. The first call with a
// folder path short enough for the handler's buffers (under 3 KiB) fixes
// them; later calls change nothing. Not thread-safe against itself.
void install_crash_signal_capture(const std::filesystem::path& crash_dir,
                                  std::string_view version);

// The name a crash line gives a thread: its kernel name, "<unnamed>" when it
// carries only the program's own.
const char* crash_thread_name(char (&buffer)[32]) noexcept;

}  // namespace dl::platform
