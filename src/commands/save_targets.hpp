// Where the application writes a file the user named: a save dialog's answer
// or a path typed where no dialog exists. One rule for every such target (a
// screenshot, a video export, a downloaded video), and the targets chosen
// during this run, which are the only ones a later write may use. The lists
// are behind their own locks; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::commands {

// Why a named target is refused. The texts are the reasons the interface
// shows beside the field (and maps to its own words).
enum class SaveFault {
  ControlCharacter,   // "the path holds a control character"
  NotAbsolute,        // "not an absolute path"
  ParentStep,         // "the path steps up with .."
  NoName,             // "the path names no file"
  TooLong,            // "the path is longer than the system takes"
  WrongExtension,     // "the name must end in " + the extension
  SystemFolder,       // "the folder belongs to the system"
  InsideData,         // "the folder is the application's data folder"
  FolderMissing,      // "the folder does not exist"
  FolderNotWritable,  // "the folder cannot be written"
  Exists,             // "a file of that name exists"
};
std::string save_fault_text(SaveFault fault, std::string_view extension);

// The bytes a download's part file name adds to the video's name
// ("download." before it, ".part" after it).
inline constexpr std::size_t kDownloadPartNameRoom = 14;

// What a target whose name is taken (a file, a link, anything) is.
enum class TakenName {
  Refused,  // the fault Exists: a screenshot or an export never replaces
  Allowed,  // the writer finds a free name beside it (a download)
};

// The rule for a new file at `path` holding `extension` (".png", ".mp4"):
// no control character, absolute, no ".." step, a file name that ends in
// `extension` (letter case aside; added when the name has no extension) and
// that the system can make (with room for a download's part file name when
// `taken` is Allowed), in an existing folder this user may write that is
// neither a system folder nor inside `data_dir` (with the links of both
// resolved). The path to write, or the first fault.
Result<std::filesystem::path, SaveFault> check_save_target(std::string_view path,
                                                           std::string_view extension,
                                                           const std::filesystem::path& data_dir,
                                                           TakenName taken);

// The same rule for a folder that takes several new files (a download of
// many recordings): the folder checks above on `folder` itself.
Result<std::filesystem::path, SaveFault> check_save_folder(std::string_view folder,
                                                           const std::filesystem::path& data_dir);

// ---- targets chosen during this run ----

// The export dialog's answers (and typed export paths): at most 8, newest
// last, no two equal. A video export writes only to one of them.
void remember_export_target(const std::string& path);
// Whether `path` was chosen (byte for byte).
bool is_chosen_export_target(const std::string& path);

// The answers of the video save dialog and its typed field, and the folders
// of the video folder dialog: at most 64 of each, newest last. A download to
// a file goes only to a chosen path or into a chosen folder.
void remember_video_save_target(const std::string& path);
void remember_video_save_folder(const std::string& folder);
// `path` was chosen, or its folder was (both byte for byte).
bool is_chosen_video_save_target(const std::string& path);

}  // namespace dl::commands
