// Every scan of the events table (the queries, the meter rows, the death
// detail, the defensives view, the cast bars and the position tracks) on a
// small package whose table is broken one way at a time: a column missing
// or of another type, a chunk shorter than its row group, no rows, no file.
// Each case names the scans whose answer the fault changes and what they
// answer instead (a failure text, or what they make of the table); every
// other scan must answer as on the whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "analysis/death_detail.hpp"
#include "analysis/defensives.hpp"
#include "analysis/fixture.hpp"
#include "analysis/positions.hpp"
#include "analysis/queries.hpp"
#include "columnar/parquet_format.hpp"
#include "columnar/parquet_reader.hpp"
#include "wcl-parser/output.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::event;
using testing::PackageTest;

// The fight starts at 0, so times in the document and in the event rows are the same numbers. The
// document alone already supplies one creature, one aura and one cast, which is why some scans
// keep a row when the table is broken.
constexpr const char* kDoc = R"({"meta": {},
  "actors": [
    {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player", "class": "Mage", "spec_id": 63},
    {"actor_id": 2, "name": "Bert", "unit_type": "player"},
    {"actor_id": 3, "name": "Imp", "unit_type": "pet", "owner_actor_id": 1},
    {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 900}
  ],
  "spell_names": {"100": "Frostbolt", "101": "Ice Block", "500": "Smash"},
  "casts": [{"caster_id": 1, "spell_id": 100, "start_ms": 500, "end_ms": 1000, "success": true}],
  "auras": [
    {"aura_type": "BUFF", "spell_id": 101, "target_id": 1, "source_id": 1, "start_ms": 0,
     "end_ms": 9000, "max_stacks": 3}
  ],
  "fights": [{"start_ms": 0, "end_ms": 60000}]
})";

// One row or more for every scan.
std::vector<wcl::WclEvent> whole_rows() {
  std::vector<wcl::WclEvent> rows;
  // Returns a reference to the row just added so that the caller can fill in the rest. The next
  // add may move the vector's storage, so each reference must be finished with before add is
  // called again.
  auto add = [&](std::uint32_t t, std::string_view type, std::uint32_t src, std::uint32_t dst,
                 std::optional<std::uint32_t> spell) -> wcl::WclEvent& {
    rows.push_back(event(t, type, src, dst));
    rows.back().spell_id = spell;
    return rows.back();
  };
  // Matches the document's cast, which ends at 1000, and gives it the boss as target; that is the
  // "1 hostile" of the casts scan. Together with the cast at 7000 it makes the two rows of
  // cast_targets.
  add(1000, "SPELL_CAST_SUCCESS", 1, 10, 100).school = 16;
  add(2000, "SPELL_INTERRUPT", 3, 10, 100).extra_spell_id = 500;
  add(3000, "SPELL_RESURRECT", 2, 1, 300);
  // A dose that brings the aura to 3 means it stood at 2 before, and the document has it on since
  // 0. This gives the "start stacks 2" of the auras scan.
  add(3500, "SPELL_AURA_APPLIED_DOSE", 1, 1, 101).stacks = 3;
  // Lies within the aura of 101 from 0 to 9000 and has no overhealing, so the defensives scan
  // answers "healed 700".
  auto& heal = add(4200, "SPELL_HEAL", 1, 1, 101);
  heal.amount = 700;
  heal.overhealing = 0;
  auto& hit = add(4500, "SPELL_DAMAGE", 1, 10, 100);
  hit.amount = 900;
  hit.raw_amount = 900;
  // The only row with a maximum health for the boss, and so the source of "hp 9000". The blow's
  // 5000 below belongs to Anna, a player.
  hit.max_hp = 9000;
  hit.school = 16;
  // The only melee swing; it has no spell, so it also puts a null into the spell_id column.
  add(5000, "SWING_DAMAGE", 10, 1, std::nullopt).amount = 300;
  add(6000, "SPELL_CAST_START", 10, 0, 500);
  add(7000, "SPELL_CAST_SUCCESS", 10, 1, 500);
  // Takes Anna to 0 of 5000 health half a second before her death row at 8000.
  auto& blow = add(7500, "SPELL_DAMAGE", 10, 1, 500);
  blow.amount = 5000;
  blow.raw_amount = 5000;
  blow.current_hp = 0;
  blow.max_hp = 5000;
  // The only row with a position, hence the single track of the positions scan.
  auto& pos = add(7600, "SPELL_DAMAGE", 10, 1, 500);
  pos.adv_actor_id = 10;
  pos.pos_x = 1.5f;
  pos.pos_y = 2.5f;
  pos.amount = 1;
  add(8000, "UNIT_DIED", 0, 1, std::nullopt);
  return rows;
}

