// Our files read by DuckDB, hyparquet and apache-arrow, and DuckDB's files
// read by us. The readers come from npm (tests/columnar/readers); the tests
// skip when they are not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "columnar/parquet_reader.hpp"
#include "events_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dl::columnar {
namespace {

namespace fs = std::filesystem;
using testing::make_events;
using testing::render_rows;
using testing::repeat;
using testing::write_events;

const fs::path kReaders = fs::path(DL_TEST_DATA_DIR) / "readers";

// Inside single quotes a POSIX shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens it again. The text it's becomes 'it'\''s'.
// The SQL below depends on this, being full of quotes and spaces.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct NodeRun {
  // The -1 remains when the pipe cannot be opened, so check() reports that like a failed run.
  int status = -1;
  std::vector<std::string> lines;
};

NodeRun run_check(const std::vector<std::string>& args) {
  std::string cmd = "node " + shell_quote((kReaders / "check.mjs").string());
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  NodeRun run;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string out;
  char buf[65536];
  // Output is read to its end before pclose, since closing early would cut off a child that is
  // still writing. Only standard output is captured.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // This is a wait status and not the plain exit code, but 0 still means that node exited with
  // code 0.
  run.status = pclose(pipe);
  std::istringstream in(out);
  // A final newline does not produce an extra empty line, so the line count equals the row count
  // the tests expect.
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

// Empty fields in the middle are kept, but one at the end is lost: a line ending in a tab has no
// part after it. An empty line gives no parts at all, so f[0] needs a line with content.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

class RealReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // All four packages are required even for a test that uses one of them. GTEST_SKIP returns
    // from SetUp and the test body does not run, so `dir_` is never used unset.
    if (!fs::exists(kReaders / "node_modules" / "@duckdb" / "node-api") ||
        !fs::exists(kReaders / "node_modules" / "hyparquet") ||
        !fs::exists(kReaders / "node_modules" / "apache-arrow") ||
        !fs::exists(kReaders / "node_modules" / "parquet-wasm")) {
      GTEST_SKIP() << "readers not installed: run npm ci --prefix tests/columnar/readers";
    }
    dir_ = tmp_.path();
  }

  std::string save(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // node opens the file. Binary mode keeps the bytes unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  std::vector<std::string> check(const std::vector<std::string>& args) {
    NodeRun run = run_check(args);
    // args[0] names the mode of check.mjs, so the list must not be empty. The lines are returned
    // even after a failure, and the caller's comparison then shows what did arrive.
    EXPECT_EQ(run.status, 0) << "node check.mjs " << args[0] << " failed";
    return run.lines;
  }

  dl::test::TempDir tmp_{"dl_columnar"};
  fs::path dir_;
};

std::string duckdb_type(Type t) {
  switch (t) {
    case Type::UInt32: return "UINTEGER";
    case Type::UInt8: return "UTINYINT";
    case Type::Int32: return "INTEGER";
    case Type::Int64: return "BIGINT";
    case Type::Float32: return "FLOAT";
    case Type::Boolean: return "BOOLEAN";
    case Type::Utf8: return "VARCHAR";
  }
  // Reached only for a value outside the listed types. The "?" matches no type name, so a new type
  // without a case shows up as a schema mismatch.
  return "?";
}

std::string arrow_type(Type t) {
  switch (t) {
    case Type::UInt32: return "Uint32";
    case Type::UInt8: return "Uint8";
    case Type::Int32: return "Int32";
    case Type::Int64: return "Int64";
    case Type::Float32: return "Float32";
    case Type::Boolean: return "Bool";
    case Type::Utf8: return "Utf8";
  }
  return "?";
}

std::vector<std::string> expected_duckdb_schema(const Schema& schema) {
  std::vector<std::string> lines;
  // Nullability is not part of these lines, unlike in the Arrow form below.
  for (const Field& f : schema.fields)
    lines.push_back("column\t" + f.name + "\t" + duckdb_type(f.type));
  return lines;
}

std::vector<std::string> expected_arrow_schema(const Schema& schema) {
  std::vector<std::string> lines;
  for (const Field& f : schema.fields) {
    // The "arrow-schema" mode ends each field line with a 0 after the nullable flag. The
    // "arrow-read" mode has no such column, so its test builds its own lines.
    lines.push_back("field\t" + f.name + "\t" + arrow_type(f.type) + "\t" +
                    (f.nullable ? "true" : "false") + "\t0");
  }
  // This must match the key and value that events_schema puts in the metadata.
  lines.push_back("meta\tdusklanterns.package_version\t3");
  return lines;
}

// Gives 2500 + 1800 = 4300 rows, so the first row a test appends has index 4300. The lists of
// all-absent rows count on that.
std::vector<uint32_t> two_fights() {
  std::vector<uint32_t> ids = repeat(1, 2500);
  std::vector<uint32_t> more = repeat(2, 1800);
  ids.insert(ids.end(), more.begin(), more.end());
  return ids;
}

