#include "wcl-parser/output.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "columnar/arrow.hpp"
#include "columnar/parquet_writer.hpp"
#include "json/write.hpp"

namespace dl::wcl {

namespace col = dl::columnar;

std::string_view unit_type_text(UnitType type) {
  switch (type) {
    case UnitType::player:
      return "player";
    case UnitType::pet:
      return "pet";
    case UnitType::creature:
      return "creature";
    case UnitType::other:
      return "other";
  }
  return "other";
}

std::string_view fight_kind_text(FightKind kind) {
  switch (kind) {
    case FightKind::raid:
      return "raid";
    case FightKind::mythic_plus:
      return "mythic_plus";
    case FightKind::trash:
      return "trash";
  }
  return "raid";
}

std::string WclError::display() const {
  switch (kind) {
    case Kind::Parquet:
      return "parquet: " + message;
    case Kind::Json:
      return "json: " + message;
    case Kind::Io:
      return "io: " + message;
  }
  return message;
}

namespace {

struct FightWindow {
  int64_t start_ms;
  int64_t end_ms;
};

WclError parquet_error(std::string_view step, const col::Error& e) {
  return WclError{WclError::Kind::Parquet, std::string(step) + e.message};
}

template <typename T>
void put(col::Array& a, const Opt<T>& v) {
  if (v.has)
    a.append<T>(v.v);
  else
    a.append_null();
}

bool put_text(col::Array& a, const OptText& v) {
  if (!v) {
    a.append_null();
    return true;
  }
  return a.append_text(*v);
}

}  // namespace

namespace {

// The selection; without its event rows when `with_events` is false.
WclParser select_tables(const WclParser& state, const std::vector<uint32_t>& fight_ids,
                        bool with_events) {
  std::unordered_set<uint32_t> chosen(fight_ids.begin(), fight_ids.end());
  std::vector<FightWindow> windows;
  for (const WclFight& f : state.fights)
    if (chosen.count(f.fight_id))
      windows.push_back({f.start_ms, f.end_ms.value_or(std::numeric_limits<int64_t>::max())});
  WclParser out;
  out.meta = state.meta;
  out.actors = state.actors;
  out.spell_names = state.spell_names;
  out.texts = state.texts;
  for (const WclFight& f : state.fights)
    if (chosen.count(f.fight_id)) out.fights.push_back(f);
  if (with_events)
    for (const WclEvent& e : state.events)
      if (chosen.count(e.fight_id)) out.events.push_back(e);
  for (const WclDeath& d : state.deaths)
    if (chosen.count(d.fight_id)) out.deaths.push_back(d);
  for (const WclParse& p : state.parses)
    if (chosen.count(p.fight_id)) out.parses.push_back(p);
  auto overlaps = [&](int64_t start, std::optional<int64_t> end, int64_t lead) {
    for (const FightWindow& w : windows) {
      // Saturating: a lead before the smallest time keeps everything.
      int64_t from = w.start_ms < std::numeric_limits<int64_t>::min() + lead
                         ? std::numeric_limits<int64_t>::min()
                         : w.start_ms - lead;
      if (start <= w.end_ms && (!end || *end >= from)) return true;
    }
    return false;
  };
  for (const WclAura& a : state.auras)
    if (overlaps(a.start_ms, a.end_ms, 0)) out.auras.push_back(a);
  for (const WclCast& c : state.casts)
    if (overlaps(c.start_ms, c.end_ms, 20'000)) out.casts.push_back(c);
  for (const WclCooldown& c : state.cooldowns)
    if (overlaps(c.start_ms, c.end_ms, 0)) out.cooldowns.push_back(c);
  return out;
}

}  // namespace

WclParser select_fight_tables(const WclParser& state, const std::vector<uint32_t>& fight_ids) {
  return select_tables(state, fight_ids, true);
}

namespace {

// Rows picked out of the state by pointer, so the selection need not copy them.
struct RowRefs {
  std::vector<const WclEvent*> rows;
  size_t size() const { return rows.size(); }
  const WclEvent& operator[](size_t i) const { return *rows[i]; }
};

template <typename Rows>
Result<std::string, WclError> build_columns(const Rows& rows) {
  using T = col::Type;
  static const std::vector<col::Field> kFields = {
      {"fight_id", T::UInt32, false},
      {"t_ms", T::UInt32, false},
      {"event_type", T::Utf8, false},
      {"source_actor_id", T::UInt32, false},
      {"dest_actor_id", T::UInt32, false},
      {"spell_id", T::UInt32, true},
      {"amount", T::Int64, true},
      {"overhealing", T::Int64, true},
      {"overkill", T::Int32, true},
      {"absorbed", T::Int64, true},
      {"resisted", T::Int64, true},
      {"blocked", T::Int64, true},
      {"critical", T::Boolean, true},
      {"miss_type", T::Utf8, true},
      {"school", T::UInt8, true},
      {"aura_type", T::Utf8, true},
      {"stacks", T::UInt32, true},
      {"power_type", T::Int32, true},
      {"over_energize", T::Int64, true},
      {"adv_power_type", T::Int32, true},
      {"adv_power_current", T::Int64, true},
      {"adv_actor_id", T::UInt32, true},
      {"extra_spell_id", T::UInt32, true},
      {"fail_reason", T::Utf8, true},
      {"ability_hint", T::Utf8, true},
      {"environmental_type", T::Utf8, true},
      {"ui_map_id", T::UInt32, true},
      {"pos_x", T::Float32, true},
      {"pos_y", T::Float32, true},
      {"facing", T::Float32, true},
      {"is_off_hand", T::Boolean, true},
      {"current_hp", T::Int64, true},
      {"max_hp", T::Int64, true},
      {"support_actor_id", T::UInt32, true},
      {"absorb_caster_id", T::UInt32, true},
      {"shield_spell_id", T::UInt32, true},
      {"raw_amount", T::Int64, true},
      {"source_marker", T::UInt8, true},
      {"dest_marker", T::UInt8, true},
  };
  col::Schema schema;
  schema.fields = kFields;
  schema.metadata = {{kPackageVersionKey, kPackageVersion}};
  col::WriterProperties props;
  props.compression = col::Compression::Snappy;
  props.statistics = true;
  props.max_row_group_rows = 65'536;
  // Columns are filled one row group at a time and reused, so the whole table
  // is never held twice.
  const size_t n = rows.size();
  const size_t group_rows = std::min(n, props.max_row_group_rows);
  std::vector<col::Array> c;
  c.reserve(kFields.size());
  for (const col::Field& f : kFields) {
    c.emplace_back(f.type);
    size_t text = 0;
    if (f.name == "event_type")
      text = 20;
    else if (f.name == "ability_hint")
      text = 3;
    else if (f.type == T::Utf8)
      text = 5;
    c.back().reserve(group_rows, group_rows * text);
  }
  auto batch = col::RecordBatch::make(schema, std::move(c));
  if (!batch) return Err(parquet_error("record batch: ", batch.error()));
  auto writer = col::ParquetWriter::open(schema, props);
  if (!writer) return Err(parquet_error("writer init: ", writer.error()));
  std::vector<col::Array>& cols = batch->columns;
  // Rows [from, to) into the reused columns.
  auto fill = [&](size_t from, size_t to) {
    for (col::Array& a : cols) a.clear();
    bool text_ok = true;
    for (size_t row_idx = from; row_idx < to; ++row_idx) {
      const WclEvent& r = rows[row_idx];
      cols[0].append<uint32_t>(r.fight_id);
      cols[1].append<uint32_t>(r.t_ms);
      text_ok &= cols[2].append_text(r.event_type);
      cols[3].append<uint32_t>(r.source_actor_id);
      cols[4].append<uint32_t>(r.dest_actor_id);
      put(cols[5], r.spell_id);
      put(cols[6], r.amount);
      put(cols[7], r.overhealing);
      put(cols[8], r.overkill);
      put(cols[9], r.absorbed);
      put(cols[10], r.resisted);
      put(cols[11], r.blocked);
      put(cols[12], r.critical);
      text_ok &= put_text(cols[13], r.miss_type);
      put(cols[14], r.school);
      text_ok &= put_text(cols[15], r.aura_type);
      put(cols[16], r.stacks);
      put(cols[17], r.power_type);
      put(cols[18], r.over_energize);
      put(cols[19], r.adv_power_type);
      put(cols[20], r.adv_power_current);
      put(cols[21], r.adv_actor_id);
      put(cols[22], r.extra_spell_id);
      text_ok &= put_text(cols[23], r.fail_reason);
      text_ok &= put_text(cols[24], r.ability_hint);
      text_ok &= put_text(cols[25], r.environmental_type);
      put(cols[26], r.ui_map_id);
      put(cols[27], r.pos_x);
      put(cols[28], r.pos_y);
      put(cols[29], r.facing);
      put(cols[30], r.is_off_hand);
      put(cols[31], r.current_hp);
      put(cols[32], r.max_hp);
      put(cols[33], r.support_actor_id);
      put(cols[34], r.absorb_caster_id);
      put(cols[35], r.shield_spell_id);
      put(cols[36], r.raw_amount);
      put(cols[37], r.source_marker);
      put(cols[38], r.dest_marker);
      if (!text_ok) return false;
    }
    batch->num_rows = to - from;
    return true;
  };
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    while (end < n && rows[end].fight_id == rows[start].fight_id) ++end;
    // Pieces of one row group each: the writer closes groups at the same rows
    // as when the run is written at once.
    for (size_t from = start; from < end; from += group_rows) {
      size_t to = std::min(end, from + group_rows);
      if (!fill(from, to))
        return Err(parquet_error("record batch: ", {"text column passes the 32-bit offset range"}));
      if (auto s = writer->write(*batch, 0, to - from); !s)
        return Err(parquet_error("write: ", s.error()));
    }
    if (auto s = writer->flush(); !s) return Err(parquet_error("flush: ", s.error()));
    start = end;
  }
  auto file = writer->close();
  if (!file) return Err(parquet_error("close: ", file.error()));
  return std::move(*file);
}

}  // namespace

Result<std::string, WclError> build_event_columns(const std::vector<WclEvent>& rows) {
  return build_columns(rows);
}

namespace {

template <typename T>
void opt_u(json::Writer& w, const std::optional<T>& v) {
  if (v)
    w.u64(uint64_t(*v));
  else
    w.null();
}
void opt_i(json::Writer& w, const std::optional<int64_t>& v) {
  if (v)
    w.i64(*v);
  else
    w.null();
}
void opt_b(json::Writer& w, const std::optional<bool>& v) {
  if (v)
    w.boolean(*v);
  else
    w.null();
}
void opt_s(json::Writer& w, const std::optional<std::string>& v) {
  if (v)
    w.string(*v);
  else
    w.null();
}

}  // namespace

Result<std::string, WclError> serialize_log_tables(const WclParser& s) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("meta");
  w.begin_object();
  w.key("format_version"), w.u64(s.meta.format_version);
  w.key("advanced_logging"), w.boolean(s.meta.advanced_logging);
  w.key("build_version"), w.string(s.meta.build_version);
  w.key("parser_version"), w.string(s.meta.parser_version);
  w.end_object();