// One id serves as cast, aura and canonical id. The document's aura of 101 is then one use, which
// remains when the table has no spell_id; only its healing is lost.
DefensiveDef ice_block() {
  DefensiveDef d;
  d.name = "Ice Block";
  d.kind = "self";
  d.canonical_id = 101;
  d.cast_ids = {101};
  d.aura_ids = {101};
  d.all_ids = {101};
  d.cooldown_secs = 240;
  d.duration_secs = 10;
  return d;
}

// Turns a result into text, so that failures and answers can be compared as plain strings; `what`
// runs only on success. Callers name T themselves, because it cannot be deduced from a lambda
// passed as a std::function.
template <typename T>
std::string answer(const QueryResult<T>& got, const std::function<std::string(const T&)>& what) {
  return got ? what(*got) : "error: " + got.error();
}
// For results where the number of rows says enough; Rows can be any type with size().
template <typename Rows>
std::string rows_of(const QueryResult<Rows>& got) {
  return answer<Rows>(got, [](const Rows& rows) { return std::to_string(rows.size()) + " rows"; });
}

// The scans, each giving its answer in a few words: the row count, and for
// those whose table reads only add to rows the document makes, that part.
using Scan = std::function<std::string(const fs::path&)>;
// The names are the keys of the expected answers in the test below. A new scan needs an entry both
// here and in `whole`, or the size check there fails.
const std::vector<std::pair<std::string, Scan>>& scans() {
  static const std::vector<std::pair<std::string, Scan>> list = {
      {"cast_targets", [](const fs::path& v) { return rows_of(read_cast_targets(v)); }},
      {"interrupts", [](const fs::path& v) { return rows_of(query_interrupts(v)); }},
      {"resurrects", [](const fs::path& v) { return rows_of(query_resurrects(v)); }},
      {"npcs",
       [](const fs::path& v) {
         // The row itself comes from the document, so the count would not show a lost max_hp
         // column. The sum does: 9000 becomes 0.
         return answer<std::vector<NpcRow>>(query_npcs(v), [](const auto& rows) {
           std::int64_t hp = 0;
           for (const NpcRow& r : rows) hp += r.max_hp;
           return std::to_string(rows.size()) + " rows, hp " + std::to_string(hp);
         });
       }},
      {"auras",
       [](const fs::path& v) {
         // Start stacks are optional, and a row without them shows "-", which keeps "unknown"
         // apart from 0.
         return answer<std::vector<AuraUptime>>(query_aura_uptimes(v), [](const auto& rows) {
           std::string out = std::to_string(rows.size()) + " rows, start stacks";
           for (const AuraUptime& r : rows) {
             out += " " + (r.start_stacks ? std::to_string(*r.start_stacks) : std::string("-"));
           }
           return out;
         });
       }},
      {"casts",
       [](const fs::path& v) {
         return answer<std::vector<CastRow>>(query_casts(v), [](const auto& rows) {
           size_t hostile = 0;
           // A cast whose target is unknown has no value here and counts as not hostile, so losing
           // the targets shows as "0 hostile" while the row stays.
           for (const CastRow& r : rows) hostile += r.hostile.value_or(false);
           return std::to_string(rows.size()) + " rows, " + std::to_string(hostile) + " hostile";
         });
       }},
      {"spells",
       [](const fs::path& v) {
         // The schools are listed per row, in the order the query returns them, so a missing
         // school column shows as 16 turning into 0 with the count still 4.
         return answer<std::vector<SpellRow>>(query_spells(v), [](const auto& rows) {
           std::string out = std::to_string(rows.size()) + " rows, schools";
           for (const SpellRow& r : rows) out += " " + std::to_string(r.school);
           return out;
         });
       }},
      {"melee_hits", [](const fs::path& v) { return rows_of(query_melee_hits(v)); }},
      {"spell_events",
       [](const fs::path& v) {
         return rows_of(query_spell_events(v, {100, 500}));
       }},
      {"meter", [](const fs::path& v) { return rows_of(query_meter_events(v)); }},
      {"death_detail",
       [](const fs::path& v) {
         // Looks for Anna's death at 8000, the time of the UNIT_DIED row. Success without a death
         // is an answer of its own, "no death", not an error.
         return answer<std::optional<DeathDetail>>(
             build_death_detail(v, "anna", 8000, {ice_block()}, {}), [](const auto& detail) {
               return detail ? std::to_string(detail->events.size()) + " events"
                             : std::string("no death");
             });
       }},
      {"defensives",
       [](const fs::path& v) {
         return answer<std::vector<DefensiveUse>>(
             compute_defensives_view(v, {ice_block()}), [](const auto& rows) {
               // The use is found from the document's aura, so the healed sum is the part that
               // shows whether the table was read.
               std::int64_t healed = 0;
               for (const DefensiveUse& r : rows) healed += r.healed;
               return std::to_string(rows.size()) + " rows, healed " + std::to_string(healed);
             });
       }},
      {"cast_tracks", [](const fs::path& v) { return rows_of(build_cast_tracks(v)); }},
      {"positions", [](const fs::path& v) { return rows_of(build_position_tracks(v)); }},
  };
  return list;
}

