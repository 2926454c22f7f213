/*
 * Runs the opener as a child process and turns its exit into a Result. The program name is copied
 * under a mutex, so a change made by another thread affects later calls only. The child is polled
 * until the settle time is over; one that still runs is passed to a detached thread that reaps it.
 */
#include "platform/system/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace dl::platform::system {
namespace {

std::mutex g_program_mutex;
std::string g_program;  // guarded by g_program_mutex; empty: xdg-open

std::string opener_program() {
  std::lock_guard lock(g_program_mutex);
  return g_program.empty() ? std::string("xdg-open") : g_program;
}

// xdg-open's exit codes as a reason.
std::string exit_reason(const std::string& program, int code) {
  switch (code) {
    case 2:
      return program + ": the file or folder does not exist";
    case 3:
      return program + ": no program to open it is installed";
    case 4:
      return program + ": the program to open it could not be started";
    default:
      return program + " failed (exit code " + std::to_string(code) + ")";
  }
}

}  // namespace

void set_opener_program(std::string program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

Result<void, std::string> open_with_desktop(const std::string& target,
                                            std::chrono::milliseconds settle) {
  std::string program = opener_program();
  std::string argument = target;
  // posix_spawnp wants writable char pointers, hence the local copies. No shell is involved, so
  // spaces or quotes in the target need no escaping.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (spawned == ENOENT) return Err(program + " is not installed");
  if (spawned != 0) return Err(program + " could not be started: " + std::strerror(spawned));
  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int status = 0;
    // WNOHANG keeps the wait bounded. The check comes before the deadline test, so even a settle
    // time of zero looks at the child once.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
      if (WIFEXITED(status)) return Err(exit_reason(program, WEXITSTATUS(status)));
      // Without WUNTRACED, waitpid reports ended children only, so what did not exit was ended by
      // a signal.
      return Err(program + " ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (done < 0 && errno != EINTR) return Ok();  // reaped elsewhere: nothing more to learn
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: it started a program and waits for it.
  std::thread([pid] {
    // Without this wait the ended child would stay a zombie for as long as the application runs.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace dl::platform::system
