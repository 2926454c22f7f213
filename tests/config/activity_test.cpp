// Activity rules in the settings file and in the interface's JSON: the forms
// that differ between the two, and the "retail" entry that only an edited file
// can hold.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/auth_token_store.hpp"
#include "config/config_store.hpp"
#include "config/fixtures.hpp"
#include "config/settings_file.hpp"
#include "config/settings_json.hpp"
#include "config/user_settings.hpp"
#include "json/read.hpp"
#include "json/record.hpp"

namespace dl::config {
namespace {

using testing::write_file;

// 23 positional values: the 22 fields with record_raid false, then one more.
constexpr const char* kLongArray =
    "[false, true, true, true, true, true, true, true, true, true, true, true, 8, true, 0, 8, "
    "false, true, true, true, true, 8, true]";

TEST(ActivityFilterFormsTest, SettingsFileForms) {
  ActivityFilter pvp;
  pvp.record_pvp = true;
  ActivityFilter no_raid;
  no_raid.record_raid = false;
  const struct {
    std::string text;
    ActivityFilter expected;
  } cases[] = {
      {"[recorder.activity_overrides.classic]\n", ActivityFilter{}},
      {"[recorder.activity_overrides.classic]\nrecord_pvp = true\n", pvp},
      {"[recorder.activity_overrides.classic]\nrecord_pvpp = true\n", ActivityFilter{}},
      {"[recorder]\nactivity_overrides = { classic = [] }\n", ActivityFilter{}},
      // The settings file reads the first 22 elements and ignores the rest.
      {std::string("[recorder]\nactivity_overrides = { classic = ") + kLongArray + " }\n", no_raid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<AppConfig, ReadError> config = parse_app_config(c.text);
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    EXPECT_EQ(config->recorder.activity_overrides.at("classic"), c.expected);
  }
}

TEST(ActivityFilterFormsTest, JsonForms) {
  ActivityFilter no_raid;
  no_raid.record_raid = false;
  EXPECT_EQ(json::from_text<ActivityFilter>("{}").value(), ActivityFilter{});
  EXPECT_EQ(json::from_text<ActivityFilter>("[]").value(), ActivityFilter{});
  EXPECT_EQ(json::from_text<ActivityFilter>("[false]").value(), no_raid);
  // JSON refuses what the settings file ignores.
  Result<ActivityFilter, json::Error> long_array =
      json::from_value<ActivityFilter>(json::parse(kLongArray).value());
  ASSERT_FALSE(long_array.ok());
  EXPECT_EQ(long_array.error().message, "invalid length 23, expected fewer elements in array");
  EXPECT_EQ(json::write_text(no_raid).value(),
            R"({"record_raid":false,"raid_lfr":true,"raid_normal":true,"raid_heroic":true,)"
            R"("raid_mythic":true,"raid_flex":true,"raid_10":true,"raid_20":true,"raid_25":true,)"
            R"("raid_40":true,"raid_10h":true,"raid_25h":true,"raid_overrun_secs":8,)"
            R"("record_mplus":true,"mplus_min_level":0,"mplus_overrun_secs":8,"record_pvp":false,)"
            R"("pvp_arena":true,"pvp_solo_shuffle":true,"pvp_skirmish":true,)"
            R"("pvp_battleground":true,"pvp_overrun_secs":8})");
}

class RetailOverrideTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ::setenv("USERPROFILE", "/home/player", 1);
    install_auth_token_store(std::make_shared<MemoryAuthTokenStore>());
  }
  void TearDown() override {
    install_auth_token_store(nullptr);
    TempDir::TearDown();
  }
};

TEST_F(RetailOverrideTest, SurvivesOtherWritersAndIsDroppedByTheInterfaceSave) {
  write_file(config_path_, "[recorder.activity_overrides.retail]\nrecord_raid = false\n");
  ASSERT_TRUE(assign_client_id(config_path_).ok());
  AppConfig config = read_config(config_path_);
  ASSERT_EQ(config.recorder.activity_overrides.count("retail"), 1u);
  EXPECT_FALSE(config.recorder.activity_overrides.at("retail").record_raid);

  // The interface sees the entry and sends it back; the save drops it.
  UserSettings settings = user_settings_from_config(config);
  ASSERT_EQ(settings.activity_overrides.count("retail"), 1u);
  ASSERT_TRUE(apply_user_settings(config_path_, settings).ok());
  EXPECT_TRUE(read_config(config_path_).recorder.activity_overrides.empty());
  EXPECT_EQ(
      testing::python_toml_check(config_path_, "assert d['recorder']['activity_overrides'] == {}"),
      "");
}

}  // namespace
}  // namespace dl::config