  w.key("actors");
  w.begin_array();
  for (const WclActor& a : s.actors) {
    w.begin_object();
    w.key("actor_id"), w.u64(a.actor_id);
    w.key("guid"), w.string(a.guid);
    w.key("name"), w.string(a.name);
    w.key("unit_type"), w.string(unit_type_text(a.unit_type));
    w.key("owner_actor_id"), opt_u(w, a.owner_actor_id);
    w.key("npc_id"), opt_u(w, a.npc_id);
    w.key("class"), opt_s(w, a.class_name);
    w.key("spec"), opt_s(w, a.spec);
    const std::pair<const char*, const std::optional<uint32_t>*> stats[] = {
        {"spec_id", &a.spec_id},
        {"ilvl", &a.ilvl},
        {"gear_count", &a.gear_count},
        {"primary_stat", &a.primary_stat},
        {"stamina", &a.stamina},
        {"crit_rating", &a.crit_rating},
        {"speed_rating", &a.speed_rating},
        {"leech_rating", &a.leech_rating},
        {"haste_rating", &a.haste_rating},
        {"avoidance_rating", &a.avoidance_rating},
        {"mastery_rating", &a.mastery_rating},
        {"versatility_rating", &a.versatility_rating},
    };
    for (const auto& [key, value] : stats) w.key(key), opt_u(w, *value);
    w.end_object();
  }
  w.end_array();

