// Reading the analysis side document and its deaths view; completing aura types.
#include "records/meta_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Case;

TEST(MetaFileRead, Document) {
  for (const char* text : {R"({"actors":[]})", "[[]]", "{\"actors\":[]}\n\n"}) {
    SCOPED_TRACE(text);
    auto meta = json::from_text<MetaFile>(text);
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(*meta, MetaFile{});
  }
  auto names = json::from_text<MetaFile>(R"({"actors":[],"spell_names":{"12":"a","12":"b"}})");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(names->spell_names.at(12), "b");

  const Case cases[] = {
      {"{}", "missing field `actors`"},
      {"[]", "invalid length 0, expected struct MetaFile with 5 elements"},
      {R"({"actors":[],"casts":null})", "invalid type: null, expected a sequence"},
      {R"({"actors":[],"spell_names":[]})", "invalid type: sequence, expected a map"},
      {R"({"actors":[],"spell_names":{"abc":"x"}})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"actors":[],"spell_names":{"-3":"x"}})", "invalid value: integer `-3`, expected u32"},
      {R"({"actors":[],"spell_names":{"4294967296":"x"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"actors":[],"spell_names":{"12a":"x"}})", "expected `\"`"},
      {R"({"actors":[],"casts":[],"casts":[]})", "duplicate field `casts`"},
      {R"({"actors":[]} {})", "trailing characters"},
      {R"({"actors":[{"actor_id":1,"name":"n"}]})", "missing field `unit_type`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<MetaFile>(c.text), c.error);
  }
}

TEST(MetaFileRead, Elements) {
  auto actor = json::from_text<MetaActor>(
      R"({"actor_id":4294967295,"name":"Ayla-Realm","unit_type":"player","guid":"Player-1",)"
      R"("gear_count":16,"haste_rating":900})");
  ASSERT_TRUE(actor) << actor.error().text();
  EXPECT_EQ(actor->actor_id, 4294967295u);
  EXPECT_FALSE(actor->ilvl);

  const Case actors[] = {
      {R"([1,"n","pet",2,null])", "ok"},
      {R"([1,"n","pet",2])", "invalid length 4, expected struct MetaActor with 9 elements"},
      {R"([1,"n","pet",2,null,null,null,null,null,1])", "trailing characters"},
      {R"({"actor_id":1,"name":"n","unit_type":"p","ilvl":null})", "ok"},
      {R"({"actor_id":1,"name":"n","unit_type":"p","ilvl":612.5})",
       "invalid type: floating point `612.5`, expected u32"},
      {R"({"actor_id":-1,"name":"n","unit_type":"p"})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const Case& c : actors) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<MetaActor>(c.text), c.error);
  }
  const Case fights[] = {
      {"[null,1000]", "ok"},
      {"[null]", "invalid length 1, expected struct MetaFight with 4 elements"},
      {"[]", "invalid length 0, expected struct MetaFight with 4 elements"},
      {R"({"encounter_id":3135})", "missing field `start_ms`"},
      {R"({"start_ms":-250})", "ok"},
  };
  for (const Case& c : fights) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<MetaFight>(c.text), c.error);
  }
  const Case casts[] = {
      {R"({"caster_id":1,"spell_id":2,"start_ms":3,"success":null})", "ok"},
      {"[1,2,3]", "ok"},
      {"[1,2,3,4]", "ok"},
      {"[1,2]", "invalid length 2, expected struct MetaCast with 5 elements"},
      {R"({"caster_id":-1,"spell_id":2,"start_ms":3})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"start_ms":3})", "missing field `caster_id`"},
  };
  for (const Case& c : casts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<MetaCast>(c.text), c.error);
  }
  const Case auras[] = {
      {"[]", "invalid length 1, expected struct MetaAura with 7 elements"},
      {R"(["BUFF",1,2])", "invalid length 4, expected struct MetaAura with 7 elements"},
      {R"(["BUFF",1,2,null,5])", "invalid length 5, expected struct MetaAura with 7 elements"},
      {R"(["BUFF",1,2,null,5,null])", "ok"},
      {R"({"spell_id":1,"target_id":2,"start_ms":0,"max_stacks":null})",
       "invalid type: null, expected u32"},
      {R"({"target_id":2})", "missing field `spell_id`"},
  };
  for (const Case& c : auras) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<MetaAura>(c.text), c.error);
  }
  auto stacks = json::from_text<MetaAura>(R"({"spell_id":1,"target_id":2,"start_ms":0})");
  ASSERT_TRUE(stacks);
  EXPECT_EQ(stacks->max_stacks, 0u);
}

