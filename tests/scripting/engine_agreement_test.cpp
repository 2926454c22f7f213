// The built-in engine's phases of a converted pull beside the phases the
// combat-log post-processing finds in the same slice, for the triggers both
// see (time, casts, auras, phases after phases and the boss's health). A time trigger counts in
// both only up to the last event the combat-log side watches (its fight
// length); the engine measures time by the whole fight.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "analysis/fixture.hpp"
#include "combatlog/encounter.hpp"
#include "combatlog/post_process.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "scripting/engine.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"

namespace dl::scripting {
namespace {

namespace fs = std::filesystem;
using analysis::testing::TempDir;
using analysis::testing::write_file;

constexpr const char* kBoss = "Creature-0-4218-2657-23906-215657-00006B1F3A";
constexpr const char* kPlayer = "Player-1-0A";

std::string cast(const char* time, const char* type, const char* src, int spell) {
  return std::string("5/1 20:") + time + "  " + type + "," + src + ",\"Boss\",0x10a48,0x0,0000000000000000,nil," +
         "0x80000000,0x80000000," + std::to_string(spell) + ",\"Spell\",0x1\n";
}

std::string aura(const char* time, const char* type, int spell) {
  return std::string("5/1 20:") + time + "  " + type + "," + kPlayer + ",\"Shammy-Realm-EU\",0x511,0x0," + kBoss +
         ",\"Boss\",0x10a48,0x0," + std::to_string(spell) + ",\"Aura\",0x8,DEBUFF\n";
}

// A player's hit on the boss with the boss's advanced-log state: health,
// position, map and facing.
std::string hit(const char* time, int hp, int max_hp, double x, double y) {
  std::vector<std::string> f(34, "0");
  f[0] = kPlayer;
  f[1] = "\"Shammy-Realm-EU\"";
  f[2] = "0x511";
  f[3] = "0x0";
  f[4] = kBoss;
  f[5] = "\"Boss\"";
  f[6] = "0x10a48";
  f[7] = "0x0";
  f[8] = "188196";
  f[9] = "\"Lightning Bolt\"";
  f[10] = "0x8";
  f[11] = kBoss;
  f[13] = std::to_string(hp);
  f[14] = std::to_string(max_hp);
  f[25] = std::to_string(x);
  f[26] = std::to_string(y);
  f[27] = "2292";
  f[28] = "1.5";
  f[30] = "100";
  f[32] = "-1";
  std::string line = std::string("5/1 20:") + time + "  SPELL_DAMAGE";
  for (const auto& v : f) line += "," + v;
  return line + "\n";
}

std::string slice() {
  std::string s;
  s += "5/1 20:00:40.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0\n";
  s += "5/1 20:01:00.000  ENCOUNTER_START,2902,Some Boss,16,20,2657\n";
  s += hit("01:02.000", 1000, 1000, 10, 20);
  s += hit("01:10.000", 600, 1000, 11, 20);
  s += hit("01:30.500", 457, 1000, 11, 21);
  s += hit("01:47.000", 350, 1000, 12, 21);
  s += cast("01:20.400", "SPELL_CAST_SUCCESS", kBoss, 1001);
  s += cast("01:30.000", "SPELL_CAST_START", kBoss, 1002);
  s += aura("01:40.900", "SPELL_AURA_APPLIED", 2000);
  s += aura("01:44.000", "SPELL_AURA_REMOVED", 2000);
  s += cast("01:50.000", "SPELL_CAST_SUCCESS", kBoss, 1001);
  s += cast("01:55.000", "SPELL_CAST_SUCCESS", kPlayer, 1001);
  s += "5/1 20:02:10.000  ENCOUNTER_END,2902,Some Boss,16,20,1,70000\n";
  return s;
}

constexpr const char* kDb = R"({"encounters":{"2902":{"name":"B",
  "entities":[{"npc_id":215657,"label":"Boss","primary":true}],
  "phases":{"16":[
    {"label":"Pull","triggers":[{"type":"time","seconds":0}]},
    {"label":"Smash","repeatable":true,"triggers":[{"type":"cast","npc_id":215657,"spell_id":1001}]},
    {"label":"Wind-up","triggers":[{"type":"cast","npc_id":215657,"spell_id":1002,"state":"start","offset":2}]},
    {"label":"Mark","triggers":[{"type":"aura","spell_id":2000,"npc_id":215657,"state":"removed"}]},
    {"label":"Late","triggers":[{"type":"time","seconds":45}]},
    {"label":"After","triggers":[{"type":"after_phase","phase":2,"seconds":3}]},
    {"label":"Low","triggers":[{"type":"hp","npc_id":215657,"pct":40}]}]}}}})";

