#include "base/process_table.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace dl {
namespace {

std::mutex& root_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path& root_cell() {
  static std::filesystem::path root = "/proc";
  return root;
}

}  // namespace

std::filesystem::path process_table_root() {
  std::lock_guard lock(root_mutex());
  return root_cell();
}

void set_process_table_root(std::filesystem::path root) {
  std::lock_guard lock(root_mutex());
  root_cell() = std::move(root);
}

void choose_process_table_from_environment() {
  if (const char* root = std::getenv("DL_PROC_ROOT"); root != nullptr && *root != '\0') {
    set_process_table_root(root);
  }
}

}  // namespace dl
