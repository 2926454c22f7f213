// Pull-match items built from library recordings.
#include "library/pull_match.hpp"

#include <gtest/gtest.h>

namespace dl::library {
namespace {

using records::LibraryRecording;

// Starts at 1500 ms so the formatted time has to show both a whole second and a fraction. The
// other fields keep their defaults, and the JSON test below relies on those for its null key
// level, difficulty and duration.
LibraryRecording recording() {
  LibraryRecording r;
  r.id = "rec";
  r.content_type = "raid";
  r.started_at = 1500;
  return r;
}

TEST(LibraryPullMatch, MapIdFromKeystoneOrPvp) {
  auto r = recording();
  // Even a default keystone hides the PvP map: with both present the id is empty, and 5 appears
  // only after the keystone is reset. A map id of 0 counts as no map.
  r.keystone = records::KeystoneInfo{};
  r.pvp = records::PvpInfo{"arena", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5};
  EXPECT_EQ(pull_match_labels(r, std::nullopt).map_id, std::nullopt);
  r.keystone.reset();
  EXPECT_EQ(pull_match_labels(r, std::nullopt).map_id, 5);
  r.pvp->map_id = 0;
  EXPECT_EQ(pull_match_labels(r, std::nullopt).map_id, std::nullopt);
}

TEST(LibraryPullMatch, TimesDurationsAndLabels) {
  auto r = recording();
  EXPECT_EQ(pull_match_labels(r, 3).started_at, "1970-01-01T00:00:01.500Z");
  r.started_at = 0;
  EXPECT_EQ(pull_match_labels(r, 3).started_at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_ms(1700000000123), "2023-11-14T22:13:20.123Z");
  // A time too large for a calendar date falls back to the epoch text instead of failing.
  EXPECT_EQ(format_utc_ms(INT64_MAX), "1970-01-01T00:00:00.000Z");

  // Zero seconds stays a real duration of 0 ms, while a negative one becomes empty; 61 s gives
  // 61000 ms.
  const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> durations[] = {
      {0, 0}, {-1, std::nullopt}, {std::nullopt, std::nullopt}, {61, 61000}};
  for (const auto& [secs, ms] : durations) {
    r.duration_secs = secs;
    EXPECT_EQ(pull_match_labels(r, std::nullopt).duration_ms, ms);
  }

  struct Case {
    const char* type;
    std::optional<std::string> version;
    std::int64_t difficulty;
    const char* label;
    std::optional<std::string> diff;
    std::optional<std::int64_t> key;
  };
  // The difficulty number is read according to type and game version. For a raid, 16 is "mythic"
  // without a version but has no label under classic_era; for mythic_plus the same field becomes
  // the key level, so 12 lands in key_level.
  const Case cases[] = {
      {"raid", std::nullopt, 16, "raid", "mythic", std::nullopt},
      {"raid", "classic", 193, "raid", "10h", std::nullopt},
      {"raid", "classic_era", 16, "raid", std::nullopt, std::nullopt},
      {"mythic_plus", std::nullopt, 12, "mplus", std::nullopt, 12},
      {"pvp", std::nullopt, 0, "battleground", std::nullopt, std::nullopt},
      {"manual", std::nullopt, 14, "other", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto rec = recording();
    rec.content_type = c.type;
    rec.game_version = c.version;
    rec.difficulty = c.difficulty;
    const auto item = pull_match_labels(rec, std::nullopt);
    EXPECT_EQ(item.content_type, c.label);
    EXPECT_EQ(item.difficulty, c.diff);
    EXPECT_EQ(item.key_level, c.key);
  }
}

TEST(LibraryPullMatch, RosterGuidsAndJsonForm) {
  auto r = recording();
  // 7 + 57 makes exactly 64 characters, which is still accepted; with "b" added it is 65 and gets
  // dropped, as does the Creature guid.
  const std::string p64 = "Player-" + std::string(57, 'a');
  for (const std::string& g :
       {std::string("Player-1234-0ABCDEF0"), std::string("Creature-1"), p64 + "b", p64}) {
    records::RosterMember m;
    m.guid = g;
    r.roster.push_back(m);
  }
  const auto item = pull_match_labels(r, 7);
  EXPECT_EQ(item.roster_guids, (std::vector<std::string>{"Player-1234-0ABCDEF0", p64}));
  // An empty roster is written as [] and unset values as null, so no key is left out.
  r.roster.clear();
  EXPECT_EQ(serialize_pull_match_request(pull_match_labels(r, 7)),
            "{\"local_id\":\"rec\",\"content_type\":\"raid\",\"guild_id\":7,\"encounter_id\":null,"
            "\"map_id\":null,\"key_level\":null,\"difficulty\":null,"
            "\"started_at\":\"1970-01-01T00:00:01.500Z\",\"duration_ms\":null,"
            "\"fight_started_at\":null,\"fight_ended_at\":null,\"roster_guids\":[]}");
  std::string out;
  serialize_pull_match(PullMatch{"rec", "p1", {"a", "b"}}, out);
  EXPECT_EQ(out, "{\"local_id\":\"rec\",\"pull_id\":\"p1\",\"recording_ids\":[\"a\",\"b\"]}");
}

}  // namespace
}  // namespace dl::library
