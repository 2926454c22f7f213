// The scan of a pull's events table that every query and view shares
// (internal). A scan names its columns once, as a list of needs: each a
// column of the table in the one type the scans read it in (the fields
// below), and what the scan makes of it when the file lacks it or holds it
// in another type. event_columns checks the list against the file's schema
// once; for_each_batch then hands the body every batch in file order, as an
// EventBatch whose columns are read by field. Every batch has the schema's
// columns, so the verdict on the list holds for each of them; it takes
// effect where the body would first be called, so that a table without rows
// fails no column rule and an unreadable first batch still fails as such.
// One thread: the scan's caller's (the table reads ahead on its own helpers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "analysis/frame.hpp"

namespace dl::analysis::detail {

// A column of the events table, read as a View (a Column<T> or TextColumn)
// of exactly `type`.
template <typename View>
struct EventField {
  const char* name;
  columnar::Type type;
};

// The events table's columns as the scans read them.
namespace field {
using columnar::Type;
inline constexpr EventField<U32Column> kTMs{"t_ms", Type::UInt32};
inline constexpr EventField<TextColumn> kEventType{"event_type", Type::Utf8};
inline constexpr EventField<U32Column> kSourceActorId{"source_actor_id", Type::UInt32};
inline constexpr EventField<U32Column> kDestActorId{"dest_actor_id", Type::UInt32};
inline constexpr EventField<U32Column> kSpellId{"spell_id", Type::UInt32};
inline constexpr EventField<U32Column> kExtraSpellId{"extra_spell_id", Type::UInt32};
inline constexpr EventField<U32Column> kShieldSpellId{"shield_spell_id", Type::UInt32};
inline constexpr EventField<U32Column> kStacks{"stacks", Type::UInt32};
inline constexpr EventField<U8Column> kSchool{"school", Type::UInt8};
inline constexpr EventField<I64Column> kAmount{"amount", Type::Int64};
inline constexpr EventField<I64Column> kOverhealing{"overhealing", Type::Int64};
inline constexpr EventField<I64Column> kAbsorbed{"absorbed", Type::Int64};
inline constexpr EventField<I64Column> kRawAmount{"raw_amount", Type::Int64};
inline constexpr EventField<BoolColumn> kCritical{"critical", Type::Boolean};
inline constexpr EventField<TextColumn> kMissType{"miss_type", Type::Utf8};
inline constexpr EventField<TextColumn> kAuraType{"aura_type", Type::Utf8};
inline constexpr EventField<I64Column> kCurrentHp{"current_hp", Type::Int64};
inline constexpr EventField<I64Column> kMaxHp{"max_hp", Type::Int64};
inline constexpr EventField<U32Column> kAdvActorId{"adv_actor_id", Type::UInt32};
inline constexpr EventField<Column<float>> kPosX{"pos_x", Type::Float32};
inline constexpr EventField<Column<float>> kPosY{"pos_y", Type::Float32};
inline constexpr EventField<Column<float>> kFacing{"facing", Type::Float32};
inline constexpr EventField<U32Column> kUiMapId{"ui_map_id", Type::UInt32};
inline constexpr EventField<I32Column> kAdvPowerType{"adv_power_type", Type::Int32};
inline constexpr EventField<I64Column> kAdvPowerCurrent{"adv_power_current", Type::Int64};
inline constexpr EventField<U8Column> kSourceMarker{"source_marker", Type::UInt8};
inline constexpr EventField<U8Column> kDestMarker{"dest_marker", Type::UInt8};
}  // namespace field

// What a scan makes of a column of its list that the file lacks or holds in
// another type.
enum class IfLacking : std::uint8_t {
  kNull,    // the column reads as all null
  kFail,    // the scan fails with the need's text
  kNoRows,  // no batch gives a row; the batches are still read (and may fail)
  kStop,    // the scan ends, successfully, at its first batch (the caller asks the verdict)
};

// One column of a scan's list.
struct Need {
  template <typename View>
  constexpr Need(EventField<View> f, IfLacking lacking = IfLacking::kNull,
                 const char* failure = nullptr)
      : name(f.name), type(f.type), if_absent(lacking), if_mistyped(lacking), text(failure) {}
  // Absent and of another type taken apart.
  template <typename View>
  constexpr Need(EventField<View> f, IfLacking absent, IfLacking mistyped, const char* failure)
      : name(f.name), type(f.type), if_absent(absent), if_mistyped(mistyped), text(failure) {}

