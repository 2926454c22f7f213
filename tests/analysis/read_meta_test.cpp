// Queries that read only the side-table document: the script death limit and
// the players; the document reader's failures and aura-type completion.
#include <gtest/gtest.h>

#include "analysis/fixture.hpp"
#include "analysis/read.hpp"

namespace dl::analysis {
namespace {

using testing::PackageTest;

// Each test writes a small JSON document through the fixture, calls a reader or query on video(),
// and compares the value or error text with literals or with a second reader. A test that reads
// before any write_meta relies on the document not being there yet, so the order of statements
// inside a test matters. The later tests take the whole-document reader as the reference for the
// partial one: they prove that both agree, not that either gives a particular text.
class MetaQueries : public PackageTest {};

// Seven deaths, out of time order, of which three belong to players. Actor 3 is a pet, actor 4 a
// creature, and 77 is not among the actors. Actor 5 has the type "Player" with a capital, which
// must not match "player", so her death at 2000 stays out.
constexpr const char* kDeathsDoc = R"({
  "meta": {},
  "actors": [
    {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player", "class": "Mage", "spec": "Frost", "ilvl": 620},
    {"actor_id": 2, "name": "Bert", "unit_type": "player", "class": "Priest"},
    {"actor_id": 3, "name": "Wolf", "unit_type": "pet", "owner_actor_id": 1},
    {"actor_id": 4, "name": "Boss", "unit_type": "creature", "npc_id": 900},
    {"actor_id": 5, "name": "Cara", "unit_type": "Player"}
  ],
  "deaths": [
    {"t_ms": 9000, "victim_id": 2},
    {"t_ms": 4000, "victim_id": 3},
    {"t_ms": 5000, "victim_id": 1},
    {"t_ms": 1000, "victim_id": 4},
    {"t_ms": 5000, "victim_id": 2},
    {"t_ms": 2000, "victim_id": 5},
    {"t_ms": 8000, "victim_id": 77}
  ]
})";

TEST_F(MetaQueries, NthPlayerDeathCountsOnlyPlayersInTimeOrder) {
  write_meta(kDeathsDoc);
  // Player deaths: 9000 (Bert), 5000 (Anna), 5000 (Bert) -> sorted 5000, 5000, 9000.
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
      {0, std::nullopt}, {1, 5000}, {2, 5000}, {3, 9000}, {4, std::nullopt}};
  // n counts from 1, so 0 and 4 both fall outside the three player deaths and give nullopt. The
  // two deaths at 5000 keep separate places: n = 2 gives 5000 again, not 9000.
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(nth_player_death_ms(video(), n), expected);
    // The script's pull records must give the same limit for the same n.
    EXPECT_EQ(script_pull_records(video(), n), expected);
  }
}

TEST_F(MetaQueries, NthPlayerDeathIsAbsentWithoutAReadableDocument) {
  // Nothing has been written yet, so the document's file is absent.
  EXPECT_EQ(nth_player_death_ms(video(), 1), std::nullopt);
  // JSON cut off in the middle gives the same nullopt as an absent file; this query does not
  // report the read error.
  write_meta("{\"actors\": [");
  EXPECT_EQ(nth_player_death_ms(video(), 1), std::nullopt);
  // This document reads well, but its one death is a pet's, so there is no first player death.
  write_meta(R"({"actors": [{"actor_id": 1, "name": "A", "unit_type": "pet"}],
                 "deaths": [{"t_ms": 5, "victim_id": 1}]})");
  EXPECT_EQ(nth_player_death_ms(video(), 1), std::nullopt);
}

TEST_F(MetaQueries, PlayersInDocumentOrderWithShortNames) {
  write_meta(kDeathsDoc);
  auto players = query_players(video());
  ASSERT_TRUE(players) << players.error();
  // The name is cut at the hyphen, "Anna-Realm" becoming "Anna", and members absent from the
  // document stay empty. Cara is not in the list because her type is "Player" with a capital.
  const std::vector<records::PlayerRow> expected = {
      {"Anna", "Mage", "Frost", 620},
      {"Bert", "Priest", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*players, expected);
  EXPECT_EQ(read_analysis_players(video()).value(), expected);
}

TEST_F(MetaQueries, DocumentFailuresNameTheMetaPath) {
  // Every failure checked below must begin with the document's path, so that the message tells
  // which file could not be read.
  const std::string prefix = meta_path().string() + ": ";
  auto missing = query_players(video());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), prefix + "No such file or directory (os error 2)");

  // The JSON value is complete here; the text after it alone must make the reading fail.
  write_meta("{\"actors\": []} trailing");
  auto trailing = read_analysis_meta(video());
  ASSERT_FALSE(trailing);
  // rfind with position 0 can match only at the start, so this is a prefix test. The parser's
  // wording stays open, and the next check asks only that something follows the prefix.
  EXPECT_EQ(trailing.error().rfind(prefix, 0), 0u) << trailing.error();
  EXPECT_NE(trailing.error(), prefix);

  // The byte 0xFF occurs in no valid UTF-8 text. The rest is well-formed JSON, so the failure must
  // come from the encoding.
  write_meta("{\"actors\": [], \"name\": \"\xff\"}");
  auto not_utf8 = read_analysis_meta(video());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), prefix + "stream did not contain valid UTF-8");

  // Unknown members are skipped at any depth shown here. "deaths" is a string instead of a list
  // and is still accepted, so this reader must not decode that member.
  write_meta(R"({"actors": [], "unknown": {"deep": [1, 2]}, "deaths": "ignored"})");
  EXPECT_TRUE(read_analysis_meta(video()));
}

