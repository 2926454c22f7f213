// The 39-column events table as the event-table library writes it, with
// deterministic rows, the per-run writing of its Parquet output and a text
// form of rows that the third-party readers' output is compared with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "columnar/arrow.hpp"
#include "columnar/parquet_writer.hpp"

namespace dl::columnar::testing {

Schema events_schema();

// Rows with the given fight ids, one row per id. Values follow the row index:
// unsigned values above 2^31, negative signed ones, UTF-8 and empty texts,
// and nulls in every optional column. Rows listed in `all_absent` have every
// optional column null.
RecordBatch make_events(const std::vector<uint32_t>& fight_ids,
                        const std::vector<size_t>& all_absent = {});
std::vector<uint32_t> repeat(uint32_t fight_id, size_t count);

// Writes the batch as the events file: each run of equal adjacent fight ids
// is written and flushed on its own; row groups capped at 65,536 rows.
std::string write_events(const RecordBatch& batch);

// One line per row: values tab-separated, null as "null", texts JSON-quoted,
// booleans as true/false, floats in their shortest form.
std::vector<std::string> render_rows(const RecordBatch& batch);
std::string json_quote(std::string_view text);

}  // namespace dl::columnar::testing
