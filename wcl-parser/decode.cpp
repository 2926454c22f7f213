#include "wcl-parser/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "wcl-parser/lines.hpp"

namespace dl::wcl {

namespace {

// Plain decimals "[-]digits[.digits]" with at most 15 significant digits:
// the mantissa and the power of ten are exact doubles, so one division gives
// the correctly rounded value, as from_chars does.
bool fast_decimal(std::string_view s, double& value) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  static constexpr uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                        100000000, 1000000000, 10000000000, 100000000000,
                                        1000000000000, 10000000000000, 100000000000000,
                                        1000000000000000};
  // REQUIRES: a text that is not empty. The sign without a branch.
  const bool negative = s[0] == '-';
  s.remove_prefix(negative);
  const size_t k = s.size();
  if (k >= 3 && k <= 8) {
    // The usual short number in one word: find the dot, close the gap, read
    // the digits at once.
    const uint64_t w = digits::packed(s.data(), k);
    const uint64_t t = w ^ 0x2E2E2E2E2E2E2E2Eull;
    const uint64_t dots = (t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull;
    const size_t at = dots != 0 ? size_t(__builtin_ctzll(dots)) / 8 : 0;
    if (at != 0 && at + 1 < k) {
      const uint64_t low = (uint64_t(1) << (8 * at)) - 1;
      const uint64_t joined = digits::padded((w & low) | ((w >> 8) & ~low), k - 1);
      if (digits::all(joined)) {
        const double v = double(digits::value(joined)) / kPow10[k - 1 - at];
        value = negative ? -v : v;
        return true;
      }
    }
  }
  size_t dot = 0;
  while (dot < s.size() && s[dot] != '.') ++dot;
  const size_t frac_digits = dot < s.size() ? s.size() - dot - 1 : 0;
  if (dot + frac_digits > 15) return false;
  uint64_t whole = 0, frac = 0;
  if (!decimal_digits(s.data(), dot, whole)) return false;
  if (dot < s.size() && !decimal_digits(s.data() + dot + 1, frac_digits, frac)) return false;
  const double v = double(whole * kScale[frac_digits] + frac) / kPow10[frac_digits];
  value = negative ? -v : v;
  return true;
}

// A decimal number into `value`; false when the whole text does not read.
bool read_f64(std::string_view s, double& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  if (fast_decimal(s, value)) return true;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  value = v;
  return true;
}

// The raid target marker (see raid_target_marker) of a unit that is there.
bool target_marker(std::string_view guid, std::string_view raid_flags, uint8_t& marker) {
  if (is_no_unit(guid)) return false;
  while (raid_flags.size() >= 2 && raid_flags[0] == '0' && raid_flags[1] == 'x')
    raid_flags.remove_prefix(2);
  uint32_t v;
  if (!read_hex_u32(raid_flags, v)) return false;
  const uint32_t low = v & 0xff;
  marker = low == 0 ? 0 : uint8_t(__builtin_ctz(low) + 1);
  return true;
}

std::string_view at(const Fields& f, size_t i) { return i < f.size() ? f[i] : std::string_view(); }

void unit_fields(WclLineEvent& e, const Fields& f) {
  const size_t n = f.size();
  e.source_guid = n >= 2 ? f[1] : std::string_view();
  e.source_name = n >= 3 ? f[2] : std::string_view();
  e.dest_guid = n >= 6 ? f[5] : std::string_view();
  e.dest_name = n >= 7 ? f[6] : std::string_view();
  uint8_t marker;
  if (n >= 5 && target_marker(f[1], f[4], marker)) e.source_marker = marker;
  if (n >= 9 && target_marker(f[5], f[8], marker)) e.dest_marker = marker;
}

void spell_prefix(WclLineEvent& e, const Fields& f) {
  int64_t id;
  if (f.size() >= 10 && read_i64(f[9], id)) e.spell_id = id;
  if (f.size() >= 11) e.spell_name = f[10];
}

void put(WclLineEvent& e, const Fields& f, const SchemaField& sf, size_t pos) {
  if (pos < f.size()) e.add(sf.id, sf.name, f[pos]);
}
void put(WclLineEvent& e, const Fields& f, FieldId id, size_t pos) {
  if (pos < f.size()) e.add(id, field_name(id), f[pos]);
}

double f64_or_zero(const Fields& f, size_t i) {
  double v = 0;
  if (i >= f.size() || !read_f64(f[i], v)) return 0;
  return v;
}

}  // namespace

