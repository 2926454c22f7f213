// Damaged files give error values, never crashes or wrong row counts.
#include <gtest/gtest.h>

#include <cstring>

#include "columnar/parquet_reader.hpp"
#include "events_fixture.hpp"

namespace dl::columnar {
namespace {

// Opens and reads every row group; true when all of it succeeded.
bool read_whole(std::string bytes) {
  Result<ParquetReader> reader = ParquetReader::open(std::move(bytes));
  if (!reader) return false;
  bool ok = true;
  for (size_t g = 0; g < reader->num_row_groups(); ++g) {
    Result<RecordBatch> batch = reader->read_row_group(g);
    // A group that fails does not end the loop, so the groups after it are still decoded and a
    // damaged file exercises more of the reader.
    if (!batch) {
      ok = false;
      continue;
    }
    // These checks fail the calling test by themselves, even where the caller throws the returned
    // bool away.
    EXPECT_EQ(int64_t(batch->num_rows), reader->row_group_num_rows(g));
    for (const Array& a : batch->columns) EXPECT_EQ(a.length(), batch->num_rows);
  }
  return ok;
}

// The fight id changes once, after 40 rows, so write_events flushes two row groups of 40 and 30
// rows. Row 4 has every optional column null.
std::string small_file() {
  std::vector<uint32_t> fights = testing::repeat(1, 40);
  fights.insert(fights.end(), 30, 2);
  return testing::write_events(testing::make_events(fights, {4}));
}

TEST(CorruptFile, EveryTruncationIsAnError) {
  std::string file = small_file();
  ASSERT_TRUE(read_whole(file));
  for (size_t cut = 0; cut < file.size(); ++cut) {
    EXPECT_FALSE(read_whole(file.substr(0, cut))) << "cut at " << cut;
  }
}

TEST(CorruptFile, FlippedBytesNeverCrash) {
  std::string file = small_file();
  // Steps of 3 with bit i % 8 move through all eight bit positions in turn: 0, 3, 6, 1, 4, 7, 2,
  // 5. The result is ignored because a flipped bit may still leave a readable file.
  for (size_t i = 0; i < file.size(); i += 3) {
    std::string damaged = file;
    damaged[i] = char(damaged[i] ^ (1 << (i % 8)));
    (void)read_whole(damaged);
  }
}

TEST(CorruptFile, BrokenFramesAreNamed) {
  std::string file = small_file();
  std::string bad_magic = file;
  bad_magic[1] = 'X';
  std::string huge_footer = file;
  // A file ends with a 4-byte little-endian footer length and the 4-byte magic, so this is the
  // length's top byte. The length becomes at least 0x7F000000, far more than the file holds.
  huge_footer[huge_footer.size() - 5] = '\x7F';
  const std::pair<const char*, std::string> cases[] = {
      {"too short", "PAR1PAR1"},
      {"not Parquet", std::string(100, 'a')},
      {"bad magic", bad_magic},
      {"footer length passes the start", huge_footer},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Result<ParquetReader> reader = ParquetReader::open(bytes);
    ASSERT_FALSE(reader.ok());
    EXPECT_FALSE(reader.error().message.empty());
  }
}

// A row group's bytes hold all it reads: with every other byte before the
// footer overwritten, it reads the same rows; the groups' bytes lie apart,
// in file order (the reader gives back each group's pages after reading it).
TEST(CorruptFile, ARowGroupReadsOnlyItsOwnBytes) {
  std::vector<uint32_t> fights = testing::repeat(1, 40);
  fights.insert(fights.end(), 30, 2);
  fights.insert(fights.end(), 25, 3);
  const std::string file = testing::write_events(testing::make_events(fights, {4, 50}));
  Result<ParquetReader> reader = ParquetReader::open(file);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->num_row_groups(), 3u);
  uint32_t footer = 0;
  std::memcpy(&footer, file.data() + file.size() - 8, 4);
  // With a 1,000-byte footer in a 5,000-byte file this gives 5000 - 8 - 1000 = 3992.
  const size_t footer_start = file.size() - 8 - footer;
  size_t last_end = 4;
  for (size_t g = 0; g < reader->num_row_groups(); ++g) {
    SCOPED_TRACE(g);
    const auto [begin, end] = reader->row_group_bytes(g);
    // Gaps between groups are allowed, overlaps are not. The first group may start no earlier than
    // byte 4, after the leading magic.
    EXPECT_GE(begin, last_end);
    EXPECT_LT(begin, end);
    EXPECT_LE(end, footer_start);
    last_end = end;
    std::string other = file;
    // The magic and the footer stay intact, so open still succeeds and only the page bytes of the
    // other groups are ruined.
    for (size_t i = 4; i < footer_start; ++i) {
      if (i < begin || i >= end) other[i] = char(0xA5);
    }
    Result<ParquetReader> damaged = ParquetReader::open(std::move(other));
    ASSERT_TRUE(damaged);
    Result<RecordBatch> want = reader->read_row_group(g);
    Result<RecordBatch> got = damaged->read_row_group(g);
    ASSERT_TRUE(want && got) << (got ? "" : got.error().message);
    EXPECT_EQ(testing::render_rows(*got), testing::render_rows(*want));
  }
}

}  // namespace
}  // namespace dl::columnar
