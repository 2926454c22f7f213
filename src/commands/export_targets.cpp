#include "commands/export_targets.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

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

void remember_export_target(const std::string& path) {
  Targets& t = targets();
  std::lock_guard lock(t.mutex);
  std::erase(t.paths, path);
  t.paths.push_back(path);
  if (t.paths.size() > kRemembered) {
    t.paths.erase(t.paths.begin(), t.paths.end() - kRemembered);
  }
}

bool is_chosen_export_target(const std::string& path) {
  Targets& t = targets();
  std::lock_guard lock(t.mutex);
  return std::find(t.paths.begin(), t.paths.end(), path) != t.paths.end();
}

Result<std::filesystem::path, std::string> typed_save_target(std::string_view typed,
                                                             std::string_view extension) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(std::string(typed)).lexically_normal();
  if (!path.is_absolute() || !path.has_filename()) return Err(std::string("not an absolute path"));
  if (path.extension().empty()) path += std::string(extension);
  std::error_code ec;
  const fs::path folder = path.parent_path();
  if (!fs::is_directory(folder, ec)) return Err(std::string("the folder does not exist"));
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Err(std::string("the folder cannot be written"));
  }
  if (fs::exists(fs::symlink_status(path, ec)))
    return Err(std::string("a file of that name exists"));
  return path;
}

}  // namespace dl::commands
