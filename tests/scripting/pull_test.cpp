// Analysis runs over a real package on disk: the pull object, the natives
// over the events table, filters, the death cut, the scope, the result rules.
#include <gtest/gtest.h>

#include <limits>

#include "analysis/fixture.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "scripting/run.hpp"
#include "scripting/store.hpp"

namespace dl::scripting {
namespace {

using analysis::testing::event;
using analysis::testing::PackageTest;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::string text_of(const ScriptResult& r) {
  if (!r.ok) return "error: " + r.error.value_or("<none>");
  return json::to_text(*r.result);
}

constexpr const char* kMeta = R"({
  "actors": [
    {"actor_id": 1, "name": "Ana-Realm", "unit_type": "player", "class": "MAGE", "spec": "Frost"},
    {"actor_id": 2, "name": "Bo-Realm", "unit_type": "player"},
    {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 500},
    {"actor_id": 11, "name": "Add", "unit_type": "creature", "npc_id": 501}
  ],
  "fights": [{"encounter_id": 77, "encounter_name": "Boss", "difficulty": 16, "start_ms": 0}],
  "spell_names": {"5": "Fireball"},
  "deaths": [{"t_ms": 2500, "victim_id": 2}, {"t_ms": 1500, "victim_id": 10}],
  "casts": [], "auras": []
})";

class PullRun : public PackageTest {
 protected:
  void SetUp() override {
    write_video();
    std::vector<wcl::WclEvent> rows;
    auto dmg = [&](std::uint32_t t, std::uint32_t src, std::uint32_t dst, std::uint32_t spell,
                   std::int64_t amount) {
      auto e = event(t, "SPELL_DAMAGE", src, dst);
      e.spell_id = spell;
      e.amount = amount;
      rows.push_back(e);
    };
    dmg(1000, 1, 10, 5, 100);
    dmg(1000, 2, 11, 6, 50);
    auto aura = event(1200, "SPELL_AURA_APPLIED", 1, 2);
    aura.spell_id = 9;
    rows.push_back(aura);
    auto pos = event(1500, "SPELL_CAST_SUCCESS", 1, 0);
    pos.adv_actor_id = 1;
    pos.pos_x = 3.5f;
    pos.pos_y = 4.5f;
    pos.facing = 0.5f;
    pos.ui_map_id = 2000;
    rows.push_back(pos);
    auto half = event(1600, "SPELL_CAST_SUCCESS", 1, 0);
    half.adv_actor_id = 1;
    half.pos_x = 1.0f;
    rows.push_back(half);
    dmg(2000, 1, 10, 5, 200);
    auto removed = event(2600, "SPELL_AURA_REMOVED", 1, 2);
    removed.spell_id = 9;
    rows.push_back(removed);
    dmg(3000, 2, 10, 6, 25);
    write_events(rows);
    write_meta(kMeta);
  }

  ScriptResult run(std::string_view source, std::string_view context = "null",
                   std::string_view params = "null") {
    auto r = run_script_analyze(video(), source, parse(params), parse(context));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? std::move(*r) : ScriptResult{};
  }
};

struct Case {
  const char* name;
  const char* body;  // body of analyze(pull, params)
  const char* want;  // result JSON, or "error: ..." prefix
  const char* context = "null";
};

class PullCases : public PullRun, public ::testing::WithParamInterface<Case> {};

