#include "combatlog/post_process.hpp"

#include <algorithm>
#include <map>

#include "base/utf8.hpp"
#include "combatlog/combatant_info.hpp"
#include "combatlog/event.hpp"
#include "combatlog/line.hpp"
#include "combatlog/readers.hpp"
#include "combatlog/roster.hpp"
#include "combatlog/slice.hpp"
#include "combatlog/slice_reader.hpp"
#include "combatlog/units.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "log/log.hpp"

namespace dl::combatlog {
namespace {

constexpr const char* kTarget = "dusklanterns::combatlog";
constexpr uint64_t kDayMs = 86'400'000;
constexpr size_t kRingSize = 60;
constexpr size_t kRecapSize = 20;

bool is_player(std::string_view guid) { return guid.size() >= 7 && guid.starts_with("Player-"); }

struct HitLayout {
  std::string_view name;
  size_t health;
  size_t amount;
  std::optional<size_t> overkill;
  bool heal;
  bool periodic;
  enum { Spell, Swing, Environment } spell;
};

constexpr HitLayout kLayouts[] = {
    {"SPELL_DAMAGE", 13, 30, 32, false, false, HitLayout::Spell},
    {"RANGE_DAMAGE", 13, 30, 32, false, false, HitLayout::Spell},
    {"SPELL_PERIODIC_DAMAGE", 13, 30, 32, false, true, HitLayout::Spell},
    {"SWING_DAMAGE_LANDED", 10, 27, 29, false, false, HitLayout::Swing},
    {"ENVIRONMENTAL_DAMAGE", 10, 28, 29, false, false, HitLayout::Environment},
    {"SPELL_HEAL", 13, 31, std::nullopt, true, false, HitLayout::Spell},
    {"SPELL_PERIODIC_HEAL", 13, 31, std::nullopt, true, true, HitLayout::Spell},
};

bool field_is_set(const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) return false;
  const auto text = trim(fields[index]);
  return text != "-1" && text != "nil";
}

// Seconds after the pull start, a time before it counting as the next day.
uint32_t secs_since(uint64_t start_ms, uint64_t t) {
  const uint64_t d = t >= start_ms ? t - start_ms : t + kDayMs - start_ms;
  return static_cast<uint32_t>(d / 1000);
}

template <typename T, typename W>
void write_list(std::string& out, const std::vector<T>& list, W write) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write(out, list[i]);
  }
  out += ']';
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? dl::json::to_text(dl::json::Value(*v)) : "null";
}

}  // namespace

std::string write_post_process_result_json(const PostProcessResult& r) {
  std::string out = "{\"deaths\":";
  records::write_death_record_list_json(out, r.deaths);
  out += ",\"roster\":";
  records::write_roster_member_list_json(out, r.roster);
  out += ",\"interrupts\":";
  records::write_interrupt_record_list_json(out, r.interrupts);
  out += ",\"bosses\":";
  records::write_boss_kill_list_json(out, r.bosses);
  out += ",\"boss_hp\":";
  records::write_hp_sample_list_json(out, r.boss_hp);
  out += ",\"spans\":";
  records::write_timeline_span_list_json(out, r.spans);
  out += ",\"round_outcomes\":";
  write_list(out, r.round_outcomes, [](std::string& o, uint8_t v) { o += std::to_string(v); });
  out += ",\"recorder\":" + optional_text(r.recorder);
  out += ",\"recorder_guid\":" + optional_text(r.recorder_guid);
  out += ",\"recorder_faction\":" +
         (r.recorder_faction ? std::to_string(*r.recorder_faction) : std::string("null"));
  out += ",\"hp_pct\":";
  if (r.hp_pct) {
    out += "{\"overall\":" + std::to_string(r.hp_pct->overall) +
           ",\"stage\":" + std::to_string(r.hp_pct->stage) + "}";
  } else {
    out += "null";
  }
  out += ",\"advanced_logging\":";
  out += r.advanced_logging ? (*r.advanced_logging ? "true" : "false") : "null";
  out += '}';
  return out;
}