void write_gz(const fs::path& path, const std::string& text) {
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  gzclose(gz);
}

TEST(EngineAgreement, PhasesOfAConvertedPullMatchThePostProcessing) {
  TempDir dir;
  const fs::path video = dir.path() / "pull.mp4";
  write_file(video, "video");
  const std::string log = slice();
  write_gz(fs::path(video.string() + ".clog.gz"), log);
  const wcl::WclParser state = wcl::wcl_event_record_writer(std::string_view(log), "r1");
  ASSERT_FALSE(state.fights.empty());
  auto tables = wcl::parse_log_slice(state, {state.fights.front().fight_id});
  ASSERT_TRUE(tables);
  write_file(fs::path(video.string() + ".events.parquet"), tables->first);
  write_file(fs::path(video.string() + ".meta.json"), tables->second);

  auto db = combatlog::parse_encounter_db_json(kDb);
  ASSERT_TRUE(db) << db.error();
  const TempDir base;
  EngineOptions options;
  options.local_overrides = false;
  auto engine = engine_run_pull(base.path(), video, *db, options);
  ASSERT_TRUE(engine) << engine.error().text;
  ASSERT_TRUE(*engine);
  const auto logged = combatlog::post_process_phase_refresh(fs::path(video.string() + ".clog.gz"), *db);

  auto brief = [](const std::vector<records::TimelineSpan>& spans) {
    std::vector<std::string> out;
    for (const auto& s : spans) {
      if (s.kind == "phase") out.push_back(std::to_string(s.id) + " " + s.name + " @" + std::to_string(s.start));
    }
    return out;
  };
  const std::vector<std::string> expected{"0 Pull @0",    "1 Smash @20", "2 Wind-up @32", "3 Mark @44",
                                          "5 After @35",  "1 Smash @50", "4 Late @45", "6 Low @47"};
  EXPECT_EQ(brief((*engine)->spans).size(), expected.size());
  EXPECT_EQ(brief((*engine)->spans), brief(logged.phase_spans));
  // The boss curve agrees up to where each side closes it (the fight's end
  // for the engine, the last watched event for the combat-log side).
  auto points = [](const std::vector<records::HpSample>& curve) {
    std::vector<std::string> out;
    for (const auto& p : curve) out.push_back(std::to_string(p.t) + ":" + std::to_string(int(p.hp)));
    return out;
  };
  const std::vector<std::string> curve{"2:100", "10:60", "30:45", "47:35"};
  const std::vector<std::string> ours = points((*engine)->curve);
  const std::vector<std::string> theirs = points(logged.boss_hp);
  ASSERT_GE(ours.size(), 4u);
  ASSERT_GE(theirs.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 4), curve);
  EXPECT_EQ(std::vector<std::string>(theirs.begin(), theirs.begin() + 4), curve);
  EXPECT_EQ(ours.back(), "70:35");
  for (const std::string& s : expected) {
    EXPECT_NE(std::find(brief((*engine)->spans).begin(), brief((*engine)->spans).end(), s),
              brief((*engine)->spans).end())
        << s;
  }
}

}  // namespace
}  // namespace dl::scripting

