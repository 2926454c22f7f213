// Damaged files give error values, never crashes or wrong row counts.
#include <gtest/gtest.h>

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
    if (!batch) {
      ok = false;
      continue;
    }
    EXPECT_EQ(int64_t(batch->num_rows), reader->row_group_num_rows(g));
    for (const Array& a : batch->columns) EXPECT_EQ(a.length(), batch->num_rows);
  }
  return ok;
}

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

}  // namespace
}  // namespace dl::columnar