void HitRings::record_hit(std::string_view line) {
  const auto split = split_log_line(line);
  if (!split) return;
  const std::string_view event = split->event;
  const size_t comma = event.find(',');
  const std::string_view name = event.substr(0, comma);
  const HitLayout* layout = nullptr;
  for (const auto& l : kLayouts) {
    if (l.name.size() == name.size() && l.name == name) layout = &l;
  }
  if (name == "COMBAT_LOG_VERSION" && comma != std::string_view::npos) {
    // The layouts count a 19-field advanced block; older versions write a
    // shorter one (16 fields up to 9, 17 up to 17), so their amounts stand
    // that many fields earlier. The health fields lead the block in every
    // version.
    const auto values = split_log_fields(event.substr(comma + 1));
    const auto version = values.empty() ? std::nullopt : parse_u32_trimmed(values.front());
    missing_ = !version || *version == 0 || *version >= 18 ? 0 : *version <= 9 ? 3 : 2;
    return;
  }
  if (!layout || comma == std::string_view::npos) return;
  const auto time = parse_log_time_ms(split->time);
  if (!time) return;
  fields_ = split_log_fields(event.substr(comma + 1));
  if (fields_.size() < 5 || !is_player(fields_[4])) return;
  const size_t amount = layout->amount - missing_;
  if (layout->health + 1 >= fields_.size() || amount >= fields_.size()) return;
  const auto hp = parse_i64_trimmed(fields_[layout->health]);
  const auto max_hp = parse_i64_trimmed(fields_[layout->health + 1]);
  if (!hp || !max_hp) return;
  Hit hit;
  hit.time_ms = *time;
  hit.dest_guid = fields_[4];
  hit.amount = parse_i64_trimmed(fields_[amount]).value_or(0);
  hit.hp = *hp;
  hit.max_hp = *max_hp;
  hit.is_heal = layout->heal;
  hit.periodic = layout->periodic;
  hit.overkill = layout->overkill && field_is_set(fields_, *layout->overkill - missing_);
  switch (layout->spell) {
    case HitLayout::Spell:
      hit.spell_id = fields_.size() > 8 ? parse_u32_trimmed(fields_[8]).value_or(0) : 0;
      hit.spell = fields_.size() > 9 ? fields_[9] : "";
      break;
    case HitLayout::Swing:
      hit.spell_id = 1;
      hit.spell = "Nahkampf";
      break;
    case HitLayout::Environment:
      hit.spell_id = 0;
      hit.spell = fields_.size() > 27 - missing_ ? fields_[27 - missing_] : "";
      break;
  }
  hit.source = layout->spell == HitLayout::Environment
                   ? std::string("Umgebung")
                   : std::string(short_unit_name(fields_.size() > 1 ? fields_[1] : ""));
  hit.source_id = creature_npc_id(fields_[0]);
  auto& ring = rings_[hit.dest_guid];
  ring.push_back(std::move(hit));
  if (ring.size() > kRingSize) ring.pop_front();
}

const std::deque<Hit>* HitRings::ring(std::string_view guid) const {
  auto it = rings_.find(std::string(guid));
  return it == rings_.end() ? nullptr : &it->second;
}

void HitRings::fill_recap(std::string_view guid, uint64_t ts_ms,
                          records::DeathRecord& record) const {
  record.recap.clear();
  record.cause_id = 0;
  record.cause.clear();
  const auto* hits = ring(guid);
  if (!hits) return;
  const size_t n = hits->size();
  size_t start = n > kRecapSize ? n - kRecapSize : 0;
  for (size_t i = n; i-- > 0;) {
    const Hit& h = (*hits)[i];
    if (h.max_hp > 0 && h.hp >= h.max_hp) {
      start = std::max(start, i);
      break;
    }
  }
  for (size_t i = start; i < n; ++i) {
    const Hit& h = (*hits)[i];
    records::RecapEntry e;
    e.spell_id = h.spell_id;
    e.spell = h.spell;
    e.source_id = h.source_id;
    e.source = h.source;
    e.amount = h.amount;
    e.kind = h.is_heal ? "heal" : "dmg";
    e.overkill = h.overkill;
    e.periodic = h.periodic;
    e.hp = std::max<int64_t>(h.hp, 0);
    e.max_hp = std::max<int64_t>(h.max_hp, 0);
    e.hp_pct = e.max_hp < 1 ? 0 : uint8_t(std::min<int64_t>(100, e.hp * 100 / e.max_hp));
    e.secs_before = h.time_ms > ts_ms ? 0 : uint32_t((ts_ms - h.time_ms) / 1000);
    if (h.overkill) {
      record.cause_id = h.spell_id;
      record.cause = h.spell;
    }
    record.recap.push_back(std::move(e));
  }
  if (record.cause.empty()) {
    for (size_t i = n; i-- > 0;) {
      if (!(*hits)[i].is_heal) {
        record.cause_id = (*hits)[i].spell_id;
        record.cause = (*hits)[i].spell;
        break;
      }
    }
  }
}

