/*
 * Prepares a scan of the events table: it lists the needed columns, folds what each absent or
 * mistyped one calls for into a single verdict, and builds a test for batches holding given event
 * types.
 */
#include "analysis/detail/event_scan.hpp"

#include <algorithm>

namespace dl::analysis::detail {

std::vector<std::string> column_names(std::span<const Need> needs) {
  std::vector<std::string> names;
  names.reserve(needs.size());
  for (const Need& need : needs) names.emplace_back(need.name);
  return names;
}

// kStop returns at once and drops a failure text found earlier. Among several kFail needs the
// first one's text stays, and kNoRows replaces only kNull.
EventColumns event_columns(const EventsTable& table, std::span<const Need> needs) {
  EventColumns out;
  bool no_rows = false;
  for (const Need& need : needs) {
    const std::optional<columnar::Type> type = table.column_type(need.name);
    if (type == need.type) continue;
    const IfLacking lacking = type ? need.if_mistyped : need.if_absent;
    if (lacking == IfLacking::kStop) {
      out.verdict_ = IfLacking::kStop;
      out.failure_ = nullptr;
      return out;
    }
    if (lacking == IfLacking::kFail && out.verdict_ != IfLacking::kFail) {
      out.verdict_ = IfLacking::kFail;
      out.failure_ = need.text;
    }
    no_rows = no_rows || lacking == IfLacking::kNoRows;
  }
  if (out.verdict_ == IfLacking::kNull && no_rows) out.verdict_ = IfLacking::kNoRows;
  return out;
}

// The predicate keeps views, so the characters behind `types` must outlive it.
std::function<bool(const EventBatch&)> has_event_type(std::vector<std::string_view> types) {
  return [wanted = std::move(types)](const EventBatch& b) {
    const TextColumn type = b[field::kEventType];
    const TextClasses<bool> match(type, [&](std::string_view t) {
      return std::find(wanted.begin(), wanted.end(), t) != wanted.end();
    });
    // An entry may match without any row using it, so a match here still needs the row loop.
    if (!match.any_other_than(false)) return false;
    for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
      if (type.has(i) && match.at(i)) return true;
    }
    return false;
  };
}

}  // namespace dl::analysis::detail