  const char* name;
  columnar::Type type;
  IfLacking if_absent;
  IfLacking if_mistyped;
  const char* text;  // the failure text, for kFail
};

// The names of a list, as EventsTable::open takes them.
std::vector<std::string> column_names(std::span<const Need> needs);

// The verdict of a scan's list on one table, taken in this order: kStop when
// a lacking column stops the scan; kFail, with the text of the first lacking
// column (in list order) that fails it; kNoRows when a lacking column takes
// every row; else kNull (nothing lacks but columns that read as null).
class EventColumns {
 public:
  IfLacking verdict() const { return verdict_; }
  // The failure text, for kFail.
  const char* failure() const { return failure_; }
  // Nothing lacks but columns that read as null: no batch can fail a column
  // rule, so batches may be judged and left out before they are decoded.
  bool complete() const { return verdict_ == IfLacking::kNull; }

 private:
  friend EventColumns event_columns(const EventsTable& table, std::span<const Need> needs);
  IfLacking verdict_ = IfLacking::kNull;
  const char* failure_ = nullptr;
};

// Checks `needs` against the schema of `table` (opened with column_names of
// the same list).
EventColumns event_columns(const EventsTable& table, std::span<const Need> needs);

// One batch of a scan, its columns read by field: a column the verdict lets
// through is there in its type; one that reads as null, or a field outside
// the scan's list, reads as absent.
class EventBatch {
 public:
  explicit EventBatch(const columnar::RecordBatch& batch) : batch_(batch) {}
  size_t num_rows() const { return batch_.num_rows; }
  template <typename View>
  View operator[](const EventField<View>& f) const {
    if constexpr (std::is_same_v<View, TextColumn>) {
      return TextColumn(batch_, f.name);
    } else {
      return View(batch_, f.name, f.type);
    }
  }
  // The column's array itself, or null when absent or of another type.
  template <typename View>
  const columnar::Array* array(const EventField<View>& f) const {
    return batch_.column(f.name, f.type);
  }

 private:
  const columnar::RecordBatch& batch_;
};

// Runs a scan's body on one batch as a function of its own, so that the
// body's row loop is compiled apart from the batch loop around it (with the
// registers to itself); one direct call per batch.
template <typename Body>
[[gnu::noinline]] void run_body(Body& body, const EventBatch& batch) {
  body(batch);
}

// What a scan does with a batch that cannot be read.
enum class Unreadable : std::uint8_t {
  kFails,    // the scan fails with the batch's failure text
  kSkipped,  // the scan goes on with the next batch
};

// Calls body(const EventBatch&) for every batch of `table` in file order,
// under the verdict of `columns` (event_columns of the table). Err: the
// verdict's failure text, or a batch's (with Unreadable::kFails).
template <typename Body>
QueryResult<void> for_each_batch(EventsTable& table, const EventColumns& columns, Body&& body,
                                 Unreadable unreadable = Unreadable::kFails) {
  for (;;) {
    auto batch = table.next();
    if (!batch) {
      if (unreadable == Unreadable::kSkipped) continue;
      return Err(std::move(batch).error());
    }
    if (!*batch) return Ok();
    switch (columns.verdict()) {
      case IfLacking::kNull:
        run_body(body, EventBatch(**batch));
        break;
      case IfLacking::kFail:
        return Err(std::string(columns.failure()));
      case IfLacking::kStop:
        return Ok();
      case IfLacking::kNoRows:
        break;
    }
  }
}

// As for_each_batch, but when the columns are complete, a batch that
// wanted(const EventBatch&) rejects, judged on its `probe` columns alone
// (decoded first), is left out before its other columns are decoded; the
// body must take no row from such a batch.
template <typename Wanted, typename Body>
QueryResult<void> for_each_wanted_batch(EventsTable& table, const EventColumns& columns,
                                        const std::vector<std::string>& probe, Wanted&& wanted,
                                        Body&& body) {
  if (!columns.complete()) return for_each_batch(table, columns, std::forward<Body>(body));
  const std::function<bool(const columnar::RecordBatch&)> accepts =
      [&wanted](const columnar::RecordBatch& b) { return wanted(EventBatch(b)); };
  for (;;) {
    auto batch = table.next_where(probe, accepts);
    if (!batch) return Err(std::move(batch).error());
    if (!*batch) return Ok();
    run_body(body, EventBatch(**batch));
  }
}

// A probe for for_each_wanted_batch: whether the batch holds a row whose
// event_type is one of `types`.
std::function<bool(const EventBatch&)> has_event_type(std::vector<std::string_view> types);

}  // namespace dl::analysis::detail
