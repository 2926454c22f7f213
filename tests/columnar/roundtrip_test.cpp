// Our writer's files read back by our reader.
#include <gtest/gtest.h>

#include <thread>

#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "events_fixture.hpp"

namespace dl::columnar {
namespace {

using testing::make_events;
using testing::render_rows;
using testing::repeat;
using testing::write_events;

// Joins the parts in order without merging equal neighbours, so concat({repeat(1, 10), repeat(2,
// 5)}) is fifteen ids with one change of fight after the tenth.
std::vector<uint32_t> concat(std::vector<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the bytes by value and moves them into the reader, so a test that opens the same file
// twice passes a copy first and moves the string on its last use. The check is an EXPECT because
// gtest's ASSERT macros return without a value, which a function returning a reader cannot do.
ParquetReader open_file(std::string bytes) {
  Result<ParquetReader> reader = ParquetReader::open(std::move(bytes));
  EXPECT_TRUE(reader.ok()) << (reader ? "" : reader.error().message);
  return std::move(reader).value();
}

// Drains the reader from wherever it stands by calling next() until it gives no batch. The reader
// is at its end afterwards, so a test calls this once per reader. An error is recorded as a
// failure and also ends the loop, which keeps a failing reader from spinning here.
std::vector<std::string> read_all_rows(ParquetReader& reader) {
  std::vector<std::string> rows;
  while (true) {
    Result<std::optional<RecordBatch>> batch = reader.next();
    EXPECT_TRUE(batch.ok()) << (batch ? "" : batch.error().message);
    // Two levels are tested: the Result is false on an error, and the optional inside it is empty
    // at the normal end of the file.
    if (!batch || !*batch) break;
    for (std::string& line : render_rows(**batch)) rows.push_back(std::move(line));
  }
  return rows;
}

TEST(ParquetRoundTrip, ValuesNullsAndTextsComeBackUnchanged) {
  // The second argument lists rows whose optional fields are absent. Row 3 lies in the first run
  // and row 1600 in the second, which starts at row 1500, so nulls are read back from both fights.
  RecordBatch batch = make_events(concat({repeat(1, 1500), repeat(2, 1700)}), {3, 1600});
  ParquetReader reader = open_file(write_events(batch));
  EXPECT_EQ(reader.schema().fields, batch.schema.fields);
  EXPECT_EQ(reader.num_rows(), 3200);
  EXPECT_EQ(read_all_rows(reader), render_rows(batch));
}

TEST(ParquetRoundTrip, RowWithEveryOptionalFieldAbsentHasNullsFromColumnSix) {
  RecordBatch batch = make_events({7, 7, 7}, {1});
  ParquetReader reader = open_file(write_events(batch));
  Result<RecordBatch> read = reader.read_row_group(0);
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The column index counts from zero, so c >= 5 is the sixth column onwards. The comparison works
  // both ways: the first five columns must hold a value in row 1, and the later ones must be null
  // there.
  for (size_t c = 0; c < read->columns.size(); ++c) {
    EXPECT_EQ(read->columns[c].is_null(1), c >= 5) << read->schema.fields[c].name;
  }
}

TEST(ParquetRoundTrip, ZeroRowsGiveSchemaAndMetadataWithoutRowGroups) {
  RecordBatch batch = make_events({});
  ParquetReader reader = open_file(write_events(batch));
  // With no rows there is no run of fights to write, and the writer must not leave an empty row
  // group behind. Schema and metadata then have to come from the footer alone.
  EXPECT_EQ(reader.num_row_groups(), 0u);
  EXPECT_EQ(reader.schema().fields.size(), 39u);
  EXPECT_EQ(reader.schema().fields, batch.schema.fields);
  ASSERT_TRUE(reader.arrow_schema().has_value());
  // Compares the whole Schema object, where the line above on the Parquet schema compares just the
  // fields.
  EXPECT_EQ(*reader.arrow_schema(), batch.schema);
  EXPECT_EQ(reader.schema().metadata, (KeyValueList{{"dusklanterns.package_version", "3"}}));
  // A file without row groups ends at the first call: the Result succeeds and holds an empty
  // optional, so an empty file is not mistaken for an error.
  Result<std::optional<RecordBatch>> next = reader.next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
}

TEST(ParquetRoundTrip, RowGroupsFollowRunsAndTheCap) {
  struct Case {
    const char* name;
    std::vector<uint32_t> fights;
    std::vector<int64_t> groups;
  };
  // A group ends where the fight id changes or where it reaches 65,536 rows. So 70,000 rows of one
  // fight give 65,536 and 4,464, and in {1, 1, 2, 1} the last row opens a third group because
  // fight 1 has been interrupted. A run of exactly 65,536 rows must not leave an empty group after
  // it.
  const Case cases[] = {
      {"one long run is cut at 65,536", repeat(1, 70000), {65536, 4464}},
      {"two fights", concat({repeat(1, 10), repeat(2, 5)}), {10, 5}},
      {"runs follow adjacency", {1, 1, 2, 1}, {2, 1, 1}},
      {"exactly the cap", repeat(3, 65536), {65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBatch batch = make_events(c.fights);
    ParquetReader reader = open_file(write_events(batch));
    // The sizes are asked for before a row is read. The row comparison below then shows that the
    // cuts neither lose, repeat nor reorder rows.
    std::vector<int64_t> groups;
    for (size_t g = 0; g < reader.num_row_groups(); ++g)
      groups.push_back(reader.row_group_num_rows(g));
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(read_all_rows(reader), render_rows(batch));
  }
}

TEST(ParquetRoundTrip, ProjectionReadsNamedColumnsAndChecksTypes) {
  RecordBatch batch = make_events(repeat(1, 100));
  ParquetReader reader = open_file(write_events(batch));
  // The names are given out of schema order and one does not exist. The unknown name is dropped
  // without an error, which leaves three columns, and the order asked for has no effect on the
  // result.
  reader.select_columns({"t_ms", "no_such_column", "dest_marker", "fight_id"});
  Result<RecordBatch> read = reader.read_row_group(0);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->columns.size(), 3u);  // in schema order
  EXPECT_EQ(read->schema.fields[0].name, "fight_id");
  EXPECT_EQ(read->schema.fields[2].name, "dest_marker");
  // column() matches both name and type: a wrong type gives a null pointer just as an unselected
  // column does, so callers must check the pointer before reading values.
  EXPECT_NE(read->column("t_ms", Type::UInt32), nullptr);
  EXPECT_EQ(read->column("t_ms", Type::Int64), nullptr);
  EXPECT_EQ(read->column("amount", Type::Int64), nullptr);  // not selected
  // The last of the 100 rows is read, which must hold 99 * 13 = 1,287, so the projected column
  // keeps its values and not just its name.
  EXPECT_EQ(read->column("t_ms", Type::UInt32)->value<uint32_t>(99), 99u * 13);
}

// A text column whose dictionary passes its limit mid-chunk, and texts long
// enough to need several pages.
TEST(ParquetRoundTrip, DictionaryFallbackAndManyPages) {
  Schema schema;
  schema.fields = {{"label", Type::Utf8, true}};
  Array labels(Type::Utf8);
  // Rows 0, 11, 22 and so on are null, 5,455 of the 60,000. The other 54,545 texts are distinct
  // because each carries its row number, so the dictionary gains an entry for each of them. The
  // padding of 0 to 49 letters varies the lengths, so a reader that mislays a length or an offset
  // gives wrong texts.
  for (size_t i = 0; i < 60000; ++i) {
    if (i % 11 == 0) {
      labels.append_null();
    } else {
      ASSERT_TRUE(labels.append_text("distinct label number " + std::to_string(i) +
                                     std::string(i % 50, 'z')));
    }
  }
  std::vector<Array> columns;
  columns.push_back(std::move(labels));
  Result<RecordBatch> batch = RecordBatch::make(schema, std::move(columns));
  ASSERT_TRUE(batch.ok());
  Result<ParquetWriter> writer = ParquetWriter::open(schema, {});
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(*batch, 0, batch->num_rows).ok());
  Result<std::string> file = writer->close();
  ASSERT_TRUE(file.ok());
  // Opens a copy, because the same bytes are opened again below for the dictionary form.
  ParquetReader reader = open_file(*file);
  EXPECT_EQ(read_all_rows(reader), render_rows(*batch));

  // In dictionary form the texts of the PLAIN pages after the fallback join
  // the dictionary; every row reads the same text through its code.
  ParquetReader coded = open_file(std::move(*file));
  // Set before the row group is read, since the choice decides the form in which the texts are
  // built.
  coded.set_dictionary_texts(true);
  Result<RecordBatch> group = coded.read_row_group(0);
  ASSERT_TRUE(group.ok()) << group.error().message;
  const Array* read = group->column("label", Type::Utf8);
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->dictionary_encoded());
  ASSERT_EQ(read->length(), batch->num_rows);
  EXPECT_EQ(read->null_count(), batch->columns[0].null_count());
  const Array& expected = batch->columns[0];
  // Mismatches are counted and checked once, so a broken reader gives one failed check instead of
  // up to 60,000.
  size_t mismatches = 0;
  for (size_t row = 0; row < read->length(); ++row) {
    // A code must index an existing dictionary entry. Null rows are left out, as nothing here
    // relies on the code stored for a null.
    if (!read->is_null(row) && read->codes()[row] >= read->dictionary()->length()) ++mismatches;
    // The text is checked by two routes, through text(row) and through the row's code in the
    // dictionary. For a null row the code is not followed, but text(row) is still compared, so
    // both arrays must give the same text for a null.
    if (read->is_null(row) != expected.is_null(row) || read->text(row) != expected.text(row) ||
        (!read->is_null(row) &&
         read->dictionary()->text(read->codes()[row]) != expected.text(row))) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Nulls belong to the rows and must not become dictionary entries.
  EXPECT_EQ(read->dictionary()->null_count(), 0u);
}

// Dictionary form of a chunk that starts dictionary-encoded and falls back to
// PLAIN pages: the PLAIN texts join the dictionary after its page's entries.
TEST(ParquetRoundTrip, DictionaryFormAcrossTheFallback) {
  Schema schema;
  schema.fields = {{"label", Type::Utf8, true}};
  Array labels(Type::Utf8);
  constexpr size_t kRows = 300'000;  // the first page's 262,144 indices pass the dictionary's limit
  // Labels start over at row 290,000, so row 290,001 holds "label 1" again, as row 1 does. Texts
  // from the start of the chunk thus come back near its end. Leaving out the null rows, the column
  // has 264,546 distinct texts, which is enough to pass the 262,144 checked below.
  for (size_t i = 0; i < kRows; ++i) {
    if (i % 11 == 0) {
      labels.append_null();
    } else {
      ASSERT_TRUE(labels.append_text("label " + std::to_string(i % 290'000)));
    }
  }
  std::vector<Array> columns;
  columns.push_back(std::move(labels));
  Result<RecordBatch> batch = RecordBatch::make(schema, std::move(columns));
  ASSERT_TRUE(batch.ok());
  Result<ParquetWriter> writer = ParquetWriter::open(schema, {});
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(*batch, 0, batch->num_rows).ok());
  Result<std::string> file = writer->close();
  ASSERT_TRUE(file.ok());
  ParquetReader reader = open_file(std::move(*file));
  reader.set_dictionary_texts(true);
  Result<RecordBatch> group = reader.read_row_group(0);
  ASSERT_TRUE(group.ok()) << group.error().message;
  const Array* read = group->column("label", Type::Utf8);
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->dictionary_encoded());
  const Array& expected = batch->columns[0];
  ASSERT_EQ(read->length(), kRows);
  // More entries than the dictionary page holds: the PLAIN pages added theirs.
  EXPECT_GT(read->dictionary()->length(), 262'144u);
  size_t mismatches = 0;
  for (size_t row = 0; row < kRows; ++row) {
    // Nullness is compared first, then the range of the code, and the text last. The order
    // matters: a code outside the dictionary is counted before text(row) would have to follow it.
    if (read->is_null(row) != expected.is_null(row)) {
      ++mismatches;
    } else if (!read->is_null(row) && (read->codes()[row] >= read->dictionary()->length() ||
                                       read->text(row) != expected.text(row))) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// A chunk's dictionary names the texts its rows can hold, and only when
// every page of the chunk codes its texts through it.
TEST(ParquetRoundTrip, ChunkDictionaryOnlyWhenEveryPageUsesIt) {
  Schema schema;
  schema.fields = {{"label", Type::Utf8, true}, {"n", Type::UInt32, false}};
  // Builds a file in memory from the labels and opens it. The row group size is a parameter so
  // that a test can place the border between two groups after a few rows.
  auto file_of = [&](const std::vector<std::optional<std::string>>& labels, size_t group_rows,
                     bool dictionary) {
    Array text(Type::Utf8), n(Type::UInt32);
    for (const auto& label : labels) {
      if (label) {
        EXPECT_TRUE(text.append_text(*label));
      } else {
        text.append_null();
      }
      // The length is read before the append, so the column counts 0, 1, 2 and so on and stays as
      // long as the text column, as RecordBatch::make requires.
      n.append(uint32_t(n.length()));
    }
    std::vector<Array> columns;
    columns.push_back(std::move(text));
    columns.push_back(std::move(n));
    RecordBatch batch = std::move(RecordBatch::make(schema, std::move(columns))).value();
    WriterProperties props;
    props.max_row_group_rows = group_rows;
    props.dictionary = dictionary;
    Result<ParquetWriter> writer = ParquetWriter::open(schema, props);
    EXPECT_TRUE(writer.ok());
    EXPECT_TRUE(writer->write(batch, 0, batch.num_rows).ok());
    return open_file(std::move(writer->close()).value());
  };
  using Texts = std::optional<std::vector<std::string>>;
  // Sorts its own copy, so the tests do not depend on the order of the dictionary's entries. A
  // missing dictionary passes through unchanged and stays distinct from an empty list.
  auto sorted = [](Texts t) {
    if (t) std::sort(t->begin(), t->end());
    return t;
  };

  // Two groups of three rows: each dictionary holds its own group's texts.
  ParquetReader coded = file_of({"b", std::nullopt, "a", "c", "c", std::nullopt}, 3, true);
  ASSERT_EQ(coded.num_row_groups(), 2u);
  // Group 0 holds b, null, a and group 1 holds c, c, null. A null adds no entry, and the repeated
  // c appears once.
  EXPECT_EQ(sorted(coded.chunk_dictionary(0, "label")), Texts({{"a", "b"}}));
  EXPECT_EQ(sorted(coded.chunk_dictionary(1, "label")), Texts({{"c"}}));
  EXPECT_EQ(coded.chunk_dictionary(0, "n"), std::nullopt);        // not text
  EXPECT_EQ(coded.chunk_dictionary(0, "missing"), std::nullopt);  // no such column

  // Without dictionary encoding the pages hold the texts: nothing to tell.
  ParquetReader plain = file_of({"b", "a", "c"}, 3, false);
  EXPECT_EQ(plain.chunk_dictionary(0, "label"), std::nullopt);

  // A dictionary that outgrows its limit in the first page (262,144 codes)
  // leaves the later pages PLAIN: their texts are not in it, so it tells nothing.
  constexpr size_t kRows = 300'000;
  std::vector<std::optional<std::string>> many;
  many.reserve(kRows);
  // There are no nulls and no repeats here, so 300,000 distinct labels go into one row group.
  for (size_t i = 0; i < kRows; ++i) many.emplace_back("label " + std::to_string(i));
  ParquetReader mixed = file_of(many, kRows, true);
  ASSERT_EQ(mixed.num_row_groups(), 1u);
  EXPECT_EQ(mixed.chunk_dictionary(0, "label"), std::nullopt);
  // chunk_dictionary() is asked first, and the same reader is then switched to dictionary form.
  // Reading the group can build a dictionary for mixed pages even though chunk_dictionary() tells
  // nothing about them.
  mixed.set_dictionary_texts(true);
  Result<RecordBatch> group = mixed.read_row_group(0);
  ASSERT_TRUE(group.ok()) << group.error().message;
  // The PLAIN pages' texts joined the page's entries: the fixture has both kinds.
  EXPECT_GT(group->column("label", Type::Utf8)->dictionary()->length(), 262'144u);
}

// The columns of each piece written by three threads, in turns cut where a
// piece fills the row group: the same file as write() of the pieces.
TEST(ParquetWriterColumns, SideBySideGiveTheSameFile) {
  const RecordBatch batch = make_events(concat({repeat(1, 70000), repeat(2, 300), repeat(1, 5)}));
  const size_t kPiece = 1000;  // pieces cross the row group's end at 65,536
  WriterProperties props;
  props.max_row_group_rows = 65536;
  const Array* fights = batch.column("fight_id", Type::UInt32);
  // Each run of a fight in pieces, given to `write` and flushed after it.
  auto write_runs = [&](ParquetWriter& w, auto&& write, auto&& flush) {
    size_t start = 0;
    // The loop goes one step past the last row so that the final run is closed too. At that step
    // the row < num_rows test fails first, and no value is read beyond the end.
    for (size_t row = 1; row <= batch.num_rows; ++row) {
      if (row < batch.num_rows && fights->value<uint32_t>(row) == fights->value<uint32_t>(start))
        continue;
      // The last piece of a run may be shorter than kPiece. The run of 300 rows is a single piece,
      // while the 70,000 rows make 70 pieces, of which the one starting at row 65,000 crosses the
      // row group's end.
      for (size_t at = start; at < row; at += kPiece) write(at, std::min(row - at, kPiece));
      flush();
      start = row;
    }
    Result<std::string> file = w.close();
    EXPECT_TRUE(file.ok());
    return file ? *file : std::string();
  };
  Result<ParquetWriter> one = ParquetWriter::open(batch.schema, props);
  ASSERT_TRUE(one.ok());
  const std::string expected = write_runs(
      *one, [&](size_t at, size_t n) { EXPECT_TRUE(one->write(batch, at, n).ok()); },
      [&] { EXPECT_TRUE(one->flush().ok()); });

  Result<ParquetWriter> three = ParquetWriter::open(batch.schema, props);
  ASSERT_TRUE(three.ok());
  // Half-open column ranges, one for each thread: 0 to 7, 8 to 23, and 24 to the last column. They
  // do not overlap and leave no gap, so each column is written by exactly one thread.
  const size_t bounds[] = {0, 8, 24, batch.columns.size()};
  auto side_by_side = [&](auto&& part) {
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop changes it while threads are starting. The other
    // captures are references, which stay valid because the threads are joined before the function
    // returns.
    for (size_t t = 0; t < 3; ++t) threads.emplace_back([&, t] { part(bounds[t], bounds[t + 1]); });
    for (std::thread& t : threads) t.join();
  };
  const std::string file = write_runs(
      *three,
      [&](size_t at, size_t n) {
        while (n > 0) {
          // Cuts the piece at the room left in the open row group. For the piece at row 65,000 the
          // room is 536, so 536 rows fill the group and the next turn writes the other 464 into a
          // new one. Both values are taken before the threads start, since end_rows() changes the
          // room.
          const size_t take = std::min(n, three->open_room());
          const bool fills = take == three->open_room();
          side_by_side([&](size_t first, size_t last) {
            EXPECT_TRUE(three->write_columns(batch, at, take, first, last).ok());
            // When the turn fills the row group, each thread finishes its own columns right after
            // writing them, before end_rows() counts the rows that complete the group.
            if (fills) three->finish_columns(first, last);
          });
          // Called once per turn by the main thread, after the join, so the row count moves on
          // when the columns of all three ranges hold the new rows.
          ASSERT_TRUE(three->end_rows(take).ok());
          at += take;
          n -= take;
        }
      },
      [&] {
        // A run that ends short of the cap leaves an open group, so its columns are finished side
        // by side before flush() closes it.
        side_by_side([&](size_t first, size_t last) { three->finish_columns(first, last); });
        EXPECT_TRUE(three->flush().ok());
      });
  // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
  EXPECT_TRUE(file == expected);
  ParquetReader reader = open_file(file);
  // The run of 70,000 gives groups of 65,536 and 4,464 rows, and the runs of 300 and 5 give one
  // each.
  EXPECT_EQ(reader.num_row_groups(), 4u);
  EXPECT_EQ(read_all_rows(reader), render_rows(batch));
}

TEST(ParquetWriterColumns, RefusesRowsPastTheRowGroupAndOtherColumns) {
  const RecordBatch batch = make_events(repeat(1, 10));
  WriterProperties props;
  props.max_row_group_rows = 8;
  Result<ParquetWriter> w = ParquetWriter::open(batch.schema, props);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->write_columns(batch, 0, 9, 0, 39).ok());  // past the row group
  // The end of a column range is exclusive, so 39 is the largest end accepted for these 39
  // columns.
  EXPECT_FALSE(w->write_columns(batch, 0, 4, 3, 40).ok());  // no column 39
  EXPECT_FALSE(w->write_columns(batch, 0, 4, 5, 3).ok());   // backwards
  EXPECT_FALSE(w->write_columns(batch, 8, 4, 0, 39).ok());  // past the batch
  // Succeeds after four refusals, so a refused call must leave the columns as they were.
  EXPECT_TRUE(w->write_columns(batch, 0, 5, 0, 39).ok());
  // Nine rows exceed the group's eight. The refusal must not count any of them: after the five
  // that follow, the room is 8 - 5 = 3.
  EXPECT_FALSE(w->end_rows(9).ok());
  EXPECT_TRUE(w->end_rows(5).ok());
  EXPECT_EQ(w->open_room(), 3u);
  // The open group holds five of its eight rows and was neither finished nor flushed by the test,
  // yet close() must accept it. After that both calls below are refused.
  ASSERT_TRUE(w->close().ok());
  EXPECT_FALSE(w->write_columns(batch, 0, 1, 0, 39).ok());
  EXPECT_FALSE(w->end_rows(1).ok());
}

TEST(ParquetWriterErrors, RefusesMismatchedBatchesAndRanges) {
  RecordBatch batch = make_events(repeat(1, 10));
  Schema other = batch.schema;
  // One field name differs while the types and the number of fields stay equal, so the writer has
  // to compare names to refuse this batch.
  other.fields[3].name = "someone";
  Result<ParquetWriter> writer = ParquetWriter::open(other, {});
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(writer->write(batch, 0, 10).ok());

  Result<ParquetWriter> good = ParquetWriter::open(batch.schema, {});
  ASSERT_TRUE(good.ok());
  // The range is a start and a count: 5 + 6 = 11 passes the ten rows, while 5 + 5 = 10 just fits.
  EXPECT_FALSE(good->write(batch, 5, 6).ok());
  EXPECT_TRUE(good->write(batch, 5, 5).ok());
  ASSERT_TRUE(good->close().ok());
  EXPECT_FALSE(good->write(batch, 0, 1).ok());

  EXPECT_FALSE(ParquetWriter::open(Schema{}, {}).ok());
}

TEST(RecordBatchMake, RejectsInconsistentColumns) {
  Schema schema;
  schema.fields = {{"a", Type::UInt32, false}, {"b", Type::Utf8, true}};
  struct Case {
    const char* name;
    // A plain function pointer will do because the lambdas capture nothing. Each call builds fresh
    // columns, which make() takes over.
    std::vector<Array> (*columns)();
  };
  // Each case breaks one rule and keeps the others where it can. Int32 stands against UInt32, so
  // equal width is not enough. In the last case both columns have one row, so the lengths agree,
  // and the null in "b" is allowed, which leaves the null in "a" as the reason to refuse.
  const Case cases[] = {
      {"wrong count", [] { return std::vector<Array>{Array(Type::UInt32)}; }},
      {"wrong type",
       [] {
         return std::vector<Array>{Array(Type::Int32), Array(Type::Utf8)};
       }},
      {"lengths differ",
       [] {
         std::vector<Array> c{Array(Type::UInt32), Array(Type::Utf8)};
         c[0].append(uint32_t(1));
         return c;
       }},
      {"null in a required column",
       [] {
         std::vector<Array> c{Array(Type::UInt32), Array(Type::Utf8)};
         c[0].append_null();
         c[1].append_null();
         return c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(RecordBatch::make(schema, c.columns()).ok());
  }
}

}  // namespace
}  // namespace dl::columnar

namespace dl::columnar {
namespace {

TEST(ParquetRoundTrip, EveryWriterPropertyCombinationReadsBack) {
  RecordBatch batch = testing::make_events(testing::repeat(1, 3000), {10});
  struct Case {
    const char* name;
    WriterProperties props;
  };
  // The last two flags are statistics and then dictionary, as the case names show. The last case
  // turns both off, so it also covers PLAIN pages without compression.
  const Case cases[] = {
      {"snappy, dictionary, statistics", {Compression::Snappy, 1000, true, true}},
      {"uncompressed", {Compression::Uncompressed, 1000, true, true}},
      {"no dictionary", {Compression::Snappy, 1000, true, false}},
      {"no statistics", {Compression::Uncompressed, 1000, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParquetWriter> writer = ParquetWriter::open(batch.schema, c.props);
    ASSERT_TRUE(writer.ok());
    // The writes do not line up with the cap: the second group takes 500 rows from the first write
    // and 500 from the second.
    ASSERT_TRUE(writer->write(batch, 0, 1500).ok());
    ASSERT_TRUE(writer->write(batch, 1500, 1500).ok());
    Result<std::string> file = writer->close();
    ASSERT_TRUE(file.ok());
    ParquetReader reader = open_file(*file);
    EXPECT_EQ(reader.num_row_groups(), 3u);  // capped at 1,000 rows across both writes
    EXPECT_EQ(read_all_rows(reader), testing::render_rows(batch));
    // Texts in dictionary form, from dictionary-encoded and PLAIN chunks alike.
    ParquetReader coded = open_file(std::move(*file));
    coded.set_dictionary_texts(true);
    EXPECT_EQ(read_all_rows(coded), testing::render_rows(batch));
  }
}

}  // namespace
}  // namespace dl::columnar
