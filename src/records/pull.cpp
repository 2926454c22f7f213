#include "records/pull.hpp"

#include <array>
#include <utility>

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const RecapEntry*) {
  static const auto desc = Record<RecapEntry>("RecapEntry")
                               .defaulted("spell_id", &RecapEntry::spell_id)
                               .required("spell", &RecapEntry::spell)
                               .defaulted("source_id", &RecapEntry::source_id)
                               .required("source", &RecapEntry::source)
                               .required("amount", &RecapEntry::amount)
                               .required("kind", &RecapEntry::kind)
                               .required("overkill", &RecapEntry::overkill)
                               .defaulted("periodic", &RecapEntry::periodic)
                               .required("hp_pct", &RecapEntry::hp_pct)
                               .defaulted("hp", &RecapEntry::hp)
                               .defaulted("max_hp", &RecapEntry::max_hp)
                               .required("secs_before", &RecapEntry::secs_before)
                               .done();
  return desc;
}

// The optional fields after the four required ones have defaults (none), so the
// array form may stop after "status".
const RecordDesc& describe(const DefensiveState*) {
  static const auto desc =
      Record<DefensiveState>("DefensiveState")
          .required("spell_id", &DefensiveState::spell_id)
          .required("name", &DefensiveState::name)
          .required("kind", &DefensiveState::kind)
          .required("status", &DefensiveState::status)
          .defaulted("secs_ago", &DefensiveState::secs_ago)
          .defaulted("caster", &DefensiveState::caster)
          .defaulted("requires_warlock", &DefensiveState::requires_warlock)
          .defaulted("duration_secs", &DefensiveState::duration_secs)
          .defaulted("charges_total", &DefensiveState::charges_total, std::uint8_t{1})
          .defaulted("charges_available", &DefensiveState::charges_available)
          .defaulted("ready_ms", &DefensiveState::ready_ms)
          .done();
  return desc;
}

const RecordDesc& describe(const DeathRecord*) {
  static const auto desc = Record<DeathRecord>("DeathRecord")
                               .required("name", &DeathRecord::name)
                               .required("time", &DeathRecord::time)
                               .defaulted("cause_id", &DeathRecord::cause_id)
                               .defaulted("cause", &DeathRecord::cause)
                               .defaulted("recap", &DeathRecord::recap)
                               .defaulted("defensives", &DeathRecord::defensives)
                               .done();
  return desc;
}

const RecordDesc& describe(const CombatantStats*) {
  static const auto desc = Record<CombatantStats>("CombatantStats")
                               .required("strength", &CombatantStats::strength)
                               .required("agility", &CombatantStats::agility)
                               .required("stamina", &CombatantStats::stamina)
                               .required("intellect", &CombatantStats::intellect)
                               .required("crit", &CombatantStats::crit)
                               .required("haste", &CombatantStats::haste)
                               .required("mastery", &CombatantStats::mastery)
                               .required("versatility", &CombatantStats::versatility)
                               .required("speed", &CombatantStats::speed)
                               .required("leech", &CombatantStats::leech)
                               .required("avoidance", &CombatantStats::avoidance)
                               .required("armor", &CombatantStats::armor)
                               .done();
  return desc;
}

const RecordDesc& describe(const GearItem*) {
  static const auto desc = Record<GearItem>("GearItem")
                               .required("slot", &GearItem::slot)
                               .required("item_id", &GearItem::item_id)
                               .required("ilvl", &GearItem::ilvl)
                               .defaulted("enchant", &GearItem::enchant)
                               .defaulted("bonus_ids", &GearItem::bonus_ids)
                               .omit_when_empty()
                               .defaulted("gems", &GearItem::gems)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const RosterMember*) {
  static const auto desc = Record<RosterMember>("RosterMember")
                               .defaulted("guid", &RosterMember::guid)
                               .required("name", &RosterMember::name)
                               .defaulted("realm", &RosterMember::realm)
                               .required("class", &RosterMember::class_name)
                               .required("spec", &RosterMember::spec)
                               .required("role", &RosterMember::role)
                               .defaulted("faction", &RosterMember::faction)
                               .defaulted("spec_id", &RosterMember::spec_id)
                               .defaulted("item_level", &RosterMember::item_level)
                               .defaulted("talents", &RosterMember::talents)
                               .defaulted("gear", &RosterMember::gear)
                               .omit_when_empty()
                               .defaulted("stats", &RosterMember::stats)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const KeystoneInfo*) {
  static const auto desc = Record<KeystoneInfo>("KeystoneInfo")
                               .required("keystone_level", &KeystoneInfo::keystone_level)
                               .required("affixes", &KeystoneInfo::affixes)
                               .defaulted("map_id", &KeystoneInfo::map_id)
                               .optional("duration_ms", &KeystoneInfo::duration_ms)
                               .optional("run_rio", &KeystoneInfo::run_rio)
                               .alias("on_time_secs")
                               .optional("total_rio", &KeystoneInfo::total_rio)
                               .alias("time_limit_secs")
                               .done();
  return desc;
}