  w.key("fights");
  w.begin_array();
  for (const WclFight& f : s.fights) {
    w.begin_object();
    w.key("fight_id"), w.u64(f.fight_id);
    w.key("kind"), w.string(fight_kind_text(f.kind));
    w.key("encounter_name"), opt_s(w, f.encounter_name);
    w.key("encounter_id"), opt_u(w, f.encounter_id);
    w.key("difficulty"), opt_u(w, f.difficulty);
    w.key("group_size"), opt_u(w, f.group_size);
    w.key("success"), opt_b(w, f.success);
    w.key("start_ms"), w.i64(f.start_ms);
    w.key("end_ms"), opt_i(w, f.end_ms);
    w.key("keystone_level"), opt_u(w, f.keystone_level);
    w.key("affixes");
    w.begin_array();
    for (uint32_t affix : f.affixes) w.u64(affix);
    w.end_array();
    w.key("encounters");
    w.begin_array();
    for (const WclEncounter& e : f.encounters) {
      w.begin_object();
      w.key("encounter_id"), w.u64(e.encounter_id);
      w.key("encounter_name"), w.string(e.encounter_name);
      w.key("difficulty"), opt_u(w, e.difficulty);
      w.key("group_size"), opt_u(w, e.group_size);
      w.key("success"), opt_b(w, e.success);
      w.key("start_ms"), w.i64(e.start_ms);
      w.key("end_ms"), opt_i(w, e.end_ms);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();

  w.key("auras");
  w.begin_array();
  for (const WclAura& a : s.auras) {
    w.begin_object();
    w.key("spell_id"), w.u64(a.spell_id);
    w.key("source_id"), w.u64(a.source_id);
    w.key("target_id"), w.u64(a.target_id);
    w.key("start_ms"), w.i64(a.start_ms);
    w.key("end_ms"), opt_i(w, a.end_ms);
    w.key("aura_type"), opt_s(w, a.aura_type);
    w.key("max_stacks"), w.u64(a.max_stacks);
    w.end_object();
  }
  w.end_array();

  w.key("casts");
  w.begin_array();
  for (const WclCast& c : s.casts) {
    w.begin_object();
    w.key("spell_id"), w.u64(c.spell_id);
    w.key("caster_id"), w.u64(c.caster_id);
    w.key("start_ms"), w.i64(c.start_ms);
    w.key("end_ms"), opt_i(w, c.end_ms);
    w.key("success"), opt_b(w, c.success);
    w.end_object();
  }
  w.end_array();

  w.key("cooldowns");
  w.begin_array();
  for (const WclCooldown& c : s.cooldowns) {
    w.begin_object();
    w.key("spell_id"), w.u64(c.spell_id);
    w.key("caster_id"), w.u64(c.caster_id);
    w.key("start_ms"), w.i64(c.start_ms);
    w.key("end_ms"), w.i64(c.end_ms);
    w.key("approximation"), w.boolean(c.approximation);
    w.end_object();
  }
  w.end_array();

  w.key("deaths");
  w.begin_array();
  for (const WclDeath& d : s.deaths) {
    w.begin_object();
    w.key("fight_id"), w.u64(d.fight_id);
    w.key("t_ms"), w.u64(d.t_ms);
    w.key("victim_id"), w.u64(d.victim_id);
    w.key("event_type"), w.string(d.event_type);
    w.end_object();
  }
  w.end_array();

  w.key("parses");
  w.begin_array();
  for (const WclParse& p : s.parses) {
    w.begin_object();
    w.key("report_id"), w.string(p.report_id);
    w.key("fight_id"), w.u64(p.fight_id);
    w.key("player_guid"), w.string(p.player_guid);
    w.key("spec_id"), opt_u(w, p.spec_id);
    w.key("encounter_id"), opt_u(w, p.encounter_id);
    w.key("difficulty"), opt_u(w, p.difficulty);
    w.key("duration_ms"), opt_i(w, p.duration_ms);
    w.key("damage_done"), w.i64(p.damage_done);
    w.key("healing_done"), w.i64(p.healing_done);
    w.key("deaths"), w.u64(p.deaths);
    w.key("ilvl"), opt_u(w, p.ilvl);
    w.end_object();
  }
  w.end_array();

  w.key("spell_names");
  w.begin_object();
  for (const auto& [id, name] : s.spell_names) w.key(std::to_string(id)), w.string(name);
  w.end_object();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return Err(WclError{WclError::Kind::Json, text.error().text()});
  return std::move(*text);
}

Result<std::pair<std::string, std::string>, WclError> parse_log_slice(
    const WclParser& state, const std::vector<uint32_t>& fight_ids) {
  WclParser selection = select_tables(state, fight_ids, false);
  std::unordered_set<uint32_t> chosen(fight_ids.begin(), fight_ids.end());
  RowRefs refs;
  for (const WclEvent& e : state.events)
    if (chosen.count(e.fight_id)) refs.rows.push_back(&e);
  auto parquet = build_columns(refs);
  if (!parquet) return Err(parquet.error());
  auto doc = serialize_log_tables(selection);
  if (!doc) return Err(doc.error());
  return std::pair{std::move(*parquet), std::move(*doc)};
}

}  // namespace dl::wcl