void decode_absorbed(const Fields& f, WclLineEvent& e) {
  e.event_type = "SPELL_ABSORBED";
  unit_fields(e, f);
  size_t b = 9;
  if (f.size() >= 22) {
    spell_prefix(e, f);
    b = 12;
  }
  put(e, f, FieldId::absorb_caster_guid, b);
  put(e, f, FieldId::shield_spell_id, b + 4);
  put(e, f, FieldId::shield_spell_name, b + 5);
  put(e, f, FieldId::absorbed, b + 7);
  put(e, f, FieldId::amount, b + 8);
  put(e, f, FieldId::critical, b + 9);
}

namespace {

bool is_unsigned_number(std::string_view s) { return parse_u32(s).has_value(); }

}  // namespace

void WclLineEvent::reset() {
  spell_id.reset();
  event_type = {};
  kind = EventKind::other;
  source_guid = source_name = dest_guid = dest_name = {};
  spell_name.reset();
  advanced.reset();
  fields.clear();
  source_marker.reset();
  dest_marker.reset();
  advanced_present = false;
  owned.clear();
  slots.fill(0);
}

std::optional<std::string_view> WclLineEvent::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

int64_t field_i64(const Fields& f, size_t i) {
  int64_t v = 0;
  if (i >= f.size() || !read_i64(f[i], v)) return 0;
  return v;
}

int64_t field_first_i64(const Fields& f, size_t i) {
  if (i >= f.size()) return 0;
  std::string_view s = f[i];
  // A short field: a plain loop instead of a library search.
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '|') {
      s = s.substr(0, k);
      break;
    }
  }
  int64_t v = 0;
  if (!read_i64(s, v)) return 0;
  return v;
}

std::optional<int64_t> text_i64(std::optional<std::string_view> text) {
  int64_t v;
  if (!text || !text_i64(*text, v)) return std::nullopt;
  return v;
}

bool text_i64(std::string_view text, int64_t& value) {
  // "nil" does not read as an integer: the common integer first.
  if (read_i64(text, value)) return true;
  double d;
  if (text == "nil" || !read_f64(text, d)) return false;
  if (std::isnan(d)) {
    value = 0;
    return true;
  }
  const double t = std::trunc(d);
  if (t >= 9223372036854775807.0)
    value = std::numeric_limits<int64_t>::max();
  else if (t <= -9223372036854775808.0)
    value = std::numeric_limits<int64_t>::min();
  else
    value = int64_t(t);
  return true;
}

std::optional<int64_t> event_field_i64(const WclLineEvent& e, std::string_view name) {
  return text_i64(e.field(name));
}

std::optional<int64_t> event_field_i64(const WclLineEvent& e, FieldId id) {
  return text_i64(e.field(id));
}

std::optional<uint8_t> raid_target_marker(std::optional<std::string_view> guid,
                                          std::optional<std::string_view> raid_flags) {
  uint8_t marker;
  if (!guid || !raid_flags || !target_marker(*guid, *raid_flags, marker)) return std::nullopt;
  return marker;
}

std::optional<WclLineEvent> decode_event(const WclLookupTables& lookup,
                                         std::optional<bool>& advanced_block_present,
                                         const Fields& f) {
  WclLineEvent e;
  if (!decode_event(lookup, advanced_block_present, f, e)) return std::nullopt;
  return e;
}