TEST_F(MetaQueries, AuraTypesAreCompletedFromTheSpellThenTheTarget) {
  // Spell 10 has a typed entry at the end, so its first, untyped entry becomes BUFF although the
  // target is a creature. The other spells have no typed entry and go by target: player 1 gives
  // BUFF, creature 2 gives DEBUFF, and 99, which is no known actor, gives DEBUFF.
  write_meta(R"({"actors": [{"actor_id": 1, "name": "A", "unit_type": "player"},
                             {"actor_id": 2, "name": "B", "unit_type": "creature"}],
                 "auras": [
                   {"spell_id": 10, "target_id": 2, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"spell_id": 11, "target_id": 1, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"spell_id": 12, "target_id": 2, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"spell_id": 13, "target_id": 99, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"aura_type": "BUFF", "spell_id": 10, "target_id": 2, "start_ms": 0, "end_ms": 1, "max_stacks": 0}
                 ]})");
  auto meta = read_analysis_meta(video());
  ASSERT_TRUE(meta) << meta.error();
  std::vector<std::string> types;
  // An aura left without a type would show as "?" at its own place in the list.
  for (const auto& aura : meta->auras) types.push_back(aura.aura_type.value_or("?"));
  EXPECT_EQ(types, (std::vector<std::string>{"BUFF", "BUFF", "DEBUFF", "DEBUFF", "BUFF"}));
  // read_meta_file must return the document as written; the types are filled in only on the
  // read_analysis_meta path.
  auto raw = read_meta_file(video());
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->auras[0].aura_type.has_value());
}

// A document with every member the readers know, in the writer's compact form.
constexpr const char* kPartsDoc =
    R"({"meta":{"format_version":17},"actors":[{"actor_id":1,"name":"Anna-Realm",)"
    R"("unit_type":"player","owner_actor_id":null,"npc_id":null,"class":"Mage","spec_id":64},)"
    R"({"actor_id":9,"name":"Boss","unit_type":"creature","owner_actor_id":null,"npc_id":900}],)"
    R"("fights":[{"fight_id":1,"start_ms":1000,"end_ms":9000,"encounter_id":7,"affixes":[]}],)"
    R"("auras":[{"spell_id":17,"source_id":1,"target_id":1,"start_ms":1000,"end_ms":null,)"
    R"("aura_type":"BUFF","max_stacks":1},{"spell_id":18,"source_id":null,"target_id":9,)"
    R"("start_ms":-5,"max_stacks":0}],)"
    R"("casts":[{"spell_id":133,"caster_id":1,"start_ms":1200,"end_ms":1200,"success":true},)"
    R"({"spell_id":134,"caster_id":1,"start_ms":9223372036854775807,"end_ms":null,"success":null}],)"
    R"("cooldowns":[],"deaths":[{"t_ms":5,"victim_id":1}],"spell_names":{"17":"Shield","133":"Fire"}})";

