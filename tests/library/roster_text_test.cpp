// Stored roster texts handed on as they stand: only a text that reads back to
// members writing the very same bytes may be taken; every other text must go
// through the reader and the writer.
#include "library/roster_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/pull.hpp"

namespace dl::library {
namespace {

using records::RosterMember;

std::string written(const std::vector<RosterMember>& roster) {
  std::string out;
  records::write_roster_member_list_json(out, roster);
  return out;
}

// What the full read makes of a stored text: the members written again, or
// "[]" for text that does not read as a roster.
std::string rewritten(const std::string& text) {
  auto roster = json::from_text<std::vector<RosterMember>>(text);
  return written(roster ? *roster : std::vector<RosterMember>{});
}

RosterMember member(std::string name) {
  RosterMember m;
  m.guid = "Player-1096-0A1B2C";
  m.name = std::move(name);
  m.realm = "Silvermoon";
  m.class_name = "MAGE";
  m.spec = "Frost";
  m.role = "dps";
  m.faction = 1;
  m.spec_id = 64;
  m.item_level = 639;
  m.talents = {{0, 7, 1}, {4294967295u, 12, 2}};
  return m;
}

TEST(WrittenRosterText, TheWritersOwnTextsAreTaken) {
  RosterMember plain = member("Aria");
  RosterMember no_realm = member("Brom");
  no_realm.realm.reset();
  no_realm.talents.clear();
  RosterMember geared = member("Cae");
  geared.gear = {{1, 212, 639, 0, {}, {}}, {255, 300, 640, 7, {10, 4294967295u}, {5}}};
  geared.stats = records::CombatantStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  RosterMember escaped = member("Zo\xc3\xab \"Q\" \\ \t\n\b\f\r\x01\x1f\x7f \xf0\x9f\x94\xa5 /");
  RosterMember empty_texts = member("");
  empty_texts.guid.clear();
  empty_texts.realm = "";
  const std::vector<std::vector<RosterMember>> rosters = {
      {}, {plain}, {no_realm}, {geared}, {escaped}, {empty_texts}, {plain, geared, escaped}};
  for (const auto& roster : rosters) {
    const std::string text = written(roster);
    SCOPED_TRACE(text);
    EXPECT_TRUE(is_written_roster_text(text));
    // What makes taking it right: reading and writing gives the text back.
    EXPECT_EQ(rewritten(text), text);
  }
}

TEST(WrittenRosterText, OtherFormsGoThroughTheReader) {
  const std::string base = written({member("Aria")});
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"blank between tokens", with(R"("name":)", R"("name": )")},
      {"trailing blank", base + " "},
      {"trailing text", base + "[]"},
      {"not an array", R"({"guid":"x"})"},
      {"keys in another order",
       R"([{"name":"A","guid":"x","realm":null,"class":"M","spec":"F",)"
       R"("role":"dps","faction":0,"spec_id":0,"item_level":0,"talents":[]}])"},
      {"a defaulted key left out", with(R"("faction":1,)", "")},
      {"an unknown key", with(R"("talents":)", R"("extra":1,"talents":)")},
      {"a repeated key", with(R"("role":"dps",)", R"("role":"dps","role":"dps",)")},
      {"empty gear written", with("]]}]", R"(]],"gear":[]}])")},
      {"absent stats written", with("]]}]", R"(]],"stats":null}])")},
      {"empty bonus ids written",
       with("]]}]", R"(]],"gear":[{"slot":1,"item_id":2,"ilvl":3,"enchant":0,"bonus_ids":[]}]}])")},
      {"a leading zero", with(R"("spec_id":64)", R"("spec_id":064)")},
      {"a negative number", with(R"("spec_id":64)", R"("spec_id":-64)")},
      {"a float", with(R"("spec_id":64)", R"("spec_id":64.0)")},
      {"an exponent", with(R"("spec_id":64)", R"("spec_id":6e1)")},
      {"past u32", with(R"("spec_id":64)", R"("spec_id":4294967296)")},
      {"a talent of two", with("[0,7,1]", "[0,7]")},
      {"a talent of four", with("[0,7,1]", "[0,7,1,1]")},
      {"slot past u8",
       with("]]}]", R"(]],"gear":[{"slot":256,"item_id":2,"ilvl":3,"enchant":0}]}])")},
      {"escaped slash", with(R"("Aria")", R"("A\/ria")")},
      {"escaped letter", with(R"("Aria")", R"("\u0041ria")")},
      {"escape in upper case", with(R"("Aria")", R"("Aria\u001F")")},
      {"long form of a short escape", with(R"("Aria")", R"("Aria\u000a")")},
      {"raw control byte", with(R"("Aria")", "\"Aria\x01\"")},
      {"invalid UTF-8", with(R"("Aria")", "\"Ari\xc3\"")},
      {"surrogate in UTF-8", with(R"("Aria")", "\"\xed\xa0\x80\"")},
      {"unterminated", base.substr(0, base.size() - 1)},
      {"empty text", ""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(is_written_roster_text(c.text)) << c.text;
  }
  // Some of these read fine and write differently, some do not read at all:
  // taking any of them would change the answer.
  for (const auto& c : cases) {
    if (c.text != base) {
      EXPECT_NE(rewritten(c.text), c.text) << c.what;
    }
  }
}

}  // namespace
}  // namespace dl::library