// The third fight's rows have every optional field absent: whole column
// chunks of nulls.
TEST_F(RealReaders, DuckDbAndHyparquetReadTypesAndValues) {
  std::vector<uint32_t> fights = two_fights();
  fights.insert(fights.end(), {3, 3, 3});
  // Rows 0 and 2600 are single absent rows inside the first two fights, while 4300 to 4302 are the
  // whole third fight and so a row group of its own.
  RecordBatch batch = make_events(fights, {0, 2600, 4300, 4301, 4302});
  std::string file = save("events.parquet", write_events(batch));
  EXPECT_EQ(check({"duckdb-schema", file}), expected_duckdb_schema(batch.schema));
  EXPECT_EQ(check({"duckdb-rows", file}), render_rows(batch));
  EXPECT_EQ(check({"hyparquet-rows", file}), render_rows(batch));
}

// Min and max of one column over rows [begin, end) as DuckDB prints them;
// empty when every value is null.
std::pair<std::string, std::string> bounds(const Array& a, size_t begin, size_t end) {
  // Row indices are kept instead of values, so the same loop serves every type and only the two
  // lambdas look at it.
  std::optional<size_t> lo, hi;
  auto less = [&](size_t x, size_t y) {
    switch (a.type()) {
      case Type::UInt32: return a.value<uint32_t>(x) < a.value<uint32_t>(y);
      case Type::UInt8:
      case Type::Boolean: return a.value<uint8_t>(x) < a.value<uint8_t>(y);
      case Type::Int32: return a.value<int32_t>(x) < a.value<int32_t>(y);
      case Type::Int64: return a.value<int64_t>(x) < a.value<int64_t>(y);
      case Type::Float32: return a.value<float>(x) < a.value<float>(y);
      // string_view compares bytes as unsigned, so a text starting with the UTF-8 letter Ü (0xC3)
      // sorts after all ASCII ones. Parquet orders text statistics the same way.
      case Type::Utf8: return a.text(x) < a.text(y);
    }
    return false;
  };
  for (size_t r = begin; r < end; ++r) {
    if (a.is_null(r)) continue;
    // The strict comparison keeps the first of equal values. The null test above has to come
    // first, since a null slot's stored value must not count as a bound.
    if (!lo || less(r, *lo)) lo = r;
    if (!hi || less(*hi, r)) hi = r;
  }
  // This null is bare, while real bounds are JSON-quoted below, so a column whose text is "null"
  // would still look different.
  if (!lo) return {"null", "null"};
  auto show = [&](size_t r) -> std::string {
    switch (a.type()) {
      case Type::UInt32: return std::to_string(a.value<uint32_t>(r));
      case Type::UInt8: return std::to_string(a.value<uint8_t>(r));
      case Type::Boolean: return a.value<uint8_t>(r) ? "true" : "false";
      case Type::Int32: return std::to_string(a.value<int32_t>(r));
      case Type::Int64: return std::to_string(a.value<int64_t>(r));
      case Type::Utf8: return std::string(a.text(r));
      case Type::Float32: return "";  // not compared: DuckDB's float text differs
    }
    return "";
  };
  // Numbers and booleans are quoted as well: a minimum of 5 is expected as "5" with its quotes.
  return {testing::json_quote(show(*lo)), testing::json_quote(show(*hi))};
}

