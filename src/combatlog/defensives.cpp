#include "combatlog/defensives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "combatlog/combatant_info.hpp"
#include "combatlog/event.hpp"
#include "combatlog/readers.hpp"
#include "combatlog/slice_reader.hpp"
#include "combatlog/units.hpp"
#include "json/read.hpp"
#include "log/log.hpp"

namespace dl::combatlog {

std::string_view embedded_defensives_json();  // generated from data/defensives.json

namespace {

constexpr const char* kTarget = "dusklanterns::combatlog";

using json::Value;

// A record's member by key (object form) or by position (array form); a
// missing member is nullptr. `bad` is set for any other shape.
const Value* member(const Value& record, std::string_view key, size_t index) {
  if (record.is_object()) return record.find(key);
  if (record.is_array()) {
    const auto& items = record.as_array();
    return index < items.size() ? &items[index] : nullptr;
  }
  return nullptr;
}

bool is_record(const Value& v) { return v.is_object() || v.is_array(); }

std::optional<uint32_t> read_u32(const Value* v) {
  if (!v || !v->is_number() || v->number_kind() != json::NumberKind::U64) return std::nullopt;
  const uint64_t n = v->as_u64();
  if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<std::vector<uint32_t>> read_ids(const Value* v) {
  std::vector<uint32_t> out;
  if (!v) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : v->as_array()) {
    auto id = read_u32(&item);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

std::optional<bool> read_bool_or_false(const Value* v) {
  if (!v) return false;
  if (!v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::optional<double> read_seconds(const Value* v) {
  if (!v || !is_record(*v)) return std::nullopt;
  const Value* secs = member(*v, "base_seconds", 0);
  if (!secs || !secs->is_number()) return std::nullopt;
  return secs->as_f64();
}

uint32_t round_secs(double secs) {
  const double r = std::round(secs);  // half away from zero
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

int32_t round_amount(double amount) {
  const double r = std::round(amount);
  if (std::isnan(r)) return 0;
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

std::optional<DefensiveDef> read_definition(const Value& v) {
  if (!is_record(v)) return std::nullopt;
  DefensiveDef def;
  const Value* name = member(v, "name", 0);
  const Value* category = member(v, "category", 1);
  if (!name || !name->is_string() || !category || !category->is_string()) return std::nullopt;
  def.name = name->as_string();
  const std::string& cat = category->as_string();
  def.kind = cat == "consumable" ? "potion" : cat == "external" ? "external" : "self";

  auto specs = read_ids(member(v, "spec_ids", 2));
  if (!specs) return std::nullopt;
  def.spec_ids = std::move(*specs);

  const Value* ids = member(v, "spell_ids", 3);
  if (!ids || !is_record(*ids)) return std::nullopt;
  auto canonical = read_u32(member(*ids, "canonical", 0));
  auto cast = read_ids(member(*ids, "cast", 1));
  auto aura = read_ids(member(*ids, "aura", 2));
  if (!canonical || !cast || !aura) return std::nullopt;
  def.canonical_id = *canonical;
  def.cast_ids = std::move(*cast);
  def.aura_ids = std::move(*aura);
  def.all_ids.push_back(def.canonical_id);
  for (const auto* list : {&def.cast_ids, &def.aura_ids}) {
    for (uint32_t id : *list) {
      if (std::find(def.all_ids.begin(), def.all_ids.end(), id) == def.all_ids.end())
        def.all_ids.push_back(id);
    }
  }

  auto cooldown = read_seconds(member(v, "cooldown", 4));
  auto duration = read_seconds(member(v, "duration", 5));
  if (!cooldown || !duration) return std::nullopt;
  def.cooldown_secs = round_secs(*cooldown);
  def.duration_secs = round_secs(*duration);

  const Value* charges = member(v, "charges", 6);
  if (!charges || !is_record(*charges)) return std::nullopt;
  auto base = read_u32(member(*charges, "base", 0));
  if (!base || *base > 255) return std::nullopt;
  def.charges = static_cast<uint8_t>(*base == 0 ? 1 : *base);

  auto warlock = read_bool_or_false(member(v, "requires_warlock", 7));
  if (!warlock) return std::nullopt;
  def.requires_warlock = *warlock;

  const Value* mods = member(v, "talent_modifiers", 8);
  if (mods) {
    if (!mods->is_array()) return std::nullopt;
    for (const auto& mod : mods->as_array()) {
      if (!is_record(mod)) return std::nullopt;
      auto talent = read_u32(member(mod, "talent_id", 0));
      const Value* effect = member(mod, "effect", 1);
      const Value* amount = member(mod, "amount", 2);
      auto pvp = read_bool_or_false(member(mod, "pvp_only", 3));
      if (!talent || !effect || !effect->is_string() || !amount || !amount->is_number() || !pvp)
        return std::nullopt;
      if (*pvp) continue;
      const std::string& e = effect->as_string();
      const double a = amount->as_f64();
      TalentModifier out{.effect = "", .talent_id = *talent, .amount = 0};
      if (e == "cooldown_flat" || e == "duration_flat") {
        out.effect = e;
        out.amount = round_amount(a);
      } else if (e == "cooldown_percent") {
        out.effect = "cooldown_flat";
        out.amount = round_amount(a * *cooldown / 100);
      } else if (e == "duration_percent") {
        out.effect = "duration_flat";
        out.amount = round_amount(a * *duration / 100);
      } else if (e == "charges_flat") {
        out.effect = "charges_add";
        out.amount = round_amount(a);
      } else {
        continue;
      }
      def.modifiers.push_back(std::move(out));
    }
  }
  return def;
}

int64_t sum_modifiers(const DefensiveDef& def, std::string_view effect,
                      const std::unordered_set<uint32_t>& talents) {
  int64_t sum = 0;
  for (const auto& mod : def.modifiers) {
    if (mod.effect == effect && talents.contains(mod.talent_id)) sum += mod.amount;
  }
  return sum;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

bool is_player(std::string_view guid) { return guid.size() >= 7 && guid.starts_with("Player-"); }

}  // namespace

std::optional<DefensiveCatalog> parse_defensive_catalog_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return std::nullopt;
  const Value& top = parsed.value();
  if (!top.is_array()) return std::nullopt;
  DefensiveCatalog out;
  for (const auto& item : top.as_array()) {
    auto def = read_definition(item);
    if (!def) return std::nullopt;
    out.push_back(std::move(*def));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string_view builtin_defensives_json() { return embedded_defensives_json(); }

DefensiveCatalog load_defensive_catalog(const std::filesystem::path& folder) {
  if (auto text = read_whole_file(folder / "defensives_cache.json"); text && is_valid_utf8(*text)) {
    if (auto cache = parse_defensive_catalog_json(*text)) return std::move(*cache);
  }
  auto builtin = parse_defensive_catalog_json(builtin_defensives_json());
  if (!builtin) throw std::logic_error("invalid embedded defensives.json");
  return std::move(*builtin);
}

DefensiveTracker::DefensiveTracker(DefensiveCatalog catalogue) : catalogue_(std::move(catalogue)) {
  for (const auto& def : catalogue_) {
    if (def.kind == "external") {
      external_aura_ids_.insert(def.aura_ids.begin(), def.aura_ids.end());
    } else {
      self_cast_ids_.insert(def.cast_ids.begin(), def.cast_ids.end());
    }
  }
}

void DefensiveTracker::track_player_defensives(std::string_view guid, uint32_t spec_id,
                                               const std::vector<uint32_t>& talent_ids) {
  std::string key(guid);
  specs_[key] = spec_id;
  talents_[std::move(key)] = std::unordered_set<uint32_t>(talent_ids.begin(), talent_ids.end());
}

void DefensiveTracker::record_defensive_cast(uint64_t time_ms, std::string_view source_guid,
                                             uint32_t spell_id) {
  if (!is_player(source_guid) || !self_cast_ids_.contains(spell_id)) return;
  auto& times = casts_[std::string(source_guid)][spell_id];
  times.push_back(time_ms);
  if (times.size() > 32) times.pop_front();
}

void DefensiveTracker::record_external_aura_applied(uint64_t time_ms, std::string_view target_guid,
                                                    uint32_t aura_id,
                                                    std::string_view caster_name) {
  if (!is_player(target_guid) || !external_aura_ids_.contains(aura_id)) return;
  externals_[std::string(target_guid)][aura_id] =
      ExternalAuraRecord{std::string(caster_name), time_ms, std::nullopt};
}

void DefensiveTracker::record_external_aura_removed(uint64_t time_ms, std::string_view target_guid,
                                                    uint32_t aura_id) {
  auto target = externals_.find(std::string(target_guid));
  if (target == externals_.end()) return;
  auto record = target->second.find(aura_id);
  if (record != target->second.end()) record->second.removed_ms = time_ms;
}

void DefensiveTracker::reset_defensive_history() {
  casts_.clear();
  externals_.clear();
}

uint32_t DefensiveTracker::registered_spec(std::string_view guid) const {
  auto it = specs_.find(std::string(guid));
  return it == specs_.end() ? 0 : it->second;
}

std::vector<DefensiveState> DefensiveTracker::defensive_tracker_update(uint64_t time_ms,
                                                                       std::string_view guid,
                                                                       uint32_t spec_id) const {
  static const std::unordered_set<uint32_t> kNoTalents;
  const std::string key(guid);
  const auto talent_it = talents_.find(key);
  const auto& talents = talent_it == talents_.end() ? kNoTalents : talent_it->second;
  const auto cast_it = casts_.find(key);
  const auto ext_it = externals_.find(key);
  const uint64_t death = time_ms;

  std::vector<DefensiveState> out;
  for (const auto& def : catalogue_) {
    const int64_t duration = std::max<int64_t>(
        0, int64_t{def.duration_secs} + sum_modifiers(def, "duration_flat", talents));
    if (def.kind == "external") {
      if (ext_it == externals_.end()) continue;
      for (uint32_t aura : def.aura_ids) {
        auto rec = ext_it->second.find(aura);
        if (rec == ext_it->second.end()) continue;
        DefensiveState s;
        s.spell_id = aura;
        s.name = def.name;
        s.kind = "external";
        if (rec->second.removed_ms && *rec->second.removed_ms < death) {
          s.status = "expired";
          s.secs_ago = static_cast<uint32_t>((death - *rec->second.removed_ms) / 1000);
        } else {
          s.status = "active_at_death";
        }
        s.caster = rec->second.caster;
        s.requires_warlock = false;
        s.duration_secs = static_cast<uint32_t>(std::min<int64_t>(duration, UINT32_MAX));
        s.charges_total = 1;
        s.charges_available = 0;
        out.push_back(std::move(s));
      }
      continue;
    }
    if (!def.spec_ids.empty() &&
        std::find(def.spec_ids.begin(), def.spec_ids.end(), spec_id) == def.spec_ids.end())
      continue;
    const int64_t cooldown = std::max<int64_t>(
        0, int64_t{def.cooldown_secs} + sum_modifiers(def, "cooldown_flat", talents));
    const int64_t charges =
        std::max<int64_t>(1, def.charges + sum_modifiers(def, "charges_add", talents));

    std::vector<uint64_t> uses;
    if (cast_it != casts_.end()) {
      for (uint32_t id : def.cast_ids) {
        auto t = cast_it->second.find(id);
        if (t == cast_it->second.end()) continue;
        for (uint64_t time : t->second) {
          if (time <= death) uses.push_back(time);
        }
      }
    }
    std::sort(uses.begin(), uses.end());

    DefensiveState s;
    s.spell_id = def.canonical_id;
    s.name = def.name;
    s.kind = def.kind == "potion" ? "potion" : "own";
    s.requires_warlock = def.requires_warlock;
    s.duration_secs = static_cast<uint32_t>(std::min<int64_t>(duration, UINT32_MAX));
    const uint64_t cd_ms = static_cast<uint64_t>(cooldown) * 1000;

    if (def.requires_warlock && spec_id >= 265 && spec_id <= 267) {
      s.name = "Demonic Healthstone";
      s.spell_id = 452930;
      s.charges_total = 3;
      const size_t count = uses.size();
      s.charges_available = static_cast<uint8_t>(count >= 3 ? 0 : 3 - count);
      if (count == 0) {
        s.status = "available";
      } else {
        const uint64_t since = death - uses.back();
        s.secs_ago = static_cast<uint32_t>(since / 1000);
        if (count < 3 && since >= cd_ms) {
          s.status = "available";
          s.ready_ms = static_cast<uint32_t>(since - cd_ms);
        } else {
          s.status = "on_cooldown";
        }
      }
      out.push_back(std::move(s));
      continue;
    }

    uint64_t cap = static_cast<uint64_t>(std::min<int64_t>(charges, 255));
    uint64_t cd = cd_ms;
    if (def.requires_warlock) {
      cap = 1;
      cd = uint64_t{4294967295} * 1000;
    }
    s.charges_total = static_cast<uint8_t>(cap);
    if (uses.empty()) {
      s.status = "available";
      s.charges_available = static_cast<uint8_t>(cap);
      out.push_back(std::move(s));
      continue;
    }
    uint64_t available = cap;
    std::optional<uint64_t> recharge_end;
    std::optional<uint64_t> last_completion;
    auto complete_until = [&](uint64_t t) {
      while (recharge_end && *recharge_end <= t && available < cap) {
        ++available;
        last_completion = *recharge_end;
        if (available < cap) {
          recharge_end = sat_add(*recharge_end, cd);
        } else {
          recharge_end.reset();
        }
      }
    };
    for (size_t i = 0; i < uses.size(); ++i) {
      const uint64_t t = uses[i];
      if (i == 0) {
        if (available > 0) --available;
        recharge_end = sat_add(t, cd);
        continue;
      }
      if (recharge_end && *recharge_end > t) {
        if (available > 0) --available;
        continue;
      }
      complete_until(t);
      if (available > 0) --available;
      if (!recharge_end) recharge_end = sat_add(t, cd);
    }
    complete_until(death);
    const uint64_t last = uses.back();
    const uint64_t since = death - last;
    if (since < static_cast<uint64_t>(duration) * 1000) {
      s.status = "active_at_death";
    } else if (available > 0) {
      s.status = "available";
      if (last_completion && *last_completion > last)
        s.ready_ms = static_cast<uint32_t>(death - *last_completion);
    } else {
      s.status = "on_cooldown";
    }
    s.secs_ago = static_cast<uint32_t>(since / 1000);
    s.charges_available = static_cast<uint8_t>(available);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<DeathDefensives> scan_log_for_defensives(const std::filesystem::path& slice_path,
                                                     DefensiveCatalog catalogue) {
  std::vector<DeathDefensives> found;
  auto reader = SliceLineReader::open(slice_path);
  if (!reader.ok()) {
    DL_DEBUG(kTarget, "defensives: cannot open {}: {}", slice_path.string(), reader.error());
    return found;
  }
  DefensiveTracker tracker(std::move(catalogue));
  std::optional<uint64_t> pull_start;
  FieldList fields;
  while (auto raw = reader.value()->next()) {
    const std::string_view line = trim_ascii_end(*raw, " \t\r\n");
    if (line.empty()) continue;
    // The first line that is not UTF-8 ends the scan.
    if (!is_valid_utf8(line)) break;
    if (auto cast = read_player_cast(line))
      tracker.record_defensive_cast(cast->ts_ms, cast->source_guid, cast->spell_id);
    if (auto aura = read_player_aura(line)) {
      if (aura->applied) {
        tracker.record_external_aura_applied(aura->ts_ms, aura->dest_guid, aura->spell_id,
                                             short_unit_name(aura->source_name));
      } else {
        tracker.record_external_aura_removed(aura->ts_ms, aura->dest_guid, aura->spell_id);
      }
    }
    auto event = classify_log_line(line, fields);
    if (!event) continue;
    if (std::holds_alternative<EncounterStart>(event->kind) ||
        std::holds_alternative<ChallengeModeStart>(event->kind)) {
      if (!pull_start) pull_start = event->ts_ms;
      tracker.reset_defensive_history();
    } else if (const auto* info = std::get_if<CombatantInfo>(&event->kind)) {
      std::vector<uint32_t> talent_ids;
      if (auto lists = split_combatant_info_lists(line)) {
        for (const auto& t : lists->talents) talent_ids.push_back(t.talent_id);
      }
      tracker.track_player_defensives(info->guid, info->spec_id, talent_ids);
    } else if (const auto* died = std::get_if<UnitDied>(&event->kind)) {
      if (!is_player(died->dest_guid)) continue;
      auto states = tracker.defensive_tracker_update(event->ts_ms, died->dest_guid,
                                                     tracker.registered_spec(died->dest_guid));
      if (states.empty()) continue;
      uint32_t secs = 0;
      if (pull_start && event->ts_ms >= *pull_start)
        secs = static_cast<uint32_t>((event->ts_ms - *pull_start) / 1000);
      found.push_back({std::string(short_unit_name(died->dest_name)), std::move(states), secs});
    }
  }
  return found;
}

void attach_defensives_to_deaths(std::vector<records::DeathRecord>& deaths,
                                 const std::vector<DeathDefensives>& found) {
  for (auto& death : deaths) {
    for (const auto& entry : found) {
      const int64_t diff = int64_t{entry.secs} - int64_t{death.time};
      if (entry.name == death.name && diff > -2 && diff < 2) {
        death.defensives = entry.states;
        break;
      }
    }
  }
}

}  // namespace dl::combatlog
