// Meter rows in columns: the form "meter-columns" in which a page may take
// the answer of "get_meter_events" instead of its JSON text. It holds exactly
// what the JSON text holds (a value the text leaves out is absent here too),
// packed per column, so that a page reads millions of rows without parsing
// text. All numbers little-endian.
//
//   answer  "DLMC", u32 version (1), u32 rows, u32 blocks; then the blocks
//   block   u32 size (the whole block's bytes, a multiple of 8), u32 rows,
//           u32 texts, u32 0; `texts` times u32 length and that many bytes
//           of UTF-8 (the block's own text table); zeros up to a multiple
//           of 8; then the 16 columns below, in this order
//   column  u8 code, u8 width, u16 0, u32 entries; then, by code:
//             0 one value for every row: f64
//             1 f64 base, then per row an unsigned offset of `width` bytes
//               (1, 2 or 4); the offset with all bits set is an absent value
//             2 `entries` f64 values, then per row an index into them of
//               `width` bytes (1 or 2)
//             3 per row an f64
//           and zeros up to a multiple of 8
//
// Columns, each value a number (an absent one is NaN): t, ms, source,
// target, spell_id, kind, amount, over, pet, pet_name, crit, absorbed, miss,
// raw, victim, shield. Texts (source, kind, pet_name, miss, victim) are
// indexes into the block's text table; flags (pet, crit, shield) are 0 or 1.
// As in the JSON text, absorbed 0 and shield false are absent. Integers of
// 64 bits are the f64 nearest to them, as a JSON reader gives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/meter.hpp"
#include "records/meter_events.hpp"

namespace dl::records {

inline constexpr std::string_view kMeterColumnsForm = "meter-columns";
inline constexpr std::size_t kMeterColumnsBlockRows = 16384;

// The rows in the column form, `block_rows` (1 to 65,536) to a block; blocks
// are packed by up to `threads` threads at once.
std::string encode_damage_events_columns(const std::vector<DamageEvent>& rows, unsigned threads,
                                         std::size_t block_rows = kMeterColumnsBlockRows);
std::string encode_damage_events_columns(const MeterEvents& rows, unsigned threads,
                                         std::size_t block_rows = kMeterColumnsBlockRows);

}  // namespace dl::records