TEST_P(PullCases, AnswersAsTheScriptApiSays) {
  const Case& c = GetParam();
  ScriptResult r = run(std::string("function analyze(pull, params) {") + c.body + "}", c.context);
  const std::string got = text_of(r);
  const std::string want = c.want;
  if (want.rfind("error: ", 0) == 0) {
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PullCases,
    ::testing::Values(
        Case{"empty_filter_every_row", "return pull.find({}).map(e => e.t);",
             "[1000,1000,1200,1500,1600,2000,2600,3000]"},
        Case{"first_of_empty_filter", "return pull.first().amount;", "100"},
        Case{"type_and_spells",
             "return pull.find({type: 'SPELL_DAMAGE', spell: [5, 6]}).map(e => [e.t, e.spell]);",
             "[[1000,5],[1000,6],[2000,5],[3000,6]]"},
        Case{"spell_empty_list_nothing", "return pull.find({spell: []}).length;", "0"},
        Case{"spell_null_no_condition", "return pull.find({spell: null}).length;", "8"},
        Case{"time_point", "return pull.find({from: 1000, to: 1000}).length;", "2"},
        Case{"src_dst", "return pull.find({src: 2, dst: [10]}).map(e => e.t);", "[3000]"},
        Case{"array_form_filter", "return __find(JSON.stringify([null, 5, null, null, 1500, null]), false).map(e => e.t);",
             "[2000]"},
        Case{"null_spell_never_matches", "return pull.find({type: 'SPELL_CAST_SUCCESS', spell: [0]}).length;", "0"},
        Case{"event_members",
             "const e = pull.find({type: 'SPELL_CAST_SUCCESS'})[0]; return Object.keys(e).sort();",
             R"(["advActor","dst","facing","src","t","type","uiMapId","x","y"])"},
        Case{"fresh_objects", "return pull.first({}) === pull.first({});", "false"},
        Case{"track_points", "return __track(1);", R"([{"facing":0.5,"t":1500,"x":3.5,"y":4.5}])"},
        Case{"track_negative_is_zero", "return __track(-5).length;", "0"},
        Case{"track_text_throws", "return __track('5');", "error: Error converting from js 'string'"},
        Case{"last_t", "return __lastT;", "3000"},
        Case{"find_one_argument", "return __find('{}');",
             "error: Error calling function with 1 argument(s) while 2 where expected"},
        Case{"find_fraction_spell", "return pull.find({spell: 12.5});",
             "error: Error converting from js 'filter' into type 'Filter': data did not match any variant of untagged enum OneOrMany"},
        Case{"find_negative_spell", "return pull.find({spell: -1});",
             "error: Error converting from js 'filter' into type 'Filter': data did not match"},
        Case{"find_text_spell", "return pull.find({spell: '5'});",
             "error: Error converting from js 'filter' into type 'Filter': data did not match"},
        Case{"log_number_throws", "__log(5);", "error: Error converting from js 'int' into type 'string'"},
        Case{"info_defaults", "return pull.info;",
             R"({"difficulty":16,"durationMs":3000,"encounterId":77,"encounterName":"Boss","kill":null})"},
        Case{"context_overrides_info", "return [pull.info.encounterId, pull.info.extra];", "[5,\"x\"]",
             R"({"encounterId": 5, "extra": "x"})"},
        Case{"death_cut", "return [pull.info.deathCutoffMs, pull.info.durationMs, __lastT, pull.events.length];",
             "[2500,2000,2000,6]", R"({"deathLimit": 1})"},
        Case{"death_limit_beyond_deaths", "return [pull.info.deathCutoffMs === undefined, pull.info.durationMs];",
             "[true,3000]", R"({"deathLimit": 3})"},
        Case{"death_limit_fraction_ignored", "return pull.events.length;", "8", R"({"deathLimit": 2.5})"},
        Case{"actors_and_lookups",
             "return [pull.players.map(p => p.name), pull.actor(10).npcId, pull.name(99), pull.spellName(5),"
             " pull.spellName('5'), pull.npcs(500).map(a => a.id), pull.npcs('500').length, pull.actor(1).class];",
             R"([["Ana-Realm","Bo-Realm"],500,null,"Fireball","Fireball",[10],0,"MAGE"])"},
        Case{"scope_window_inclusive", "return pull.events.map(e => e.t);", "[1000,1000,1200,1500,1600,2000]",
             R"({"scope": {"fromMs": 1000, "toMs": 2000}})"},
        Case{"scope_targets_nothing", "return [pull.find({}).length, pull.first({}), pull.events.length];",
             "[0,null,0]", R"({"scope": {"targets": [999]}})"},
        Case{"scope_targets_boss", "return pull.find({type: 'SPELL_DAMAGE'}).map(e => e.t);", "[1000,2000,3000]",
             R"({"scope": {"targets": [500]}})"},
        Case{"aura_windows", "return dl.auraWindows(pull, 9);",
             R"([{"dst":2,"end":2600,"src":1,"start":1200}])"},
        Case{"position_at",
             "return [dl.positionAt(pull, 1, 1499), dl.positionAt(pull, 1, 1500).x, dl.positionAt(pull, 1, 9999).t];",
             "[null,3.5,1500]"},
        Case{"geometry",
             "return [dl.facingOffset({x: 0, y: 0, facing: 0}, {x: 5, y: 0}), dl.facingOffset({x: 0, y: 0, facing: 0}, {x: -5, y: 0}),"
             " dl.facingOffset({x: 0, y: 0}, {x: 1, y: 1}), dl.distance({x: 0, y: 0}, {x: 3, y: 4}), dl.distance(null, {x: 1, y: 1})];",
             "[0,180,null,5,null]"},
        Case{"around_and_count",
             "return [dl.around(pull, 1500, 300, 100, {type: 'SPELL_AURA_APPLIED', from: 0}).length,"
             " dl.countBy(pull.find({type: 'SPELL_DAMAGE'}), 'src'), dl.countBy([{}, {a: 'constructor'}], 'a')];",
             R"([1,{"1":2,"2":2},{"constructor":1,"undefined":1}])"},
        Case{"sum_damage_by_source",
             "const out = {}; for (const e of pull.find({type: 'SPELL_DAMAGE'})) out[e.src] = (out[e.src] || 0) + e.amount; return out;",
             R"({"1":300,"2":75})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Event objects over several row groups: a column null throughout one group,
// texts coded by each group's own dictionary, and more combinations of
// present members than the builder keeps an object literal for.
class GroupsAndShapes : public PullRun {
 protected:
  void SetUp() override {
    write_video();
    write_meta(kMeta);
    std::uint32_t t = 0;
    for (int i = 0; i < 3; ++i) {  // no amount anywhere in this group
      auto e = event(t++, "SPELL_HEAL", 1, 2);
      e.fight_id = 1;
      e.spell_id = 7;
      add(e);
    }
    for (int i = 0; i < 3; ++i) {
      auto e = event(t++, i == 1 ? "SWING_DAMAGE" : "SPELL_DAMAGE", 2, 10);
      e.fight_id = 2;
      e.amount = 1000 + i;
      add(e);
    }
    for (unsigned i = 0; i < 300; ++i) {  // 256 member combinations
      auto e = event(t++, i % 3 == 0 ? "SPELL_AURA_APPLIED" : "SPELL_HEAL", 1 + i % 4, 10);
      e.fight_id = 3;
      const unsigned bits = i % 256;
      if (bits & 1) e.overkill = -int(i);
      if (bits & 2) e.absorbed = std::int64_t(i) * 3;
      if (bits & 4) e.critical = (i % 5) == 0;
      if (bits & 8) e.miss_type = i % 2 ? std::string_view("ABSORB") : std::string_view("DODGE");
      if (bits & 16) e.school = std::uint8_t(i % 7);
      if (bits & 32) e.stacks = i;
      if (bits & 64) e.pos_x = float(i) + 0.5f;
      if (bits & 128) e.fail_reason = std::string_view("Nope");
      add(e);
    }
    write_events(rows_);
  }

  void add(const wcl::WclEvent& e) {
    rows_.push_back(e);
    json::Value o = json::Value::object();
    o["t"] = e.t_ms;
    o["type"] = std::string(e.event_type);
    o["src"] = e.source_actor_id;
    o["dst"] = e.dest_actor_id;
    if (e.spell_id) o["spell"] = *e.spell_id;
    if (e.amount) o["amount"] = *e.amount;
    if (e.overkill) o["overkill"] = std::int64_t(*e.overkill);
    if (e.absorbed) o["absorbed"] = *e.absorbed;
    if (e.critical) o["critical"] = *e.critical;
    if (e.miss_type) o["missType"] = std::string(*e.miss_type);
    if (e.school) o["school"] = std::uint64_t(*e.school);
    if (e.stacks) o["stacks"] = *e.stacks;
    if (e.pos_x) o["x"] = double(*e.pos_x);
    if (e.fail_reason) o["failReason"] = std::string(*e.fail_reason);
    want_.push_back(std::move(o));
  }

  std::vector<wcl::WclEvent> rows_;
  json::Value want_ = json::Value::array();
};

TEST_F(GroupsAndShapes, EveryEventReadsAsItsRow) {
  ScriptResult r = run("function analyze(pull) { return pull.events; }");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(json::to_text(*r.result), json::to_text(want_));

  // The same rows through the indexes, in row order, and objects that keep
  // what the script writes into them.
  r = run(
      "function analyze(pull) {"
      " const heals = pull.find({type: ['SWING_DAMAGE', 'SPELL_HEAL'], from: 0, to: 7}).map(e => e.t);"
      " const e = pull.first({type: 'SWING_DAMAGE'}); e.amount += 1; e.extra = 'x';"
      " const again = pull.first({type: 'SWING_DAMAGE'});"
      " return [heals, e.amount, e.extra, again.amount, 'extra' in again, Object.keys(again)]; }");
  EXPECT_EQ(text_of(r), R"([[0,1,2,4,7],1002,"x",1001,false,["t","type","src","dst","amount"]])");
}

// 64-bit integers reach scripts as the nearest number, also where a double
// cannot hold them exactly or the high word is negative.
TEST_F(PullRun, WideIntegersReadAsTheirNearestNumber) {
  const std::optional<std::int64_t> amounts[] = {
      0, -1, 1, 2147483648, 4294967295, 4294967296, -4294967296, -2147483649, std::nullopt,
      9007199254740993, -9007199254740993, 123456789012345678,
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  std::vector<wcl::WclEvent> rows;
  std::string want = "[";
  for (std::size_t i = 0; i < std::size(amounts); ++i) {
    auto e = event(std::uint32_t(i), "SPELL_DAMAGE", 1, 10);
    e.amount = amounts[i];
    rows.push_back(e);
    // A script literal is read as the nearest number too.
    want += (i ? "," : "") + (amounts[i] ? std::to_string(*amounts[i]) : std::string("undefined"));
  }
  want += "]";
  write_events(rows);
  ScriptResult r = run("function analyze(pull) { const want = " + want +
                       "; return pull.events.map((e, i) => e.amount === want[i] ? true : [i, e.amount]); }");
  std::string all_true = "[";
  for (std::size_t i = 0; i < std::size(amounts); ++i) all_true += i ? ",true" : "true";
  EXPECT_EQ(text_of(r), all_true + "]");
}

TEST_F(PullRun, NativesAreMissingAtTheScriptsTopLevel) {
  ScriptResult r = run("var n = __all().length; function analyze() { return n; }");
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error->find("__all is not defined"), std::string::npos) << *r.error;
}

TEST_F(PullRun, EntryPointAndStageErrors) {
  struct {
    const char* source;
    const char* want_prefix;
  } cases[] = {
      {"const analyze = () => 1;", "Das Script definiert keine Funktion `analyze`."},
      {"function analyze( {", "SyntaxError"},
      {"Object.defineProperty(globalThis, '__find', {value: 1, writable: false, configurable: false});"
       "function analyze() { return 1; }",
       "backend: js: "},
      {"__makePull = 5; function analyze() { return 1; }", "backend: js: "},
      {"function analyze() { return JSON.parse('x'); }", "JSON.parse: unexpected character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ScriptResult r = run(c.source);
    ASSERT_FALSE(r.ok);
    // The syntax error's text is the engine's own; no stage prefix.
    if (std::string(c.want_prefix) == "SyntaxError") {
      EXPECT_EQ(r.error->rfind("prelude: ", 0), std::string::npos) << *r.error;
    } else {
      EXPECT_EQ(r.error->rfind(c.want_prefix, 0), 0u) << *r.error;
    }
  }
}

TEST_F(PullRun, BrokenMetadataFailsAtThePullStageAndMissingFilesAreBackendErrors) {
  write_meta(R"({"actors": 5})");
  ScriptResult r = run("function analyze() { return 1; }");
  EXPECT_EQ(r.error, std::optional<std::string>("backend: js: exception thrown by script code"));

  std::filesystem::remove(events_path());
  auto missing = run_script_analyze(video(), "function analyze() {}", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("backend: " + events_path().string() + ": ", 0), 0u)
      << missing.error().display();
}

TEST(ScriptResultRules, ResultsLogsAndErrors) {
  struct {
    const char* source;
    const char* want;  // result JSON or "error: " + exact error
  } cases[] = {
      {"function summarize() {}", "null"},
      {"function summarize() { return 'a\"b'; }", R"("a\"b")"},
      {"function summarize() { return NaN; }", "null"},
      {"function summarize() { return {b: 1, a: 2}; }", R"({"a":2,"b":1})"},
      {"function summarize() { return {toJSON() { return [1]; }}; }", "[1]"},
      {"function summarize(results, params) { return [results, params]; }", R"([[1,{"k":true}],"p"])"},
      {"function summarize() { var o = {}; o.o = o; return o; }", "error: cyclic object value"},
      {"function summarize() { return 10n; }", "error: BigInt value can't be serialized in JSON"},
      {"function summarize() { var e = new Error('only message'); e.stack = ''; throw e; }",
       "error: only message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = run_script_summary(c.source, parse(R"([1, {"k": true}])"), json::Value("p"));
    ASSERT_TRUE(r);
    const std::string got = r->ok ? json::to_text(*r->result) : "error: " + *r->error;
    const std::string want = c.want;
    if (want.rfind("error: ", 0) == 0 && want != "error: only message") {
      EXPECT_EQ(got.rfind(want, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ScriptResultRules, NestingLimitOfTheResult) {
  auto nested = [](int depth) {
    return "function summarize() { var v = 1; for (var i = 0; i < " + std::to_string(depth) +
           "; i++) v = [v]; return v; }";
  };
  auto ok = run_script_summary(nested(127), {}, {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok) << ok->error.value_or("");
  auto deep = run_script_summary(nested(128), {}, {});
  ASSERT_TRUE(deep);
  ASSERT_FALSE(deep->ok);
  EXPECT_EQ(deep->error->rfind("Ergebnis ist kein JSON: ", 0), 0u) << *deep->error;
}

TEST(ScriptResultRules, ConsoleLinesAndTheirCap) {
  auto r = run_script_summary(
      "function summarize() { console.log('a', 1, undefined, null, {b: 2}); console.info(); console.warn(NaN, () => 1);"
      " for (var i = 0; i < 250; i++) console.error('line ' + i); throw new Error(''); }",
      {}, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->logs.size(), 200u);
  EXPECT_EQ(r->logs[0], R"(a 1 undefined null {"b":2})");
  EXPECT_EQ(r->logs[1], "");
  EXPECT_EQ(r->logs[2], "null ");
  EXPECT_EQ(r->logs[199], "line 196");
  ASSERT_TRUE(r->error);
  // An empty message with a stack: the text begins with the line break.
  EXPECT_EQ(r->error->rfind("\nsummarize@eval_script:", 0), 0u) << *r->error;
}

TEST(ScriptResultRules, SerializedForm) {
  ScriptResult r = failed_result(kAbortText);
  r.ms = 10012;
  EXPECT_EQ(serialize_script_result(r),
            R"({"ok":false,"result":null,"error":"Abgebrochen: Zeit- oder Speichergrenze erreicht","logs":[],"ms":10012})");
  ScriptResult ok;
  ok.ok = true;
  ok.result = parse(R"({"b":1,"a":[null]})");
  ok.logs = {"x"};
  EXPECT_EQ(serialize_script_results({ok, failed_result("no_package")}),
            R"([{"ok":true,"result":{"a":[null],"b":1},"error":null,"logs":["x"],"ms":0},)"
            R"({"ok":false,"result":null,"error":"no_package","logs":[],"ms":0}])");
}

TEST(ScriptColumns, ScriptNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"t_ms", "t"},          {"event_type", "type"},      {"source_actor_id", "src"},
      {"dest_actor_id", "dst"}, {"spell_id", "spell"},     {"adv_actor_id", "advActor"},
      {"pos_x", "x"},         {"pos_y", "y"},              {"current_hp", "hp"},
      {"max_hp", "maxHp"},    {"ui_map_id", "uiMapId"},    {"miss_type", "missType"},
      {"over_energize", "overEnergize"}, {"a__b_", "aB"},  {"_lead", "Lead"},
      {"amount", "amount"},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(alias_script_column(from), to) << from;
}

}  // namespace
}  // namespace dl::scripting
