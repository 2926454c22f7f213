// The test executable's own process table (base/process_table.hpp): a folder
// laid out like /proc, made empty when the executable starts and chosen for
// it and, through DL_PROC_ROOT, for every program it starts. A game running
// elsewhere on the machine is not in it; a test puts in the processes it
// wants seen: its own children (linked to their /proc entries) or made-up ones.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace dl::testing {

// A made-up process; empty members are left out.
struct FakeProcess {
  int pid = 0;
  std::string cmdline;  // NUL-separated arguments
  std::string comm;     // with its trailing newline, as the kernel writes it
  std::string exe;      // the exe link's target
  std::string environ;  // NUL-separated NAME=VALUE entries
};

class OwnProcessTable {
 public:
  static OwnProcessTable& instance();

  const std::filesystem::path& root() const { return root_; }
  // "DL_PROC_ROOT=<root>", for a child's environment.
  std::string environment_entry() const;
  // Shows the real process `pid` (a link to its /proc entry).
  void add_real(pid_t pid);
  void add_fake(const FakeProcess& process);
  void remove(int pid);

  OwnProcessTable(const OwnProcessTable&) = delete;
  OwnProcessTable& operator=(const OwnProcessTable&) = delete;

 private:
  OwnProcessTable();
  ~OwnProcessTable();
  std::filesystem::path root_;
  pid_t owner_ = 0;
};

}  // namespace dl::testing
