// A pull's events as scripts and the analysis engine see them: the columns of
// the events table (kept as the reader's record batches, never joined or
// copied), per-row times, and row indexes by event type, spell, source,
// destination and advanced-log actor. Built once per run, read-only after;
// one thread at a time while building, any number of readers afterwards. The
// indexes are built on helper threads after build() returns: a script that
// only walks all events never waits for them, the first lookup does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "columnar/arrow.hpp"

namespace dl::scripting {

// The script name of a table column ("t_ms" -> "t", "ui_map_id" -> "uiMapId").
std::string alias_script_column(std::string_view name);

// A request for events; each list absent for no condition, times inclusive.
struct Filter {
  std::optional<std::vector<std::string>> type;
  std::optional<std::vector<std::uint32_t>> spell;
  std::optional<std::vector<std::uint32_t>> src;
  std::optional<std::vector<std::uint32_t>> dst;
  std::optional<double> from;
  std::optional<double> to;
};

// Reads a filter from JSON text (an object, or an array by field order whose
// fifth and sixth elements must be present). Err: the reader's message with
// its position where the fault lies in the text.
Result<Filter, std::string> parse_filter(std::string_view text);
// Reads a list of filters (the engine's event requests).
Result<std::vector<Filter>, std::string> parse_filter_list(std::string_view text);

struct StoreColumn {
  std::string script_name;
  columnar::Type type = columnar::Type::Int32;
  std::vector<const columnar::Array*> per_batch;  // null where a batch lacks it
};

class PullEventStore {
 public:
  using RowList = std::vector<std::uint32_t>;
  struct Loc {
    std::uint32_t batch;
    std::uint32_t row;
  };

  // Takes the batches as the reader gave them; rows of t_ms above `cut` (when
  // given) are left out of the store's rows.
  static PullEventStore build(std::vector<columnar::RecordBatch> batches,
                              std::optional<std::uint32_t> cut);
  // The same with the table's columns given by `schema`: a batch without one
  // of them has only nulls there.
  static PullEventStore build(const columnar::Schema& schema, std::vector<columnar::RecordBatch> batches,
                              std::optional<std::uint32_t> cut);

  std::size_t size() const { return rows_; }
  const Loc& loc(std::uint32_t row) const { return locs_[row]; }
  std::uint32_t time(std::uint32_t row) const { return times_[row]; }
  const std::vector<StoreColumn>& columns() const { return columns_; }
  // The table's names of columns(), in the same order.
  const std::vector<std::string>& column_names() const { return column_names_; }
  // The column `name` (table name) when it has `type`, else null.
  const StoreColumn* column(std::string_view name, columnar::Type type) const;
  // The time of the last row; 0 without rows.
  std::uint32_t last_time() const { return rows_ == 0 ? 0 : times_[rows_ - 1]; }
  const RowList* adv_actor_rows(std::uint32_t id) const;

  // Matching row numbers, ascending; with `first`, at most one.
  RowList filter(const Filter& filter, bool first) const;

  PullEventStore();
  PullEventStore(PullEventStore&&) noexcept;
  PullEventStore& operator=(PullEventStore&&) noexcept;
  ~PullEventStore();

 private:
  struct Indexes;
  const Indexes& indexes() const;

  std::vector<columnar::RecordBatch> batches_;
  std::size_t rows_ = 0;
  std::unique_ptr<Loc[]> locs_;  // rows_ of each, written once while building
  std::unique_ptr<std::uint32_t[]> times_;
  std::vector<StoreColumn> columns_;
  std::vector<std::string> column_names_;  // table names of columns_
  // Last: its helper threads read the members above until they are joined.
  std::unique_ptr<Indexes> indexes_;
};

// The store of the events table of `video`'s package, with the rows above the
// cut left out. Err: "{path}: {system error}", "parquet: ..." texts.
Result<PullEventStore, std::string> engine_pull_columns(const std::filesystem::path& video,
                                                        std::optional<std::uint32_t> cut);

// The matching rows of one filter.
inline PullEventStore::RowList filter_events_for_script(const PullEventStore& store,
                                                        const Filter& filter, bool first) {
  return store.filter(filter, first);
}

}  // namespace dl::scripting