namespace {

// One pass over a slice: what each line feeds the trackers, the activity the
// events open and close, and the result assembled at the end.
class SliceScan {
 public:
  SliceScan(const std::filesystem::path& data_folder, const EncounterDb& encounter_db)
      : encounter_db_(encounter_db), defensives_(load_defensive_catalog(data_folder)) {}

  void read(std::string_view line) {
    if (!is_valid_utf8(line)) return;
    note_units_and_trackers(line);
    auto event = classify_log_line(line, fields_);
    if (!event) return;
    on_event(*event, line);
  }

  PostProcessResult finish() &&;

 private:
  struct Round {
    std::map<std::string, uint32_t, std::less<>> teams;
    std::optional<std::string> first_death;
  };
  struct KeyEncounter {
    std::string name;
    uint32_t id;
    uint64_t start_ms;
  };

  // The tracker compares plain numbers: times after midnight are moved past
  // the encounter's start so that a pull across midnight keeps its order.
  uint64_t enc_time(uint64_t t) const { return t < encounter_start_ms_ ? t + kDayMs : t; }
  uint32_t secs(uint64_t t) const { return in_pull_ ? secs_since(pull_start_ms_, t) : 0u; }

  // What every line gives, event or not: names, the recorder, the
  // encounter tracker's samples, the defensives' casts and auras.
  void note_units_and_trackers(std::string_view line);
  void on_event(const LogEvent& event, std::string_view line);
  void on_encounter_start(const EncounterStart& start, uint64_t t);
  void on_encounter_end(const EncounterEnd& end, uint64_t t);
  void on_player_died(const UnitDied& died, uint64_t t);
  void on_combatant_info(const CombatantInfo& info, std::string_view line);
  void on_lust(const HasteBuff& buff, uint64_t t);
  void on_exhaustion(const Exhaustion& exhaustion, uint64_t t);

