// Restoring a library row from a cloud recording and its metadata object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"
#include "records/restore.hpp"
#include "support/temp_dir.hpp"

namespace dl::records {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

Recording service(const char* meta = nullptr) {
  Recording r;
  r.id = "cloud-1";
  r.status = "ready";
  r.content_type = "raid";
  r.game_version = "retail";
  r.share_url = "u";
  r.started_at = "2024-01-01T20:30:00Z";
  if (meta) r.meta = *json::parse(meta);
  return r;
}

RestoredRecording restore(const Recording& r) {
  return build_restored_recording(r, "local-1", "/v/a.mp4", std::nullopt, kNow);
}

TEST(RecordsRestore, WithoutMeta) {
  const RestoredRecording r = restore(service());
  EXPECT_EQ(r.id, "local-1");
  EXPECT_EQ(r.file_path, "/v/a.mp4");
  EXPECT_EQ(r.cloud_record_id, "cloud-1");
  EXPECT_EQ(r.title, "Cloud");
  EXPECT_EQ(r.started_at, 1704141000000);
  EXPECT_EQ(r.pull_number, 1);
  EXPECT_EQ(r.game_version, "retail");
  EXPECT_TRUE(r.deaths.empty() && r.roster.empty() && r.spans.empty());
  EXPECT_FALSE(r.keystone || r.pvp || r.hp_pct || r.recorder_tech || r.recorder);
  EXPECT_FALSE(r.ended_at || r.success || r.difficulty);
}

TEST(RecordsRestore, ServiceFields) {
  struct Case {
    const char* what;
    std::string content_type;
    std::optional<std::string> result;
    std::optional<std::string> difficulty;
    std::optional<std::int64_t> key_level;
    const char* meta;
    std::string kind;
    std::optional<bool> success;
    std::optional<std::int64_t> restored_difficulty;
  };
  const char* timed_key = R"({"keystone":{"keystone_level":9,"affixes":[],"duration_ms":1}})";
  const char* key = R"({"keystone":{"keystone_level":9,"affixes":[]}})";
  const Case cases[] = {
      {"kill", "raid", "kill", "Heroic", std::nullopt, nullptr, "raid", true, 15},
      {"capital Kill", "raid", "Kill", "LFR", std::nullopt, nullptr, "raid", std::nullopt, 17},
      {"story", "raid", "wipe", "story", std::nullopt, nullptr, "raid", false, std::nullopt},
      {"depleted timed", "mplus", "depleted", std::nullopt, std::nullopt, timed_key,
       "mythic_plus", true, 9},
      {"depleted untimed", "mplus", "depleted", std::nullopt, 12, key, "mythic_plus", false, 12},
      {"depleted without key", "mplus", "depleted", std::nullopt, std::nullopt, nullptr,
       "mythic_plus", false, std::nullopt},
      {"mythic_plus is no service type", "mythic_plus", "in_time", std::nullopt, 12, nullptr,
       "manual", true, std::nullopt},
      {"arena loss", "arena", "loss", "heroic", 3, nullptr, "arena", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording s = service(c.meta);
    s.content_type = c.content_type;
    s.result = c.result;
    s.difficulty = c.difficulty;
    s.key_level = c.key_level;
    const RestoredRecording r = restore(s);
    EXPECT_EQ(r.content_type, c.kind);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.difficulty, c.restored_difficulty);
  }

  Recording s = service();
  s.difficulty_id = 16;
  s.difficulty = "normal";
  s.title = " Fyrakk";
  s.duration_ms = 5000;
  s.pov_started_at = "2024-01-01T21:30:00.999+01:00";
  const RestoredRecording r = restore(s);
  EXPECT_EQ(r.difficulty, 16);
  EXPECT_EQ(r.title, " Fyrakk");
  EXPECT_EQ(r.started_at, 1704141000999);
  EXPECT_EQ(r.ended_at, 1704141005999);
  s.duration_ms = 0;
  s.title = "   ";
  EXPECT_FALSE(restore(s).ended_at);
  EXPECT_EQ(restore(s).title, "Cloud");
}

TEST(RecordsRestore, PullNumber) {
  struct Case {
    std::optional<std::int64_t> service;
    const char* meta;
    std::int64_t expected;
  };
  const Case cases[] = {
      {0, R"({"pull_number":3.6})", 4}, {0, R"({"pull_number":-2})", 1},
      {std::nullopt, "{}", 1},          {5, R"({"pull_number":3})", 5},
      {-1, R"({"pull_number":"7"})", 1}, {std::nullopt, R"({"pull_number":18446744073709551615})",
                                          9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    Recording s = service(c.meta);
    s.pull_number = c.service;
    EXPECT_EQ(restore(s).pull_number, c.expected);
  }
}

TEST(RecordsRestore, MetaListsDropWhatDoesNotRead) {
  const RestoredRecording r = restore(service(R"({
    "deaths": [{"name":"A","time":3}, {"name":"B","time":12.7}, {"time":4}, {"name":"C","time":-5}],
    "interrupts": {"not":"a list"},
    "bosses": [{"name":"Boss","time":4294967296}, {"name":"Ok","time":1.5}],
    "spans": [{"kind":"phase","start":1,"end":2}, {"kind":"phase","end":2}],
    "boss_hp": [{"hp":50,"t":1}],
    "roster": [{"class":"dk","name":"N","role":"tank","spec":"Blood","gear":[]}],
    "pvp": "arena",
    "hp_pct": {"overall": 40, "stage": 80},
    "recorder": "  Ana\u00a0 ",
    "recorder_guid": "   ",
    "recorder_tech": {"fps": 60},
    "encounter_db_version": 7,
    "lead_in_ms": 3000.5,
    "game_version": " 11.0.7 ",
    "fight_started_at": 1704141001000
  })"));
  ASSERT_EQ(r.deaths.size(), 3u);
  EXPECT_EQ(r.deaths[1].time, 13u);
  EXPECT_EQ(r.deaths[2].time, 0u);
  EXPECT_TRUE(r.interrupts.empty());
  ASSERT_EQ(r.bosses.size(), 1u);
  EXPECT_EQ(r.bosses[0].time, 2u);
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.boss_hp, (std::vector<HpSample>{{1, 50}}));
  ASSERT_EQ(r.roster.size(), 1u);
  EXPECT_EQ(r.roster[0].name, "N");
  EXPECT_FALSE(r.pvp);
  EXPECT_EQ(r.hp_pct, (FightPct{40, 80}));
  EXPECT_EQ(r.recorder, "Ana");
  EXPECT_FALSE(r.recorder_guid);
  EXPECT_FALSE(r.recorder_tech);
  EXPECT_EQ(r.spans_schema_version, 7);
  EXPECT_EQ(r.lead_in_ms, 3001);
  EXPECT_EQ(r.game_version, "11.0.7");
  EXPECT_EQ(r.fight_started_at, 1704141001000);
  EXPECT_FALSE(r.fight_ended_at);

  Recording s = service(R"({"fight_started_at": 5})");
  s.fight_started_at = "not a time";
  EXPECT_EQ(restore(s).fight_started_at, 5);
  s.fight_started_at = "2024-01-01T20:30:01Z";
  EXPECT_EQ(restore(s).fight_started_at, 1704141001000);
}

TEST(RecordsRestore, StartTimes) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29t23:59:59.12345z", 1709251199123},
      {"2024-01-01 20:30:00-02:30", 1704150000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T20:30:00", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T20:30:00.Z", std::nullopt},
      {"2024-01-01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms);
  }
  Recording s = service();
  s.started_at = "bad";
  s.created_at = "1970-01-01T00:00:01Z";
  EXPECT_EQ(cloud_recording_start_ms(s, kNow), 1000);
  s.created_at.reset();
  EXPECT_EQ(cloud_recording_start_ms(s, kNow), kNow);
}

