/*
 * Owns the process-wide handler for five fatal signals and the order of its steps. Installation
 * runs once and prepares everything the handler needs, since nothing may be loaded or allocated
 * later. The handler then writes the crash files, calls the hook held in an atomic pointer, and
 * raises the signal again with its default action restored.
 */
#include "platform/crash/fatal_signal.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/crash/detail/crash_files.hpp"

namespace dl::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackSize = 128 * 1024;

std::atomic<FatalSignalReport> g_report{nullptr};
static_assert(std::atomic<FatalSignalReport>::is_always_lock_free,
              "the handler reads the hook: a lock there could deadlock");

// Only async-signal-safe calls from here on.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  detail::write_crash_files(sig, info, context);
  // Loaded once into a local, so a concurrent change of hook cannot swap in null between the test
  // and the call.
  if (const FatalSignalReport report = g_report.load(std::memory_order_acquire)) report(sig);
  // Blocked while this handler runs: taken by the default action on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_fatal_signal_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() and dladdr() load what they need on first use: do it here,
    // outside a handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    Dl_info ignored{};
    (void)::dladdr(reinterpret_cast<void*>(&install_fatal_signal_handler), &ignored);

    // Static because the kernel keeps using this memory after the call returns.
    static std::unique_ptr<char[]> alt_stack = std::make_unique<char[]>(kAltStackSize);
    stack_t stack{};
    stack.ss_sp = alt_stack.get();
    stack.ss_size = kAltStackSize;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK affects only threads that have an alternate stack; others run the handler on
    // their normal one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The signal being handled is still blocked, as SA_NODEFER is not set, but a different fatal
    // signal can interrupt the handler.
    sigemptyset(&action.sa_mask);
    for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
  });
}

void set_fatal_signal_report(FatalSignalReport report) noexcept {
  g_report.store(report, std::memory_order_release);
}

const char* fatal_signal_name(int signal) noexcept {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

}  // namespace dl::platform