bool decode_event(const WclLookupTables& lookup, std::optional<bool>& advanced_block_present,
                  const Fields& f, WclLineEvent& e) {
  e.reset();
  if (f.empty()) return false;
  if (f[0] == "SPELL_ABSORBED") {
    decode_absorbed(f, e);
    return true;
  }
  const EventSchema* schema = lookup.schema(f[0]);
  if (!schema && f[0] == "SPELL_PERIODIC_MISSED") schema = lookup.schema("SPELL_MISSED");
  if (!schema) return false;
  // Keep the name as static text when the tables have it (rows outlive lines).
  decode_with_schema(
      lookup, *schema,
      f[0] == schema->name ? schema->name : std::string_view("SPELL_PERIODIC_MISSED"),
      advanced_block_present, f, e);
  return true;
}

void decode_with_schema(const WclLookupTables& lookup, const EventSchema& schema,
                        std::string_view event_type, std::optional<bool>& advanced_block_present,
                        const Fields& f, WclLineEvent& e) {
  const size_t T = lookup.advanced_field_count;
  const size_t N = log_block_length(lookup);
  bool present = false;
  if (schema.has_advanced_block && !schema.is_special) {
    const bool guess = advanced_block_guess(schema, f.size(), T, N);
    if (schema.ends_in_damage) advanced_block_present = guess;
    present = advanced_block_present.value_or(guess);
  }
  decode_schema_line(schema, event_type, T, N, present, f, e);
}

bool advanced_block_guess(const EventSchema& schema, size_t count, size_t T, size_t N) {
  const size_t base = schema.has_spell_prefix ? 12 : 9;
  int64_t suffix = int64_t(schema.max_position) - int64_t(base + T) + 1;
  if (suffix < 0) suffix = 0;
  int64_t with = std::llabs(int64_t(count) - int64_t(base + N + suffix));
  int64_t without = std::llabs(int64_t(count) - int64_t(base + suffix));
  return with <= without;
}

void decode_schema_line(const EventSchema& schema, std::string_view event_type, size_t T, size_t N,
                        bool present, const Fields& f, WclLineEvent& e) {
  e.event_type = event_type;
  e.kind = schema.kind;
  if (schema.is_special) {
    for (const SchemaField& sf : schema.fields) put(e, f, sf, sf.position);
    return;
  }
  unit_fields(e, f);
  size_t base = 9;
  if (schema.has_spell_prefix) {
    spell_prefix(e, f);
    base = 12;
  }
  // Positions count a block of T fields; this log's block has N. Shorter
  // blocks lack fields in their middle, so the read offsets count from the
  // block's end, and the named fields move down by the missing ones.
  // tail + k: the field at offset k of a full block, in this log's block
  // (offsets 0 to 3 are the same in every length).
  const size_t tail = base + N - T;
  if (present) {
    AdvancedParams& a = e.advanced.emplace();
    a.info_guid = at(f, base);
    a.owner_guid = at(f, base + 1);
    a.current_hp = field_i64(f, base + 2);
    a.max_hp = field_i64(f, base + 3);
    a.power_type = field_first_i64(f, tail + 10);
    a.current_power = field_first_i64(f, tail + 11);
    a.pos_x = f64_or_zero(f, tail + 14);
    a.pos_y = f64_or_zero(f, tail + 15);
    a.ui_map_id = field_i64(f, tail + 16);
    a.facing = f64_or_zero(f, tail + 17);
    a.item_level = field_i64(f, tail + 18);
    e.advanced_present = true;
  }
  for (const SchemaField& sf : schema.fields) {
    size_t p = sf.position;
    if (schema.has_advanced_block) p -= present ? T - N : T;
    put(e, f, sf, p);
  }
}

WclLineEvent decode_extra_attacks(const Fields& f) {
  WclLineEvent e;
  e.event_type = "SPELL_EXTRA_ATTACKS";
  unit_fields(e, f);
  spell_prefix(e, f);
  put(e, f, FieldId::amount, 12);
  return e;
}

WclLineEvent decode_plain_event(std::string_view name, const Fields& f, bool with_spell) {
  WclLineEvent e;
  e.event_type = name;
  e.kind = event_kind(name);
  unit_fields(e, f);
  if (with_spell) spell_prefix(e, f);
  return e;
}

