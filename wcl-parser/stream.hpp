// A combat-log file (plain or gzip) to the events table and the side-table
// document, read in chunks: on several processors a few threads take turns
// reading the next chunk and split it on their own, the lines are parsed in
// the file's order (the parser splits a chunk itself while the next is not
// ready) and the rows encoded by one or two threads of their own, each its
// own columns; rows leave memory in blocks as the table's row groups fill,
// and the files are the same bytes parse_log_slice gives for the whole
// slice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wcl-parser/records.hpp"

namespace dl::wcl {

// A block of rows is about 2 MB and a read half a megabyte (on several
// processors a read is a chunk of at most 64 KB, which stays in the cache of
// the processor that splits it): the ones in flight stay few, so that the
// conversion touches little fresh memory (each new page costs a fault) and
// a block is still in the cache when the encoder takes it.
struct StreamOptions {
  size_t read_bytes = size_t(1) << 19;  // one read of the file
  size_t block_rows = 8192;             // rows handed on at a time
};

struct StreamResult {
  // The chosen fights' side tables, without rows (as in the document).
  WclParser tables;
  // Rows written per chosen fight, in fight order.
  std::vector<std::pair<uint32_t, size_t>> rows;
  // Passes over the file (more than one when a line changed rows already
  // written).
  int passes = 1;
};

// Writes the table to `parquet_path` and the document to `document_path`
// (each through a ".part" file renamed at the end). `fight_ids`: the chosen
// fights, nothing for every fight. Errors: Io "read" (the log cannot be
// read) or "write" (an output cannot be written), or the table's and the
// document's own; nothing is left at the output paths then.
Result<StreamResult, WclError> convert_log_file(
    const std::string& log_path, const std::optional<std::vector<uint32_t>>& fight_ids,
    const std::string& parquet_path, const std::string& document_path,
    const StreamOptions& options = {});

}  // namespace dl::wcl
