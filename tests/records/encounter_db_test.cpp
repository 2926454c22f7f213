// Reading the encounter database: defaults of an older or partial document, the
// lenient fields, numeric map keys, and the nested entries, phases and entities.
#include "records/encounter_db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"
#include "support/log_capture.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Case;

// Collects the messages logged while it lives.
class Captured : public dl::testing::LogCapture {
 public:
  std::vector<std::string> lines() const {
    return each([](const dl::testing::LogRecord& r) { return r.message; });
  }
};

TEST(EncounterDbRead, EmptyFormsAndDefaults) {
  for (const char* text : {"{}", "[]", " { \"unknown\": [1, {\"a\": [null]}, \"x\"] } "}) {
    SCOPED_TRACE(text);
    auto db = json::from_text<EncounterDb>(text);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(*db, EncounterDb{});
  }
  auto seven = json::from_text<EncounterDb>("[7]");
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(seven->schema_version, 7u);

  auto db = json::from_text<EncounterDb>(
      R"({"schema_version": 3, "generated_at": null, "current_encounter_ids": [3, 3, 1],)"
      R"( "boss_portraits": {"2902": "a.png", "x": "b.png", "+7": "c.png", "-1": "d.png"},)"
      R"( "mechanics_status": {"12": "done"}, "engine": null})");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(db->generated_at, "");
  EXPECT_EQ(db->current_encounter_ids, (IdSet{1, 3}));
  EXPECT_EQ(db->boss_portraits, (BossPortraits{{7, "c.png"}, {2902, "a.png"}}));
  EXPECT_EQ(db->mechanics_status.at(12), "done");
  EXPECT_FALSE(db->engine);
}

TEST(EncounterDbRead, DatabaseErrors) {
  const Case cases[] = {
      {R"({"generated_at": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"generated_at": nul})", "expected ident"},
      {R"({"schema_version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema_version": null})", "invalid type: null, expected u32"},
      {R"({"raids": null})", "invalid type: null, expected a sequence"},
      {R"({"boss_portraits": ["a", 1, {}]})", "ok"},
      {R"({"boss_portraits": {"1": 2}})", "data did not match any variant of untagged enum Shape"},
      {R"({"boss_portraits": "a"})", "data did not match any variant of untagged enum Shape"},
      {R"({"boss_portraits": null})", "data did not match any variant of untagged enum Shape"},
      {R"({"encounters": {"abc": {"name": "x"}}})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"encounters": {"-1": {"name": "x"}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"engine": {"version": "1.0.0", "api": 1, "url": "https://e/x.lua", "signature": "s"}})",
       "missing field `sha256`"},
      {R"({"raids": [], "raids": []})", "duplicate field `raids`"},
      {R"("db")", "invalid type: string \"db\", expected struct EncounterDb"},
      {"", "EOF while parsing a value"},
      {"[0,\"\",[],[],[],[],{},{},null,1]", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<EncounterDb>(c.text), c.error);
  }
}

TEST(EncounterDbRead, EntriesPhasesAndHashes) {
  auto db = json::from_text<EncounterDb>(R"({"encounters": {"2902": {
      "name": "Ulgrax", "season": null,
      "entities": [{"npc_id": 215657, "label": "Ulgrax", "primary": true}, [1, "Add"]],
      "phases": {"16": [{"label": "P1", "triggers": [
          {"type": "hp", "npc_id": 215657, "pct": 50},
          {"type": "cast", "npc_id": 1, "spell_id": 2},
          {"type": "aura", "spell_id": 3, "state": "removed", "offset": -2},
          {"type": "someday", "anything": [1]}]}]},
      "phases_hash": " 1A2B ", "mechanics": [null, {"k": 1}]}}})");
  ASSERT_TRUE(db) << db.error().text();
  const EncounterEntry& entry = db->encounters.at(2902);
  EXPECT_FALSE(entry.season);
  ASSERT_EQ(entry.entities.size(), 2u);
  EXPECT_TRUE(entry.entities[0].primary);
  EXPECT_EQ(entry.entities[1], (EntityDef{1, "Add", false, {}, {}}));
  const PhaseDef& phase = entry.phases.at(16).at(0);
  ASSERT_EQ(phase.triggers.size(), 4u);
  EXPECT_EQ(std::get<HpTrigger>(phase.triggers[0].kind).pct, 50);
  EXPECT_EQ(std::get<CastTrigger>(phase.triggers[1].kind).state, CastState::Success);
  EXPECT_EQ(std::get<AuraTrigger>(phase.triggers[2].kind).offset, -2);
  EXPECT_TRUE(std::holds_alternative<UnknownTrigger>(phase.triggers[3].kind));
  EXPECT_EQ(entry.phases_hash, PhasesHash(0x1a2b));
  EXPECT_EQ(entry.mechanics.size(), 2u);

  struct HashCase {
    const char* value;
    std::optional<std::uint32_t> hash;
  };
  const HashCase hashes[] = {
      {"6699", 6699},         {R"("0x1a2b")", 6699}, {R"("0X0000ff")", 255}, {R"("+1f")", 31},
      {R"("100")", 256},      {R"("xyz")", {}},      {R"("")", {}},          {R"("0x")", {}},
      {R"("123456789")", {}}, {"null", {}},
  };
  for (const HashCase& c : hashes) {
    SCOPED_TRACE(c.value);
    auto read = json::from_text<EncounterEntry>(std::string(R"({"name":"n","phases_hash":)") +
                                                c.value + "}");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(static_cast<const std::optional<std::uint32_t>&>(read->phases_hash), c.hash);
  }
}

