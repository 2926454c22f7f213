// The game add-on installed into a fake Wine prefix's game folder.
#include "library/addon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "json/record.hpp"
#include "support/temp_dir.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AddonToc, VersionLines) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"## Title: X\r\n## Version: 0.0.5\r\n", "0.0.5"},
      {"## Version:   1.2 \n## Version: 9\n", "1.2"},
      {"##  Version: 0.0.4\n", std::nullopt},
      {"## version: 0.0.4\n", std::nullopt},
      {"## Version:   \n## Version: 0.0.4\n", std::nullopt},
      {"## Version:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_toc_version(text), version) << text;
}

TEST(AddonFiles, BuiltInAsTheGameReadsThem) {
  const auto files = addon_files();
  ASSERT_EQ(files.size(), 4u);
  const char* names[] = {"DuskLanterns.toc", "Core.lua", "Options.lua", "Badge.lua"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(files[i].first, names[i]);
    const std::string& text = files[i].second;
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    // Every line ends in CR LF.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << files[i].first << " at " << at;
    }
    EXPECT_TRUE(text.ends_with("\r\n"));
  }
  EXPECT_EQ(bundled_addon_version(), "0.0.4");
  const std::string& toc = files[0].second;
  EXPECT_TRUE(toc.starts_with("## Interface: 120100\r\n## Title: DuskLanterns\r\n"));
  EXPECT_TRUE(toc.ends_with("## Category-deDE: Kampf\r\n\r\nCore.lua\r\nOptions.lua\r\nBadge.lua\r\n"));
}

class AddonInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    game_ = home_ / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    fs::create_directories(game_ / "_retail_" / "Logs");
    fs::create_directories(game_ / "_retail_" / "Interface" / "AddOns" / "OtherAddon");
    fs::create_directories(game_ / "_classic_" / "Logs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(game_ / "_retail_" / "Interface" / "AddOns", fs::perms::owner_all, ec);
  }
  dl::test::TempDir tmp_{"dl-addon"};
  fs::path home_, game_;
};

TEST_F(AddonInstall, InstallUpdateStateAndRemoval) {
  const fs::path retail = game_ / "_retail_" / "Logs";
  const fs::path classic = game_ / "_classic_" / "Logs";
  const fs::path target = game_ / "_retail_" / "Interface" / "AddOns" / "DuskLanterns";
  auto before = read_addon_info({{"retail", retail, true}, {"classic", classic, false}});
  ASSERT_EQ(before.targets.size(), 2u);
  EXPECT_EQ(json::write_text(before.targets[0]).value(),
            R"({"version":"retail","log_dir":")" + retail.string() + R"(","addons_dir":")" +
                (game_ / "_retail_" / "Interface" / "AddOns").string() +
                R"(","addons_dir_exists":true,"supported":true,"installed_version":null,"up_to_date":false})");
  EXPECT_FALSE(before.targets[1].addons_dir_exists);
  EXPECT_FALSE(before.targets[1].supported);

  // An older copy with an extra file of the player's.
  fs::create_directories(target);
  std::ofstream(target / "DuskLanterns.toc") << "## Version: 0.0.5\n";
  std::ofstream(target / "notes.txt") << "mine";
  EXPECT_FALSE(read_addon_info({{"retail", retail, true}}).targets[0].up_to_date);
  EXPECT_EQ(read_addon_info({{"retail", retail, true}}).targets[0].installed_version,
            std::optional<std::string>("0.0.5"));

  for (int round = 0; round < 2; ++round) {
    auto installed = install_game_addon(retail);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(*installed, target);
    for (const auto& [name, text] : addon_files()) EXPECT_EQ(read(target / name), text) << name;
  }
  EXPECT_EQ(read(target / "notes.txt"), "mine");
  auto after = read_addon_info({{"retail", retail, true}});
  EXPECT_TRUE(after.targets[0].up_to_date);
  EXPECT_EQ(after.bundled_version, "0.0.4");

  // The game's own folders are never made.
  auto refused = install_game_addon(classic);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "backend: AddOns-Ordner nicht gefunden: " + (game_ / "_classic_" / "Interface" / "AddOns").string());
  EXPECT_FALSE(fs::exists(game_ / "_classic_" / "Interface"));
  EXPECT_EQ(install_game_addon("Logs").error().text(), "backend: Kein AddOns-Ordner neben Logs");
  EXPECT_EQ(install_game_addon("/").error().text(), "backend: Kein AddOns-Ordner neben /");

  ASSERT_TRUE(remove_game_addon(retail));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(game_ / "_retail_" / "Interface" / "AddOns" / "OtherAddon"));
  EXPECT_TRUE(remove_game_addon(retail));
  EXPECT_TRUE(remove_game_addon(classic));
  EXPECT_TRUE(remove_game_addon("/"));
}

TEST_F(AddonInstall, UnwritableFolderGivesTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const fs::path addons = game_ / "_retail_" / "Interface" / "AddOns";
  fs::permissions(addons, fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = install_game_addon(game_ / "_retail_" / "Logs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BackendError::Kind::Io);
}

}  // namespace
}  // namespace dl::library