// The whole table as arrays, read back from the library's own file.
std::vector<std::pair<std::string, columnar::Array>> whole_columns() {
  // Going through the written file gives the columns the names and types that the library itself
  // writes, so a case differs from a real table only in what it changes.
  auto bytes = wcl::build_event_columns(whole_rows());
  EXPECT_TRUE(bytes);
  auto reader = columnar::ParquetReader::open(*bytes);
  EXPECT_TRUE(reader) << reader.error().message;
  // next() is called once, so the rows must stay few enough to come back as a single batch; today
  // there are 12.
  auto batch = reader->next();
  EXPECT_TRUE(batch && *batch);
  std::vector<std::pair<std::string, columnar::Array>> out;
  for (size_t k = 0; k < (*batch)->columns.size(); ++k) {
    out.emplace_back((*batch)->schema.fields[k].name, (*batch)->columns[k]);
  }
  return out;
}

// `column` as Int64: the row numbers, with its nulls.
columnar::Array as_int64(const columnar::Array& column) {
  columnar::Array out(columnar::Type::Int64);
  // A null pointer means that the column has no nulls; otherwise there is one byte per row, with 0
  // for a null.
  const std::uint8_t* valid = column.validity();
  for (size_t i = 0; i < column.length(); ++i) {
    if (valid != nullptr && valid[i] == 0) {
      out.append_null();
    } else {
      // The old values do not matter, since only the type is under test. One entry per row keeps
      // the column as long as its neighbours.
      out.append(std::int64_t(i));
    }
  }
  return out;
}

// The helpers and events_path are public because the cases call them on an EventScan& from their
// lambdas, where protected members of the base would be out of reach.
class EventScan : public PackageTest {
 protected:
  void SetUp() override {
    write_video();
    write_meta(kDoc);
  }

