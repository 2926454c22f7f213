// Parquet reader over a whole file held in memory.
//
//   auto reader = ParquetReader::open(std::move(bytes));   // footer and schema
//   reader->select_columns({"fight_id", "t_ms"});          // optional projection
//   while (true) {
//     auto batch = reader->next();                         // one per row group
//     if (!batch) ...error...;  if (!*batch) break;        // end of file
//     const Array* t = (*batch)->column("t_ms", Type::UInt32);  // nullptr: absent or other type
//   }
//
// Reads flat schemas whose columns are BOOLEAN, INT32 (plain, INT(8/32,
// unsigned)), INT64, FLOAT and BYTE_ARRAY text; columns of other types are left
// out of schema() and never decoded. Pages: dictionary, data v1 and v2, with
// PLAIN, PLAIN_DICTIONARY, RLE_DICTIONARY, RLE (booleans) and (integers)
// DELTA_BINARY_PACKED values, uncompressed, Snappy or gzip. Every malformed or truncated input
// yields an Error, never a crash. One thread at a time, except for the
// const reads of read_row_group.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/arrow.hpp"
#include "columnar/result.hpp"

namespace dl::columnar {

class ParquetReader {
 public:
  // Takes the file's bytes and reads the footer, the schema and the
  // key-value metadata (and the Arrow schema under "ARROW:schema", when there
  // is one and it decodes). Fails when the file is too short, lacks the
  // magic bytes, or its footer is corrupt, has nested columns or a row group
  // of more than 4,194,304 rows (a bound on the memory of one batch).
  static Result<ParquetReader> open(std::string file);
  // The same over bytes the caller holds (a mapped file, say): `keep` keeps
  // them alive for the reader's life; only the pages of the footer and of
  // the selected columns are touched.
  static Result<ParquetReader> open_view(std::string_view file, std::shared_ptr<const void> keep);

  ParquetReader(ParquetReader&&) noexcept;
  ParquetReader& operator=(ParquetReader&&) noexcept;
  ~ParquetReader();

  // The readable columns, with their types. The metadata is the Arrow
  // schema's when the file keeps one, else the footer's key-value entries
  // other than "ARROW:schema".
  const Schema& schema() const;
  // The footer's key-value entries in file order (a missing value is empty).
  const KeyValueList& key_value_metadata() const;
  // The schema decoded from "ARROW:schema", if present and valid.
  const std::optional<Schema>& arrow_schema() const;

  int64_t num_rows() const;
  size_t num_row_groups() const;
  int64_t row_group_num_rows(size_t index) const;  // REQUIRES: index < num_row_groups()
  // The bytes of the file that row group `index` (REQUIRES: index <
  // num_row_groups()) keeps its column chunks in, as [first, second),
  // clipped to the file; empty when the footer names none.
  std::pair<size_t, size_t> row_group_bytes(size_t index) const;

  // Restricts later batches to the columns whose names are listed, in schema
  // order; names the file lacks select nothing. Without a call every column
  // is read.
  void select_columns(const std::vector<std::string>& names);

  // With `on`, text columns come back in dictionary form
  // (Array::dictionary_encoded()): each row a code into its chunk's
  // dictionary, to which PLAIN pages add their texts. Off by default.
  void set_dictionary_texts(bool on);

  // The null count that the footer's statistics give for the chunk of column
  // `name` in row group `index` (REQUIRES: index < num_row_groups()); none
  // when the column is not readable or the writer left the count out.
  std::optional<int64_t> chunk_null_count(size_t index, std::string_view name) const;
  // Reads row group `index` (REQUIRES: index < num_row_groups()). Fails on a
  // corrupt or unsupported column chunk.
  Result<RecordBatch> read_row_group(size_t index) const;
  // The same for the columns named (as select_columns takes them). It reads
  // no state that select_columns or next() change, so several threads may
  // call it at once while no other call runs.
  Result<RecordBatch> read_row_group(size_t index, const std::vector<std::string>& names) const;
  // The texts that row group `index` (REQUIRES: index < num_row_groups())
  // can hold in text column `name`: its chunk's dictionary, when every data
  // page of the chunk is dictionary-encoded (entries may go unused). None
  // when the column is absent or not text, when a page keeps texts of its
  // own, or when the chunk's pages cannot be read (read_row_group then says
  // why). Reads page headers and the dictionary page only; a const read like
  // read_row_group.
  std::optional<std::vector<std::string>> chunk_dictionary(size_t index,
                                                           std::string_view name) const;
  // The next row group's batch in file order; an empty optional at the end.
  Result<std::optional<RecordBatch>> next();

 private:
  struct Impl;
  explicit ParquetReader(std::unique_ptr<Impl> impl);
  static Result<ParquetReader> open_impl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dl::columnar
