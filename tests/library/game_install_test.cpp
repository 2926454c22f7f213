// Finding the combat-log folder in Wine and Proton prefixes under a home
// folder made by the test.
#include "library/game_install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_dir.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

class GameInstall : public ::testing::Test {
 protected:
  // A fresh home folder at every SetUp (a test may start over).
  void SetUp() override {
    tmp_.emplace("dl_gameinstall");
    home_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  // A prefix with its C: drive link, as wineboot makes it.
  fs::path prefix(const fs::path& where) {
    fs::create_directories(where / "drive_c");
    fs::create_directories(where / "dosdevices");
    fs::create_directory_symlink("../drive_c", where / "dosdevices" / "c:");
    return where;
  }
  // The C: drive as the detection reaches it: through the drive link.
  static fs::path c_drive(const fs::path& where) { return where / "dosdevices" / "c:"; }
  static void dirs(const fs::path& root, std::initializer_list<const char*> names) {
    for (const char* name : names) fs::create_directories(root / name);
  }
  std::optional<fs::path> detect(std::optional<RunningGame> running = std::nullopt,
                                 std::optional<std::string> wine_prefix = std::nullopt) {
    return detect_game_install(GameInstallEnv{home_, std::move(wine_prefix), std::move(running)});
  }

  std::optional<dl::test::TempDir> tmp_;
  fs::path home_;
};

TEST_F(GameInstall, FlavourFolderNames) {
  EXPECT_TRUE(is_flavour_folder_name("___"));
  EXPECT_TRUE(is_flavour_folder_name("_anniversary_"));
  EXPECT_FALSE(is_flavour_folder_name("__"));
  EXPECT_FALSE(is_flavour_folder_name("_retail"));
}

TEST_F(GameInstall, NothingInstalledGivesNothing) {
  EXPECT_EQ(detect(), std::nullopt);
  prefix(home_ / ".wine");
  EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(GameInstall, RunningGameDecidesWhateverTheRegistrySays) {
  const fs::path wine = prefix(home_ / ".wine");
  const fs::path root = wine / "drive_c" / "Program Files (x86)" / "World of Warcraft";
  dirs(root, {"_retail_"});
  // A Windows path resolved in the process's own prefix, and a Unix one.
  const fs::path other = prefix(home_ / "elsewhere");
  EXPECT_EQ(detect(RunningGame{"D:\\Games\\World of Warcraft\\_classic_era_\\WowClassic.exe",
                               other.string()}),
            other / "dosdevices" / "d:" / "Games" / "World of Warcraft" / "_classic_era_" / "Logs");
  EXPECT_EQ(detect(RunningGame{"C:\\WoW\\_ptr_\\WowT.exe", std::nullopt}),
            c_drive(wine) / "WoW" / "_ptr_" / "Logs");
  EXPECT_EQ(detect(RunningGame{"/opt/wow/_beta_/Wow.exe", std::nullopt}),
            fs::path("/opt/wow/_beta_/Logs"));
}

TEST_F(GameInstall, RegistryInstallPathOfThePrefix) {
  const fs::path wine = prefix(home_ / ".wine");
  const fs::path root = wine / "drive_c" / "Blizzard" / "World of Warcraft";
  dirs(root, {"_classic_", "_retail_"});
  // The installer's value with blanks around it, ending in a flavour folder
  // (in capitals): its parent is the root, and _retail_ beside it wins.
  std::ofstream(wine / "system.reg")
      << "WINE REGISTRY Version 2\n\n"
         "[Software\\\\Wow6432Node\\\\Blizzard Entertainment\\\\World of Warcraft] 1700000000\n"
         "#time=1da0000000000000\n"
         "\"InstallPath\"=\" C:\\\\Blizzard\\\\World of Warcraft\\\\_CLASSIC_\\\\ \"\n";
  EXPECT_EQ(read_wine_registry_value(
                wine / "system.reg",
                "software\\wow6432node\\blizzard entertainment\\world of warcraft", "InstallPath"),
            " C:\\Blizzard\\World of Warcraft\\_CLASSIC_\\ ");
  EXPECT_EQ(detect(), c_drive(wine) / "Blizzard" / "World of Warcraft" / "_retail_" / "Logs");
}

TEST_F(GameInstall, UsualFoldersOfEveryLauncherPrefix) {
  struct Case {
    const char* what;
    const char* prefix;  // below the home folder
  };
  const Case cases[] = {
      {"Lutris", "Games/battlenet"},
      {"Bottles", ".local/share/bottles/bottles/Battle.net"},
      {"Bottles as Flatpak", ".var/app/com.usebottles.bottles/data/bottles/bottles/wow"},
      {"Steam", ".local/share/Steam/steamapps/compatdata/123456/pfx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const fs::path where = prefix(home_ / c.prefix);
    const fs::path root = c_drive(where) / "Program Files (x86)" / "World of Warcraft";
    dirs(where / "drive_c" / "Program Files (x86)" / "World of Warcraft",
         {"_anniversary_", "_aa_"});
    EXPECT_EQ(detect(), root / "_aa_" / "Logs");  // the smallest other flavour folder
    dirs(root, {"_beta_"});
    EXPECT_EQ(detect(), root / "_beta_" / "Logs");  // the fixed list comes first
  }
}

TEST_F(GameInstall, WinePrefixFromTheEnvironmentComesFirst) {
  const fs::path own = prefix(home_ / "own-prefix");
  const fs::path wine = prefix(home_ / ".wine");
  dirs(wine / "drive_c" / "Games" / "World of Warcraft", {"_retail_"});
  dirs(own / "drive_c" / "Games" / "World of Warcraft", {"_ptr_"});
  EXPECT_EQ(detect(std::nullopt, own.string()),
            c_drive(own) / "Games" / "World of Warcraft" / "_ptr_" / "Logs");
  // A file named like a flavour folder is not one.
  const fs::path root = wine / "drive_c" / "Games" / "World of Warcraft";
  fs::remove_all(root / "_retail_");
  std::ofstream(root / "_retail_") << "x";
  EXPECT_EQ(detect(), std::nullopt);
}

}  // namespace
}  // namespace dl::library
