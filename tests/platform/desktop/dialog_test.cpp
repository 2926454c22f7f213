#include "platform/dialog/dialog.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace dl::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A stand-in for zenity: notes its arguments one per line, then prints the
// answer file's content and exits with the code file's number.
fs::path fake_zenity(const fs::path& dir) {
  const fs::path script = dir / "zenity";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                        << (dir / "args").string() << "\ncat " << (dir / "answer").string()
                        << "\nexit $(cat " << (dir / "code").string() << ")\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(ZenityDialogs, PassesTitleFilterAndNameAndReadsTheAnswer) {
  testing::TempDir dir("dl-dialog");
  auto dialogs = make_zenity_dialogs(fake_zenity(dir.path()));
  struct Case {
    FileDialog dialog;
    std::string answer;
    int code;
    std::optional<fs::path> chosen;
    std::string args;
  } cases[] = {
      {{FileDialog::Kind::SaveFile, "Video exportieren", {{"MP4-Video", "mp4"}}, "pull 1.mp4"},
       "/videos/pull 1.mp4\n", 0, fs::path("/videos/pull 1.mp4"),
       "--file-selection\n--title=Video exportieren\n--save\n--confirm-overwrite\n"
       "--filename=pull 1.mp4\n--file-filter=MP4-Video | *.mp4\n"},
      {{FileDialog::Kind::ChooseFolder, "Ordner für die Videos wählen", std::nullopt, ""},
       "/videos\n", 0, fs::path("/videos"),
       "--file-selection\n--title=Ordner für die Videos wählen\n--directory\n"},
      // Cancelled, and a failed dialog: no path.
      {{FileDialog::Kind::OpenFile, "WoW-Logdatei waehlen", {{"Kampf-Log", "txt"}}, ""}, "", 1,
       std::nullopt, "--file-selection\n--title=WoW-Logdatei waehlen\n--file-filter=Kampf-Log | *.txt\n"},
      {{FileDialog::Kind::OpenFile, "x", std::nullopt, ""}, "/half/answer\n", 5, std::nullopt,
       "--file-selection\n--title=x\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / "answer") << c.answer;
    std::ofstream(dir.path() / "code") << c.code;
    EXPECT_EQ(dialogs->pick(c.dialog), c.chosen) << c.dialog.title;
    EXPECT_EQ(read(dir.path() / "args"), c.args);
  }
}

TEST(PickOnThread, HandsTheAnswerBackToTheWaitingTask) {
  class Slow final : public Dialogs {
   public:
    std::optional<fs::path> pick(const FileDialog& dialog) override {
      return fs::path("/chosen/" + dialog.title);
    }
  };
  auto rt = std::move(*runtime::Runtime::start({.worker_threads = 1}));
  auto dialogs = std::make_shared<Slow>();
  FileDialog dialog;
  dialog.title = "a";
  EXPECT_EQ(rt->block_on(pick_on_thread(dialogs, dialog)), fs::path("/chosen/a"));
  rt->shutdown();
}

TEST(SystemDialogs, WithoutADisplayEveryDialogIsLoggedAndCancelled) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string saved_wayland = wayland ? wayland : "";
  ::unsetenv("WAYLAND_DISPLAY");
  testing::LogCapture logs;
  auto dialogs = make_system_dialogs();
  FileDialog dialog;
  dialog.title = "Screenshot speichern";
  EXPECT_EQ(dialogs->pick(dialog), std::nullopt);
  EXPECT_EQ(logs.messages_of("dusklanterns::dialog"),
            std::vector<std::string>{
                "file dialog \"Screenshot speichern\" not shown (no display); answered as cancelled"});
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
}

}  // namespace
}  // namespace dl::platform
