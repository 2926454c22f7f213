// Decoding one event's fields into a WclLineEvent: the unit fields, the spell
// prefix, the advanced-parameter block and the named trailing fields, plus the
// own layouts of SPELL_ABSORBED, SPELL_EXTRA_ATTACKS, PARTY_KILL,
// SPELL_CREATE and COMBATANT_INFO. Never fails: short lines leave values
// empty or absent. Views point into the line's fields (or the event's own
// storage for computed texts); a decoded line lives no longer than its line.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wcl-parser/lines.hpp"
#include "wcl-parser/tables.hpp"

namespace dl::wcl {

struct AdvancedParams {
  std::string_view info_guid;
  std::string_view owner_guid;
  int64_t current_hp = 0;
  int64_t max_hp = 0;
  double pos_x = 0;
  double pos_y = 0;
  int64_t ui_map_id = 0;
  double facing = 0;
  int64_t item_level = 0;
  int64_t power_type = 0;
  int64_t current_power = 0;
};

struct WclLineEvent {
  std::optional<int64_t> spell_id;
  std::string_view event_type;
  EventKind kind = EventKind::other;
  std::string_view source_guid, source_name, dest_guid, dest_name;
  std::optional<std::string_view> spell_name;
  std::optional<AdvancedParams> advanced;
  // Named fields as written, in schema order.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::optional<uint8_t> source_marker, dest_marker;
  bool advanced_present = false;
  // Storage of texts the decoder computed (combatant statistics).
  std::vector<std::string> owned;
  // FieldId -> 1 + index into `fields` of the first field added with add().
  std::array<uint8_t, kFieldIdCount> slots{};
  // The number of each of the first fields added with add(), by index
  // into `fields`.
  std::array<FieldId, 255> order{};

  // Appends a named field and indexes it by number.
  void add(FieldId id, std::string_view name, std::string_view value) {
    fields.emplace_back(name, value);
    if (fields.size() > order.size()) return;
    order[fields.size() - 1] = id;
    uint8_t& slot = slots[size_t(id)];
    if (id != FieldId::none && slot == 0) slot = uint8_t(fields.size());
  }
  // The named field, or nothing.
  std::optional<std::string_view> field(std::string_view name) const;
  // The field of that number, or nothing; only fields added with add()
  // (the decoders add all of theirs) are found.
  std::optional<std::string_view> field(FieldId id) const {
    uint8_t slot = slots[size_t(id)];
    if (slot == 0) return std::nullopt;
    return fields[slot - 1].second;
  }
  // Back to an empty event; the buffers are kept for the next line.
  void reset();
};

// Nothing when the tables do not know the event. `advanced_block_present` is
// read and updated from damage events.
std::optional<WclLineEvent> decode_event(const WclLookupTables& lookup,
                                         std::optional<bool>& advanced_block_present,
                                         const Fields& fields);
// The same into `out` (reset first); false when the tables do not know the
// event.
bool decode_event(const WclLookupTables& lookup, std::optional<bool>& advanced_block_present,
                  const Fields& fields, WclLineEvent& out);
// Decodes into `out` (which the caller reset) with `schema`, the caller's
// look-up of fields[0]; `event_type` is the name the row keeps (static text).
// decode_absorbed: SPELL_ABSORBED's own layout, likewise into a reset event.
void decode_with_schema(const WclLookupTables& lookup, const EventSchema& schema,
                        std::string_view event_type, std::optional<bool>& advanced_block_present,
                        const Fields& fields, WclLineEvent& out);
void decode_absorbed(const Fields& fields, WclLineEvent& out);
// The parts of decode_with_schema: the length of this log's advanced block
// (at most the tables' own); whether a line of `count` fields holds a block,
// by its length alone, when full blocks have `T` fields and this log's `N`;
// and the decoding once that is settled (`present`), which reads nothing else
// of the parser's state.
inline size_t log_block_length(const WclLookupTables& lookup) {
  return size_t(std::min(lookup.log_advanced_field_count, lookup.advanced_field_count));
}
bool advanced_block_guess(const EventSchema& schema, size_t count, size_t T, size_t N);
void decode_schema_line(const EventSchema& schema, std::string_view event_type, size_t T, size_t N,
                        bool present, const Fields& fields, WclLineEvent& out);
WclLineEvent decode_extra_attacks(const Fields& fields);
WclLineEvent decode_plain_event(std::string_view name, const Fields& fields, bool spell_prefix);
WclLineEvent wcl_decode_combatant_info(const Fields& fields, const WclLookupTables& lookup);

// The raid target marker 1..8 (0 for none) of a unit's raid flags; nothing
// for an absent or empty unit or unreadable flags.
std::optional<uint8_t> raid_target_marker(std::optional<std::string_view> guid,
                                          std::optional<std::string_view> raid_flags);

// A named field as a number: integers, or decimals truncated; "nil" and
// other text give nothing.
std::optional<int64_t> event_field_i64(const WclLineEvent& event, std::string_view name);
std::optional<int64_t> event_field_i64(const WclLineEvent& event, FieldId id);
// The same read of a field's text (nothing for an absent field).
std::optional<int64_t> text_i64(std::optional<std::string_view> text);
// The same read into `value`; false for nothing.
bool text_i64(std::string_view text, int64_t& value);
// Field `index` as a signed decimal, 0 when missing or unreadable;
// field_first_i64 reads only the part before the first "|".
int64_t field_i64(const Fields& fields, size_t index);
int64_t field_first_i64(const Fields& fields, size_t index);

// A GUID that names no unit: empty or sixteen zeros.
inline bool is_no_unit(std::string_view guid) { return guid.empty() || guid == "0000000000000000"; }

}  // namespace dl::wcl
