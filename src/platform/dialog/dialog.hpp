// The system's file dialogs: open a file, save a file, choose a folder. On
// Linux the desktop portal's file chooser (org.freedesktop.portal.FileChooser
// on the session bus) where it answers, else zenity or kdialog where one is
// on PATH and a display is set. Without any of them the answer says that no
// dialog could be shown, which is never the same as a cancel. A dialog blocks
// its thread until it is answered, so `pick_on_thread` gives each one a plain
// thread of its own and hands the answer back through a one-shot channel.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace dl::platform {

// The text a command answers with when no dialog could be shown; the page
// recognises it and offers a typed path instead.
inline constexpr const char* kNoFileDialog = "no file dialog on this system";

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

// A dialog's answer: the chosen path, a cancel (no path), or no dialog at all
// (`shown()` false, with the reason).
class DialogAnswer {
 public:
  DialogAnswer() = default;
  DialogAnswer(std::nullopt_t) {}
  DialogAnswer(std::filesystem::path path) : path_(std::move(path)) {}
  DialogAnswer(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  static DialogAnswer not_shown(std::string why) {
    DialogAnswer answer;
    answer.shown_ = false;
    answer.why_ = std::move(why);
    return answer;
  }

  bool shown() const { return shown_; }
  const std::string& why() const { return why_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  explicit operator bool() const { return path_.has_value(); }
  const std::filesystem::path& operator*() const { return *path_; }
  const std::filesystem::path* operator->() const { return &*path_; }
  bool operator==(const std::optional<std::filesystem::path>& other) const {
    return shown_ && path_ == other;
  }

 private:
  std::optional<std::filesystem::path> path_;
  bool shown_ = true;
  std::string why_;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks until answered.
  virtual DialogAnswer pick(const FileDialog& dialog) = 0;
};

// Chooses at every dialog, from the environment of that moment: the portal
// on $DBUS_SESSION_BUS_ADDRESS when it answers, else zenity, else kdialog
// (both need $DISPLAY or $WAYLAND_DISPLAY), else not shown (logged).
std::unique_ptr<Dialogs> make_system_dialogs();
// The portal on the bus at `bus_address` alone; not shown when it does not
// answer there.
std::unique_ptr<Dialogs> make_portal_dialogs(std::string bus_address);
// zenity at `program` (tests pass a script).
std::unique_ptr<Dialogs> make_zenity_dialogs(std::filesystem::path program);
// kdialog at `program`.
std::unique_ptr<Dialogs> make_kdialog_dialogs(std::filesystem::path program);

// Runs `dialog` on a new unnamed, detached thread; the answer arrives when
// the user answers. A command gone by then drops it. Panics "failed to spawn
// thread" when no thread can be made.
runtime::Task<DialogAnswer> pick_on_thread(std::shared_ptr<Dialogs> dialogs, FileDialog dialog);

}  // namespace dl::platform
