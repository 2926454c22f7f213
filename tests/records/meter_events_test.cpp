// The meter rows kept in columns read back as the rows they were made of
// (and as the fields they were pushed with), from any row on, and give the command the same JSON text and column form
// as a vector of those rows, whatever the split into parts or blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "records/meter.hpp"
#include "records/meter_columns.hpp"
#include "records/meter_events.hpp"

namespace dl::records {
namespace {

// Rows of every kind with the rare fields set at random, spanning several
// stretches of the side fields' index; the texts include one to escape.
struct Made {
  MeterEvents columns{std::vector<std::string>{"", "Anna", "Bo \"the\" Bold"}};
  std::vector<DamageEvent> rows;
  std::vector<MeterEvents::Fields> fields;  // as pushed
};

bool same_fields(const MeterEvents::Fields& a, const MeterEvents::Fields& b) {
  return a.t_ms == b.t_ms && a.source == b.source && a.target == b.target &&
         a.spell_id == b.spell_id && a.kind == b.kind && a.amount == b.amount && a.over == b.over &&
         a.pet == b.pet && a.crit == b.crit && a.shield == b.shield && a.absorbed == b.absorbed &&
         a.pet_name == b.pet_name && a.miss == b.miss && a.victim == b.victim && a.raw == b.raw;
}

Made made(std::size_t n) {
  Made m;
  std::mt19937 rng(11);
  const std::uint32_t wolf = m.columns.intern("Wolf");
  const std::uint32_t parry = m.columns.intern("PARRY");
  EXPECT_EQ(m.columns.intern("Anna"), 1u);  // a text already in the table keeps its index
  const std::string texts[] = {"", "Anna", "Bo \"the\" Bold", "Wolf", "PARRY"};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rng();
    MeterEvents::Fields f;
    f.t_ms = std::uint32_t(i * 7 + r % 5);
    f.source = r % 3;
    f.target = r % 2 ? 0 : 4294967295u;
    f.spell_id = 1000 + r % 40;
    f.kind = MeterKind(r % kMeterKinds.size());
    f.amount = (r % 11 == 0 ? -1 : 1) * std::int64_t(r % 100000);
    f.over = r % 13 == 0 ? std::int64_t(1) << 40 : 0;
    f.pet = r % 17 == 0;
    f.crit = (r >> 5) % 2 != 0;
    f.shield = (r >> 6) % 29 == 0;
    if ((r >> 7) % 5 == 0) f.pet_name = wolf;
    if ((r >> 9) % 7 == 0) f.miss = parry;
    if ((r >> 11) % 19 == 0) f.victim = 2;
    if ((r >> 13) % 3 == 0) f.absorbed = std::int64_t(r % 700) - 350;
    if ((r >> 15) % 4 == 0) f.raw = std::int64_t(r % 90000);
    m.columns.push(f);
    m.fields.push_back(f);
    DamageEvent e;
    e.t = f.t_ms / 1000;
    e.ms = f.t_ms;
    e.source = texts[f.source];
    e.target = f.target;
    e.spell_id = f.spell_id;
    e.kind = std::string(kMeterKinds[std::size_t(f.kind)]);
    e.amount = f.amount;
    e.over = f.over;
    e.pet = f.pet;
    if (f.pet_name) e.pet_name = texts[*f.pet_name];
    e.crit = f.crit;
    e.absorbed = f.absorbed;
    if (f.miss) e.miss = texts[*f.miss];
    e.raw = f.raw;
    if (f.victim) e.victim = texts[*f.victim];
    e.shield = f.shield;
    m.rows.push_back(e);
  }
  return m;
}

TEST(MeterEvents, ReadBackFromAnyRow) {
  const Made m = made(10000);
  ASSERT_EQ(m.columns.size(), m.rows.size());
  EXPECT_TRUE(m.columns == m.rows);
  EXPECT_EQ(m.columns.rows(), m.rows);
  // Readers starting inside a stretch, on its first and last row, and at the end.
  for (std::size_t first : {0u, 1u, 4095u, 4096u, 4097u, 8191u, 9999u}) {
    SCOPED_TRACE(first);
    MeterEvents::Reader in = m.columns.reader(first);
    for (std::size_t i = first; i < m.rows.size(); ++i) ASSERT_EQ(in.next().event(), m.rows[i]) << i;
    MeterEvents::Reader by_index = m.columns.reader(first);
    for (std::size_t i = first; i < m.rows.size(); ++i) {
      ASSERT_TRUE(same_fields(by_index.next_fields(), m.fields[i])) << i;
    }
  }
  std::vector<DamageEvent> other = m.rows;
  other.back().victim = "Anna";
  EXPECT_FALSE(m.columns == other);
  other.pop_back();
  EXPECT_FALSE(m.columns == other);
}

TEST(MeterEvents, AnswersAsTheVectorOfItsRows) {
  for (std::size_t n : {0u, 1u, 4096u, 10000u}) {
    SCOPED_TRACE(n);
    const Made m = made(n);
    std::string want;
    encode_damage_events_result(want, m.rows);
    std::string got;
    encode_damage_events_result(got, m.columns);
    EXPECT_EQ(got, want);
    for (unsigned threads : {1u, 3u, 4u}) {
      std::string parts;
      encode_damage_events_result_parallel(parts, m.columns, threads, 1000);
      EXPECT_EQ(parts, want) << threads;
      for (std::size_t block : {1000u, 4096u, 16384u}) {
        EXPECT_EQ(encode_damage_events_columns(m.columns, threads, block),
                  encode_damage_events_columns(m.rows, threads, block))
            << threads << " " << block;
      }
    }
  }
}

}  // namespace
}  // namespace dl::records
