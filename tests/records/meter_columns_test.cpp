// The column form of the meter rows holds what their JSON text holds, row by
// row and member by member as a JSON reader of doubles gives it, whatever
// the values, the block boundaries and the number of threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "json/read.hpp"
#include "records/meter.hpp"
#include "records/meter_columns.hpp"
#include "support/golden.hpp"
#include "support/meter_columns_reader.hpp"

namespace dl::records {
namespace {

namespace fs = std::filesystem;
using dl::testing::MeterColumnsRead;
using dl::testing::MeterRow;

DamageEvent row(std::uint32_t ms, std::string source, std::string kind, std::int64_t amount) {
  DamageEvent e;
  e.t = ms / 1000;
  e.ms = ms;
  e.source = std::move(source);
  e.target = 900;
  e.spell_id = 5;
  e.kind = std::move(kind);
  e.amount = amount;
  return e;
}

// Rows whose members take every shape the JSON text has.
std::vector<DamageEvent> edge_rows() {
  std::vector<DamageEvent> rows;
  rows.push_back(row(1999, "Anna", "dmg", 1200));
  DamageEvent no_ms = row(2000, "Anna", "dmg", 0);
  no_ms.ms.reset();
  rows.push_back(no_ms);
  DamageEvent pet = row(2500, "Anna", "dmg", 77);
  pet.pet = true;
  pet.pet_name = "Wolf";
  pet.crit = true;
  pet.absorbed = -5;
  rows.push_back(pet);
  DamageEvent taken = row(3000, "Bo", "taken", 0);
  taken.target = 4294967295;  // an attacker not in the actor list
  taken.raw = 1500;
  taken.over = 300;
  rows.push_back(taken);
  DamageEvent miss = row(3100, "Bo", "miss_taken", 1);
  miss.miss = "PARRY";
  rows.push_back(miss);
  DamageEvent dispel = row(3200, "Cy", "dispel", 1);
  dispel.target = 1234567;
  dispel.victim = "Boss \"the\" \\Great\\";
  rows.push_back(dispel);
  DamageEvent shield = row(3300, "Cy", "heal", 5000);
  shield.target = 0;
  shield.shield = true;
  rows.push_back(shield);
  DamageEvent heal = row(3400, "Cy", "heal", -250);  // health moved between players
  heal.target = 0;
  rows.push_back(heal);
  // Integers a double cannot hold exactly, and the ends of their ranges.
  DamageEvent huge = row(4000, "Dee", "dmg", (std::int64_t{1} << 53) + 1);
  huge.over = std::numeric_limits<std::int64_t>::max();
  huge.raw = std::numeric_limits<std::int64_t>::min();
  huge.absorbed = std::numeric_limits<std::int64_t>::min();
  huge.spell_id = 4294967295;
  rows.push_back(huge);
  DamageEvent texts = row(4294967295, "Ærwyn-Silvermoon", "enemy_cast", 1);
  texts.t = 4294967;
  texts.victim = "";
  texts.pet_name = std::string("tab\there\nline\x01", 15);
  rows.push_back(texts);
  DamageEvent empty_source = row(5000, "", "enemy_cast", 1);
  rows.push_back(empty_source);
  return rows;
}

// Rows whose columns need every code and width: 300 distinct huge amounts
// (a table of 2-byte indexes), times over more than 65,535 ms (4-byte
// offsets), a few spells in a wide range (a table of 1-byte indexes), raw
// amounts a table would not make smaller (doubles), one kind (one value).
std::vector<DamageEvent> spread_rows(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<DamageEvent> rows;
  const char* const names[] = {"Anna", "Bo", "Cy", "Dee", "Eli"};
  for (std::size_t i = 0; i < n; ++i) {
    DamageEvent e = row(static_cast<std::uint32_t>(i * 977 + random() % 900), names[random() % 5],
                        "dmg", (std::int64_t{1} << 60) + std::int64_t{4096} * (random() % 300));
    e.spell_id = 1000 + 100000 * (random() % 7);
    e.target = random() % 3 == 0 ? 4294967295 : 900 + random() % 4;
    e.over = random() % 10 == 0 ? static_cast<std::int64_t>(random() % 2000000) : 0;
    e.crit = random() % 4 == 0;
    if (random() % 50 == 0) e.miss = "DODGE";
    // Beyond what a double holds exactly and all different: only doubles do.
    e.raw = (static_cast<std::int64_t>(random()) << 31) ^ random();
    rows.push_back(std::move(e));
  }
  return rows;
}

// Columns whose values reach the last offset of a width: 0 to 255 (one
// byte) and 0 to 65,535 in more distinct steps than a table would take (two
// bytes), with every row present, beside the same with one value absent.
std::vector<DamageEvent> width_end_rows(bool one_absent) {
  std::vector<DamageEvent> rows;
  for (std::uint32_t i = 0; i < 300; ++i) {
    DamageEvent e = row(i == 299 ? 65535 : i * 219, "Anna", "dmg", i % 256);
    e.t = i % 256;
    e.over = i == 0 ? 255 : i % 255;
    if (one_absent && i == 7) e.ms.reset();
    rows.push_back(std::move(e));
  }
  return rows;
}

std::vector<MeterRow> rows_of_json(const std::vector<DamageEvent>& rows) {
  std::string text;
  encode_damage_events_result(text, rows);
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text.substr(0, 200);
  if (!parsed) return {};
  auto got = dl::testing::meter_rows_of_json(*parsed);
  EXPECT_TRUE(got);
  return got ? *got : std::vector<MeterRow>{};
}

MeterColumnsRead read_columns(const std::string& body) {
  auto read = dl::testing::read_meter_columns(body);
  if (auto* error = std::get_if<std::string>(&read)) {
    ADD_FAILURE() << *error;
    return {};
  }
  return std::get<MeterColumnsRead>(std::move(read));
}

TEST(MeterColumns, EveryRowReadsAsItsJsonText) {
  struct Case {
    const char* what;
    std::vector<DamageEvent> rows;
  };
  std::vector<DamageEvent> mixed = spread_rows(600, 7);
  for (const DamageEvent& e : edge_rows()) mixed.insert(mixed.begin() + 300, e);
  const Case cases[] = {
      {"no rows", {}},
      {"offsets up to the end of their width", width_end_rows(false)},
      {"offsets up to the end of their width, one absent", width_end_rows(true)},
      {"members of every shape", edge_rows()},
      {"a block of every code", spread_rows(2000, 1)},
      {"the shapes among many rows", mixed},
      {"one whole block", spread_rows(kMeterColumnsBlockRows, 2)},
      {"a block and one row", spread_rows(kMeterColumnsBlockRows + 1, 3)},
      {"several blocks", spread_rows(3 * kMeterColumnsBlockRows + 17, 4)},
  };
  // Blocks of a few rows: the shapes split over blocks.
  {
    const std::string small = encode_damage_events_columns(mixed, 3, 5);
    const MeterColumnsRead got = read_columns(small);
    EXPECT_EQ(got.rows, rows_of_json(mixed));
    EXPECT_EQ(got.blocks, static_cast<int>((mixed.size() + 4) / 5));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = encode_damage_events_columns(c.rows, 4);
    const MeterColumnsRead got = read_columns(body);
    EXPECT_EQ(got.rows, rows_of_json(c.rows));
    EXPECT_EQ(static_cast<std::size_t>(got.blocks),
              (c.rows.size() + kMeterColumnsBlockRows - 1) / kMeterColumnsBlockRows);
    // The threads change nothing of the bytes.
    EXPECT_EQ(encode_damage_events_columns(c.rows, 1), body);
  }
}

TEST(MeterColumns, ColumnsArePackedByTheirValues) {
  const std::vector<DamageEvent> rows = spread_rows(2000, 1);
  const MeterColumnsRead got = read_columns(encode_damage_events_columns(rows, 1));
  for (int code = 0; code < 4; ++code) EXPECT_GT(got.codes[code], 0) << "code " << code;
  // Far smaller than the text: about a dozen bytes a row here.
  std::string text;
  encode_damage_events_result(text, rows);
  EXPECT_LT(encode_damage_events_columns(rows, 1).size() * 5, text.size());
}

// The rows of the golden files: the interface's reader is checked against the
// same pair (ui/tests/meterBlocks.test.ts). DL_UPDATE_GOLDEN=1 writes them anew.
TEST(MeterColumns, GoldenFilesOfTheInterfaceReader) {
  std::vector<DamageEvent> rows = edge_rows();
  for (DamageEvent& e : spread_rows(400, 9)) rows.push_back(std::move(e));
  // Small blocks: texts that come again in later blocks, and columns of one value.
  const std::string body = encode_damage_events_columns(rows, 1, 64);
  std::string text;
  encode_damage_events_result(text, rows);
  const fs::path dir = fs::path(DL_TEST_DATA_DIR) / "fixtures";
  const fs::path bin = dir / "meter_columns.bin";
  const fs::path json_file = dir / "meter_columns.json";
  testing::update_golden_file(bin, body);
  testing::update_golden_file(json_file, text + '\n');
  auto read_file = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  EXPECT_EQ(read_file(bin), body) << "DL_UPDATE_GOLDEN=1 writes " << bin;
  EXPECT_EQ(read_file(json_file), text + '\n') << "DL_UPDATE_GOLDEN=1 writes " << json_file;
  const MeterColumnsRead got = read_columns(body);
  for (int code = 0; code < 4; ++code) EXPECT_GT(got.codes[code], 0) << "code " << code;
}

}  // namespace
}  // namespace dl::records