 public:
  using PackageTest::events_path;
  // The whole table less the columns `dropped`, with those `retyped` as Int64.
  void columns_changed(const std::vector<std::string>& dropped,
                       const std::vector<std::string>& retyped = {}) const {
    // Starts from a fresh copy of the whole table each time, so no case sees the changes of
    // another.
    auto columns = whole_columns();
    // Columns are found by name, and a name that matches none is passed over without a word. A
    // misspelt one leaves the table whole, and the case then fails on its answers.
    std::erase_if(columns, [&](const auto& c) {
      return std::find(dropped.begin(), dropped.end(), c.first) != dropped.end();
    });
    for (auto& [name, array] : columns) {
      if (std::find(retyped.begin(), retyped.end(), name) != retyped.end()) {
        array = as_int64(array);
      }
    }
    write_columns(columns);
  }
  // The whole table, with the chunk of `name` claiming one value fewer than
  // its row group's rows.
  void short_column(const std::string& name) const {
    // A Parquet file ends with its footer, the footer's length in 4 bytes and the mark "PAR1".
    // Only the footer is rewritten here; the data pages stay where they are, so the offsets in it
    // still hold.
    write_events(whole_rows());
    std::string bytes = testing::read_file(events_path());
    std::uint32_t footer = 0;
    std::memcpy(&footer, bytes.data() + bytes.size() - 8, 4);
    // With a file of 1000 bytes and a footer of 200 the footer starts at 1000 - 8 - 200 = 792.
    const size_t footer_start = bytes.size() - 8 - footer;
    auto meta = columnar::parquet::decode_file_metadata(
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + footer_start, footer);
    ASSERT_TRUE(meta.ok());
    // Entry 0 of the schema is the root, so column k is described by entry k + 1; this holds as
    // long as the schema is flat. The name must be one of the columns, as finding it is what ends
    // the loop.
    size_t column = 0;
    while (meta->schema[column + 1].name != name) ++column;
    // Changes the claim only, not the data: the chunk now says one value fewer than num_rows of
    // its row group.
    meta->row_groups.at(0).columns.at(column).meta.num_values -= 1;
    std::string encoded;
    columnar::parquet::encode(*meta, encoded);
    // Taken from the new encoding and not from `footer`, because the changed number may take up a
    // different number of bytes.
    const auto length = std::uint32_t(encoded.size());
    // Cuts off the old footer together with its length and mark; all three are then appended anew
    // in the order a reader expects.
    bytes.resize(footer_start);
    bytes += encoded;
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    bytes += "PAR1";
    testing::write_file(events_path(), bytes);
  }
  // One empty column that the scans do not ask for. It shows that a table without rows counts as
  // empty before any column is missed: interrupts answers "0 rows" here, but an error when t_ms is
  // missing from a table with rows.
  void no_rows_with_other_columns() const {
    write_columns({{"fight_id", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {})}});
  }
};

// One altered answer and the scans that share it, which keeps the cases short, as a fault often
// hits many scans alike.
struct Changed {
  std::string answer;  // "{events}" stands for the events file's path
  std::vector<std::string> scans;
};
// `write` puts the broken table in place, and `changed` lists only the scans that answer
// differently. A scan left out is still run and must give its answer from the whole table.
struct Case {
  const char* name;
  std::function<void(EventScan&)> write;
  std::vector<Changed> changed;
};