namespace dl::scripting {
namespace {

TEST(EngineTracks, TheBossTrackFromTheAdvancedLogFields) {
  TempDir dir;
  const fs::path video = dir.path() / "pull.mp4";
  // A line 50 ms after another gives no sample of its own.
  std::string log = slice();
  const std::string second = hit("01:10.000", 600, 1000, 11, 20);
  log.insert(log.find(second) + second.size(), hit("01:10.050", 590, 1000, 11, 20));
  const wcl::WclParser state = wcl::wcl_event_record_writer(std::string_view(log), "r1");
  ASSERT_FALSE(state.fights.empty());
  auto tables = wcl::parse_log_slice(state, {state.fights.front().fight_id});
  ASSERT_TRUE(tables);
  write_file(fs::path(video.string() + ".events.parquet"), tables->first);
  write_file(fs::path(video.string() + ".meta.json"), tables->second);
  auto text = pull_tracks_json(video);
  ASSERT_TRUE(text) << text.error().text;
  auto tracks = json::parse(*text);
  ASSERT_TRUE(tracks && tracks->is_array()) << *text;
  ASSERT_EQ(tracks->as_array().size(), 1u) << *text;
  const json::Value& boss = tracks->as_array()[0];
  EXPECT_EQ(json::to_text(*boss.find("kind")), R"("npc")");
  EXPECT_EQ(json::to_text(*boss.find("npcId")), "215657");
  EXPECT_EQ(json::to_text(*boss.find("maxHp")), "1000");
  EXPECT_EQ(json::to_text(*boss.find("t")), "[2000,10000,30500,47000]");
  EXPECT_EQ(json::to_text(*boss.find("hp")), "[100,60,45,35]");
  EXPECT_EQ(json::to_text(*boss.find("x")), "[10.0,11.0,11.0,12.0]");
  EXPECT_EQ(json::to_text(*boss.find("facing")), "[1.5,1.5,1.5,1.5]");
  EXPECT_EQ(json::to_text(*boss.find("map")), "[2292,2292,2292,2292]");

  // A table without position columns has no tracks.
  std::vector<wcl::WclEvent> rows(1);
  rows[0].fight_id = 1;
  rows[0].event_type = "SPELL_DAMAGE";
  auto bytes = wcl::build_event_columns(rows);
  ASSERT_TRUE(bytes);
  write_file(fs::path(video.string() + ".events.parquet"), *bytes);
  auto none = pull_tracks_json(video);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "[]");
}

}  // namespace
}  // namespace dl::scripting

namespace dl::scripting {
namespace {

TEST(EngineColumns, UnreadableEventFilesGiveTheirTexts) {
  TempDir dir;
  const fs::path video = dir.path() / "pull.mp4";
  const fs::path events = fs::path(video.string() + ".events.parquet");
  auto missing = engine_pull_columns(video, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind(events.string() + ": ", 0), 0u) << missing.error();

  write_file(events, "not a table at all");
  auto garbage = engine_pull_columns(video, std::nullopt);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().rfind("parquet: " + events.string() + ": ", 0), 0u) << garbage.error();

  // Several row groups, decoded side by side; damage in the middle of the
  // file fails the whole read with the reader's text, never a part of it.
  std::vector<wcl::WclEvent> rows(200'000);
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    rows[i].fight_id = 1;
    rows[i].t_ms = i;
    rows[i].event_type = i % 2 ? "SPELL_DAMAGE" : "SPELL_HEAL";
    rows[i].spell_id = i % 977;
    rows[i].amount = std::int64_t(i) * 7919 % 100003;
  }
  auto bytes = wcl::build_event_columns(rows);
  ASSERT_TRUE(bytes);
  write_file(events, *bytes);
  auto whole = engine_pull_columns(video, std::nullopt);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), rows.size());
  EXPECT_EQ(whole->time(123'456), 123'456u);

  std::string damaged = *bytes;
  for (std::size_t k = damaged.size() / 2; k < damaged.size() / 2 + 4096; ++k) damaged[k] = char(0xff);
  write_file(events, damaged);
  auto broken = engine_pull_columns(video, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("parquet: ", 0), 0u) << broken.error();
}

}  // namespace
}  // namespace dl::scripting
