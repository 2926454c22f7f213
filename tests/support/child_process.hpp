// Starting helper programs for tests: a temporary folder, a one-shot command,
// and a background process that is stopped with its object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dl::testing {

using dl::test::TempDir;

struct ChildOptions {
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env;
  // Written to the child's standard input, which is then closed.
  std::optional<std::string> stdin_text;
  // The child's standard output goes to this file descriptor when set (it is
  // closed in the parent after the start), else to /dev/null.
  int stdout_fd = -1;
};

// Runs `argv` (found on PATH) to its end; its exit code, or -1 when it could not
// start or was killed.
int run_command(const std::vector<std::string>& argv, const ChildOptions& options = {});

struct CommandResult {
  int code = -1;    // as run_command
  std::string out;  // everything the command wrote to its standard output
};
// Runs `argv` to its end, collecting its standard output (options.stdout_fd is
// ignored).
CommandResult run_and_capture(const std::vector<std::string>& argv, ChildOptions options = {});

// A background process; SIGTERM (then SIGKILL) and waited for on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it has ended already.
  bool exited();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Kills and reaps a forked child however the test ends, so that no copy
// outlives it (it would hold the test's output open); `reaped` after the test
// has waited for it itself.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

}  // namespace dl::testing
