#include "commands/save_targets.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/ascii.hpp"
#include "base/path_text.hpp"
#include "commands/folder_paths.hpp"
#include "commands/folder_rules.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

// A list of recent texts, oldest first, no two equal, behind its own lock.
class Recent {
 public:
  explicit Recent(std::size_t keep) : keep_(keep) {}
  void add(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::erase(texts_, text);
    texts_.push_back(text);
    if (texts_.size() > keep_) texts_.erase(texts_.begin(), texts_.end() - keep_);
  }
  bool has(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }

 private:
  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

Recent& export_targets() {
  static Recent list(8);
  return list;
}
Recent& video_targets() {
  static Recent list(64);
  return list;
}
Recent& video_folders() {
  static Recent list(64);
  return list;
}

bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// `path` with its links and its "." steps resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec || out.empty() ? path.lexically_normal() : out;
}

bool has_parent_step(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& step) { return step == ".."; });
}

// The folder rules of a target's folder.
std::optional<SaveFault> folder_fault(const fs::path& folder, const fs::path& data_dir) {
  // Without the data folder the recordings rules leave only what the path
  // decides: the system's own folders and the kernel's file systems.
  if (auto fault = recordings_path_fault(folder, {})) {
    switch (*fault) {
      case FolderFault::ControlCharacter:
        return SaveFault::ControlCharacter;
      case FolderFault::NotAbsolute:
        return SaveFault::NotAbsolute;
      case FolderFault::TooLong:
        return SaveFault::TooLong;
      default:
        return SaveFault::SystemFolder;
    }
  }
  if (!data_dir.empty() &&
      folder_inside(folder_key(resolved(folder)), folder_key(resolved(data_dir)))) {
    return SaveFault::InsideData;
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return SaveFault::FolderMissing;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return SaveFault::FolderNotWritable;
  return std::nullopt;
}

std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string save_fault_text(SaveFault fault, std::string_view extension) {
  switch (fault) {
    case SaveFault::ControlCharacter:
      return "the path holds a control character";
    case SaveFault::NotAbsolute:
      return "not an absolute path";
    case SaveFault::ParentStep:
      return "the path steps up with ..";
    case SaveFault::NoName:
      return "the path names no file";
    case SaveFault::TooLong:
      return "the path is longer than the system takes";
    case SaveFault::WrongExtension:
      return fmt::format("the name must end in {}", extension);
    case SaveFault::SystemFolder:
      return "the folder belongs to the system";
    case SaveFault::InsideData:
      return "the folder is the application's data folder";
    case SaveFault::FolderMissing:
      return "the folder does not exist";
    case SaveFault::FolderNotWritable:
      return "the folder cannot be written";
    case SaveFault::Exists:
      return "a file of that name exists";
  }
  return "unusable path";
}

Result<fs::path, SaveFault> check_save_target(std::string_view text, std::string_view extension,
                                              const fs::path& data_dir, TakenName taken) {
  if (has_control_character(text)) return Err(SaveFault::ControlCharacter);
  fs::path path{std::string(text)};
  if (!path.is_absolute()) return Err(SaveFault::NotAbsolute);
  if (has_parent_step(path)) return Err(SaveFault::ParentStep);
  path = path.lexically_normal();
  const std::string name = path.filename().string();
  if (name.empty() || name == ".") return Err(SaveFault::NoName);
  if (path.extension().empty()) {
    path += std::string(extension);
  } else if (!ascii_iequals(path.extension().string(), extension)) {
    return Err(SaveFault::WrongExtension);
  }
  // A download is written under its part file's longer name first.
  const std::size_t room = taken == TakenName::Allowed ? kDownloadPartNameRoom : 0;
  if (path.filename().native().size() + room > NAME_MAX ||
      path.native().size() + room >= PATH_MAX) {
    return Err(SaveFault::TooLong);
  }
  if (auto fault = folder_fault(path.parent_path(), data_dir)) return Err(*fault);
  if (taken == TakenName::Refused && name_taken(path)) return Err(SaveFault::Exists);
  return path;
}

Result<fs::path, SaveFault> check_save_folder(std::string_view text, const fs::path& data_dir) {
  if (has_control_character(text)) return Err(SaveFault::ControlCharacter);
  const fs::path folder{std::string(text)};
  if (!folder.is_absolute()) return Err(SaveFault::NotAbsolute);
  if (has_parent_step(folder)) return Err(SaveFault::ParentStep);
  const fs::path normal = fs::path(without_trailing_separators(folder.lexically_normal().string()));
  if (auto fault = folder_fault(normal, data_dir)) return Err(*fault);
  return normal;
}

void remember_export_target(const std::string& path) { export_targets().add(path); }

bool is_chosen_export_target(const std::string& path) { return export_targets().has(path); }

void remember_video_save_target(const std::string& path) { video_targets().add(path); }

void remember_video_save_folder(const std::string& folder) {
  video_folders().add(without_trailing_separators(folder));
}

bool is_chosen_video_save_target(const std::string& path) {
  if (video_targets().has(path)) return true;
  const std::string folder = fs::path(path).parent_path().string();
  return !folder.empty() && fs::path(path).has_filename() && video_folders().has(folder);
}

}  // namespace dl::commands