TEST(EncounterDbRead, UnreadablePhasesHashIsLogged) {
  Captured captured;
  auto entry = json::from_text<EncounterEntry>(R"({"name":"n","phases_hash":"xyz"})");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_FALSE(entry->phases_hash);
  EXPECT_EQ(captured.lines(), std::vector<std::string>{"encounter_db: unreadable phases_hash xyz"});
  auto number = json::from_text<EncounterEntry>(R"({"name":"n","phases_hash":5})");
  ASSERT_TRUE(number);
  EXPECT_EQ(captured.lines().size(), 1u);
}

TEST(EncounterDbRead, NestedRecordErrors) {
  const Case entities[] = {
      {R"({"label": "x"})", "missing field `npc_id`"},
      {R"({})", "missing field `npc_id`"},
      {R"({"npc_id": 1})", "missing field `label`"},
      {R"({"npc_id": 1, "label": "x", "primary": null})", "invalid type: null, expected a boolean"},
      {R"([1])", "invalid length 1, expected struct EntityDef with 5 elements"},
      {R"({"npc_id": 1, "label": "x", "label": "y"})", "duplicate field `label`"},
  };
  for (const Case& c : entities) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<EntityDef>(c.text), c.error);
  }
  const Case entries[] = {
      {R"(["n"])", "ok"},
      {R"([])", "invalid length 0, expected struct EncounterEntry with 6 elements"},
      {R"({"name": "n", "phases_hash": -1})",
       "data did not match any variant of untagged enum Repr"},
      {R"({"name": "n", "phases_hash": 1.5})",
       "data did not match any variant of untagged enum Repr"},
      {R"({"name": "n", "phases_hash": true})",
       "data did not match any variant of untagged enum Repr"},
      {R"({"name": "n", "season": 3})", "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : entries) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<EncounterEntry>(c.text), c.error);
  }
  const Case phases[] = {
      {R"({"label": "P", "triggers": [], "share": null})", "ok"},
      {R"(["P", []])", "ok"},
      {R"(["P"])", "invalid length 1, expected struct PhaseDef with 5 elements"},
      {R"(["P", [], false, [], null, 1])", "trailing characters"},
      {R"({"label": "P"})", "missing field `triggers`"},
      {R"({"label": "P", "triggers": null})", "invalid type: null, expected a sequence"},
      {R"({"label": "P", "triggers": [], "share": "1"})",
       "invalid type: string \"1\", expected f32"},
      {R"({"Label": {"a": [1]}, "label": "P", "triggers": []})", "ok"},
      {R"({"label": "P", "triggers": [{"type": "hp", "npc_id": 1}]})", "missing field `pct`"},
      {R"({"label": "P", "triggers": [{"npc_id": 1}]})", "missing field `type`"},
      {R"({"label": "P", "triggers": [{"type": "aura", "spell_id": 1}]})", "missing field `state`"},
      {R"({"label": "P", "triggers": [{"type": "aura", "spell_id": 1, "state": {"removed": null}}]})",
       "ok"},
      {R"({"label": "P", "triggers": [{"type": "cast", "npc_id": 1, "spell_id": 2, "state": "stop"}]})",
       "unknown variant `stop`, expected `start` or `success`"},
  };
  for (const Case& c : phases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<PhaseDef>(c.text), c.error);
  }
  const Case raids[] = {
      {R"({"id": 12})", "ok"},
      {R"([12])", "ok"},
      {R"([])", "invalid length 0, expected struct CurrentRaid with 3 elements"},
      {R"({"name": "x"})", "missing field `id`"},
      {R"({"id": 1, "name": null})", "invalid type: null, expected a string"},
      {R"({"id": 1, "encounter_ids": [-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"id": "1"})", "invalid type: string \"1\", expected u32"},
      {R"({"id": 4294967295})", "ok"},
      {R"({"id": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : raids) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<CurrentRaid>(c.text), c.error);
  }
}

