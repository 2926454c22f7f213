// Parquet writer: record batches in, one complete Parquet file out, in memory
// (or in pieces with take_written()).
//
//   auto writer = ParquetWriter::open(schema, properties);
//   writer->write(batch, offset, length);   // rows go into the open row group
//   writer->flush();                        // closes the open row group
//   Result<std::string> file = writer->close();
//
// Layout: every column chunk is Snappy-compressed (or uncompressed) with data
// pages v1 of at most about 1 MiB; nullable fields are OPTIONAL columns with
// RLE/bit-packed definition levels, the others REQUIRED. Fixed-width values
// are PLAIN; text columns start dictionary-encoded (RLE_DICTIONARY) and fall
// back to PLAIN within a chunk once the dictionary passes 1 MiB. UInt8 and
// UInt32 are INT32 columns with unsigned integer logical types, Utf8 is
// BYTE_ARRAY with the STRING type. Pages and column chunks carry min, max and
// null count, unsigned columns in unsigned order. The footer's key-value
// metadata holds "ARROW:schema" (base64 of the framed Arrow Schema message
// with the schema's metadata) followed by the schema's metadata entries.
//
// A writer is used by one thread at a time (but see write_columns()); after
// a failed call its state is unspecified and it should be dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "columnar/arrow.hpp"
#include "columnar/result.hpp"

namespace dl::columnar {

enum class Compression { Uncompressed, Snappy };

struct WriterProperties {
  Compression compression = Compression::Snappy;
  // Rows at which an open row group is closed without being asked.
  size_t max_row_group_rows = size_t(1) << 20;
  // Min, max and null count in page headers and column-chunk metadata.
  bool statistics = true;
  // Dictionary encoding of text columns.
  bool dictionary = true;
};

class ParquetWriter {
 public:
  // Fails when the schema is empty or max_row_group_rows is 0.
  static Result<ParquetWriter> open(Schema schema, WriterProperties properties);

  ParquetWriter(ParquetWriter&&) noexcept;
  ParquetWriter& operator=(ParquetWriter&&) noexcept;
  ~ParquetWriter();

  // Appends rows [offset, offset + length) of `batch` to the open row group,
  // closing it (and opening the next) each time it reaches
  // max_row_group_rows. Fails when the batch's fields differ from the
  // writer's schema in name or type, when the range passes the batch's end, or
  // after close().
  Status write(const RecordBatch& batch, size_t offset, size_t length);

  // A batch's columns written by a few threads side by side (the same
  // file as write()): write_columns() is write() of the columns [first,
  // last) alone, for rows that fit in the open row group (open_room());
  // once every column has them, end_rows() counts them, closing the row
  // group when it is full. finish_columns() takes the columns' open pages
  // into the row group, work that closing it would do; called for every
  // column before the end_rows() that fills the row group, a flush() or a
  // close(), it leaves them little to do. Calls of write_columns() and
  // finish_columns() for distinct columns may run at the same time; no
  // other call may run beside them.
  Status write_columns(const RecordBatch& batch, size_t offset, size_t length, size_t first,
                       size_t last);
  void finish_columns(size_t first, size_t last);
  Status end_rows(size_t length);
  size_t open_room() const;

  // Closes the open row group; nothing happens when it holds no rows.
  Status flush();

  // Hands over the bytes written so far (the file's start and the closed row
  // groups) in `bytes`, so a long file need not be held whole; close() then
  // returns the rest. The writer keeps the storage `bytes` had for what it
  // writes next, so a caller that passes the same string each time lets two
  // buffers take turns instead of growing a new one per row group.
  void take_written(std::string& bytes);

  // Closes the open row group, writes the footer and hands over the file's
  // bytes (those not taken before). The writer takes no more rows afterwards.
  Result<std::string> close();

 private:
  struct Impl;
  explicit ParquetWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dl::columnar