TEST_F(EventScan, EveryScanOnBrokenTables) {
  // The whole table first: what each scan answers when nothing is broken.
  write_events(whole_rows());
  // Counted on whole_rows() and kDoc together. A row added to either can shift several of these
  // answers, and with them the cases that do not list the scan.
  const std::map<std::string, std::string> whole = {
      {"cast_targets", "2 rows"},
      {"interrupts", "1 rows"},
      {"resurrects", "1 rows"},
      {"npcs", "1 rows, hp 9000"},
      {"auras", "1 rows, start stacks 2"},
      {"casts", "1 rows, 1 hostile"},
      {"spells", "4 rows, schools 0 16 0 0"},
      {"melee_hits", "1 rows"},
      {"spell_events", "6 rows"},
      {"meter", "6 rows"},
      {"death_detail", "5 events"},
      {"defensives", "1 rows, healed 700"},
      {"cast_tracks", "1 rows"},
      {"positions", "1 rows"},
  };
  // Equal sizes here and the lookup of each name below together ensure that both lists hold the
  // same scans, with none left over on either side.
  ASSERT_EQ(whole.size(), scans().size());
  for (const auto& [name, scan] : scans()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(whole.count(name));
    EXPECT_EQ(scan(video()), whole.at(name));
  }

  // The texts come from the library's own constants, so the cases check which message a scan gives
  // and not its wording.
  const std::string kColumns = std::string("error: ") + kMissingColumnsText;
  const std::string kEventType = std::string("error: ") + kMissingEventTypeText;
  const std::string kPositions = std::string("error: ") + kPositionColumnsText;
  // Scans take the same fault differently. With t_ms missing, cast_targets and positions answer "0
  // rows", casts keeps the document's row without its target, and interrupts fails. With t_ms of
  // another type, positions fails too, with its own text. The spells scan words its Parquet errors
  // with a small "parquet", so it needs separate entries.
  const Case cases[] = {
      {"no events file",
       [](EventScan& t) { fs::remove(t.events_path()); },
       {{"error: {events}: No such file or directory (os error 2)",
         {"cast_targets", "interrupts", "resurrects", "casts", "spells", "melee_hits",
          "spell_events", "meter", "death_detail", "defensives", "cast_tracks", "positions"}},
        {"1 rows, hp 0", {"npcs"}},
        {"1 rows, start stacks -", {"auras"}}}},
      {"not a Parquet file",
       [](EventScan& t) { testing::write_file(t.events_path(), "no columns in here"); },
       {{"error: Parquet {events}: Parquet magic bytes not found",
         {"cast_targets", "interrupts", "resurrects", "casts", "melee_hits", "spell_events",
          "meter", "death_detail", "defensives", "cast_tracks", "positions"}},
        {"1 rows, hp 0", {"npcs"}},
        {"1 rows, start stacks -", {"auras"}},
        {"error: parquet {events}: Parquet magic bytes not found", {"spells"}}}},
      {"no rows, none of the columns read",
       [](EventScan& t) { t.no_rows_with_other_columns(); },
       {{"0 rows",
         {"cast_targets", "interrupts", "resurrects", "melee_hits", "spell_events", "meter",
          "cast_tracks", "positions"}},
        {"1 rows, hp 0", {"npcs"}},
        {"1 rows, start stacks -", {"auras"}},
        {"1 rows, 0 hostile", {"casts"}},
        {"0 rows, schools", {"spells"}},
        {"no death", {"death_detail"}},
        {"1 rows, healed 0", {"defensives"}}}},
      {"no t_ms",
       [](EventScan& t) { t.columns_changed({"t_ms"}); },
       {{"0 rows", {"cast_targets", "positions"}},
        {kColumns,
         {"interrupts", "resurrects", "melee_hits", "spell_events", "meter", "death_detail",
          "defensives", "cast_tracks"}},
        {"1 rows, 0 hostile", {"casts"}}}},
      {"t_ms as Int64",
       [](EventScan& t) { t.columns_changed({}, {"t_ms"}); },
       {{"0 rows", {"cast_targets"}},
        {kColumns,
         {"interrupts", "resurrects", "melee_hits", "spell_events", "meter", "death_detail",
          "defensives", "cast_tracks"}},
        {"1 rows, 0 hostile", {"casts"}},
        {kPositions, {"positions"}}}},
      {"no event_type",
       [](EventScan& t) { t.columns_changed({"event_type"}); },
       {{"0 rows", {"cast_targets"}},
        {kEventType, {"interrupts", "resurrects", "meter", "death_detail", "defensives"}},
        {"1 rows, start stacks -", {"auras"}},
        {"1 rows, 0 hostile", {"casts"}},
        {kColumns, {"melee_hits", "spell_events", "cast_tracks"}}}},
      {"event_type as Int64",
       [](EventScan& t) { t.columns_changed({}, {"event_type"}); },
       {{"0 rows", {"cast_targets"}},
        {kEventType, {"interrupts", "resurrects", "meter", "death_detail", "defensives"}},
        {"1 rows, start stacks -", {"auras"}},
        {"1 rows, 0 hostile", {"casts"}},
        {kColumns, {"melee_hits", "spell_events", "cast_tracks"}}}},
      {"no dest_actor_id",
       [](EventScan& t) { t.columns_changed({"dest_actor_id"}); },
       {{"0 rows", {"cast_targets"}},
        {kColumns,
         {"interrupts", "resurrects", "melee_hits", "spell_events", "meter", "death_detail",
          "defensives", "cast_tracks"}},
        {"1 rows, hp 0", {"npcs"}},
        {"1 rows, start stacks -", {"auras"}},
        {"1 rows, 0 hostile", {"casts"}}}},
      {"no spell_id",
       [](EventScan& t) { t.columns_changed({"spell_id"}); },
       {{"0 rows", {"cast_targets"}},
        {"1 rows, start stacks -", {"auras"}},
        {"1 rows, 0 hostile", {"casts"}},
        {"0 rows, schools", {"spells"}},
        {kColumns, {"spell_events", "cast_tracks"}},
        {"1 rows, healed 0", {"defensives"}}}},
      {"spell_id as Int64",
       [](EventScan& t) { t.columns_changed({}, {"spell_id"}); },
       {{"0 rows", {"cast_targets"}},
        {"1 rows, start stacks -", {"auras"}},
        {"1 rows, 0 hostile", {"casts"}},
        {"0 rows, schools", {"spells"}},
        {kColumns, {"spell_events", "cast_tracks"}},
        {"1 rows, healed 0", {"defensives"}}}},
      {"no max_hp",
       [](EventScan& t) { t.columns_changed({"max_hp"}); },
       {{"1 rows, hp 0", {"npcs"}}}},
      {"no school",
       [](EventScan& t) { t.columns_changed({"school"}); },
       {{"4 rows, schools 0 0 0 0", {"spells"}}}},
      {"no pos_y", [](EventScan& t) { t.columns_changed({"pos_y"}); }, {{"0 rows", {"positions"}}}},
      // The id columns' text comes before event_type's.
      {"no event_type, no dest_actor_id",
       [](EventScan& t) {
         // Both columns are missing at once, so this case settles the order of the checks:
         // interrupts must give the text for the id columns, though without event_type alone it
         // gives the other one.
         t.columns_changed({"event_type", "dest_actor_id"});
       },
       {{"0 rows", {"cast_targets"}},
        {kColumns,
         {"interrupts", "resurrects", "melee_hits", "spell_events", "meter", "death_detail",
          "defensives", "cast_tracks"}},
        {"1 rows, hp 0", {"npcs"}},
        {"1 rows, start stacks -", {"auras"}},
        {"1 rows, 0 hostile", {"casts"}}}},
      // A missing position column ends the tracks before one of another type fails them.
      {"no pos_x, t_ms as Int64",
       [](EventScan& t) { t.columns_changed({"pos_x"}, {"t_ms"}); },
       {{"0 rows", {"cast_targets", "positions"}},
        {kColumns,
         {"interrupts", "resurrects", "melee_hits", "spell_events", "meter", "death_detail",
          "defensives", "cast_tracks"}},
        {"1 rows, 0 hostile", {"casts"}}}},
      {"spell_id shorter than its row group",
       [](EventScan& t) { t.short_column("spell_id"); },
       {{"error: Parquet-Block: column spell_id: value count differs from rows",
         {"cast_targets", "resurrects", "casts", "spell_events", "meter", "death_detail",
          "defensives", "cast_tracks", "positions"}},
        {"1 rows, start stacks -", {"auras"}},
        {"error: parquet block: column spell_id: value count differs from rows", {"spells"}}}},
      {"t_ms shorter than its row group",
       [](EventScan& t) { t.short_column("t_ms"); },
       {{"error: Parquet-Block: column t_ms: value count differs from rows",
         {"cast_targets", "interrupts", "resurrects", "casts", "melee_hits", "spell_events",
          "meter", "death_detail", "defensives", "cast_tracks", "positions"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is written again and every case but the first, which removes it, writes its own
    // events file, so the cases do not depend on their order.
    write_meta(kDoc);
    c.write(*this);
    // Begins with the answers of the whole table and overwrites those that the case lists, so a
    // scan that changes without being listed fails the test.
    std::map<std::string, std::string> want = whole;
    for (const Changed& change : c.changed) {
      std::string text = change.answer;
      // The path is known only at run time, hence the placeholder. It is replaced once per text,
      // and 8 is the length of "{events}".
      if (const size_t at = text.find("{events}"); at != std::string::npos) {
        text.replace(at, 8, events_path().string());
      }
      for (const std::string& scan : change.scans) {
        // Without this check a misspelt scan name would add a new key to the map, which the loop
        // below never looks at, and the expectation would be lost in silence.
        ASSERT_TRUE(want.count(scan)) << scan;
        want[scan] = text;
      }
    }
    for (const auto& [name, scan] : scans()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(scan(video()), want.at(name));
    }
  }
}

}  // namespace
}  // namespace dl::analysis
