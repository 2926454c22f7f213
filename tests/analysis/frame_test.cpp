// The events table's batches as the frame hands them out (decoded ahead on
// helper threads): file order, text columns through their dictionary, and a
// row group that cannot be read reported where it stands.
#include "analysis/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "analysis/fixture.hpp"
#include "analysis/queries.hpp"
#include "columnar/parquet_format.hpp"

namespace dl::analysis {
namespace {

using testing::event;
using testing::PackageTest;

constexpr const char* kDoc = R"({"meta": {},
  "actors": [
    {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player"},
    {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 900},
    {"actor_id": 11, "name": "Add", "unit_type": "creature", "npc_id": 50}
  ],
  "spell_names": {}, "casts": [], "auras": [], "fights": [{"start_ms": 0, "end_ms": 400000}]
})";

constexpr std::uint32_t kRows = 200'000;  // four row groups of at most 65,536 rows

class Frame : public PackageTest {
 protected:
  // Row i: at i ms, a kick of the boss every 1,000 rows, else a hit; the
  // boss's max_hp is the row group's number times 1,000 plus 1.
  void SetUp() override {
    write_video();
    write_meta(kDoc);
    std::vector<wcl::WclEvent> rows;
    for (std::uint32_t i = 0; i < kRows; ++i) {
      rows.push_back(event(i, i % 1000 == 0 ? "SPELL_INTERRUPT" : "SPELL_DAMAGE", 1, 10));
      rows.back().max_hp = std::int64_t(i / 65'536) * 1000 + 1;
    }
    write_events(rows);
  }

  // Overwrites the start of column `name`'s chunk in row group `group`.
  void corrupt_chunk(size_t group, const std::string& name) {
    std::string bytes = testing::read_file(events_path());
    std::uint32_t footer = 0;
    std::memcpy(&footer, bytes.data() + bytes.size() - 8, 4);
    auto meta = columnar::parquet::decode_file_metadata(
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 8 - footer, footer);
    ASSERT_TRUE(meta.ok());
    ASSERT_GT(meta->row_groups.size(), group);
    size_t column = 0;
    while (meta->schema[column + 1].name != name) ++column;
    const columnar::parquet::ColumnMetaData& chunk = meta->row_groups[group].columns[column].meta;
    const std::int64_t start = chunk.dictionary_page_offset.value_or(chunk.data_page_offset);
    std::memset(bytes.data() + start, 0xFF, 16);
    testing::write_file(events_path(), bytes);
  }
};

TEST_F(Frame, BatchesComeInFileOrderWithTheirTexts) {
  for (bool probed : {false, true}) {
    SCOPED_TRACE(probed ? "next_where" : "next");
    auto table = EventsTable::open(video(), {"t_ms", "event_type"});
    ASSERT_TRUE(table) << table.error();
    std::uint32_t expected_t = 0;
    size_t batches = 0, kicks = 0;
    for (;;) {
      auto batch = probed ? table->next_where({"event_type"},
                                              [](const columnar::RecordBatch&) { return true; })
                          : table->next();
      ASSERT_TRUE(batch) << batch.error();
      if (!*batch) break;
      ++batches;
      const U32Column t = u32_column(**batch, "t_ms");
      const TextColumn type(**batch, "event_type");
      ASSERT_TRUE(t.present() && type.present());
      for (size_t i = 0; i < (*batch)->num_rows; ++i, ++expected_t) {
        ASSERT_EQ(t.at(i), expected_t);
        const std::string_view want =
            expected_t % 1000 == 0 ? "SPELL_INTERRUPT" : "SPELL_DAMAGE";
        ASSERT_EQ(type.at(i), want);
        ASSERT_EQ(type.entry(type.code(i)), want);
        kicks += type.at(i) == "SPELL_INTERRUPT";
      }
    }
    EXPECT_EQ(expected_t, kRows);
    EXPECT_EQ(batches, 4u);
    EXPECT_EQ(kicks, kRows / 1000);
  }
}

TEST_F(Frame, AnUnreadableRowGroupFailsWhereItStands) {
  corrupt_chunk(2, "t_ms");
  for (bool probed : {false, true}) {
    SCOPED_TRACE(probed ? "next_where" : "next");
    auto table = EventsTable::open(video(), {"t_ms", "event_type"});
    ASSERT_TRUE(table) << table.error();
    size_t good = 0;
    for (;;) {
      auto batch = probed ? table->next_where({"event_type"},
                                              [](const columnar::RecordBatch&) { return true; })
                          : table->next();
      if (!batch) {
        EXPECT_EQ(batch.error().rfind("Parquet-Block: column t_ms: ", 0), 0u) << batch.error();
        break;
      }
      ASSERT_TRUE(*batch) << "the end came before the bad row group";
      ++good;
    }
    EXPECT_EQ(good, 2u);
  }
  // A query that reads t_ms fails as a whole.
  auto kicks = query_interrupts(video());
  ASSERT_FALSE(kicks);
  EXPECT_EQ(kicks.error().rfind("Parquet-Block: column t_ms: ", 0), 0u) << kicks.error();
}

TEST_F(Frame, NpcsSkipARowGroupThatCannotBeRead) {
  // The last group holds the boss's highest max_hp (3,001); skipped, the
  // third group's 2,001 stands, and the query ends instead of retrying it.
  corrupt_chunk(3, "max_hp");
  auto npcs = query_npcs(video());
  ASSERT_TRUE(npcs) << npcs.error();
  EXPECT_EQ(*npcs, (std::vector<NpcRow>{{50, "Add", 0}, {900, "Boss", 2001}}));
}

}  // namespace
}  // namespace dl::analysis