  const EncounterDb& encounter_db_;
  PostProcessResult result_;
  DefensiveTracker defensives_;
  EncounterTracker encounter_;
  HitRings hits_;
  RosterFacts facts_;
  std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>> combatants_;
  std::vector<uint64_t> round_starts_;
  std::vector<Round> rounds_;
  bool in_pull_ = false, in_key_ = false, lust_seen_ = false, activity_seen_ = false;
  bool recorder_known_ = false;
  uint64_t pull_start_ms_ = 0;
  uint32_t last_lust_start_ = 0;
  std::optional<KeyEncounter> key_encounter_;
  std::optional<uint64_t> arena_end_ms_;
  uint64_t last_event_ms_ = 0;
  uint64_t encounter_start_ms_ = 0;
  FieldList fields_;
};

void SliceScan::note_units_and_trackers(std::string_view line) {
  if (line.find("Player-") != std::string_view::npos) {
    for (auto& unit : collect_line_units(line)) facts_.names.try_emplace(unit.guid, unit.name);
    if (!recorder_known_) {
      if (auto me = detect_local_player(line)) {
        recorder_known_ = true;
        result_.recorder_guid = me->guid;
        result_.recorder = me->name;
      }
    }
  }
  if (auto s = read_summon(line)) encounter_.record_summon(enc_time(s->ts_ms), s->npc_id);
  if (auto p = read_creature_power(line))
    encounter_.record_power(enc_time(p->ts_ms), p->npc_id, p->power);
  hits_.record_hit(line);
  if (auto h = read_health_sample(line))
    encounter_.record_health(enc_time(h->ts_ms), h->dest_guid, h->current_hp, h->max_hp);
  if (auto c = read_creature_cast(line))
    encounter_.record_cast(enc_time(c->ts_ms), c->source_guid, c->spell_id,
                           c->is_start ? CastState::Start : CastState::Success);
  if (auto a = read_aura_change(line))
    encounter_.record_aura(enc_time(a->ts_ms), a->spell_id,
                           a->applied ? AuraState::Applied : AuraState::Removed);
  if (auto c = read_player_cast(line))
    defensives_.record_defensive_cast(c->ts_ms, c->source_guid, c->spell_id);
  if (auto a = read_player_aura(line)) {
    if (a->applied) {
      defensives_.record_external_aura_applied(a->ts_ms, a->dest_guid, a->spell_id,
                                               short_unit_name(a->source_name));
    } else {
      defensives_.record_external_aura_removed(a->ts_ms, a->dest_guid, a->spell_id);
    }
  }
}

void SliceScan::on_event(const LogEvent& event, std::string_view line) {
  const uint64_t t = event.ts_ms;
  last_event_ms_ = t;
  auto& kind = event.kind;
  if (const auto* died = std::get_if<UnitDied>(&kind)) {
    if (auto npc = npc_id_from_guid(died->dest_guid)) encounter_.record_death(enc_time(t), *npc);
  }

  if (const auto* start = std::get_if<EncounterStart>(&kind)) {
    on_encounter_start(*start, t);
  } else if (const auto* end = std::get_if<EncounterEnd>(&kind)) {
    on_encounter_end(*end, t);
  } else if (std::holds_alternative<ChallengeModeStart>(kind)) {
    defensives_.reset_defensive_history();
    encounter_.start_encounter(t, std::nullopt, {});
    (void)encounter_.finish_encounter();
    encounter_.fight_pct.reset();
    activity_seen_ = in_pull_ = in_key_ = true;
    lust_seen_ = false;
    pull_start_ms_ = t;
  } else if (std::holds_alternative<ChallengeModeEnd>(kind)) {
    key_encounter_.reset();
    if (encounter_.active()) (void)encounter_.finish_encounter();
    encounter_.fight_pct.reset();
    in_key_ = false;
  } else if (const auto* zone = std::get_if<ZoneChange>(&kind)) {
    if (!in_pull_ && is_battleground_zone(static_cast<int32_t>(zone->zone_id))) {
      defensives_.reset_defensive_history();
      pull_start_ms_ = t;
      in_pull_ = true;
    }
  } else if (std::holds_alternative<ArenaMatchStart>(kind)) {
    if (!in_pull_) {
      defensives_.reset_defensive_history();
      pull_start_ms_ = t;
    }
    round_starts_.push_back(t);
    rounds_.emplace_back();
    activity_seen_ = in_pull_ = true;
  } else if (std::holds_alternative<ArenaMatchEnd>(kind)) {
    arena_end_ms_ = t;
  } else if (const auto* died = std::get_if<UnitDied>(&kind)) {
    if (is_player(died->dest_guid)) on_player_died(*died, t);
  } else if (const auto* info = std::get_if<CombatantInfo>(&kind)) {
    on_combatant_info(*info, line);
  } else if (const auto* interrupt = std::get_if<SpellInterrupt>(&kind)) {
    if (in_pull_) {
      result_.interrupts.push_back({secs(t), std::string(short_unit_name(interrupt->source_name)),
                                    interrupt->spell_id, interrupt->spell_name});
    }
  } else if (const auto* buff = std::get_if<HasteBuff>(&kind)) {
    on_lust(*buff, t);
  } else if (const auto* exhaustion = std::get_if<Exhaustion>(&kind)) {
    on_exhaustion(*exhaustion, t);
  }
}

void SliceScan::on_encounter_start(const EncounterStart& start, uint64_t t) {
  activity_seen_ = true;
  if (in_key_) {
    key_encounter_ = KeyEncounter{start.encounter_name, start.encounter_id, t};
    return;
  }
  defensives_.reset_defensive_history();
  encounter_start_ms_ = t;
  encounter_.start_encounter(
      t, lookup_encounter_value(encounter_db_, start.encounter_id),
      lookup_encounter_record(encounter_db_, start.encounter_id, start.difficulty_id));
  in_pull_ = true;
  lust_seen_ = false;
  pull_start_ms_ = t;
}

void SliceScan::on_encounter_end(const EncounterEnd& end, uint64_t t) {
  if (in_key_) {
    if (in_pull_ && key_encounter_) {
      result_.spans.push_back({"boss", key_encounter_->id, key_encounter_->name,
                               secs(key_encounter_->start_ms), secs(t), end.success});
      if (end.success)
        result_.bosses.push_back({key_encounter_->id, key_encounter_->name, secs(t)});
    }
    key_encounter_.reset();
  } else if (encounter_.active()) {
    auto finish = encounter_.finish_encounter();
    result_.boss_hp = std::move(finish.boss_hp);
    result_.hp_pct = encounter_.fight_pct;
    encounter_.fight_pct.reset();
    for (auto& span : finish.phase_spans) result_.spans.push_back(std::move(span));
  }
}

void SliceScan::on_player_died(const UnitDied& died, uint64_t t) {
  if (!rounds_.empty() && !rounds_.back().first_death) rounds_.back().first_death = died.dest_guid;
  records::DeathRecord record;
  record.name = std::string(short_unit_name(died.dest_name));
  record.time = secs(t);
  hits_.fill_recap(died.dest_guid, t, record);
  auto spec = combatants_.find(died.dest_guid);
  record.defensives = defensives_.defensive_tracker_update(
      t, died.dest_guid, spec == combatants_.end() ? 0 : spec->second.first);
  result_.deaths.push_back(std::move(record));
}

void SliceScan::on_combatant_info(const CombatantInfo& info, std::string_view line) {
  combatants_.try_emplace(info.guid, info.spec_id, info.item_level);
  facts_.factions.try_emplace(info.guid, info.faction);
  if (!rounds_.empty()) rounds_.back().teams[info.guid] = info.faction;
  std::vector<uint32_t> talent_ids;
  auto lists = split_combatant_info_lists(line);
  if (lists) {
    for (const auto& entry : lists->talents) talent_ids.push_back(entry.talent_id);
    facts_.talents.try_emplace(info.guid, lists->talents);
  }
  defensives_.track_player_defensives(info.guid, info.spec_id, talent_ids);
  if (!facts_.details.contains(info.guid)) {
    if (auto details = decode_combatant_info(line))
      facts_.details.emplace(info.guid, std::move(*details));
  }
}

void SliceScan::on_lust(const HasteBuff& buff, uint64_t t) {
  if (!in_pull_) return;
  const uint32_t s = secs(t);
  if (!lust_seen_ || s >= last_lust_start_ + 40) {
    result_.spans.push_back({"lust", buff.spell_id, "", s, s + 40, true});
    last_lust_start_ = s;
  }
  lust_seen_ = true;
}

void SliceScan::on_exhaustion(const Exhaustion& exhaustion, uint64_t t) {
  if (in_pull_ && !lust_seen_) {
    result_.spans.push_back({"lust", exhaustion.spell_id, "", 0, secs(t), true});
    last_lust_start_ = 0;
  }
  if (in_pull_) lust_seen_ = true;
}

// The roster, the arena rounds with their outcomes, the spans in time order.
PostProcessResult SliceScan::finish() && {
  PostProcessResult& result = result_;
  for (const auto& [guid, values] : combatants_)
    result.roster.push_back(assemble_roster_member(guid, values.first, values.second, facts_));
  if (in_pull_ && round_starts_.size() >= 2) {
    for (size_t i = 0; i < round_starts_.size(); ++i) {
      const uint64_t end = i + 1 < round_starts_.size() ? round_starts_[i + 1]
                                                        : arena_end_ms_.value_or(last_event_ms_);
      result.spans.push_back(
          {"round", uint32_t(i + 1), "", secs(round_starts_[i]), secs(end), true});
    }
  }
  std::stable_sort(result.spans.begin(), result.spans.end(),
                   [](const TimelineSpan& a, const TimelineSpan& b) { return a.start < b.start; });
  if (rounds_.size() >= 2) {
    for (const auto& round : rounds_) {
      uint8_t outcome = 2;
      if (result.recorder_guid && round.first_death) {
        auto mine = round.teams.find(*result.recorder_guid);
        auto dead = round.teams.find(*round.first_death);
        if (mine != round.teams.end() && dead != round.teams.end())
          outcome = dead->second != mine->second ? 1 : 0;
      }
      result.round_outcomes.push_back(outcome);
    }
  }
  if (result.recorder_guid) {
    if (auto f = facts_.factions.find(*result.recorder_guid); f != facts_.factions.end())
      result.recorder_faction = f->second;
  }
  if (activity_seen_) result.advanced_logging = !combatants_.empty();
  return std::move(result_);
}

}  // namespace

