#include "commands/export_targets.hpp"

#include <algorithm>
#include <mutex>

namespace dl::commands {
namespace {

constexpr std::size_t kRemembered = 8;

struct Targets {
  std::mutex mutex;
  std::vector<std::string> paths;  // guarded by mutex; oldest first
};

Targets& targets() {
  static Targets t;
  return t;
}

}  // namespace

void remember_export_path(std::string path) {
  Targets& t = targets();
  std::lock_guard lock(t.mutex);
  std::erase(t.paths, path);
  t.paths.push_back(std::move(path));
  if (t.paths.size() > kRemembered) {
    t.paths.erase(t.paths.begin(), t.paths.end() - kRemembered);
  }
}

bool is_remembered_export_path(std::string_view path) {
  Targets& t = targets();
  std::lock_guard lock(t.mutex);
  return std::find(t.paths.begin(), t.paths.end(), path) != t.paths.end();
}

std::vector<std::string> remembered_export_paths() {
  Targets& t = targets();
  std::lock_guard lock(t.mutex);
  return t.paths;
}

}  // namespace dl::commands