const RecordDesc& describe(const PvpInfo*) {
  static const auto desc = Record<PvpInfo>("PvpInfo")
                               .required("match_type", &PvpInfo::match_type)
                               .optional("bracket", &PvpInfo::bracket)
                               .optional("rating", &PvpInfo::rating)
                               .optional("duration_secs", &PvpInfo::duration_secs)
                               .optional("winner", &PvpInfo::winner)
                               .defaulted("map_id", &PvpInfo::map_id)
                               .done();
  return desc;
}

const RecordDesc& describe(const BossKill*) {
  static const auto desc = Record<BossKill>("BossKill")
                               .defaulted("encounter_id", &BossKill::encounter_id)
                               .required("name", &BossKill::name)
                               .required("time", &BossKill::time)
                               .done();
  return desc;
}

const RecordDesc& describe(const FightPct*) {
  static const auto desc = Record<FightPct>("FightPct")
                               .required("overall", &FightPct::overall)
                               .required("stage", &FightPct::stage)
                               .done();
  return desc;
}

const RecordDesc& describe(const HpSample*) {
  static const auto desc = Record<HpSample>("HpSample")
                               .required("t", &HpSample::t)
                               .required("hp", &HpSample::hp)
                               .done();
  return desc;
}

const RecordDesc& describe(const InterruptRecord*) {
  static const auto desc = Record<InterruptRecord>("InterruptRecord")
                               .required("time", &InterruptRecord::time)
                               .required("source", &InterruptRecord::source)
                               .defaulted("spell_id", &InterruptRecord::spell_id)
                               .required("spell", &InterruptRecord::spell)
                               .done();
  return desc;
}

const RecordDesc& describe(const TimelineSpan*) {
  static const auto desc = Record<TimelineSpan>("TimelineSpan")
                               .required("kind", &TimelineSpan::kind)
                               .defaulted("id", &TimelineSpan::id)
                               .defaulted("name", &TimelineSpan::name)
                               .required("start", &TimelineSpan::start)
                               .required("end", &TimelineSpan::end)
                               .defaulted("ok", &TimelineSpan::ok)
                               .done();
  return desc;
}

const RecordDesc& describe(const PhaseResult*) {
  static const auto desc = Record<PhaseResult>("PhaseResult")
                               .required("spans", &PhaseResult::spans)
                               .required("curve", &PhaseResult::curve)
                               .optional("pct", &PhaseResult::pct)
                               .done();
  return desc;
}

const RecordDesc& describe(const FrameAccount*) {
  static const auto desc = Record<FrameAccount>("FrameAccount")
                               .required("expected", &FrameAccount::expected)
                               .required("written", &FrameAccount::written)
                               .defaulted("paced_out", &FrameAccount::paced_out)
                               .defaulted("capture_missed", &FrameAccount::capture_missed)
                               .defaulted("mailbox_dropped", &FrameAccount::mailbox_dropped)
                               .defaulted("queue_dropped", &FrameAccount::queue_dropped)
                               .defaulted("write_errors", &FrameAccount::write_errors)
                               .done();
  return desc;
}

const RecordDesc& describe(const RecordingTech*) {
  static const auto desc =
      Record<RecordingTech>("RecordingTech")
          .required("fps", &RecordingTech::fps)
          .required("width", &RecordingTech::width)
          .required("height", &RecordingTech::height)
          .required("encoder", &RecordingTech::encoder)
          .required("path", &RecordingTech::path)
          .required("vfr", &RecordingTech::vfr)
          .required("quality", &RecordingTech::quality)
          .required("app_version", &RecordingTech::app_version)
          .defaulted("first_frame_epoch_ms", &RecordingTech::first_frame_epoch_ms)
          .defaulted("frames", &RecordingTech::frames)
          .omit_when_empty()
          .done();
  return desc;
}

RecordingTech build_recording_tech(const TechMetrics& metrics, std::string quality,
                                   bool gpu_path, std::string app_version) {
  RecordingTech tech;
  tech.fps = metrics.fps;
  tech.width = metrics.width;
  tech.height = metrics.height;
  tech.encoder = metrics.encoder;
  tech.path = metrics.path_label;
  tech.vfr = gpu_path;
  tech.quality = std::move(quality);
  tech.app_version = std::move(app_version);
  if (metrics.first_frame_epoch_ms != 0) tech.first_frame_epoch_ms = metrics.first_frame_epoch_ms;
  return tech;
}

namespace {

// None of the pull records holds a path, so the writer cannot fail.
template <typename T>
void append(std::string& out, const T& v) {
  json::Writer w;
  json::write_to(w, v);
  auto text = std::move(w).finish();
  out += *text;
}

}  // namespace

