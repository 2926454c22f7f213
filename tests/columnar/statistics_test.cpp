// Statistics in page headers and column-chunk metadata, read straight from
// the file's Thrift structures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "columnar/parquet_format.hpp"
#include "columnar/parquet_writer.hpp"

namespace dl::columnar {
namespace {

// Statistics of one column in the first row group, with its data pages in file order. A missing
// structure is stored as an empty one, so a test sees unset fields in both cases.
struct ColumnStats {
  parquet::Statistics chunk;
  std::vector<parquet::Statistics> pages;
};

std::vector<ColumnStats> read_stats(const std::string& file) {
  uint32_t footer = 0;
  // A Parquet file ends with the footer, its four-byte length and a four-byte magic. In a file of
  // 1,000 bytes with a footer of 200, the length is at 992 and the footer starts at 792.
  std::memcpy(&footer, file.data() + file.size() - 8, 4);
  const auto* base = reinterpret_cast<const uint8_t*>(file.data());
  Result<parquet::FileMetaData> meta =
      parquet::decode_file_metadata(base + file.size() - 8 - footer, footer);
  EXPECT_TRUE(meta.ok());
  std::vector<ColumnStats> out;
  for (const parquet::ColumnChunk& c : meta->row_groups.at(0).columns) {
    ColumnStats s;
    s.chunk = c.meta.statistics.value_or(parquet::Statistics{});
    // Starts at the first data page, which passes over a dictionary page placed before it. The end
    // is the chunk's start plus its compressed size.
    size_t pos = size_t(c.meta.data_page_offset);
    size_t end = size_t(c.file_offset + c.meta.total_compressed_size);
    while (pos < end) {
      size_t used = 0;
      Result<parquet::PageHeader> h = parquet::decode_page_header(base + pos, end - pos, used);
      EXPECT_TRUE(h.ok());
      // Without a decoded header the page's size is unknown, so the walk cannot go on.
      if (!h) break;
      if (h->data_page) s.pages.push_back(h->data_page->statistics.value_or(parquet::Statistics{}));
      // The page size does not include the header, so the header's own length is added to reach
      // the next page.
      pos += used + size_t(h->compressed_page_size);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Gives the raw bytes of a value, the form in which min and max are stored for fixed-width
// columns. T must be trivially copyable.
template <typename T>
std::string bytes_of(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

TEST(ParquetStatistics, MinMaxAndNullsInColumnOrder) {
  Schema schema;
  schema.fields = {{"u32", Type::UInt32, true}, {"u8", Type::UInt8, true},
                   {"i32", Type::Int32, true},  {"f", Type::Float32, true},
                   {"s", Type::Utf8, true},     {"b", Type::Boolean, true}};
  std::vector<Array> columns;
  for (const Field& f : schema.fields) columns.emplace_back(f.type);
  // The extremes are chosen to expose a signed comparison: 3,000,000,000 read as a signed 32-bit
  // number is -1,294,967,296, and 200 read as a signed byte is -56, so either would become the
  // minimum.
  const uint32_t u32[] = {5, 3000000000u, 7};
  const uint8_t u8[] = {200, 3, 128};
  const int32_t i32[] = {-5, 7, 0};
  const float f[] = {2.5f, std::nanf(""), -1.0f};
  const char* s[] = {"zebra", "Ü", "apple"};
  for (int i = 0; i < 3; ++i) {
    columns[0].append(u32[i]);
    columns[1].append(u8[i]);
    columns[2].append(i32[i]);
    columns[3].append(f[i]);
    ASSERT_TRUE(columns[4].append_text(s[i]));
    columns[5].append(i == 1);
  }
  // A fourth row of nulls gives each column a null count of 1 and must not affect its minimum or
  // maximum.
  for (Array& a : columns) a.append_null();
  RecordBatch batch = std::move(RecordBatch::make(schema, std::move(columns))).value();
  Result<ParquetWriter> writer = ParquetWriter::open(schema, {});
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(batch, 0, 4).ok());
  std::vector<ColumnStats> stats = read_stats(std::move(writer->close()).value());
  ASSERT_EQ(stats.size(), 6u);

  // Unsigned columns compare unsigned: 3,000,000,000 and 200 are the maxima.
  const std::pair<std::string, std::string> expected[] = {
      {bytes_of(uint32_t(5)), bytes_of(uint32_t(3000000000u))},
      {bytes_of(uint32_t(3)), bytes_of(uint32_t(200))},
      {bytes_of(int32_t(-5)), bytes_of(int32_t(7))},
      {bytes_of(-1.0f), bytes_of(2.5f)},  // NaN left out
      {"apple", "Ü"},                     // byte order: 0xC3 sorts after 'z'
      {std::string(1, '\0'), std::string(1, '\1')},
  };
  for (size_t c = 0; c < 6; ++c) {
    SCOPED_TRACE(schema.fields[c].name);
    // Four rows fit in one page, so the page and its chunk cover the same values and must carry
    // equal statistics.
    ASSERT_EQ(stats[c].pages.size(), 1u);
    for (const parquet::Statistics* st : {&stats[c].chunk, &stats[c].pages[0]}) {
      EXPECT_EQ(st->null_count, 1);
      EXPECT_EQ(st->min_value, expected[c].first);
      EXPECT_EQ(st->max_value, expected[c].second);
    }
  }
}

TEST(ParquetStatistics, AllNullColumnHasOnlyANullCount) {
  Schema schema;
  schema.fields = {{"x", Type::Int64, true}};
  std::vector<Array> columns(1, Array(Type::Int64));
  columns[0].append_null();
  columns[0].append_null();
  RecordBatch batch = std::move(RecordBatch::make(schema, std::move(columns))).value();
  Result<ParquetWriter> writer = ParquetWriter::open(schema, {});
  ASSERT_TRUE(writer->write(batch, 0, 2).ok());
  std::vector<ColumnStats> stats = read_stats(std::move(writer->close()).value());
  // The count shows that statistics were written, since read_stats() would also give unset bounds
  // if they were missing. The bounds must be absent rather than zero, which a reader would take
  // for a real value.
  EXPECT_EQ(stats[0].chunk.null_count, 2);
  EXPECT_FALSE(stats[0].chunk.min_value.has_value());
  EXPECT_FALSE(stats[0].chunk.max_value.has_value());
}

}  // namespace
}  // namespace dl::columnar
