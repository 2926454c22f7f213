#include "platform/dialog/dialog.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/bus_peers.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"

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
      // Cancelled and timed out: no path.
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
    platform::DialogAnswer pick(const FileDialog& dialog) override {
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

TEST(ZenityDialogs, AFailedZenityIsNoDialogNotACancel) {
  testing::TempDir dir("dl-dialog");
  auto dialogs = make_zenity_dialogs(fake_zenity(dir.path()));
  std::ofstream(dir.path() / "answer") << "";
  std::ofstream(dir.path() / "code") << 255;
  FileDialog dialog;
  const DialogAnswer answer = dialogs->pick(dialog);
  EXPECT_FALSE(answer.shown());
  EXPECT_EQ(answer.why(), "zenity failed");
  EXPECT_FALSE(make_zenity_dialogs(dir.path() / "missing")->pick(dialog).shown());
}

TEST(KdialogDialogs, PassesTitleFilterAndNameAndReadsTheAnswer) {
  testing::TempDir dir("dl-dialog");
  const fs::path program = fake_zenity(dir.path());
  auto dialogs = make_kdialog_dialogs(program);
  struct Case {
    FileDialog dialog;
    int code;
    std::optional<fs::path> chosen;
    std::string args;
  } cases[] = {
      {{FileDialog::Kind::SaveFile, "Video exportieren", {{"MP4-Video", "mp4"}}, "pull 1.mp4"}, 0,
       fs::path("/videos/x"),
       "--title\nVideo exportieren\n--getsavefilename\npull 1.mp4\n*.mp4|MP4-Video\n"},
      {{FileDialog::Kind::ChooseFolder, "Ordner", std::nullopt, ""}, 0, fs::path("/videos/x"),
       "--title\nOrdner\n--getexistingdirectory\n"},
      {{FileDialog::Kind::OpenFile, "Log", {{"Kampf-Log", "txt"}}, ""}, 1, std::nullopt,
       "--title\nLog\n--getopenfilename\n\n*.txt|Kampf-Log\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / "answer") << "/videos/x\n";
    std::ofstream(dir.path() / "code") << c.code;
    EXPECT_EQ(dialogs->pick(c.dialog), c.chosen) << c.dialog.title;
    EXPECT_EQ(read(dir.path() / "args"), c.args);
  }
}

TEST(PortalDialogs, AsksTheFileChooserAndReadsItsResponse) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  testing::ScriptedPortal portal(bus.address());
  auto dialogs = make_portal_dialogs(bus.address());
  struct Case {
    FileDialog dialog;
    testing::ScriptedPortal::Answer answer;
    std::optional<fs::path> chosen;
    bool shown;
    std::string request;
  } cases[] = {
      {{FileDialog::Kind::ChooseFolder, "Aufnahme-Verzeichnis wählen", std::nullopt, ""},
       {0, "file:///home/me/Videos%20mit%20%C3%9C"}, fs::path("/home/me/Videos mit Ü"), true,
       "OpenFile|Aufnahme-Verzeichnis wählen|directory=1||"},
      {{FileDialog::Kind::SaveFile, "Video exportieren", {{"MP4-Video", "mp4"}}, "pull 1.mp4", {"m4v"}},
       {0, "file:///videos/pull%201.mp4"}, fs::path("/videos/pull 1.mp4"), true,
       "SaveFile|Video exportieren|directory=0|pull 1.mp4|MP4-Video:*.mp4,*.m4v"},
      {{FileDialog::Kind::OpenFile, "WoW-Logdatei waehlen", {{"Kampf-Log", "txt"}}, ""}, {1, ""},
       std::nullopt, true, "OpenFile|WoW-Logdatei waehlen|directory=0||Kampf-Log:*.txt"},
      // The portal could not show a chooser, or answered something that is
      // no local file: no dialog, so the next chooser is tried.
      {{FileDialog::Kind::OpenFile, "a", std::nullopt, ""}, {2, ""}, std::nullopt, false,
       "OpenFile|a|directory=0||"},
      {{FileDialog::Kind::OpenFile, "b", std::nullopt, ""}, {0, "https://example.org/x"},
       std::nullopt, false, "OpenFile|b|directory=0||"},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    portal.answer(c.answer);
    const DialogAnswer answer = dialogs->pick(c.dialog);
    EXPECT_EQ(answer.shown(), c.shown) << c.dialog.title << ": " << answer.why();
    EXPECT_EQ(answer.path(), c.chosen) << c.dialog.title;
    ASSERT_TRUE(portal.requests.wait_count(++n));
    EXPECT_EQ(portal.requests.snapshot()[n - 1], c.request);
  }
}

// Only the portal answers for the portal: a Response that another client of
// the bus sends first to the same request object is not taken.
TEST(PortalDialogs, AnAnswerFromAnotherClientOfTheBusIsNotTaken) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  testing::ScriptedPortal portal(bus.address(), {0, "file:///home/me/Videos"});
  portal.forge({0, "file:///etc"});
  auto dialogs = make_portal_dialogs(bus.address());
  for (const FileDialog& dialog :
       {FileDialog{FileDialog::Kind::ChooseFolder, "Aufnahme-Verzeichnis wählen", std::nullopt, ""},
        FileDialog{FileDialog::Kind::SaveFile, "Video exportieren", {{"MP4-Video", "mp4"}},
                   "pull.mp4"}}) {
    const DialogAnswer answer = dialogs->pick(dialog);
    EXPECT_TRUE(answer.shown()) << answer.why();
    EXPECT_EQ(answer.path(), fs::path("/home/me/Videos")) << dialog.title;
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A chooser program on its own PATH folder: answers `answer` and exits 0.
void fake_chooser(const fs::path& dir, const char* name, const std::string& answer) {
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\necho '" << answer << "'\n";
  ::chmod(script.c_str(), 0755);
}

TEST(SystemDialogs, ChoosesThePortalThenZenityThenKdialogThenNone) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  testing::TempDir dir("dl-dialog");
  const fs::path both = dir.path() / "both";
  const fs::path kde = dir.path() / "kde";
  const fs::path none = dir.path() / "none";
  for (const auto& d : {both, kde, none}) fs::create_directories(d);
  fake_chooser(both, "zenity", "/from/zenity");
  fake_chooser(both, "kdialog", "/from/kdialog");
  fake_chooser(kde, "kdialog", "/from/kdialog");
  ScopedEnv env;
  env.unset("WAYLAND_DISPLAY");
  auto dialogs = make_system_dialogs();
  FileDialog dialog;
  dialog.kind = FileDialog::Kind::ChooseFolder;
  dialog.title = "Ordner";
  struct Case {
    const char* what;
    bool portal;
    std::string bus;
    std::string display;
    fs::path path;
    std::optional<fs::path> chosen;
    bool shown;
  } cases[] = {
      {"the portal first", true, bus.address(), ":99", both, fs::path("/from/portal"), true},
      {"no portal on the bus: zenity", false, bus.address(), ":99", both, fs::path("/from/zenity"), true},
      {"no bus: zenity", false, "", ":99", both, fs::path("/from/zenity"), true},
      {"kdialog without zenity", false, bus.address(), ":99", kde, fs::path("/from/kdialog"), true},
      {"neither installed", false, bus.address(), ":99", none, std::nullopt, false},
      {"no display for zenity", false, bus.address(), "", both, std::nullopt, false},
      {"the portal needs no display", true, bus.address(), "", none, fs::path("/from/portal"), true},
  };
  for (const Case& c : cases) {
    std::optional<testing::ScriptedPortal> portal;
    if (c.portal) portal.emplace(bus.address(), testing::ScriptedPortal::Answer{0, "file:///from/portal"});
    env.set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    env.set("DISPLAY", c.display);
    env.set("PATH", c.path.string());
    testing::LogCapture logs;
    const DialogAnswer answer = dialogs->pick(dialog);
    EXPECT_EQ(answer.shown(), c.shown) << c.what;
    EXPECT_EQ(answer.path(), c.chosen) << c.what;
    EXPECT_EQ(logs.messages_of("dusklanterns::dialog").size(), c.shown ? 0u : 1u) << c.what;
  }
}

TEST(SystemDialogs, WithoutAnyChooserTheDialogIsNotShownAndSaysWhy) {
  ScopedEnv env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  testing::LogCapture logs;
  auto dialogs = make_system_dialogs();
  FileDialog dialog;
  dialog.title = "Screenshot speichern";
  const DialogAnswer answer = dialogs->pick(dialog);
  EXPECT_FALSE(answer.shown());
  EXPECT_NE(answer, std::nullopt);  // never the same as a cancel
  EXPECT_EQ(logs.messages_of("dusklanterns::dialog"),
            std::vector<std::string>{
                "file dialog \"Screenshot speichern\" not shown (no session bus; no display)"});
}

TEST(PickOnThread, HandsANotShownAnswerBack) {
  class Unavailable final : public Dialogs {
   public:
    platform::DialogAnswer pick(const FileDialog&) override {
      return DialogAnswer::not_shown("none here");
    }
  };
  auto rt = std::move(*runtime::Runtime::start({.worker_threads = 1}));
  const DialogAnswer answer =
      rt->block_on(pick_on_thread(std::make_shared<Unavailable>(), FileDialog{}));
  EXPECT_FALSE(answer.shown());
  EXPECT_EQ(answer.why(), "none here");
  rt->shutdown();
}

}  // namespace
}  // namespace dl::platform
