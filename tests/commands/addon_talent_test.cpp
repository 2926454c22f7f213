// The game add-on commands over configured installs in a folder of the
// test's own, the saved views' unreadable files, and the talent re-read on
// real combat logs.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>
#include <sstream>

#include "combatlog/combatant_info.hpp"
#include "commands/helpers.hpp"
#include "commands/talent_reparse.hpp"
#include "config/config_store.hpp"
#include "support/log_capture.hpp"
#include "support/real_logs.hpp"
#include "support/temp_dir.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AddonCommands : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    game_ = data_ / "World of Warcraft";
    retail_ = game_ / "_retail_" / "Logs";
    classic_ = game_ / "_classic_" / "Logs";
    ptr_ = game_ / "_ptr_" / "Logs";  // its AddOns folder is missing
    fs::create_directories(retail_);
    fs::create_directories(classic_);
    fs::create_directories(ptr_);
    fs::create_directories(game_ / "_retail_" / "Interface" / "AddOns");
    fs::create_directories(game_ / "_classic_" / "Interface" / "AddOns");
    manage();
  }
  void TearDown() override {
    config::note_config_broken(data_ / "config.toml", std::nullopt);
    DispatcherFixture::TearDown();
  }
  void installs(std::vector<config::GameInstall> games) {
    config::AppConfig c = config::default_app_config();
    c.games = std::move(games);
    std::lock_guard lock(config::config_lock());
    ASSERT_TRUE(config::save_config(c, data_ / "config.toml"));
  }
  fs::path toc(const fs::path& logs) {
    return logs.parent_path() / "Interface" / "AddOns" / "DuskLanterns" / "DuskLanterns.toc";
  }
  std::string target(const std::string& flavour, const fs::path& logs, bool exists,
                     bool supported, const char* installed) {
    const std::string version = installed ? "\"" + std::string(installed) + "\"" : "null";
    return "{\"version\":\"" + flavour + "\",\"log_dir\":\"" + logs.string() +
           "\",\"addons_dir\":\"" + (logs.parent_path() / "Interface" / "AddOns").string() +
           "\",\"addons_dir_exists\":" + (exists ? "true" : "false") +
           ",\"supported\":" + (supported ? "true" : "false") + ",\"installed_version\":" +
           version + ",\"up_to_date\":" +
           (installed && std::string(installed) == "0.0.4" ? "true" : "false") + "}";
  }
  std::string status(const std::vector<std::string>& targets) {
    std::string out = R"({"bundled_version":"0.0.4","targets":[)";
    for (std::size_t i = 0; i < targets.size(); ++i) out += (i ? "," : "") + targets[i];
    return out + "]}";
  }

  fs::path game_, retail_, classic_, ptr_;
};

TEST_F(AddonCommands, NoInstallsConfigured) {
  installs({});
  EXPECT_EQ(call("addon_status", "{}")->json, status({}));
  EXPECT_EQ(*call("addon_install", "{}"),
            (testing::Answer{false, R"("backend: Kein passender WoW-Ordner konfiguriert")"}));
}

