#include "commands/folder_rules.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/path_text.hpp"
#include "commands/folder_paths.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

// Folders of the system itself, with everything below them.
constexpr std::array<std::string_view, 14> kSystemTrees = {
    "/proc", "/sys", "/dev", "/boot", "/etc", "/usr", "/bin", "/sbin",
    "/lib",  "/lib32", "/lib64", "/libx32", "/var/lib", "/var/log"};
// Folders that are the system's, though folders of their own lie below.
constexpr std::array<std::string_view, 8> kSystemFolders = {"/",    "/run", "/var", "/home",
                                                           "/mnt", "/media", "/opt", "/srv"};

// File systems of the kernel's own objects: never a place for files.
bool kernel_file_system(const fs::path& existing) {
  struct statfs info {};
  if (::statfs(existing.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x9fa0UL:      // proc
    case 0x62656572UL:  // sysfs
    case 0x1cd1UL:      // devpts
    case 0x27e0ebUL:    // cgroup
    case 0x63677270UL:  // cgroup2
    case 0x64626720UL:  // debugfs
    case 0x73636673UL:  // securityfs
    case 0x74726163UL:  // tracefs
    case 0x6165676cUL:  // pstore
    case 0xcafe4a11UL:  // bpf
    case 0xde5e81e4UL:  // efivarfs
    case 0x62656570UL:  // configfs
    case 0x65735543UL:  // fusectl
      return true;
    default:
      return false;
  }
}

// The path with "." and ".." and the links of its existing part resolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec || out.empty()) out = path.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// The nearest part of `path` that exists.
fs::path existing_part(fs::path path) {
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) {
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return path;
}

std::optional<FolderFault> path_fault(const fs::path& folder) {
  const std::string& text = folder.native();
  if (has_control_character(text)) return FolderFault::ControlCharacter;
  if (text.empty() || !folder.is_absolute()) return FolderFault::NotAbsolute;
  // A folder the system cannot name: no file can ever be made in it.
  if (text.size() >= PATH_MAX) return FolderFault::TooLong;
  for (const fs::path& name : folder) {
    if (name.native().size() > NAME_MAX) return FolderFault::TooLong;
  }
  return std::nullopt;
}

// The first part of `folder`, from the root down, that is there as a name
// but leads to no folder, file or other object (a link to nowhere, a link
// loop), or that cannot be looked at: the folder cannot be made below it.
// Parts that are simply missing end the search.
std::optional<FolderFault> broken_part(const fs::path& folder) {
  fs::path part;
  for (const fs::path& name : folder) {
    part /= name;
    std::error_code ec;
    const fs::file_status status = fs::status(part, ec);
    if (status.type() == fs::file_type::not_found) {
      std::error_code entry_error;
      const bool named = fs::symlink_status(part, entry_error).type() != fs::file_type::not_found;
      if (named) return FolderFault::Missing;
      return std::nullopt;
    }
    if (ec) return ec == std::errc::permission_denied ? FolderFault::Unreadable : FolderFault::Missing;
  }
  return std::nullopt;
}

// A file can be made in `folder`: a real try, since the mode bits say
// nothing about read-only mounts or kernel file systems.
bool can_create_files(const fs::path& folder) {
  std::string name = (folder / ".dusklanterns-write-check-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

}  // namespace

std::string_view folder_fault_key(FolderFault fault) {
  switch (fault) {
    case FolderFault::NotAbsolute: return "not_absolute";
    case FolderFault::ControlCharacter: return "control_character";
    case FolderFault::TooLong: return "too_long";
    case FolderFault::SystemFolder: return "system_folder";
    case FolderFault::InsideData: return "inside_data";
    case FolderFault::HoldsData: return "holds_data";
    case FolderFault::Missing: return "missing";
    case FolderFault::NotFolder: return "not_folder";
    case FolderFault::Unreadable: return "unreadable";
    case FolderFault::NotWritable: return "not_writable";
  }
  return "unknown";
}

std::string_view folder_fault_text(FolderFault fault) {
  switch (fault) {
    case FolderFault::NotAbsolute: return "not an absolute path";
    case FolderFault::ControlCharacter: return "the path holds a control character";
    case FolderFault::TooLong: return "the path is longer than the system takes";
    case FolderFault::SystemFolder: return "a system folder";
    case FolderFault::InsideData: return "inside the application's data folder";
    case FolderFault::HoldsData: return "holds the application's data folder";
    case FolderFault::Missing: return "not an existing folder";
    case FolderFault::NotFolder: return "not a folder";
    case FolderFault::Unreadable: return "not readable";
    case FolderFault::NotWritable: return "not writable";
  }
  return "unusable";
}

std::optional<FolderFault> logs_folder_fault(const fs::path& folder) {
  if (auto fault = path_fault(folder)) return fault;
  if (auto fault = broken_part(folder)) return fault;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return FolderFault::Missing;
  if (!fs::is_directory(folder, ec)) return FolderFault::NotFolder;
  if (::access(folder.c_str(), R_OK | X_OK) != 0) return FolderFault::Unreadable;
  return std::nullopt;
}

std::optional<FolderFault> recordings_path_fault(const fs::path& folder,
                                                 const fs::path& data_dir) {
  if (auto fault = path_fault(folder)) return fault;
  const fs::path real = resolved(folder);
  const fs::path key = folder_key(real);
  for (std::string_view tree : kSystemTrees) {
    if (folder_inside(key, fs::path(tree))) return FolderFault::SystemFolder;
  }
  for (std::string_view system : kSystemFolders) {
    if (same_folder(key, fs::path(system))) return FolderFault::SystemFolder;
  }
  if (kernel_file_system(existing_part(real))) return FolderFault::SystemFolder;
  if (!data_dir.empty()) {
    const fs::path data = folder_key(resolved(data_dir));
    if (folder_inside(key, data)) return FolderFault::InsideData;
    if (folder_inside(data, key)) return FolderFault::HoldsData;
  }
  return std::nullopt;
}

std::optional<FolderFault> recordings_folder_fault(const fs::path& folder, const fs::path& data_dir,
                                                   bool create_missing) {
  if (auto fault = recordings_path_fault(folder, data_dir)) return fault;
  std::error_code ec;
  if (create_missing && !fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return FolderFault::NotWritable;
  }
  if (auto fault = logs_folder_fault(folder)) return fault;
  if (!can_create_files(folder)) return FolderFault::NotWritable;
  return std::nullopt;
}

std::optional<FolderFault> future_recordings_folder_fault(const fs::path& folder,
                                                          const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(folder, ec)) return recordings_folder_fault(folder, data_dir);
  if (auto fault = recordings_path_fault(folder, data_dir)) return fault;
  if (auto fault = broken_part(folder)) return fault;
  const fs::path above = existing_part(folder);
  if (!fs::is_directory(above, ec)) return FolderFault::NotFolder;
  if (!can_create_files(above)) return FolderFault::NotWritable;
  return std::nullopt;
}

}  // namespace dl::commands
