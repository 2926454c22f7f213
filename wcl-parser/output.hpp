// Output of a parsed slice for chosen fights: the events table as a Parquet
// file and the side tables as one compact JSON document, both in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wcl-parser/records.hpp"

namespace dl::wcl {

// The schema-metadata entry of the events table.
inline constexpr const char* kPackageVersionKey = "dusklanterns.package_version";
inline constexpr const char* kPackageVersion = "3";

// The state restricted to `fight_ids` (order and duplicates do not matter);
// meta, actors and spell names are copied whole. Never fails.
WclParser select_fight_tables(const WclParser& state, const std::vector<uint32_t>& fight_ids);

// (Parquet bytes, JSON bytes) of the chosen fights, or the first error;
// never a partial result. The state is only read.
Result<std::pair<std::string, std::string>, WclError> parse_log_slice(
    const WclParser& state, const std::vector<uint32_t>& fight_ids);

// The 39-column events table; one row group (or more) per run of rows with
// the same fight id. Errors: Parquet with "record batch: ", "writer init: ",
// "write: ", "flush: " or "close: " and the writer's text.
Result<std::string, WclError> build_event_columns(const std::vector<WclEvent>& rows);

// The events table written a block of rows at a time: the same file as
// build_event_columns of all the rows, its bytes taken as it grows.
class EventTableWriter {
 public:
  // `threads`: how many threads (1 to 3, the caller's among them) fill and
  // encode a block's columns side by side in add() and close(); the same
  // bytes.
  static Result<EventTableWriter, WclError> open(unsigned threads = 1);
  EventTableWriter(EventTableWriter&&) noexcept;
  EventTableWriter& operator=(EventTableWriter&&) noexcept;
  ~EventTableWriter();

  // Rows in the table's order; a row group ends where the fight id changes.
  Result<void, WclError> add(const WclEvent* rows, size_t n);
  // The file's bytes written so far (closed row groups), in `bytes`; its
  // storage is reused for what follows (see ParquetWriter::take_written).
  void take_written(std::string& bytes);
  // The rest of the file's bytes.
  Result<std::string, WclError> close();

  // The library's own writing of other row views.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit EventTableWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The side-table document; Json error with the writer's text.
Result<std::string, WclError> serialize_log_tables(const WclParser& selection);
// The same text written to `out` a piece at a time; false with `error` set
// (Json, or Io "write") when it fails. `threads`: how many threads may
// write the long lists' texts side by side (the same bytes).
bool write_log_tables(const WclParser& selection, std::FILE* out, WclError& error,
                      unsigned threads = 1);

// select_fight_tables of a state that is no longer needed, filtered in place.
WclParser take_fight_tables(WclParser state, const std::vector<uint32_t>& fight_ids);

}  // namespace dl::wcl
