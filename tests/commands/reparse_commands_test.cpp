// Re-derivation from the saved slices of the scripted raid night.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/night.hpp"
#include "commands/talent_reparse.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::NightFixture;
using testing::quoted;
using testing::run_shell;

std::string lust_line(const char* time, int spell = 2825) {
  return std::string("3/10 ") + time +
         "  SPELL_AURA_APPLIED,Player-1-01,\"Shaman-Realm-EU\",0x511,0x0,Player-1-02,"
         "\"Tank-Realm-EU\",0x512,0x0," +
         std::to_string(spell) + ",\"Bloodlust\",0x8,BUFF\n";
}
std::string start_line(const char* time) {
  return std::string("3/10 ") + time + "  ENCOUNTER_START,3009,\"Vexie\",16,20,2769\n";
}

struct SpanCase {
  const char* what;
  std::string text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // start, spell
};

TEST(LustSpans, OnePerFortySecondsFromTheFirstPullStart) {
  const SpanCase cases[] = {
      {"0 s and 39 s", start_line("20:00:00.000") + lust_line("20:00:00.500") + lust_line("20:00:39.900"),
       {{0, 2825}}},
      {"0 s and 40 s", start_line("20:00:00.000") + lust_line("20:00:00.000") + lust_line("20:00:40.000", 80353),
       {{0, 2825}, {40, 80353}}},
      {"only before the start", lust_line("19:59:00.000") + start_line("20:00:00.000"), {}},
      {"later starts do not move it",
       start_line("20:00:00.000") + start_line("20:01:00.000") + lust_line("20:01:30.000"), {{90, 2825}}},
      {"across midnight", start_line("23:59:50.000") + lust_line("00:00:20.000"), {{30, 2825}}},
      {"buff on oneself is no buff on a player",
       start_line("20:00:00.000") +
           "3/10 20:00:05.000  SPELL_AURA_APPLIED,Player-1-01,\"S\",0x511,0x0,Player-1-01,\"S\",0x511,"
           "0x0,2825,\"Bloodlust\",0x8,BUFF\n",
       {}},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto spans = lust_spans_of_slice(c.text);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const auto& s : spans) {
      got.emplace_back(s.start, s.id);
      EXPECT_EQ(s.kind, "lust");
      EXPECT_EQ(s.end, s.start + 40);
      EXPECT_TRUE(s.ok);
      EXPECT_EQ(s.name, "");
    }
    EXPECT_EQ(got, c.spans);
  }
}

class Reparse : public NightFixture {
 protected:
  std::string video(const std::string& id) {
    return lines(sql("SELECT file_path FROM recordings WHERE id = '" + id + "'")).at(0);
  }
  void write_slice(const std::string& video_path, const std::string& text) {
    const fs::path plain = data_ / "slice.txt";
    std::ofstream(plain, std::ios::trunc) << text;
    ASSERT_EQ(run_shell("gzip -c " + testing::quoted(plain) + " > " + testing::quoted(fs::path(video_path + ".clog.gz"))).status, 0);
  }
};