// The actors-only view reads the actors of a good document and fails every
// bad one with the full document's text and position, wherever the fault is.
TEST(MetaFileRead, ActorsViewFailsWhereTheDocumentFails) {
  const char* const texts[] = {
      R"({"actors":[{"actor_id":7,"name":"Anna-Realm","unit_type":"player","ilvl":610}],)"
      R"("spell_names":{"12":"a"},"casts":[{"caster_id":7,"spell_id":2,"start_ms":3}],)"
      R"("auras":[{"spell_id":1,"target_id":7,"start_ms":0}],"fights":[{"start_ms":5}]})",
      R"([[[7,"Anna","player",null,null]],{"3":"x"},[[1,2,3]],[["BUFF",1,2,null,5,null]],[[0]]])",
      R"({"casts":[],"actors":[{"actor_id":1,"name":"n","unit_type":"pet","owner_actor_id":7}]})",
      "{}",
      "[[],{},[],[],[],[]]",
      "[[],{}]",
      R"({"actors":[],"casts":[{"caster_id":1,"spell_id":2,"start_ms":3},{"spell_id":2}]})",
      R"({"actors":[],"casts":[[1,2,3],[1,2]]})",
      R"({"actors":[],"auras":[{"spell_id":1,"target_id":2,"start_ms":0,"max_stacks":null}]})",
      R"({"actors":[],"auras":[{"spell_id":1,"target_id":2,"start_ms":0}],"auras":[]})",
      R"({"actors":[],"fights":[{"encounter_id":3135}]})",
      R"({"actors":[],"fights":null})",
      R"({"actors":[],"spell_names":{"1":"a","x":"b"}})",
      R"({"actors":[],"spell_names":{"1":7}})",
      R"({"actors":[],"casts":[{"caster_id":1,"spell_id":2,"start_ms":3,}]})",
      R"({"actors":[],"deaths":[{"t_ms":"x"}],"auras":[]})",
      R"({"actors":[]} x)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto full = json::from_text<MetaFile>(text);
    auto view = json::from_text<MetaFileActors>(text);
    ASSERT_EQ(bool(full), bool(view)) << (full ? view.error().text() : full.error().text());
    if (full) {
      EXPECT_EQ(view->actors, full->actors);
    } else {
      EXPECT_EQ(view.error().text(), full.error().text());
    }
  }
}

TEST(MetaFileRead, DeathsView) {
  auto deaths = json::from_text<MetaDeaths>(
      R"({"meta":{"v":1},"fights":[],"auras":[],"casts":[],"cooldowns":{},"parses":[],)"
      R"("spell_names":{"1":"x"},"deaths":[{"t_ms":0,"victim_id":5}],)"
      R"("actors":[{"actor_id":5,"name":"A-R","unit_type":"player","class":"Mage"}]})");
  ASSERT_TRUE(deaths) << deaths.error().text();
  ASSERT_EQ(deaths->deaths.size(), 1u);
  EXPECT_EQ(deaths->actors[0].name, "A-R");

  const Case cases[] = {
      {R"({"actors":[]})", "ok"},
      {R"({"deaths":[]})", "missing field `actors`"},
      {R"({"deaths":null,"actors":[]})", "invalid type: null, expected a sequence"},
      {R"({"deaths":[{"t_ms":1}],"actors":[]})", "missing field `victim_id`"},
      {R"({"actors":[{"actor_id":1,"name":"n"}]})", "missing field `unit_type`"},
      {R"([[]])", "invalid length 1, expected struct MetaDeaths with 2 elements"},
      {R"({"actors":[]} 1)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<MetaDeaths>(c.text), c.error);
  }
}

TEST(MetaFileRead, CompletesAuraTypes) {
  auto meta = json::from_text<MetaFile>(
      R"({"actors":[{"actor_id":1,"name":"P","unit_type":"player"},)"
      R"({"actor_id":2,"name":"Boss","unit_type":"creature"}],"auras":[)"
      R"({"spell_id":10,"target_id":2,"start_ms":0},)"
      R"({"aura_type":"DEBUFF","spell_id":10,"target_id":1,"start_ms":0},)"
      R"({"aura_type":"BUFF","spell_id":10,"target_id":2,"start_ms":0},)"
      R"({"spell_id":20,"target_id":1,"start_ms":0},)"
      R"({"spell_id":30,"target_id":2,"start_ms":0}]})");
  ASSERT_TRUE(meta) << meta.error().text();
  complete_aura_types(*meta);
  EXPECT_EQ(meta->auras[0].aura_type, "DEBUFF");  // first typed aura of its spell wins
  EXPECT_EQ(meta->auras[2].aura_type, "BUFF");    // a given type stays
  EXPECT_EQ(meta->auras[3].aura_type, "BUFF");    // player target
  EXPECT_EQ(meta->auras[4].aura_type, "DEBUFF");  // other target
}

}  // namespace
}  // namespace dl::records
