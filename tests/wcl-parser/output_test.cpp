#include "wcl-parser/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "columnar/parquet_reader.hpp"
#include "wcl-parser/parser.hpp"

namespace dl::wcl {
namespace {

namespace fs = std::filesystem;

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(DL_TEST_DATA_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

WclEvent row(uint32_t fight, std::string_view type = "SPELL_DAMAGE") {
  WclEvent e;
  e.fight_id = fight;
  e.event_type = type;
  return e;
}

std::vector<int64_t> row_groups(const std::string& file) {
  auto reader = columnar::ParquetReader::open(file);
  EXPECT_TRUE(reader.ok());
  std::vector<int64_t> out;
  if (!reader) return out;
  for (size_t i = 0; i < reader->num_row_groups(); ++i)
    out.push_back(reader->row_group_num_rows(i));
  return out;
}

TEST(WclEventsTable, RowGroupsFollowRunsOfFights) {
  struct Case {
    std::vector<uint32_t> fights;
    std::vector<int64_t> groups;
  };
  const Case cases[] = {
      {{}, {}},
      {{1, 1, 2}, {2, 1}},
      {{1, 1, 2, 1}, {2, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<WclEvent> rows;
    for (uint32_t f : c.fights) rows.push_back(row(f));
    auto file = build_event_columns(rows);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(row_groups(*file), c.groups);
  }
  std::vector<WclEvent> many(70'000, row(1));
  auto file = build_event_columns(many);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(row_groups(*file), (std::vector<int64_t>{65'536, 4'464}));
}

TEST(WclEventsTable, SchemaMetadataAndNulls) {
  WclEvent full = row(7, "SPELL_HEAL");
  full.t_ms = 42;
  full.overkill = -1;
  full.miss_type = std::string_view("ABSORB");
  full.dest_marker = uint8_t(8);
  auto file = build_event_columns({full, row(7)});
  ASSERT_TRUE(file.ok());
  auto reader = columnar::ParquetReader::open(*file);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->arrow_schema().has_value());
  const columnar::Schema& schema = *reader->arrow_schema();
  ASSERT_EQ(schema.fields.size(), 39u);
  EXPECT_EQ(schema.fields[0].name, "fight_id");
  EXPECT_FALSE(schema.fields[4].nullable);
  EXPECT_TRUE(schema.fields[5].nullable);
  EXPECT_EQ(schema.fields[38].name, "dest_marker");
  EXPECT_EQ(schema.metadata, (columnar::KeyValueList{{"dusklanterns.package_version", "3"}}));
  auto batch = reader->read_row_group(0);
  ASSERT_TRUE(batch.ok());
  const columnar::Array* overkill = batch->column("overkill", columnar::Type::Int32);
  ASSERT_NE(overkill, nullptr);
  EXPECT_EQ(overkill->value<int32_t>(0), -1);
  EXPECT_TRUE(overkill->is_null(1));
  const columnar::Array* type = batch->column("event_type", columnar::Type::Utf8);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->text(0), "SPELL_HEAL");
  for (size_t col = 5; col < 39; ++col) EXPECT_TRUE(batch->columns[col].is_null(1)) << col;
}

// Rows added in blocks of odd sizes, filled and encoded by one, two and
// three threads: the bytes of the whole table at once. One fight's rows pass
// the row group's end inside a piece, and runs of fights start mid-block.
TEST(WclEventsTable, WriterInBlocksOnSeveralThreads) {
  std::vector<WclEvent> rows;
  const std::string_view types[] = {"SPELL_DAMAGE", "SPELL_HEAL", "SWING_MISSED", "UNIT_HEALTH"};
  const std::string_view texts[] = {"ABSORB", "BUFF", "DEBUFF", "Falling", ""};
  for (size_t i = 0; i < 70'000 + 300 + 5; ++i) {
    WclEvent e = row(i < 70'000 ? 1 : i < 70'300 ? 2 : 1, types[i % 4]);
    e.t_ms = uint32_t(i * 7);
    e.source_actor_id = uint32_t(i % 23);
    e.dest_actor_id = uint32_t(i % 31);
    if (i % 3 != 0) e.amount = int64_t(i * 1000) - 5'000'000;
    if (i % 5 == 0) e.spell_id = uint32_t(4'000'000'000u + i);
    if (i % 7 == 0) e.miss_type = texts[i % 5];
    if (i % 2 == 0) e.aura_type = texts[(i / 2) % 5];
    if (i % 11 == 0) e.ability_hint = texts[(i / 11) % 5];
    if (i % 4 != 1) e.pos_x = float(i) * 0.25f;
    if (i % 9 == 0) e.critical = i % 2 == 0;
    if (i % 13 == 0) e.dest_marker = uint8_t(i % 9);
    e.max_hp = int64_t(i % 1000) * 1'000'000;
    rows.push_back(e);
  }
  auto whole = build_event_columns(rows);
  ASSERT_TRUE(whole.ok());
  for (const unsigned threads : {1u, 2u, 3u}) {
    for (const size_t block : {size_t(8192), size_t(777)}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, blocks of " + std::to_string(block));
      auto writer = EventTableWriter::open(threads);
      ASSERT_TRUE(writer.ok());
      std::string file, written;
      for (size_t at = 0; at < rows.size(); at += block) {
        ASSERT_TRUE(writer->add(rows.data() + at, std::min(block, rows.size() - at)).ok());
        writer->take_written(written);
        file += written;
      }
      auto rest = writer->close();
      ASSERT_TRUE(rest.ok());
      file += *rest;
      EXPECT_TRUE(file == *whole);
    }
  }
}

WclParser windows_state() {
  WclParser s;
  WclFight f;
  f.fight_id = 2;
  f.start_ms = 100'000;
  f.end_ms = 200'000;
  s.fights.push_back(f);
  WclFight open = f;
  open.fight_id = 3;
  open.start_ms = 500'000;
  open.end_ms.reset();
  s.fights.push_back(open);
  auto aura = [](int64_t start, std::optional<int64_t> end) {
    WclAura a;
    a.start_ms = start;
    a.end_ms = end;
    return a;
  };
  s.auras = {aura(0, std::nullopt), aura(0, 100'000), aura(0, 99'999), aura(150'000, 600'000)};
  auto cast = [](int64_t start, std::optional<int64_t> end) {
    WclCast c;
    c.start_ms = start;
    c.end_ms = end;
    return c;
  };
  s.casts = {cast(0, 80'000), cast(0, 79'999), cast(-5, std::nullopt), cast(900'000, 900'001)};
  s.cooldowns = {WclCooldown{1, 200'000, 300'000, 1, false},
                 WclCooldown{1, 200'001, 500'000, 1, false}};
  return s;
}

TEST(WclSelection, WindowsAreInclusive) {
  WclParser s = windows_state();
  WclParser only2 = select_fight_tables(s, {2, 2});
  EXPECT_EQ(only2.fights.size(), 1u);
  EXPECT_EQ(only2.auras.size(), 3u);  // the running one, the one ending at the start, the long one
  EXPECT_EQ(only2.auras[2].start_ms, 150'000);
  EXPECT_EQ(only2.casts.size(), 2u);      // ended 20,000 ms before, and the open one
  EXPECT_EQ(only2.cooldowns.size(), 1u);  // starting exactly at the window's end
  // The open fight's window reaches the largest time; the aura overlapping
  // both windows is listed once.
  WclParser both = select_fight_tables(s, {3, 2});
  EXPECT_EQ(both.auras.size(), 3u);
  EXPECT_EQ(both.casts.size(), 3u);
  EXPECT_EQ(both.cooldowns.size(), 2u);
  WclParser none = select_fight_tables(s, {9});
  EXPECT_TRUE(none.fights.empty() && none.auras.empty() && none.casts.empty() &&
              none.cooldowns.empty());
}

TEST(WclSideTables, DocumentText) {
  WclParser s;
  WclActor a;
  a.actor_id = 1;
  a.guid = "Player-1-A";
  a.name = "Q\"uo\\te é";
  a.unit_type = UnitType::player;
  s.actors.push_back(a);
  WclFight f;
  f.fight_id = 1;
  f.start_ms = -5;
  s.fights.push_back(f);
  s.spell_names = {{100, "c"}, {9, "a"}, {20, "b"}};
  auto doc = serialize_log_tables(s);
  ASSERT_TRUE(doc.ok());
  const std::string expected =
      R"({"meta":{"format_version":0,"advanced_logging":false,"build_version":"","parser_version":"0.1.0"},)"
      R"("actors":[{"actor_id":1,"guid":"Player-1-A","name":"Q\"uo\\te é","unit_type":"player",)"
      R"("owner_actor_id":null,"npc_id":null,"class":null,"spec":null,"spec_id":null,"ilvl":null,)"
      R"("gear_count":null,"primary_stat":null,"stamina":null,"crit_rating":null,"speed_rating":null,)"
      R"("leech_rating":null,"haste_rating":null,"avoidance_rating":null,"mastery_rating":null,)"
      R"("versatility_rating":null}],"fights":[{"fight_id":1,"kind":"raid","encounter_name":null,)"
      R"("encounter_id":null,"difficulty":null,"group_size":null,"success":null,"start_ms":-5,)"
      R"("end_ms":null,"keystone_level":null,"affixes":[],"encounters":[]}],"auras":[],"casts":[],)"
      R"("cooldowns":[],"deaths":[],"parses":[],"spell_names":{"9":"a","20":"b","100":"c"}})";
  EXPECT_EQ(*doc, expected);
}

// Aura and cast items at the ends of their ranges, and lists long enough for
// several batches: the same text on one thread and on several.
TEST(WclSideTables, AuraAndCastTextOnOneAndSeveralThreads) {
  WclParser s;
  s.auras.push_back({4294967295u, "DE\"BUFF", -9223372036854775807LL - 1, std::nullopt,
                     4294967295u, 0, 4294967295u});
  s.auras.push_back({7, std::nullopt, 12, 9223372036854775807LL, 1, 2, 3});
  s.casts.push_back({4294967295u, -1, std::nullopt, 4294967295u, std::nullopt});
  s.casts.push_back({8, 5, -6, 9, true});
  s.casts.push_back({8, 5, 7, 9, false});
  auto short_doc = serialize_log_tables(s);
  ASSERT_TRUE(short_doc.ok());
  const std::string auras =
      R"("auras":[{"spell_id":4294967295,"source_id":4294967295,"target_id":0,)"
      R"("start_ms":-9223372036854775808,"end_ms":null,"aura_type":"DE\"BUFF","max_stacks":4294967295},)"
      R"({"spell_id":7,"source_id":1,"target_id":2,"start_ms":12,"end_ms":9223372036854775807,)"
      R"("aura_type":null,"max_stacks":3}],)";
  const std::string casts =
      R"("casts":[{"spell_id":4294967295,"caster_id":4294967295,"start_ms":-1,"end_ms":null,)"
      R"("success":null},{"spell_id":8,"caster_id":9,"start_ms":5,"end_ms":-6,"success":true},)"
      R"({"spell_id":8,"caster_id":9,"start_ms":5,"end_ms":7,"success":false}],)";
  EXPECT_NE(short_doc->find(auras + casts), std::string::npos) << *short_doc;

  for (uint32_t i = 0; i < 4096 * 5 + 17; ++i) {
    s.auras.push_back({i, i % 3 ? std::optional<std::string>("BUFF") : std::nullopt, i,
                       i % 2 ? std::optional<int64_t>(i + 5) : std::nullopt, i, i + 1, i % 7});
    s.casts.push_back({i, i, i % 2 ? std::optional<int64_t>(i) : std::nullopt, i + 2,
                       i % 3 ? std::optional<bool>(i % 2 == 0) : std::nullopt});
  }
  auto whole = serialize_log_tables(s);
  ASSERT_TRUE(whole.ok());
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    WclError error;
    ASSERT_TRUE(write_log_tables(s, f, error, threads));
    std::string text(size_t(std::ftell(f)), '\0');
    std::rewind(f);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    EXPECT_TRUE(text == *whole);
  }
}

TEST(WclSideTables, ErrorDisplay) {
  EXPECT_EQ((WclError{WclError::Kind::Parquet, "write: x"}).display(), "parquet: write: x");
  EXPECT_EQ((WclError{WclError::Kind::Json, "y"}).display(), "json: y");
  EXPECT_EQ((WclError{WclError::Kind::Io, "z"}).display(), "io: z");
}

// DuckDB reads the fixture's table: 39 columns, the version entry, one row
// group per fight and the expected counts.
TEST(WclRealReaders, DuckDbReadsTheFixtureTable) {
  const fs::path readers = fs::path(DL_SOURCE_DIR) / "tests/columnar/readers";
  if (!fs::exists(readers / "node_modules/@duckdb/node-api"))
    GTEST_SKIP() << "DuckDB not installed: run npm ci --prefix tests/columnar/readers";
  WclParser state = wcl_event_record_writer(read_fixture("raid_and_key.txt"), "");
  auto out = parse_log_slice(state, {1, 2, 3});
  ASSERT_TRUE(out.ok()) << out.error().display();
  const fs::path file =
      fs::temp_directory_path() / ("dl_wcl_" + std::to_string(::getpid()) + ".events.parquet");
  std::ofstream(file, std::ios::binary) << out->first;
  const std::string cmd = "node '" + (fs::path(DL_TEST_DATA_DIR) / "duckdb_events.mjs").string() +
                          "' '" + readers.string() + "' '" + file.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0);
  fs::remove(file);
  std::vector<std::string> facts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("column\t")) facts.push_back(line);
  const std::vector<std::string> expected = {
      "columns\t39",
      "kv\tdusklanterns.package_version\t3",
      "rowgroup\t0\t9",
      "rowgroup\t1\t3",
      "rowgroup\t2\t7",
      "fight\t1\t9",
      "fight\t2\t3",
      "fight\t3\t7",
      "type\tCOMBATANT_INFO\t1",
      "type\tENCOUNTER_END\t2",
      "type\tENCOUNTER_START\t4",
      "type\tSPELL_CAST_SUCCESS\t1",
      "type\tSPELL_DAMAGE\t6",
      "type\tSPELL_HEAL\t1",
      "type\tSPELL_SUMMON\t1",
      "type\tSWING_DAMAGE\t1",
      "type\tUNIT_DIED\t1",
      "type\tUNIT_HEALTH\t1",
      "swing_absorbed\t100",
  };
  EXPECT_EQ(facts, expected);
}

}  // namespace
}  // namespace dl::wcl