TEST_F(Reparse, RosterIsRefreshedFromTheSliceOnce) {
  const std::string id = ids_[0];
  ASSERT_NE(sql("SELECT json_array_length(roster_json) FROM recordings WHERE id = '" + id + "'"), "0\n");
  const std::string stored = sql("SELECT roster_json FROM recordings WHERE id = '" + id + "'");
  sql("UPDATE recordings SET roster_json = json_set(json_set(roster_json, '$[0].talents', json('[]')), "
      "'$[0].spec_id', 1) WHERE id = '" + id + "'");
  const auto before = revision();
  EXPECT_EQ(call("reparse_roster", R"({"id":")" + id + "\"}"), (Answer{true, "true"}));
  EXPECT_EQ(sql("SELECT roster_json FROM recordings WHERE id = '" + id + "'"), stored);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(call("reparse_roster", R"({"id":")" + id + "\"}"), (Answer{true, "false"}));
  EXPECT_EQ(revision(), before + 1);

  EXPECT_EQ(call("reparse_roster", R"({"id":"unknown"})"), (Answer{true, "false"}));
  fs::remove(video(ids_[1]) + ".clog.gz");
  sql("UPDATE recordings SET roster_json = json_set(roster_json, '$[0].spec_id', 1) WHERE id = '" +
      ids_[1] + "'");
  EXPECT_EQ(call("reparse_roster", R"({"id":")" + ids_[1] + "\"}"), (Answer{true, "false"}));
  sql("UPDATE recordings SET file_path = NULL WHERE id = '" + ids_[1] + "'");
  EXPECT_EQ(call("reparse_roster", R"({"id":")" + ids_[1] + "\"}"), (Answer{true, "false"}));
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(Reparse, AllTalentsCountsTheRowsWritten) {
  EXPECT_EQ(call("reparse_all_talents", "{}"), (Answer{true, "0"}));
  sql("UPDATE recordings SET roster_json = json_set(roster_json, '$[1].spec_id', 7, '$[1].stats', json('null'))");
  EXPECT_EQ(call("reparse_all_talents", "{}"), (Answer{true, "2"}));
  EXPECT_EQ(call("reparse_all_talents", "{}"), (Answer{true, "0"}));
}

TEST_F(Reparse, SpansKeepOtherKindsAndReplaceLust) {
  const std::string id = ids_[0];
  write_slice(video(id), start_line("20:05:00.000") + lust_line("20:05:12.000") +
                             "this line is no log line\n" + lust_line("20:06:00.000", 390386));
  sql(R"(UPDATE recordings SET spans_json = '[{"kind":"boss","id":3009,"name":"Vexie","start":5,"end":180,"ok":true},)"
      R"({"kind":"lust","id":2825,"name":"","start":1,"end":41,"ok":true},)"
      R"({"kind":"phase","id":2,"name":"P2","start":12,"end":60,"ok":true}]' WHERE id = ')" + id + "'");
  // The other recording's slice is not text: it is skipped and not counted.
  const std::string other = video(ids_[1]);
  std::ofstream(other + ".clog.gz", std::ios::trunc) << "not gzip at all";
  EXPECT_EQ(call("reparse_spans", "{}"), (Answer{true, "1"}));
  EXPECT_EQ(sql("SELECT group_concat(json_extract(value, '$.kind') || ':' || json_extract(value, '$.start'), ' ') "
                "FROM recordings, json_each(spans_json) WHERE recordings.id = '" + id + "'"),
            "boss:5 phase:12 lust:12 lust:60\n");

  // A slice with no pull start removes the stored lust spans; an empty list is NULL.
  write_slice(video(id), lust_line("20:05:12.000"));
  sql("UPDATE recordings SET spans_json = '[{\"kind\":\"lust\",\"id\":1,\"name\":\"\",\"start\":1,\"end\":41,\"ok\":true}]' "
      "WHERE id = '" + id + "'");
  EXPECT_EQ(call("reparse_spans", "{}"), (Answer{true, "1"}));
  EXPECT_EQ(sql("SELECT spans_json IS NULL FROM recordings WHERE id = '" + id + "'"), "1\n");
}

TEST_F(Reparse, DefensivesOnlyForRecordingsWithDeaths) {
  sql("UPDATE recordings SET deaths = 0");
  EXPECT_EQ(call("reparse_all_defensives", "{}"), (Answer{true, "0"}));
}

TEST_F(Reparse, PoisonedLockAtTheStart) {
  poison();
  for (const char* name : {"reparse_roster", "reparse_all_talents", "reparse_spans",
                           "reparse_all_defensives"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, R"({"id":"x"})"), (Answer{false, R"("backend: db lock")"}));
  }
}

}  // namespace
}  // namespace dl::commands