TEST(RecordsRestore, DownloadNamesAvoidTakenFiles) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const dl::test::TempDir tmp("dl-records-stem-test");
  const auto dir = tmp.path();
  const std::int64_t start = 1704141000000;  // 2024-01-01 20:30:00 UTC
  EXPECT_EQ(recording_file_stem(dir, start), dir / "recording_20240101_203000.mp4");
  std::ofstream(dir / "recording_20240101_203000.mp4") << "x";
  EXPECT_EQ(recording_file_stem(dir, start), dir / "recording_20240101_203000_2.mp4");
  std::filesystem::remove(dir / "recording_20240101_203000.mp4");
  std::ofstream(dir / "download.recording_20240101_203000.mp4.part") << "x";
  EXPECT_EQ(recording_file_stem(dir, start), dir / "recording_20240101_203000_2.mp4");
  std::ofstream(dir / "recording_20240101_203000_2.mp4") << "x";
  EXPECT_EQ(recording_file_stem(dir, start), dir / "recording_20240101_203000_3.mp4");
}

TEST(RecordsRestore, NormalisingTimesTouchesOnlyTime) {
  json::Value v = *json::parse(R"({"time":-3.2,"x":1.5})");
  normalize_item_time(v);
  EXPECT_EQ(json::to_text(v), R"({"time":0,"x":1.5})");
  json::Value big = *json::parse(R"({"time":1e30})");
  normalize_item_time(big);
  EXPECT_EQ(big.find("time")->as_u64(), 18446744073709551615ull);
  json::Value text = *json::parse(R"({"time":"12"})");
  normalize_item_time(text);
  EXPECT_TRUE(text.find("time")->is_string());
}

}  // namespace
}  // namespace dl::records