TEST(EncounterDbRead, WritesBackWhatItRead) {
  const std::string text =
      R"({"schema_version":2,"generated_at":"2026-12-01","current_encounter_ids":[1,3],)"
      R"("current_raids":[{"id":5,"name":"R","encounter_ids":[1]}],)"
      R"("raids":[{"id":5,"name":"R","expansion":"tww","current":true,"encounter_ids":[1,3]}],)"
      R"("boss_portraits":{"1":"p"},"encounters":{"1":{"name":"B","season":null,)"
      R"("entities":[],"phases":{"16":[{"label":"P","triggers":[{"type":"time","seconds":5}],)"
      R"("repeatable":false,"share":0.5}]},"phases_hash":7}},)"
      R"("mechanics_status":{}})";
  auto db = json::from_text<EncounterDb>(text);
  ASSERT_TRUE(db) << db.error().text();
  auto written = json::write_text(*db);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
}

// The phase rules and entities as every writer gives them, the values handed
// to the analysis engine (sorted keys) included: what is absent is left out,
// an unknown trigger keeps only its tag "Unknown", which reads back as one.
template <typename T>
void expect_forms(const char* in, const char* written, const char* value) {
  SCOPED_TRACE(in);
  auto record = json::from_text<T>(in);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(*json::write_text(*record), written);
  EXPECT_EQ(json::to_text(json::to_value(*record)), value);
  auto back = json::from_text<T>(written);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *record);
}

TEST(EncounterDbWrite, WritersLeaveOutWhatIsAbsent) {
  expect_forms<PhaseDef>(
      R"({"label":"P1","triggers":[{"type":"cast","npc_id":1,"spell_id":2},{"type":"weird","x":1}],)"
      R"("hp_npc_ids":[],"share":null})",
      R"({"label":"P1","triggers":[{"type":"cast","npc_id":1,"spell_id":2,"state":"success"},)"
      R"({"type":"Unknown"}],"repeatable":false})",
      R"({"label":"P1","repeatable":false,"triggers":[{"npc_id":1,"spell_id":2,"state":"success",)"
      R"("type":"cast"},{"type":"Unknown"}]})");
  expect_forms<PhaseDef>(
      R"({"label":"P2","triggers":[{"type":"aura","spell_id":5,"state":"removed","offset":-3},)"
      R"({"type":"cast","npc_id":1,"spell_id":2,"state":"start","offset":0}],)"
      R"("repeatable":true,"hp_npc_ids":[7],"share":0.25})",
      R"({"label":"P2","triggers":[{"type":"aura","spell_id":5,"state":"removed","offset":-3},)"
      R"({"type":"cast","npc_id":1,"spell_id":2,"state":"start","offset":0}],)"
      R"("repeatable":true,"hp_npc_ids":[7],"share":0.25})",
      R"({"hp_npc_ids":[7],"label":"P2","repeatable":true,"share":0.25,"triggers":[{"offset":-3,)"
      R"("spell_id":5,"state":"removed","type":"aura"},{"npc_id":1,"offset":0,"spell_id":2,)"
      R"("state":"start","type":"cast"}]})");
  expect_forms<EntityDef>(R"({"npc_id":5,"label":"Boss","role":null})",
                          R"({"npc_id":5,"label":"Boss","primary":false})",
                          R"({"label":"Boss","npc_id":5,"primary":false})");
  expect_forms<EntityDef>(R"({"npc_id":6,"label":"Add","primary":true,"role":"tank","icon":""})",
                          R"({"npc_id":6,"label":"Add","primary":true,"role":"tank","icon":""})",
                          R"({"icon":"","label":"Add","npc_id":6,"primary":true,"role":"tank"})");
  auto unknown = json::from_text<PhaseTrigger>(R"({"type":"Unknown"})");
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_TRUE(std::holds_alternative<UnknownTrigger>(unknown->kind));
}

TEST(RecordsEncounterDb, EmptyDatabaseHoldsNothing) {
  const EncounterDb db = empty_encounter_db();
  EXPECT_EQ(db.schema_version, 0u);
  EXPECT_TRUE(db.encounters.empty());
  EXPECT_TRUE(db.current_encounter_ids.empty());
  EXPECT_TRUE(db.raids.empty());
  EXPECT_FALSE(db.engine.has_value());
  EXPECT_EQ(db, EncounterDb{});
}

TEST(RecordsEncounterDb, EntryPrettyFormLeavesOutEmptyMechanics) {
  EncounterEntry entry;
  entry.name = "Fyrakk";
  EXPECT_EQ(write_encounter_entry_pretty_json(entry),
            "{\n  \"name\": \"Fyrakk\",\n  \"season\": null,\n  \"entities\": [],\n"
            "  \"phases\": {},\n  \"phases_hash\": null\n}");  // phases are keyed by difficulty
}

}  // namespace
}  // namespace dl::records
