// Meter rows leave keys out instead of writing null; the engine release is pretty.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/meter.hpp"

namespace dl::records {
namespace {

TEST(RecordsMeter, RowsLeaveOutEmptyKeys) {
  DamageEvent bare{};
  bare.t = 3;
  bare.ms = 3120;
  bare.source = "Ana";
  bare.target = 7;
  bare.spell_id = 100;
  bare.kind = "dmg";
  bare.amount = 500;
  bare.over = 0;
  bare.crit = true;

  DamageEvent full = bare;
  full.ms.reset();
  full.pet = true;
  full.pet_name = "Wolf";
  full.absorbed = -5;
  full.miss = "ABSORB";
  full.raw = 900;
  full.victim = "Bo";
  full.shield = true;

  struct Case {
    const char* what;
    DamageEvent event;
    std::string text;
  };
  DamageEvent no_ms = bare;
  no_ms.ms.reset();
  const Case cases[] = {
      {"bare", bare,
       R"({"t":3,"ms":3120,"source":"Ana","target":7,"spell_id":100,"kind":"dmg","amount":500,)"
       R"("over":0,"pet":false,"crit":true})"},
      {"nine keys", no_ms,
       R"({"t":3,"source":"Ana","target":7,"spell_id":100,"kind":"dmg","amount":500,)"
       R"("over":0,"pet":false,"crit":true})"},
      {"every optional key", full,
       R"({"t":3,"source":"Ana","target":7,"spell_id":100,"kind":"dmg","amount":500,)"
       R"("over":0,"pet":true,"pet_name":"Wolf","crit":true,"absorbed":-5,"miss":"ABSORB",)"
       R"("raw":900,"victim":"Bo","shield":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    write_damage_event_json(out, c.event);
    EXPECT_EQ(out, c.text);
    // The direct writer and the member writer give the same text.
    json::Writer w;
    write_damage_event(w, c.event);
    EXPECT_EQ(*std::move(w).finish(), c.text);
  }

  DamageEvent odd = no_ms;
  odd.source = "A\"b\\c\td\x01é/";
  std::string escaped;
  write_damage_event_json(escaped, odd);
  json::Writer w;
  write_damage_event(w, odd);
  EXPECT_EQ(escaped, *std::move(w).finish());
  EXPECT_NE(escaped.find(R"("source":"A\"b\\c\td\u0001é/")"), std::string::npos);

  std::string list;
  encode_damage_events_result(list, {});
  EXPECT_EQ(list, "[]");
  list.clear();
  encode_damage_events_result(list, {no_ms, no_ms});
  EXPECT_EQ(list.front(), '[');
  EXPECT_NE(list.find("},{"), std::string::npos);
}

// The list is the rows' own texts joined by commas, appended to what the text held.
TEST(RecordsMeter, ListJoinsTheRowTexts) {
  DamageEvent wide{};
  wide.t = 4294967295u;
  wide.ms = 4294967295u;
  wide.source = "Ünïcødé-Realm";
  wide.target = 4294967295u;
  wide.spell_id = 0;
  wide.kind = "taken_split";
  wide.amount = INT64_MIN;
  wide.over = INT64_MAX;
  wide.raw = -1;
  wide.absorbed = 1;
  DamageEvent escaped = wide;
  escaped.ms.reset();
  escaped.source = "tab\there \"quoted\" \\";
  escaped.pet_name = "\x02";
  escaped.victim = "";
  escaped.miss = "MISS";
  escaped.shield = true;
  const std::vector<DamageEvent> rows{wide, escaped, DamageEvent{}, wide};
  std::string want = "prefix:[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) want += ',';
    write_damage_event_json(want, rows[i]);
  }
  want += ']';
  std::string list = "prefix:";
  encode_damage_events_result(list, rows);
  EXPECT_EQ(list, want);
}

// Written by several threads, the list is the one text a single thread
// writes: for every split of the rows, with texts that need escapes, after
// what the output already held, and for lists shorter than the threads.
TEST(RecordsMeter, ListWrittenInPartsIsTheSameText) {
  std::vector<DamageEvent> rows;
  for (int i = 0; i < 1000; ++i) {
    DamageEvent e{};
    e.t = static_cast<std::uint32_t>(i / 7);
    if (i % 5 != 0) e.ms = static_cast<std::uint32_t>(i * 131);
    e.source = i % 9 == 0 ? "quo\"te\\ " + std::to_string(i) : "Plåyer-" + std::to_string(i % 13);
    e.kind = i % 3 == 0 ? "heal" : "dmg";
    e.amount = (i % 4 == 0 ? -1 : 1) * static_cast<std::int64_t>(i) * 100003;
    e.pet = i % 6 == 0;
    if (e.pet) e.pet_name = "\x01pet";
    e.absorbed = i % 8;
    if (i % 10 == 0) e.miss = "PARRY";
    if (i % 12 == 0) e.raw = i;
    if (i % 14 == 0) e.victim = "V";
    e.shield = i % 16 == 0;
    rows.push_back(std::move(e));
  }
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    const std::vector<DamageEvent> some(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
    std::string want = "x";
    encode_damage_events_result(want, some);
    for (const unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
      for (const std::size_t min_rows : {std::size_t{0}, std::size_t{1}, std::size_t{300}}) {
        std::string got = "x";
        encode_damage_events_result_parallel(got, some, threads, min_rows);
        EXPECT_TRUE(got == want) << count << " rows, " << threads << " threads, parts of " << min_rows;
      }
    }
  }
}

TEST(RecordsMeter, MembersTakeOneMoreKey) {
  DamageEvent e{};
  e.source = "a";
  e.kind = "heal";
  e.shield = true;
  json::Writer w;
  w.begin_object();
  write_damage_event_members_json(w, e);
  w.key("n");
  w.u64(4);
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(),
            R"({"t":0,"source":"a","target":0,"spell_id":0,"kind":"heal","amount":0,"over":0,)"
            R"("pet":false,"crit":false,"shield":true,"n":4})");
}

TEST(RecordsMeter, EngineReleasePretty) {
  const EngineRelease release{"1.4.0", 3, "https://x/e.js", "ab12", "c2ln"};
  EXPECT_EQ(write_engine_release_pretty_json(release),
            "{\n"
            "  \"version\": \"1.4.0\",\n"
            "  \"api\": 3,\n"
            "  \"url\": \"https://x/e.js\",\n"
            "  \"sha256\": \"ab12\",\n"
            "  \"signature\": \"c2ln\"\n"
            "}");
  auto back = json::from_text<EngineRelease>(write_engine_release_pretty_json(release));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, release);
  auto short_array = json::from_text<EngineRelease>(R"(["1",2])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 2, expected struct EngineRelease with 5 elements");
}

}  // namespace
}  // namespace dl::records
