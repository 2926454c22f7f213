// The system's file dialogs: open a file, save a file, choose a folder. On
// Linux they are zenity's, where zenity is on PATH and a display is set;
// without them every dialog is logged and answered as cancelled (the
// command then replies null). A dialog blocks its thread until it is
// answered, so `pick_on_thread` gives each one a plain thread of its own and
// hands the answer back through a one-shot channel.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace dl::platform {

struct FileDialog {
  enum class Kind { OpenFile, SaveFile, ChooseFolder };
  Kind kind = Kind::OpenFile;
  std::string title;
  // At most one filter: a display name and one extension without the dot.
  std::optional<std::pair<std::string, std::string>> filter;
  std::string suggested_name;  // save dialogs only
  // Further extensions of the same filter.
  std::vector<std::string> more_extensions;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks until answered: the chosen path, none when cancelled or failed.
  virtual std::optional<std::filesystem::path> pick(const FileDialog& dialog) = 0;
};

// zenity when present (with a display), else the logged fallback.
std::unique_ptr<Dialogs> make_system_dialogs();
// zenity at `program` (tests pass a script).
std::unique_ptr<Dialogs> make_zenity_dialogs(std::filesystem::path program);

// Runs `dialog` on a new unnamed, detached thread; the answer arrives when
// the user answers. A command gone by then drops it. Panics "failed to spawn
// thread" when no thread can be made.
runtime::Task<std::optional<std::filesystem::path>> pick_on_thread(std::shared_ptr<Dialogs> dialogs,
                                                                   FileDialog dialog);

}  // namespace dl::platform