TEST_F(RealReaders, DuckDbSeesRowGroupsSnappyStatisticsAndMetadata) {
  // With one fight there is a single run of 70,000 rows, so only the cap of 65,536 splits it,
  // leaving 70000 - 65536 = 4464 rows for the second group.
  RecordBatch batch = make_events(repeat(4, 70000));
  std::string file = save("events.parquet", write_events(batch));
  std::vector<std::string> groups, kv;
  // The key is the row group's number and the column name still in its JSON quotes, as check.mjs
  // prints it.
  std::map<std::pair<int, std::string>, std::vector<std::string>> chunks;
  for (const std::string& line : check({"duckdb-meta", file})) {
    std::vector<std::string> f = split(line);
    if (f[0] == "rowgroup") groups.push_back(f[2]);
    if (f[0] == "kv") kv.push_back(f[1] + "=" + f[2]);
    if (f[0] == "chunk") chunks[{std::stoi(f[1]), f[2]}] = f;
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"65536", "4464"}));
  ASSERT_EQ(kv.size(), 2u);
  // Only the start of the value is compared; the tests that rebuild the schema with Arrow readers
  // check its content.
  EXPECT_EQ(kv[0].rfind("ARROW:schema=<", 0), 0u);
  EXPECT_EQ(kv[1], "dusklanterns.package_version=3");
  ASSERT_EQ(chunks.size(), 2u * 39);
  // Group g covers the rows from starts[g] up to but not including starts[g + 1].
  const size_t starts[] = {0, 65536, 70000};
  for (int g = 0; g < 2; ++g) {
    for (size_t c = 0; c < 39; ++c) {
      const Field& field = batch.schema.fields[c];
      SCOPED_TRACE(field.name + " in row group " + std::to_string(g));
      // A missing chunk makes operator[] insert an empty vector. The size check right after then
      // fails with the column's name, before any field is read.
      const std::vector<std::string>& f = chunks[{g, testing::json_quote(field.name)}];
      ASSERT_EQ(f.size(), 8u);
      EXPECT_EQ(f[3], "\"SNAPPY\"");
      const Array& a = batch.columns[c];
      size_t nulls = 0;
      for (size_t r = starts[g]; r < starts[g + 1]; ++r) nulls += a.is_null(r);
      EXPECT_EQ(f[4], std::to_string(nulls));
      // bounds() returns no usable text for floats. Their codec and null count have been compared
      // by this point.
      if (field.type == Type::Float32) continue;
      auto [lo, hi] = bounds(a, starts[g], starts[g + 1]);
      EXPECT_EQ(f[5], lo);
      EXPECT_EQ(f[6], hi);
    }
  }
}

TEST_F(RealReaders, ZeroRowsGiveSchemaAndMetadataToEveryReader) {
  // Without rows write_events never calls write, so the file consists of what open and close
  // produce.
  RecordBatch batch = make_events({});
  std::string file = save("empty.parquet", write_events(batch));
  EXPECT_EQ(check({"duckdb-schema", file}), expected_duckdb_schema(batch.schema));
  EXPECT_TRUE(check({"duckdb-rows", file}).empty());
  std::vector<std::string> meta = check({"duckdb-meta", file});
  // Just the two key-value lines are expected, which means no row group and no column chunk is
  // listed.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1], "kv\tdusklanterns.package_version\t3");
  EXPECT_EQ(check({"arrow-schema", file}), expected_arrow_schema(batch.schema));
}

TEST_F(RealReaders, ApacheArrowRebuildsTheSchemaWithItsMetadata) {
  RecordBatch batch = make_events(repeat(1, 10));
  std::string file = save("events.parquet", write_events(batch));
  EXPECT_EQ(check({"arrow-schema", file}), expected_arrow_schema(batch.schema));
}

// The Arrow Parquet reader (arrow-rs in parquet-wasm) rebuilds the Arrow
// schema from the footer and reads the values.
TEST_F(RealReaders, ArrowParquetReaderRebuildsSchemaAndReadsValues) {
  std::vector<uint32_t> fights = two_fights();
  fights.insert(fights.end(), {3, 3});
  RecordBatch batch = make_events(fights, {5, 4300, 4301});
  std::string file = save("events.parquet", write_events(batch));
  std::vector<std::string> expected;
  for (const Field& f : batch.schema.fields) {
    expected.push_back("field\t" + f.name + "\t" + arrow_type(f.type) + "\t" +
                       (f.nullable ? "true" : "false"));
  }
  expected.push_back("meta\tdusklanterns.package_version\t3");
  // This mode prints fields, metadata and rows in one stream, so the expected list is put together
  // in that order.
  for (std::string& row : render_rows(batch)) expected.push_back(std::move(row));
  EXPECT_EQ(check({"arrow-read", file}), expected);
}

// A text column whose dictionary overflows mid-chunk: some pages are
// dictionary-encoded, later ones PLAIN.
TEST_F(RealReaders, MixedDictionaryAndPlainPagesReadBack) {
  Schema schema;
  schema.fields = {{"label", Type::Utf8, true}};
  Array labels(Type::Utf8);
  for (size_t i = 0; i < 60000; ++i) {
    if (i % 13 == 0)
      labels.append_null();
    else
      ASSERT_TRUE(labels.append_text("label " + std::to_string(i) + std::string(i % 40, 'q')));
  }
  std::vector<Array> columns;
  columns.push_back(std::move(labels));
  RecordBatch batch = std::move(RecordBatch::make(schema, std::move(columns))).value();
  Result<ParquetWriter> writer = ParquetWriter::open(schema, {});
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(batch, 0, batch.num_rows).ok());
  std::string file = save("labels.parquet", std::move(writer->close()).value());
  std::vector<std::string> meta = check({"duckdb-meta", file});
  // The guard protects meta[1] below, the line on which the encodings of the column are looked up.
  ASSERT_GE(meta.size(), 2u);
  EXPECT_NE(meta[1].find("RLE_DICTIONARY"), std::string::npos) << meta[1];
  EXPECT_EQ(check({"duckdb-rows", file}), render_rows(batch));
  EXPECT_EQ(check({"hyparquet-rows", file}), render_rows(batch));
}