TEST_F(AddonCommands, InstallGoesToSupportedInstallsAndReportsAPartialFailure) {
  installs({{"retail", retail_, true}, {"classic", classic_, true}, {"ptr", ptr_, false}});
  dl::testing::LogCapture logs;
  EXPECT_EQ(call("addon_install", "{}")->json,
            status({target("retail", retail_, true, true, "0.0.4"),
                    target("classic", classic_, true, false, nullptr),
                    target("ptr", ptr_, false, true, nullptr)}));
  const std::string text = slurp(toc(retail_));
  EXPECT_NE(text.find("## Version: 0.0.4\r\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("## Interface: 120100\r\n## Title: DuskLanterns\r\n"));
  EXPECT_EQ(logs.messages_of("dusklanterns::commands"),
            std::vector<std::string>{"addon install partially failed: backend: AddOns-Ordner "
                                     "nicht gefunden: " +
                                     (ptr_.parent_path() / "Interface" / "AddOns").string()});

  // Named explicitly (separators as the interface may send them), a classic
  // install is installed too and still shows as unsupported.
  const std::string named = classic_.string() + "/";
  EXPECT_EQ(call("addon_install", "{\"logDir\":\"" + named + "\"}")->json,
            status({target("retail", retail_, true, true, "0.0.4"),
                    target("classic", classic_, true, false, "0.0.4"),
                    target("ptr", ptr_, false, true, nullptr)}));
  // Other letter case names no install.
  std::string upper = retail_.string();
  upper.replace(upper.find("_retail_"), 8, "_RETAIL_");
  EXPECT_EQ(*call("addon_install", "{\"logDir\":\"" + upper + "\"}"),
            (testing::Answer{false, R"("backend: Kein passender WoW-Ordner konfiguriert")"}));
  // Every target failing fails the command with the list.
  EXPECT_EQ(*call("addon_install", "{\"logDir\":\"" + ptr_.string() + "\"}"),
            (testing::Answer{false, "\"backend: backend: AddOns-Ordner nicht gefunden: " +
                                        (ptr_.parent_path() / "Interface" / "AddOns").string() +
                                        "\""}));
}

TEST_F(AddonCommands, InstalledVersionComesFromTheTableOfContents) {
  installs({{"retail", retail_, true}, {"beta", fs::path("/"), true}});
  fs::create_directories(toc(retail_).parent_path());
  const std::pair<const char*, const char*> cases[] = {
      {"## Title: X\r\n## Version:  0.0.3 \r\n## Version: 9\r\n", "0.0.3"},
      {"## Title: X\n", nullptr},
      {"## Version:   \n## Version: 1\n", nullptr},
  };
  for (const auto& [text, version] : cases) {
    SCOPED_TRACE(text);
    std::ofstream(toc(retail_), std::ios::binary | std::ios::trunc) << text;
    // A log folder at a root has no AddOns folder.
    EXPECT_EQ(call("addon_status", "{}")->json,
              status({target("retail", retail_, true, true, version),
                      R"({"version":"beta","log_dir":"/","addons_dir":"",)"
                      R"("addons_dir_exists":false,"supported":true,"installed_version":null,)"
                      R"("up_to_date":false})"}));
  }
}

TEST_F(AddonCommands, UninstallRemovesOnlyTheAddOnOfAConfiguredInstall) {
  installs({{"retail", retail_, true}});
  const fs::path other = retail_.parent_path() / "Interface" / "AddOns" / "OtherAddon";
  fs::create_directories(other);
  ASSERT_TRUE(call("addon_install", "{}")->ok);
  ASSERT_TRUE(fs::exists(toc(retail_)));
  EXPECT_EQ(*call("addon_uninstall", R"({"logDir":"/elsewhere/Logs"})"),
            (testing::Answer{false, R"("backend: unknown game install")"}));
  EXPECT_EQ(call("addon_open_folder", R"({"logDir":"/elsewhere/Logs"})")->json, "null");
  EXPECT_TRUE(fs::exists(toc(retail_)));
  const std::string uninstalled = status({target("retail", retail_, true, true, nullptr)});
  EXPECT_EQ(call("addon_uninstall", "{\"logDir\":\"" + retail_.string() + "\"}")->json,
            uninstalled);
  EXPECT_FALSE(fs::exists(toc(retail_).parent_path()));
  EXPECT_TRUE(fs::exists(other));
  // Again, with nothing installed: the status, unchanged.
  EXPECT_EQ(call("addon_uninstall", "{\"logDir\":\"" + retail_.string() + "\"}")->json,
            uninstalled);
  EXPECT_FALSE(call("addon_uninstall", "{}")->ok);  // required
}

TEST_F(AddonCommands, UnreadableViewsAreReportedAndTheOthersListed) {
  const fs::path views = data_ / "views";
  fs::create_directories(views);
  std::ofstream(views / "good.json") << R"({"z":1,"id":"good","a":{"y":2,"b":3}})";
  std::ofstream(views / "broken.json") << "{nope";
  std::ofstream(views / "latin1.json", std::ios::binary) << "{\"id\":\"caf\xE9\"}";
  std::ofstream(views / "upper.JSON") << R"({"id":"upper"})";
  std::ofstream(views / "notes.txt") << R"({"id":"notes"})";
  dl::testing::LogCapture logs;
  EXPECT_EQ(call("views_list", "{}")->json, R"([{"a":{"b":3,"y":2},"id":"good","z":1}])");
  auto warned = logs.messages_of("dusklanterns::commands");
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{"view unreadable: " + (views / "broken.json").string(),
                                              "view unreadable: " + (views / "latin1.json").string()}));
  EXPECT_TRUE(fs::exists(views / "broken.json"));  // left in place
}