// Replaces the first `from` in kPartsDoc.
std::string parts_doc(std::string_view from, std::string_view to) {
  std::string doc = kPartsDoc;
  const size_t at = doc.find(from);
  // Without this check a mistyped pattern would leave the document unchanged and its case would
  // test nothing new. ASSERT cannot be used in a function that returns a value, so the failure is
  // recorded and the code goes on.
  EXPECT_NE(at, std::string::npos) << from;
  // replace throws when the position is npos, hence the guard. Only the first match changes:
  // "caster_id":1 alters cast 133 and leaves cast 134 alone.
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

TEST_F(MetaQueries, PartsOfTheDocumentReadAsTheWholeDocumentReads) {
  // Each document read member by member must give what the whole reading
  // gives: the same members, or the same failure text (with its position).
  const std::pair<const char*, std::string> docs[] = {
      {"compact", kPartsDoc},
      {"white space", parts_doc(",", " ,\n\t ")},
      {"no optional members", R"({"actors":[]})"},
      {"empty object", "{}"},
      {"array form of the document", "[[]]"},
      {"trailing text", std::string(kPartsDoc) + " x"},
      {"truncated", std::string(kPartsDoc).substr(0, 300)},
      {"u32 overflow in a cast", parts_doc(R"("caster_id":1)", R"("caster_id":4294967296)")},
      {"negative u32 in an aura", parts_doc(R"("target_id":9)", R"("target_id":-9)")},
      {"minus zero i64", parts_doc(R"("start_ms":1200)", R"("start_ms":-0)")},
      {"i64 below range", parts_doc(R"("start_ms":1200)", R"("start_ms":-9223372036854775809)")},
      {"fraction", parts_doc(R"("end_ms":1200)", R"("end_ms":1200.5)")},
      {"exponent", parts_doc(R"("caster_id":1)", R"("caster_id":1e0)")},
      {"leading zero", parts_doc(R"("caster_id":1)", R"("caster_id":01)")},
      {"null where not optional", parts_doc(R"("max_stacks":1)", R"("max_stacks":null)")},
      {"text for a number", parts_doc(R"("max_stacks":1)", R"("max_stacks":"1")")},
      {"number for a text", parts_doc(R"("aura_type":"BUFF")", R"("aura_type":5)")},
      {"escaped aura type", parts_doc(R"("aura_type":"BUFF")", R"("aura_type":"B\u0055FF")")},
      {"repeated field in a cast", parts_doc(R"("success":true)", R"("success":true,"success":false)")},
      {"required field missing", parts_doc(R"("caster_id":1,)", "")},
      {"unknown field in an aura", parts_doc(R"("max_stacks":1)", R"("max_stacks":1,"x":[{"y":"\n"}])")},
      {"cast in array form", parts_doc(R"({"spell_id":134,"caster_id":1,"start_ms":9223372036854775807,"end_ms":null,"success":null})",
                                       "[1,134,5,null,true]")},
      {"repeated member", parts_doc(R"("cooldowns":[])", R"("casts":[])")},
      {"casts null", parts_doc(R"("casts":[)", R"("casts":null,"x":[)")},
      {"actors missing", parts_doc(R"("actors")", R"("actorz")")},
      {"spell key not a number", parts_doc(R"("17":"Shield")", R"("x17":"Shield")")},
      {"bad fight", parts_doc(R"("start_ms":1000,"end_ms":9000)", R"("start_ms":"1000")")},
      {"deeply nested unknown member", parts_doc(R"("cooldowns":[])", "\"cooldowns\":" + std::string(200, '[') + std::string(200, ']'))},
      {"broken unknown member", parts_doc(R"("cooldowns":[])", R"("cooldowns":[1,])")},
      {"numbers of every form in an unknown member",
       parts_doc(R"("cooldowns":[])", R"("cooldowns":[1.5,-0,2e10,-3.25E-2,0,1e999])")},
      {"bad number in an unknown member", parts_doc(R"("cooldowns":[])", R"("cooldowns":[1.])")},
      {"leading zero in an unknown member", parts_doc(R"("cooldowns":[])", R"("cooldowns":[01])")},
      {"control character", parts_doc(R"("Shield")", "\"Sh\tield\"")},
      {"keys of one cast in another order",
       parts_doc(R"({"spell_id":133,"caster_id":1,)", R"({"caster_id":1,"spell_id":133,)")},
      {"white space before a colon", parts_doc(R"("caster_id":1)", R"("caster_id" :1)")},
      {"a longer key beginning as a known one", parts_doc(R"("spell_id":17,)", R"("spell_idx":17,)")},
      {"i64 minimum", parts_doc(R"("start_ms":-5)", R"("start_ms":-9223372036854775808)")},
  };
  // Each member alone, one mixture, and all five together. A fault in a member outside the mask
  // must still be reported: the overflowing caster_id in a cast has to fail under kMetaActors too.
  const unsigned masks[] = {kMetaActors,
                            kMetaSpellNames,
                            kMetaCasts,
                            kMetaAuras,
                            kMetaFights,
                            kMetaActors | kMetaAuras | kMetaFights,
                            kMetaActors | kMetaSpellNames | kMetaCasts | kMetaAuras | kMetaFights};
  for (const auto& [name, doc] : docs) {
    SCOPED_TRACE(name);
    write_meta(doc);
    const auto whole = read_meta_file(video());
    for (const unsigned mask : masks) {
      SCOPED_TRACE(mask);
      const auto parts = read_meta_parts(video(), mask);
      // This must stop the test, since the code below opens both results. The message is built
      // only on a mismatch, so exactly one side holds an error, and the condition picks that side.
      ASSERT_EQ(bool(parts), bool(whole)) << (whole ? parts.error() : whole.error());
      if (!whole) {
        EXPECT_EQ(parts.error(), whole.error());
        continue;
      }
      // Only the members asked for by the mask are compared; nothing is required of the others.
      if (mask & kMetaActors) {
        EXPECT_EQ(parts->actors, whole->actors);
      }
      if (mask & kMetaSpellNames) {
        EXPECT_EQ(parts->spell_names, whole->spell_names);
      }
      if (mask & kMetaCasts) {
        EXPECT_EQ(parts->casts, whole->casts);
      }
      if (mask & kMetaAuras) {
        EXPECT_EQ(parts->auras, whole->auras);
      }
      if (mask & kMetaFights) {
        EXPECT_EQ(parts->fights, whole->fights);
      }
    }
  }
}

TEST_F(MetaQueries, PartsOfADocumentWithoutItsFileFailAsTheWholeDocument) {
  const auto parts = read_meta_parts(video(), kMetaActors);
  ASSERT_FALSE(parts);
  // No document was written in this test, so the whole reading fails as well and its error text is
  // the expected one.
  EXPECT_EQ(parts.error(), read_meta_file(video()).error());
}

}  // namespace
}  // namespace dl::analysis