WclLineEvent wcl_decode_combatant_info(const Fields& f, const WclLookupTables& lookup) {
  WclLineEvent e;
  e.event_type = "COMBATANT_INFO";
  e.kind = EventKind::combatant_info;
  e.owned.reserve(16);
  auto put_owned = [&](FieldId key, std::string text) {
    e.owned.push_back(std::move(text));
    e.add(key, field_name(key), e.owned.back());
  };
  const size_t n = f.size();
  e.add(FieldId::player_guid, "player_guid", n >= 2 ? f[1] : std::string_view());
  e.source_guid = n >= 2 ? f[1] : std::string_view();
  size_t L = n;
  for (size_t i = 1; i < n; ++i) {
    if (!f[i].empty() && (f[i][0] == '(' || f[i][0] == '[')) {
      L = i;
      break;
    }
  }
  if (L == n) return e;
  std::optional<uint32_t> primary;
  for (size_t i : {size_t(3), size_t(4), size_t(6)}) {
    if (i < n)
      if (auto v = parse_u32(f[i])) primary = std::max(primary.value_or(0), *v);
  }
  auto stat = [&](FieldId key, std::optional<uint32_t> v) {
    if (v) put_owned(key, std::to_string(*v));
  };
  auto before = [&](size_t d) -> std::optional<uint32_t> {
    if (L < d) return std::nullopt;
    return parse_u32(f[L - d]);
  };
  stat(FieldId::primary_stat, primary);
  stat(FieldId::stamina, n >= 6 ? parse_u32(f[5]) : std::nullopt);
  stat(FieldId::crit_rating, before(15));
  stat(FieldId::speed_rating, before(12));
  stat(FieldId::leech_rating, before(11));
  stat(FieldId::haste_rating, before(10));
  stat(FieldId::avoidance_rating, before(7));
  stat(FieldId::mastery_rating, before(6));
  stat(FieldId::versatility_rating, before(5));
  for (size_t d = 1; d <= 3 && d <= L; ++d) {
    auto id = parse_i64(f[L - d]);
    if (id && *id >= 0 && lookup.spec(uint64_t(*id))) {
      put_owned(FieldId::spec_id, std::to_string(*id));
      break;
    }
  }
  std::vector<std::string_view> square;
  for (size_t i = 1; i < n; ++i)
    if (!f[i].empty() && f[i][0] == '[') square.push_back(f[i]);
  auto strip = [](std::string_view s) {
    s = trim(s);
    if (!s.empty() && (s.front() == '[' || s.front() == '(')) s.remove_prefix(1);
    if (!s.empty() && (s.back() == ']' || s.back() == ')')) s.remove_suffix(1);
    return s;
  };
  if (!square.empty()) {
    std::string_view gear = strip(square.size() >= 2 ? square[1] : square[0]);
    put_owned(FieldId::gear_count,
              gear.empty() ? "0" : std::to_string(split_event_fields(gear).size()));
  }
  for (std::string_view list : square) {
    std::string_view inner = strip(list);
    if (inner.empty()) continue;
    Fields items;
    split_event_fields(inner, items);
    if (items.size() < 3 || items.size() % 3 != 0) continue;
    bool ok = true;
    for (size_t i = 0; i < items.size() && ok; i += 3) {
      std::string_view g = items[i];
      bool guid_ok = (g.size() >= 7 && g.substr(0, 7) == "Player-") ||
                     (g.size() >= 9 && g.substr(0, 9) == "Creature-") ||
                     (g.size() >= 4 && g.substr(0, 4) == "Pet-");
      ok = guid_ok && is_unsigned_number(items[i + 1]) && is_unsigned_number(items[i + 2]);
    }
    if (!ok) continue;
    std::string joined;
    for (size_t i = 0; i < items.size(); i += 3) {
      if (i) joined += ';';
      joined.append(items[i]).append(",").append(items[i + 1]).append(",").append(items[i + 2]);
    }
    put_owned(FieldId::prepull_auras, std::move(joined));
    break;
  }
  return e;
}

}  // namespace dl::wcl
