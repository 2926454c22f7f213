// Records only commands return: golden texts, member order, nulls, optional results.
#include "records/command_results.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "records/identity.hpp"

namespace dl::records {
namespace {

template <typename T>
std::string text_of(const T& v) {
  auto t = json::write_text(v);
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : std::string();
}

TEST(CommandResultsTest, HealthReportWithoutGamesOrActiveLog) {
  HealthReport h;
  h.os_version = "Linux 6.1";
  h.windows_build = 22631;
  h.wgc_supported = true;
  h.can_record = true;
  h.active_log_size_bytes = 0;
  h.recordings_dir = "C:/Rec\\\"x\"";
  h.disk_free_bytes = 18446744073709551615ULL;
  h.min_free_gb = 20;
  EXPECT_EQ(text_of(h),
            "{\"os_version\":\"Linux 6.1\",\"windows_build\":22631,\"wgc_supported\":true,"
            "\"can_record\":true,\"wow_running\":false,\"is_recording\":false,\"games\":[],"
            "\"watched_dirs\":0,\"active_log\":null,\"active_log_age_secs\":null,"
            "\"active_log_size_bytes\":0,\"advanced_logging\":null,\"last_pull_roster\":null,"
            "\"recordings_dir\":\"C:/Rec\\\\\\\"x\\\"\",\"recordings_dir_writable\":false,"
            "\"disk_free_bytes\":18446744073709551615,\"disk_unknown\":false,"
            "\"disk_low\":false,\"disk_critical\":false,\"min_free_gb\":20}");
}

TEST(CommandResultsTest, HealthReportWithGamesAndActiveLog) {
  HealthReport h;
  h.games = {GameHealth{"retail", "D:/WoW/_retail_/Logs", true, true, 3},
             GameHealth{"classic", "E:/x", false, false, 0}};
  h.watched_dirs = 1;
  h.active_log = "WoWCombatLog-121526_080000.txt";
  h.active_log_age_secs = 12;
  h.active_log_size_bytes = 4096;
  h.advanced_logging = false;
  h.last_pull_roster = true;
  const std::string t = text_of(h);
  EXPECT_NE(t.find("\"games\":[{\"version\":\"retail\",\"log_dir\":\"D:/WoW/_retail_/Logs\","
                   "\"enabled\":true,\"dir_exists\":true,\"log_count\":3},{\"version\":"
                   "\"classic\",\"log_dir\":\"E:/x\",\"enabled\":false,\"dir_exists\":false,"
                   "\"log_count\":0}],\"watched_dirs\":1,\"active_log\":"
                   "\"WoWCombatLog-121526_080000.txt\",\"active_log_age_secs\":12,"
                   "\"active_log_size_bytes\":4096,\"advanced_logging\":false,"
                   "\"last_pull_roster\":true,"),
            std::string::npos)
      << t;
  auto back = json::from_text<HealthReport>(t);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, h);
}

TEST(CommandResultsTest, SystemSupportPutsTheBuildFirst) {
  EXPECT_EQ(text_of(SystemSupport{19045, "Windows 10", false, false}),
            "{\"windows_build\":19045,\"os_version\":\"Windows 10\",\"wgc_supported\":false,"
            "\"can_record\":false}");
  if (testing::have_jq()) {
    HealthReport h;
    EXPECT_EQ(testing::jq_keys(text_of(h)).substr(0, 30), "[\"os_version\",\"windows_build\",");
  }
}

TEST(CommandResultsTest, DiskStatusMediaTypes) {
  struct Case {
    MediaType type;
    std::optional<std::string> volume;
    const char* expected;
  };
  const Case cases[] = {
      {MediaType::Unknown, std::nullopt,
       "{\"free_bytes\":1,\"total_bytes\":2,\"used_by_app_bytes\":3,\"media_type\":\"unknown\","
       "\"volume\":null,\"min_free_gb\":10,\"unknown\":true,\"low\":false,\"critical\":true}"},
      {MediaType::Ssd, "C:",
       "{\"free_bytes\":1,\"total_bytes\":2,\"used_by_app_bytes\":3,\"media_type\":\"ssd\","
       "\"volume\":\"C:\",\"min_free_gb\":10,\"unknown\":true,\"low\":false,\"critical\":true}"},
      {MediaType::Hdd, "Daten",
       "{\"free_bytes\":1,\"total_bytes\":2,\"used_by_app_bytes\":3,\"media_type\":\"hdd\","
       "\"volume\":\"Daten\",\"min_free_gb\":10,\"unknown\":true,\"low\":false,"
       "\"critical\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    DiskStatus d{1, 2, 3, c.type, c.volume, 10, true, false, true};
    EXPECT_EQ(text_of(d), c.expected);
    auto back = json::from_text<DiskStatus>(c.expected);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, d);
  }
  auto bad = json::from_value<DiskStatus>(*json::parse(
      R"({"free_bytes":1,"total_bytes":2,"used_by_app_bytes":3,"media_type":"nvme",)"
      R"("volume":null,"min_free_gb":1,"unknown":false,"low":false,"critical":false})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `nvme`, expected one of `ssd`, `hdd`, `unknown`");
}

TEST(CommandResultsTest, SmallResults) {
  UpdateInfo u{true,  "1.4.0", "1.5.0-beta.2", "Neu: \"x\"\n", false, std::nullopt, std::nullopt,
               false, true, "no_public_key"};
  EXPECT_EQ(text_of(u),
            "{\"available\":true,\"current\":\"1.4.0\",\"latest\":\"1.5.0-beta.2\",\"notes\":"
            "\"Neu: \\\"x\\\"\\n\",\"latest_is_stable\":false,\"stable_version\":null,"
            "\"stable_notes\":null,\"stable_is_downgrade\":false,\"auto_blocked\":true,"
            "\"install_blocked\":\"no_public_key\"}");
  EXPECT_EQ(text_of(StorageUsage{5368709120ULL, 100}),
            "{\"used_bytes\":5368709120,\"cap_gb\":100}");
  EXPECT_EQ(text_of(AnalysisExport{"/x/a.parquet", "/x/a.meta.json", 10, 2}),
            "{\"parquet_path\":\"/x/a.parquet\",\"meta_path\":\"/x/a.meta.json\","
            "\"parquet_bytes\":10,\"meta_bytes\":2}");
  EXPECT_EQ(text_of(LegacyConvertResult{4, 1, true}),
            "{\"converted\":4,\"failed\":1,\"cancelled\":true}");
  EXPECT_EQ(text_of(DiagnosticsUploadResult{"DX-7", std::nullopt, false}),
            "{\"code\":\"DX-7\",\"url\":null,\"authed\":false}");
}

TEST(CommandResultsTest, AnalysisFailureOrNull) {
  EXPECT_EQ(text_of(std::optional<AnalysisFailure>()), "null");
  AnalysisFailure f;
  f.code = "parse";
  f.detail = "line 12";
  f.attempts = 3;
  f.recorded_at = -1;
  f.log_path = "/rec/a.log.gz";
  f.span_end = 900;
  EXPECT_EQ(text_of(std::optional<AnalysisFailure>(f)),
            "{\"code\":\"parse\",\"detail\":\"line 12\",\"attempts\":3,\"last_at\":null,"
            "\"recorded_at\":-1,\"video_exists\":false,\"log_path\":\"/rec/a.log.gz\","
            "\"log_exists\":false,\"span_start\":null,\"span_end\":900}");
}

TEST(CommandResultsTest, EncounterDbInfoWritesIconKeysAsDigits) {
  EncounterDbInfo info;
  info.schema_version = 3;
  info.generated_at = "2026-12-01T00:00:00Z";
  info.encounter_count = 2;
  info.url = "https://example.invalid/db.json";
  info.current_raids = {CurrentRaid{1296, "Liberation", {3009, 3010}}};
  Raid raid;
  raid.id = 1296;
  raid.name = "Liberation";
  raid.expansion = "tww";
  raid.current = true;
  raid.encounter_ids = {3009};
  info.raids = {raid};
  info.boss_icons = {{2345, "a.png"}};
  EXPECT_EQ(text_of(info),
            "{\"schema_version\":3,\"generated_at\":\"2026-12-01T00:00:00Z\","
            "\"encounter_count\":2,\"url\":\"https://example.invalid/db.json\","
            "\"current_raids\":[{\"id\":1296,\"name\":\"Liberation\",\"encounter_ids\":"
            "[3009,3010]}],\"raids\":[{\"id\":1296,\"name\":\"Liberation\",\"expansion\":"
            "\"tww\",\"current\":true,\"encounter_ids\":[3009]}],\"boss_icons\":"
            "{\"2345\":\"a.png\"}}");
  info.boss_icons.clear();
  info.current_raids.clear();
  EXPECT_NE(text_of(info).find("\"current_raids\":[],"), std::string::npos);
  EXPECT_NE(text_of(info).find("\"boss_icons\":{}}"), std::string::npos);
}

TEST(CommandResultsTest, EncounterReplayWritesHeldValuesSorted) {
  EncounterReplay r;
  r.entities.push_back(*json::parse(R"({"b":1,"a":{"z":null,"y":[2.5,-3]}})"));
  r.entities.push_back(*json::parse("\"x/\\u000b\""));
  EXPECT_EQ(text_of(r),
            "{\"entities\":[{\"a\":{\"y\":[2.5,-3],\"z\":null},\"b\":1},\"x/\\u000b\"],"
            "\"mechanics\":[],\"mechanics_status\":null}");
  r.mechanics_status = "stale";
  EXPECT_NE(text_of(r).find("\"mechanics_status\":\"stale\"}"), std::string::npos);
}

TEST(CommandResultsTest, IdentityWithAndWithoutRealm) {
  std::string out = "[";
  write_identity_json(out, config::Identity{"Ana", "Blackhand", "Player-1-0A"});
  out += ",";
  write_identity_json(out, config::Identity{"B\"o", std::nullopt, "Player-2-0B"});
  EXPECT_EQ(out,
            "[{\"name\":\"Ana\",\"realm\":\"Blackhand\",\"guid\":\"Player-1-0A\"},"
            "{\"name\":\"B\\\"o\",\"realm\":null,\"guid\":\"Player-2-0B\"}");
}

}  // namespace
}  // namespace dl::records