void write_recap_entry_json(std::string& out, const RecapEntry& r) { append(out, r); }
void write_defensive_state_json(std::string& out, const DefensiveState& r) { append(out, r); }
void write_death_record_json(std::string& out, const DeathRecord& r) { append(out, r); }
void write_roster_member_json(std::string& out, const RosterMember& r) { append(out, r); }
void write_gear_item_json(std::string& out, const GearItem& r) { append(out, r); }
void write_combatant_stats_json(std::string& out, const CombatantStats& r) { append(out, r); }
void write_keystone_info_json(std::string& out, const KeystoneInfo& r) { append(out, r); }
void write_pvp_info_json(std::string& out, const PvpInfo& r) { append(out, r); }
void write_boss_kill_json(std::string& out, const BossKill& r) { append(out, r); }
void write_hp_sample_json(std::string& out, const HpSample& r) { append(out, r); }
void write_interrupt_record_json(std::string& out, const InterruptRecord& r) { append(out, r); }
void write_timeline_span_json(std::string& out, const TimelineSpan& r) { append(out, r); }
void write_recording_tech_json(std::string& out, const RecordingTech& r) { append(out, r); }

void write_death_record_list_json(std::string& out, const std::vector<DeathRecord>& list) {
  append(out, list);
}
void write_roster_member_list_json(std::string& out, const std::vector<RosterMember>& list) {
  append(out, list);
}
void write_interrupt_record_list_json(std::string& out,
                                      const std::vector<InterruptRecord>& list) {
  append(out, list);
}
void write_boss_kill_list_json(std::string& out, const std::vector<BossKill>& list) {
  append(out, list);
}
void write_hp_sample_list_json(std::string& out, const std::vector<HpSample>& list) {
  append(out, list);
}
void write_timeline_span_list_json(std::string& out, const std::vector<TimelineSpan>& list) {
  append(out, list);
}

void write_recording_pvp_field(std::string& out, const std::optional<PvpInfo>& pvp) {
  append(out, pvp);
}
void write_recording_recorder_tech_field(std::string& out,
                                         const std::optional<RecordingTech>& tech) {
  append(out, tech);
}

json::Value convert_death_record_to_value(const DeathRecord& r) { return json::to_value(r); }
json::Value convert_roster_member_to_value(const RosterMember& r) { return json::to_value(r); }
json::Value convert_keystone_info_to_value(const KeystoneInfo& r) { return json::to_value(r); }
json::Value convert_pvp_info_to_value(const PvpInfo& r) { return json::to_value(r); }
json::Value convert_fight_pct_to_value(const FightPct& r) { return json::to_value(r); }
json::Value convert_timeline_span_to_value(const TimelineSpan& r) { return json::to_value(r); }
json::Value convert_recording_tech_to_value(const RecordingTech& r) {
  return json::to_value(r);
}

json::Value convert_roster_member_list_to_value_for_upload(const std::vector<RosterMember>& l) {
  return json::to_value(l);
}
json::Value convert_death_record_list_to_value_for_upload(const std::vector<DeathRecord>& l) {
  return json::to_value(l);
}
json::Value convert_boss_kill_list_to_value_for_upload(const std::vector<BossKill>& l) {
  return json::to_value(l);
}
json::Value convert_timeline_span_list_to_value_for_upload(const std::vector<TimelineSpan>& l) {
  return json::to_value(l);
}
json::Value convert_interrupt_record_list_to_value_for_upload(
    const std::vector<InterruptRecord>& l) {
  return json::to_value(l);
}
json::Value convert_hp_sample_list_to_value_for_upload(const std::vector<HpSample>& l) {
  return json::to_value(l);
}

}  // namespace dl::records

dl::Result<void, dl::json::Error> dl::json::Codec<dl::records::TalentEntry>::read(
    Source& src, dl::records::TalentEntry& out) {
  // Stored talent lists are tens of thousands of these per page of the library.
  std::uint32_t compact[3];
  if (src.take_compact_u32s(compact, 3)) {
    out = {compact[0], compact[1], compact[2]};
    return Ok{};
  }
  if (reads_parsed_value(src)) {
    std::array<std::uint32_t, 3> a{};
    DL_JSON_TRY(Codec<std::array<std::uint32_t, 3>>::read(src, a));
    out = {a[0], a[1], a[2]};
    return Ok{};
  }
  Triple t{};
  DL_JSON_TRY(Codec<Triple>::read(src, t));
  out = {std::get<0>(t), std::get<1>(t), std::get<2>(t)};
  return Ok{};
}

void dl::json::Codec<dl::records::TalentEntry>::write(Writer& w,
                                                      const dl::records::TalentEntry& e) {
  Codec<Triple>::write(w, Triple{e.node_id, e.talent_id, e.rank});
}

dl::json::Value dl::json::Codec<dl::records::TalentEntry>::to_value(
    const dl::records::TalentEntry& e) {
  return Codec<Triple>::to_value(Triple{e.node_id, e.talent_id, e.rank});
}
