#include "support/process_table.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/process_table.hpp"

namespace dl::testing {
namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Made at start, before any test or child runs.
const bool kChosen = [] {
  OwnProcessTable::instance();
  return true;
}();

}  // namespace

OwnProcessTable& OwnProcessTable::instance() {
  static OwnProcessTable table;
  return table;
}

OwnProcessTable::OwnProcessTable() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "dl-proc-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("dl-proc");
    std::abort();
  }
  root_ = pattern;
  owner_ = ::getpid();
  set_process_table_root(root_);
  ::setenv("DL_PROC_ROOT", root_.c_str(), 1);
}

OwnProcessTable::~OwnProcessTable() {
  if (::getpid() != owner_) return;  // a forked child that exits
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string OwnProcessTable::environment_entry() const { return "DL_PROC_ROOT=" + root_.string(); }

void OwnProcessTable::add_real(pid_t pid) {
  std::error_code ec;
  std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                            root_ / std::to_string(pid), ec);
}

void OwnProcessTable::add_fake(const FakeProcess& p) {
  const auto dir = root_ / std::to_string(p.pid);
  std::filesystem::create_directories(dir);
  if (!p.cmdline.empty()) write_text(dir / "cmdline", p.cmdline);
  if (!p.comm.empty()) write_text(dir / "comm", p.comm);
  if (!p.environ.empty()) write_text(dir / "environ", p.environ);
  if (!p.exe.empty()) {
    std::error_code ec;
    std::filesystem::create_symlink(p.exe, dir / "exe", ec);
  }
}

void OwnProcessTable::remove(int pid) {
  std::error_code ec;
  std::filesystem::remove_all(root_ / std::to_string(pid), ec);
}

}  // namespace dl::testing
