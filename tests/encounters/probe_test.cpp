#include <gtest/gtest.h>

#include "orchestrator/process_probe.hpp"
#include "support.hpp"
#include "support/process_table.hpp"

namespace dl::orchestrator {
namespace {

using testing::TempDir;
using testing::write_file;

// One process directory of a fake /proc; empty members are left out.
struct FakeProcess {
  std::string pid;
  std::string cmdline;  // NUL-separated arguments
  std::string comm;     // with its trailing newline, as the kernel writes it
  std::string exe;      // the exe link's target
  std::string cwd;      // the cwd link's target
};

void add_process(const std::filesystem::path& root, const FakeProcess& p) {
  const auto dir = root / p.pid;
  std::filesystem::create_directories(dir);
  if (!p.cmdline.empty()) write_file(dir / "cmdline", p.cmdline);
  if (!p.comm.empty()) write_file(dir / "comm", p.comm);
  if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
  if (!p.cwd.empty()) std::filesystem::create_symlink(p.cwd, dir / "cwd");
}

using namespace std::string_literals;

TEST(GameProcessProbe, FindsTheGameNativeAndUnderWine) {
  struct Case {
    const char* name;
    std::vector<FakeProcess> processes;
    std::optional<std::string> path;
  };
  const std::string wine_arg = "C:\\Program Files\\World of Warcraft\\_retail_\\Wow.exe";
  const Case cases[] = {
      {"native executable", {{"10", "", "Wow.exe\n", "/games/wow/Wow.exe"}}, "/games/wow/Wow.exe"},
      {"wine: the Windows path in cmdline",
       {{"11", wine_arg + "\0-launch\0"s, "Wow.exe\n", "/usr/bin/wine64-preloader"}},
       wine_arg},
      {"wine: only comm names the game",
       {{"12", "", "WowClassic.exe\n", "/usr/lib/wine/wine64-preloader"}},
       "/usr/lib/wine/wine64-preloader"},
      {"other case and a Unix path in cmdline",
       {{"13", "/mnt/games/WOWCLASSICT.EXE\0"s, "", ""}},
       "/mnt/games/WOWCLASSICT.EXE"},
      {"wowt and wowb", {{"14", "Z:\\g\\WowB.exe\0"s, "", ""}}, "Z:\\g\\WowB.exe"},
      {"names that only look like the game",
       {{"15", "C:\\x\\wow64.exe\0"s, "wow64.exe\n", "/bin/wow64.exe"},
        {"16", "C:\\x\\wowclassicb.exe\0"s, "wowclassicb.exe\n", ""},
        {"17", "/usr/bin/wow.exe.sh\0"s, "bash\n", "/usr/bin/bash"}},
       std::nullopt},
      {"comm names the game but no path can be read", {{"18", "", "Wow.exe\n", ""}}, std::nullopt},
      {"a non-numeric entry is not a process",
       {{"self", "", "Wow.exe\n", "/g/Wow.exe"}},
       std::nullopt},
      {"started by a relative path: its folder joined on",
       {{"22", "./Wow.exe\0-launch\0"s, "Wow.exe\n", "/usr/bin/wine64-preloader",
         "/g/wow/_retail_"}},
       "/g/wow/_retail_/Wow.exe"},
      {"a bare name under Wine",
       {{"23", "_retail_/Wow.exe\0"s, "Wow.exe\n", "/usr/bin/wine64-preloader", "/g/wow"}},
       "/g/wow/_retail_/Wow.exe"},
      {"a relative path whose folder cannot be read stays as it is",
       {{"24", "Wow.exe\0"s, "", "", ""}},
       "Wow.exe"},
      {"the game among others",
       {{"20", "/usr/bin/bash\0"s, "bash\n", "/usr/bin/bash"},
        {"21", "", "Wow.exe\n", "/g/Wow.exe"}},
       "/g/Wow.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const FakeProcess& p : c.processes) add_process(root.path(), p);
    EXPECT_EQ(query_process_image_path(root.path()), c.path);
  }
}

// A read that fails midway (an exiting process; here a directory in place of
// the file) skips that process instead of throwing out of the scan.
TEST(GameProcessProbe, AFailingReadSkipsTheProcess) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "30" / "cmdline");
  std::filesystem::create_directories(root.path() / "30" / "comm");
  add_process(root.path(), {"31", "", "Wow.exe\n", "/g/Wow.exe"});
  EXPECT_EQ(query_process_image_path(root.path()), std::optional<std::string>("/g/Wow.exe"));
}

// Without a folder named, the probe reads the process table chosen at start:
// in a test, the executable's own, which no other process of the machine is in.
TEST(GameProcessProbe, ReadsTheChosenProcessTable) {
  auto& own = dl::testing::OwnProcessTable::instance();
  EXPECT_EQ(process_table_root(), own.root());
  EXPECT_EQ(find_game_process(), std::nullopt);
  own.add_fake({.pid = 32, .comm = "Wow.exe\n", .exe = "/g/Wow.exe", .environ = "WINEPREFIX=/p"s + '\0'});
  const auto game = find_game_process();
  own.remove(32);
  ASSERT_TRUE(game);
  EXPECT_EQ(game->pid, 32);
  EXPECT_EQ(game->image_path, "/g/Wow.exe");
  EXPECT_EQ(game->wine_prefix, std::optional<std::string>("/p"));
  EXPECT_EQ(query_process_image_path(), std::nullopt);
}

TEST(GameProcessProbe, MissingProcRootMeansNotRunning) {
  TempDir root;
  EXPECT_EQ(query_process_image_path(root.path() / "absent"), std::nullopt);
}

TEST(GameProcessProbe, ExecutableNamesIgnoreAsciiCaseOnly) {
  for (const char* name :
       {"wow.exe", "WOW.EXE", "WowT.exe", "wowb.exe", "WowClassic.exe", "wowclassict.exe"})
    EXPECT_TRUE(is_game_executable_name(name)) << name;
  for (const char* name : {"wow", "wow.ex", "wow64.exe", "wowclassicb.exe", " wow.exe", ""})
    EXPECT_FALSE(is_game_executable_name(name)) << name;
}

}  // namespace
}  // namespace dl::orchestrator