// ---- talent re-read ------------------------------------------------------------

const fs::path kLogs = dl::testing::real_logs_dir();

// The slice of a recording is gzip text beside its video; a real log serves.
std::string video_with_slice(const fs::path& dir, const fs::path& log) {
  const fs::path video = dir / "recording_x.mp4";
  fs::copy_file(log, video.string() + ".clog.gz", fs::copy_options::overwrite_existing);
  return video.string();
}

records::RosterMember member(std::string guid, std::string name) {
  records::RosterMember m;
  m.guid = std::move(guid);
  m.name = std::move(name);
  return m;
}

class TalentReread : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    DL_REAL_LOG(logs, "");
  }
  dl::test::TempDir tmp_{"dl-talents"};
  fs::path dir_;
};

TEST_F(TalentReread, RealArenaLogUpdatesTheRosterOnceAndThenReportsNoChange) {
  const std::string video = video_with_slice(dir_, kLogs / "arena-double_start.txt.gz");
  // A member known by GUID, one by name only (its GUID differs), one unknown.
  std::vector<records::RosterMember> roster = {member("Player-57-0CF07095", "Whoever"),
                                               member("Player-0-0000", "Nobody"),
                                               member("Player-1-1", "Unknown")};
  const records::RosterMember untouched = roster[2];
  ASSERT_TRUE(reparse_talents_from_logs(video, roster));
  EXPECT_EQ(roster[0].spec_id, 65u);  // the holy paladin of the log
  ASSERT_TRUE(roster[0].stats);
  EXPECT_FALSE(roster[0].gear.empty());
  EXPECT_EQ(roster[2], untouched);
  // The same slice again: nothing differs any more.
  const auto first = roster;
  EXPECT_FALSE(reparse_talents_from_logs(video, roster));
  EXPECT_EQ(roster, first);
}

