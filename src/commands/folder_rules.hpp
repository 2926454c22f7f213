// The rules a folder must pass before the application reads logs from it or
// writes recordings into it. The typed-folder check, the recordings picker
// and the settings save use the same rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dl::commands {

enum class FolderFault {
  NotAbsolute,
  ControlCharacter,  // the path holds a control character (a NUL among them)
  TooLong,           // longer than the system takes (a path or one of its names)
  SystemFolder,      // the root, a system folder, or a kernel file system
  InsideData,        // the application's data folder or a folder inside it
  HoldsData,         // a folder that holds the application's data folder
  Missing,  // no folder there (a link that leads nowhere or to itself too)
  NotFolder,
  Unreadable,
  NotWritable,  // a file cannot be created in it
};

// The reason key the interface knows ("not_writable", …).
std::string_view folder_fault_key(FolderFault fault);
// The reason as a short English text ("not writable", …).
std::string_view folder_fault_text(FolderFault fault);

// A folder to read combat logs from: absolute, no control character, an
// existing folder that may be read.
std::optional<FolderFault> logs_folder_fault(const std::filesystem::path& folder);

// The rules of a recordings folder that its path alone decides: absolute, no
// control character, not a system folder, neither inside nor above
// `data_dir`.
std::optional<FolderFault> recordings_path_fault(const std::filesystem::path& folder,
                                                 const std::filesystem::path& data_dir);

// A folder to hold recordings: the rules of a logs folder, not a system
// folder, neither inside nor above `data_dir`, and a file can be created in
// it (tried with a file that is removed at once). With `create_missing`, a
// folder that passes the path rules but does not exist yet is created first.
std::optional<FolderFault> recordings_folder_fault(const std::filesystem::path& folder,
                                                   const std::filesystem::path& data_dir,
                                                   bool create_missing = false);

// As `recordings_folder_fault` for a folder typed to be used later: one that
// does not exist yet passes when the nearest existing folder above it takes
// new files, since the folder is made at its first use. Makes nothing.
std::optional<FolderFault> future_recordings_folder_fault(const std::filesystem::path& folder,
                                                          const std::filesystem::path& data_dir);

}  // namespace dl::commands