PostProcessResult post_process_clog(const std::filesystem::path& slice_path,
                                    const std::filesystem::path& data_folder,
                                    const EncounterDb& encounter_db) {
  auto reader = SliceLineReader::open(slice_path);
  if (!reader.ok()) {
    DL_WARN(kTarget, "post_process_clog: cannot open {}: {}", slice_path.string(), reader.error());
    return PostProcessResult{};
  }
  SliceScan scan(data_folder, encounter_db);
  while (auto raw = reader.value()->next()) scan.read(*raw);
  return std::move(scan).finish();
}

PhaseRefreshResult post_process_phase_refresh(const std::filesystem::path& slice_path,
                                              const EncounterDb& encounter_db) {
  PhaseRefreshResult result;
  auto reader = SliceLineReader::open(slice_path);
  if (!reader.ok()) return result;
  EncounterTracker encounter;
  bool in_key = false;
  // The tracker compares plain numbers: times after midnight are moved past
  // the encounter's start so that a pull across midnight keeps its order.
  uint64_t encounter_start_ms = 0;
  auto enc_time = [&](uint64_t t) { return t < encounter_start_ms ? t + kDayMs : t; };
  FieldList fields;
  while (auto raw = reader.value()->next()) {
    const std::string_view line = *raw;
    if (!is_valid_utf8(line)) continue;
    if (auto h = read_health_sample(line))
      encounter.record_health(enc_time(h->ts_ms), h->dest_guid, h->current_hp, h->max_hp);
    if (auto c = read_creature_cast(line))
      encounter.record_cast(enc_time(c->ts_ms), c->source_guid, c->spell_id,
                            c->is_start ? CastState::Start : CastState::Success);
    if (auto a = read_aura_change(line))
      encounter.record_aura(enc_time(a->ts_ms), a->spell_id,
                            a->applied ? AuraState::Applied : AuraState::Removed);
    if (auto s = read_summon(line)) encounter.record_summon(enc_time(s->ts_ms), s->npc_id);
    if (auto p = read_creature_power(line))
      encounter.record_power(enc_time(p->ts_ms), p->npc_id, p->power);
    auto event = classify_log_line(line, fields);
    if (!event) continue;
    const uint64_t t = event->ts_ms;
    if (const auto* died = std::get_if<UnitDied>(&event->kind)) {
      if (auto npc = npc_id_from_guid(died->dest_guid)) encounter.record_death(enc_time(t), *npc);
    } else if (const auto* start = std::get_if<EncounterStart>(&event->kind)) {
      if (!in_key) {
        encounter_start_ms = t;
        encounter.start_encounter(
            t, lookup_encounter_value(encounter_db, start->encounter_id),
            lookup_encounter_record(encounter_db, start->encounter_id, start->difficulty_id));
      }
    } else if (std::holds_alternative<EncounterEnd>(event->kind)) {
      if (!in_key && encounter.active()) {
        auto finish = encounter.finish_encounter();
        result.phase_spans = std::move(finish.phase_spans);
        result.boss_hp = std::move(finish.boss_hp);
        result.hp_pct = encounter.fight_pct;
        encounter.fight_pct.reset();
      }
    } else if (std::holds_alternative<ChallengeModeStart>(event->kind)) {
      in_key = true;
    } else if (std::holds_alternative<ChallengeModeEnd>(event->kind)) {
      if (encounter.active()) (void)encounter.finish_encounter();
      encounter.fight_pct.reset();
      in_key = false;
    }
  }
  if (encounter.active()) {
    auto finish = encounter.finish_encounter();
    if (result.boss_hp.empty()) {
      result.boss_hp = std::move(finish.boss_hp);
      result.hp_pct = encounter.fight_pct;
    }
    if (result.phase_spans.empty()) result.phase_spans = std::move(finish.phase_spans);
  }
  return result;
}

}  // namespace dl::combatlog