TEST_F(TalentReread, MembersAreFoundByTheNameBeforeTheRealm) {
  const fs::path log = kLogs / "arena-double_start.txt.gz";
  // The name of a player whose COMBATANT_INFO the log holds, from its units.
  std::string name;
  {
    FILE* pipe = popen(("zcat '" + log.string() + "' | grep -o 'Player-57-0CE7FCBF,\"[^\"]*\"' | head -1")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    name = std::string(buffer, n);
  }
  ASSERT_NE(name.find("\""), std::string::npos) << "the log names the player";
  name = name.substr(name.find('"') + 1);
  name = name.substr(0, name.find('-'));
  const std::string video = video_with_slice(dir_, log);
  std::vector<records::RosterMember> roster = {member("Player-9-OTHER", name)};
  ASSERT_TRUE(reparse_talents_from_logs(video, roster));
  EXPECT_EQ(roster[0].spec_id, 71u);  // the arms warrior of the log
}

TEST_F(TalentReread, NothingToReadChangesNothing) {
  std::vector<records::RosterMember> empty;
  const std::string video = video_with_slice(dir_, kLogs / "arena-short_match.txt.gz");
  EXPECT_FALSE(reparse_talents_from_logs(video, empty));
  std::vector<records::RosterMember> roster = {member("Player-57-0CF07095", "X")};
  const auto before = roster;
  EXPECT_FALSE(reparse_talents_from_logs((dir_ / "missing.mp4").string(), roster));
  // A log without COMBATANT_INFO lines.
  const std::string bare = video_with_slice(dir_, kLogs / "arena-tbc_single_match.txt.gz");
  EXPECT_FALSE(reparse_talents_from_logs(bare, roster));
  EXPECT_EQ(roster, before);
}

// A slice written by hand from a real line: the later of two lines for one
// player wins, a member without stats changes even with equal gear, and the
// reading stops at damaged data.
TEST_F(TalentReread, TheLaterLineWinsAndDamageEndsTheReading) {
  std::string line;
  {
    FILE* pipe = popen(("zcat '" + (kLogs / "arena-double_start.txt.gz").string() +
                        "' | grep -m1 'COMBATANT_INFO,Player-57-0CF07095'")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[8192] = {};
    const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    line = std::string(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  ASSERT_NE(line.find(",1679,65,("), std::string::npos);
  std::string later = line;
  later.replace(later.find(",1679,65,("), 10, ",1679,66,(");
  auto write_slice = [&](const std::string& text, const std::string& name) {
    const fs::path plain = dir_ / (name + ".txt");
    std::ofstream(plain, std::ios::binary) << text;
    const fs::path video = dir_ / (name + ".mp4");
    ASSERT_EQ(std::system(("gzip -c '" + plain.string() + "' > '" + video.string() +
                           ".clog.gz'")
                              .c_str()),
              0);
  };
  write_slice(line + "\n" + later + "\n", "two");
  std::vector<records::RosterMember> roster = {member("Player-57-0CF07095", "P")};
  ASSERT_TRUE(reparse_talents_from_logs((dir_ / "two.mp4").string(), roster));
  EXPECT_EQ(roster[0].spec_id, 66u);

  // Equal talents and gear but no stats yet: still a change.
  auto details = combatlog::decode_combatant_info(later);
  ASSERT_TRUE(details);
  roster[0].stats.reset();
  roster[0].gear = details->gear;
  EXPECT_TRUE(reparse_talents_from_logs((dir_ / "two.mp4").string(), roster));

  // A line that is not UTF-8 ends the reading: the later line is not seen.
  write_slice(line + "\n\xFF\xFE broken\n" + later + "\n", "damaged");
  std::vector<records::RosterMember> fresh = {member("Player-57-0CF07095", "P")};
  ASSERT_TRUE(reparse_talents_from_logs((dir_ / "damaged.mp4").string(), fresh));
  EXPECT_EQ(fresh[0].spec_id, 65u);
}

// A slice whose only line about the player is a COMBATANT_INFO line with
// talents but no stats and gear to decode (its lists lead with a word), and
// which names no player: the member is still found by GUID.
TEST_F(TalentReread, TalentsFoundByGuidCountWithoutGearOrNames) {
  const std::string line =
      "1/18 23:01:21.959  "
      "COMBATANT_INFO,Player-57-0CF07095,0,447,158,1591,1410,0,0,0,449,449,449,0,"
      "0,80,80,80,0,27,1011,1011,1011,1679,65,talents[(101,202,1),(103,204,2)]";
  const fs::path plain = dir_ / "bare.txt";
  std::ofstream(plain, std::ios::binary) << line << "\n";
  const fs::path video = dir_ / "bare.mp4";
  ASSERT_EQ(
      std::system(("gzip -c '" + plain.string() + "' > '" + video.string() + ".clog.gz'").c_str()),
      0);
  ASSERT_FALSE(combatlog::decode_combatant_info(line));
  std::vector<records::RosterMember> roster = {member("Player-57-0CF07095", "P")};
  ASSERT_TRUE(reparse_talents_from_logs(video.string(), roster));
  EXPECT_EQ(roster[0].talents, (std::vector<records::TalentEntry>{{101, 202, 1}, {103, 204, 2}}));
  EXPECT_FALSE(roster[0].stats);
}

}  // namespace
}  // namespace dl::commands