std::vector<std::string> read_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Result<ParquetReader> reader = ParquetReader::open(std::move(bytes));
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(reader.ok()) << reader.error().message;
  std::vector<std::string> rows;
  if (!reader) return rows;
  while (true) {
    Result<std::optional<RecordBatch>> batch = reader->next();
    EXPECT_TRUE(batch.ok()) << batch.error().message;
    // next() has three outcomes: an error, a batch, or an empty optional once all row groups are
    // read. The first two tests in this line stop on an error and at the end; without the break on
    // error the loop could go on forever.
    if (!batch || !*batch) break;
    for (std::string& line : render_rows(**batch)) rows.push_back(std::move(line));
  }
  return rows;
}

// Data pages v2 from the Arrow Parquet writer: dictionary, RLE booleans and
// delta-encoded integers, several row groups.
TEST_F(RealReaders, OurReaderReadsArrowDataPagesV2) {
  std::string file = (dir_ / "arrow.parquet").string();
  // check.mjs writes the file and prints the rows it should hold, so the expectation does not
  // depend on our own writer.
  std::vector<std::string> expected = check({"arrow-write", file});
  // The count is fixed here because two empty lists would also compare equal.
  ASSERT_EQ(expected.size(), 4000u);
  EXPECT_EQ(read_rows(file), expected);
}

// Our reader on files DuckDB writes: several row groups, dictionary pages,
// each codec, and the delta encodings of its format version 2.
TEST_F(RealReaders, OurReaderReadsDuckDbFiles) {
  // Every column but fight_id, event_type and dense_id is null at its own interval, so the null
  // patterns overlap in many ways. DuckDB lists count from 1, hence i % 4 + 1. The amounts
  // alternate in sign and reach about 2.1e13, past 32 bits, and the quarter steps of pos_x are
  // exact in a float.
  const std::string sql =
      "SELECT i::UINTEGER AS fight_id, ['SPELL_DAMAGE', 'SWING', 'Ü ✓', ''][i % 4 + 1] AS "
      "event_type, CASE WHEN i % 5 = 0 THEN NULL ELSE (4000000000 - i)::UINTEGER END AS spell_id, "
      "CASE WHEN i % 7 = 0 THEN NULL ELSE (i * 4294967311 * (CASE WHEN i % 2 = 0 THEN 1 ELSE -1 "
      "END))::BIGINT END AS amount, CASE WHEN i % 3 = 0 THEN NULL ELSE (-i)::INTEGER END AS "
      "overkill, CASE WHEN i % 4 = 0 THEN NULL ELSE i % 2 = 0 END AS critical, CASE WHEN i % 6 = 0 "
      "THEN NULL ELSE (i % 256)::UTINYINT END AS school, CASE WHEN i % 8 = 0 THEN NULL ELSE "
      "CAST(((i % 1000) - 500) * 0.25 AS FLOAT) END AS pos_x, CASE WHEN i % 9 = 0 THEN NULL ELSE "
      "'label ' || (i % 37) END AS aura_type, (i * 3)::UINTEGER AS dense_id FROM range(5000) t(i)";
  struct Case {
    const char* options;
    // A lower bound only, since DuckDB decides where exactly it splits the 5,000 rows.
    size_t min_row_groups;
  };
  const Case cases[] = {
      {"COMPRESSION snappy, ROW_GROUP_SIZE 1000", 2},
      {"COMPRESSION gzip, ROW_GROUP_SIZE 2048", 2},
      {"COMPRESSION uncompressed", 1},
      {"COMPRESSION snappy, PARQUET_VERSION v2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Each case writes to the same path, so the file must be read before the next round replaces
    // it.
    std::string file = (dir_ / "duck.parquet").string();
    std::vector<std::string> expected = check({"duckdb-write", file, sql, c.options});
    ASSERT_EQ(expected.size(), 5000u);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<ParquetReader> reader = ParquetReader::open(std::move(bytes));
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    // The query selects ten columns, and all of them must arrive in the schema.
    ASSERT_EQ(reader->schema().fields.size(), 10u);
    EXPECT_GE(reader->num_row_groups(), c.min_row_groups);
    std::vector<std::string> rows;
    while (true) {
      Result<std::optional<RecordBatch>> batch = reader->next();
      // ASSERT leaves the test on an error, so the dereference on the next line always has a value
      // to look at.
      ASSERT_TRUE(batch.ok()) << batch.error().message;
      if (!*batch) break;
      for (std::string& line : render_rows(**batch)) rows.push_back(std::move(line));
    }
    EXPECT_EQ(rows, expected);
  }
}

}  // namespace
}  // namespace dl::columnar
