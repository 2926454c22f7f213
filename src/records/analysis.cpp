#include "records/analysis.hpp"

#include <utility>

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const PlayerRow*) {
  static const auto desc = Record<PlayerRow>("PlayerRow")
                               .required("name", &PlayerRow::name)
                               .optional("class", &PlayerRow::class_name)
                               .optional("spec", &PlayerRow::spec)
                               .optional("ilvl", &PlayerRow::ilvl)
                               .done();
  return desc;
}

const RecordDesc& describe(const NpcRow*) {
  static const auto desc = Record<NpcRow>("NpcRow")
                               .required("npc_id", &NpcRow::npc_id)
                               .required("name", &NpcRow::name)
                               .required("max_hp", &NpcRow::max_hp)
                               .done();
  return desc;
}

const RecordDesc& describe(const SpellRow*) {
  static const auto desc = Record<SpellRow>("SpellRow")
                               .required("spell_id", &SpellRow::spell_id)
                               .required("name", &SpellRow::name)
                               .required("school", &SpellRow::school)
                               .done();
  return desc;
}

const RecordDesc& describe(const CastBar*) {
  static const auto desc = Record<CastBar>("CastBar")
                               .required("actor", &CastBar::actor)
                               .required("spell", &CastBar::spell)
                               .required("name", &CastBar::name)
                               .required("start", &CastBar::start)
                               .required("end", &CastBar::end)
                               .required("outcome", &CastBar::outcome)
                               .done();
  return desc;
}

const RecordDesc& describe(const AuraUptime*) {
  static const auto desc = Record<AuraUptime>("AuraUptime")
                               .required("kind", &AuraUptime::kind)
                               .required("spell_id", &AuraUptime::spell_id)
                               .required("target", &AuraUptime::target)
                               .optional("source", &AuraUptime::source)
                               .required("self_applied", &AuraUptime::self_applied)
                               .required("uptime", &AuraUptime::uptime)
                               .required("count", &AuraUptime::count)
                               .required("max_stacks", &AuraUptime::max_stacks)
                               .required("windows", &AuraUptime::windows)
                               .optional("start_stacks", &AuraUptime::start_stacks)
                               .done();
  return desc;
}

const RecordDesc& describe(const SpellEventRow*) {
  static const auto desc = Record<SpellEventRow>("SpellEventRow")
                               .required("t", &SpellEventRow::t)
                               .required("type", &SpellEventRow::type)
                               .required("src", &SpellEventRow::src)
                               .required("dst", &SpellEventRow::dst)
                               .required("spell", &SpellEventRow::spell)
                               .optional("amount", &SpellEventRow::amount)
                               .omit_when_empty()
                               .optional("stacks", &SpellEventRow::stacks)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const ExternalRow*) {
  static const auto desc = Record<ExternalRow>("ExternalRow")
                               .required("spell_id", &ExternalRow::spell_id)
                               .optional("source", &ExternalRow::source)
                               .required("target", &ExternalRow::target)
                               .required("at", &ExternalRow::at)
                               .required("dur", &ExternalRow::dur)
                               .done();
  return desc;
}

const RecordDesc& describe(const ResurrectRow*) {
  static const auto desc = Record<ResurrectRow>("ResurrectRow")
                               .required("player", &ResurrectRow::player)
                               .required("ms", &ResurrectRow::ms)
                               .optional("by", &ResurrectRow::by)
                               .required("spell_id", &ResurrectRow::spell_id)
                               .done();
  return desc;
}

const RecordDesc& describe(const MeleeHitRow*) {
  static const auto desc = Record<MeleeHitRow>("MeleeHitRow")
                               .required("t", &MeleeHitRow::t)
                               .required("src", &MeleeHitRow::src)
                               .required("dst", &MeleeHitRow::dst)
                               .done();
  return desc;
}

const RecordDesc& describe(const DefensiveUse*) {
  static const auto desc = Record<DefensiveUse>("DefensiveUse")
                               .required("ms", &DefensiveUse::ms)
                               .required("player", &DefensiveUse::player)
                               .optional("caster", &DefensiveUse::caster)
                               .required("spell_id", &DefensiveUse::spell_id)
                               .required("name", &DefensiveUse::name)
                               .required("category", &DefensiveUse::category)
                               .required("duration_ms", &DefensiveUse::duration_ms)
                               .required("healed", &DefensiveUse::healed)
                               .required("overhealed", &DefensiveUse::overhealed)
                               .required("absorbed", &DefensiveUse::absorbed)
                               .required("prevented", &DefensiveUse::prevented)
                               .optional("reduction_pct", &DefensiveUse::reduction_pct)
                               .required("immune_hits", &DefensiveUse::immune_hits)
                               .done();
  return desc;
}

const RecordDesc& describe(const TrackMarker*) {
  static const auto desc = Record<TrackMarker>("TrackMarker")
                               .required("t", &TrackMarker::t)
                               .required("m", &TrackMarker::m)
                               .done();
  return desc;
}

const RecordDesc& describe(const ShieldSample*) {
  static const auto desc = Record<ShieldSample>("ShieldSample")
                               .required("t", &ShieldSample::t)
                               .required("v", &ShieldSample::v)
                               .required("cap", &ShieldSample::cap)
                               .done();
  return desc;
}

const RecordDesc& describe(const ReplayActorTrack*) {
  using R = ReplayActorTrack;
  static const auto desc = Record<R>("ReplayActorTrack")
                               .required("actor", &R::actor)
                               .required("name", &R::name)
                               .required("kind", &R::kind)
                               .optional("class", &R::class_name)
                               .optional("specId", &R::spec_id)
                               .optional("npcId", &R::npc_id)
                               .required("maxHp", &R::max_hp)
                               .required("t", &R::t)
                               .required("x", &R::x)
                               .required("y", &R::y)
                               .required("facing", &R::facing)
                               .required("hp", &R::hp)
                               .required("map", &R::map)
                               .required("markers", &R::markers)
                               .defaulted("shield", &R::shield)
                               .omit_when_empty()
                               .defaulted("power", &R::power)
                               .omit_when_empty()
                               .defaulted("powerAbs", &R::power_abs)
                               .omit_when_empty()
                               .optional("powerType", &R::power_type)
                               .defaulted("angel", &R::angel)
                               .omit_when_empty()
                               .defaulted("saves", &R::saves)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const DeathDetailEvent*) {
  using E = DeathDetailEvent;
  static const auto desc = Record<E>("DeathDetailEvent")
                               .required("ms", &E::ms)
                               .required("kind", &E::kind)
                               .required("spell_id", &E::spell_id)
                               .required("spell", &E::spell)
                               .required("source", &E::source)
                               .optional("source_class", &E::source_class)
                               .required("amount", &E::amount)
                               .required("over", &E::over)
                               .required("absorbed", &E::absorbed)
                               .required("crit", &E::crit)
                               .required("periodic", &E::periodic)
                               .optional("hp", &E::hp)
                               .required("killing", &E::killing)
                               .required("defensive", &E::defensive)
                               .optional("heal_tag", &E::heal_tag)
                               .done();
  return desc;
}

const RecordDesc& describe(const DeathDetailAura*) {
  using A = DeathDetailAura;
  static const auto desc = Record<A>("DeathDetailAura")
                               .required("spell_id", &A::spell_id)
                               .required("spell", &A::spell)
                               .required("source", &A::source)
                               .optional("source_class", &A::source_class)
                               .required("debuff", &A::debuff)
                               .required("defensive", &A::defensive)
                               .required("zone", &A::zone)
                               .required("from_ms", &A::from_ms)
                               .required("to_ms", &A::to_ms)
                               .done();
  return desc;
}

const RecordDesc& describe(const HealCooldownWindow*) {
  using H = HealCooldownWindow;
  static const auto desc = Record<H>("HealCooldownWindow")
                               .required("spell_id", &H::spell_id)
                               .required("spell", &H::spell)
                               .required("source", &H::source)
                               .optional("source_class", &H::source_class)
                               .required("from_ms", &H::from_ms)
                               .required("to_ms", &H::to_ms)
                               .required("heal_ids", &H::heal_ids)
                               .done();
  return desc;
}

const RecordDesc& describe(const DeathDetail*) {
  using D = DeathDetail;
  static const auto desc = Record<D>("DeathDetail")
                               .required("player", &D::player)
                               .optional("class", &D::class_name)
                               .optional("spec", &D::spec)
                               .required("death_ms", &D::death_ms)
                               .optional("full_ms", &D::full_ms)
                               .required("start_ms", &D::start_ms)
                               .required("max_hp", &D::max_hp)
                               .required("events", &D::events)
                               .required("auras", &D::auras)
                               .required("available", &D::available)
                               .required("heal_cds", &D::heal_cds)
                               .done();
  return desc;
}

const RecordDesc& describe(const MultiPull*) {
  static const auto desc = Record<MultiPull>("MultiPull")
                               .required("id", &MultiPull::id)
                               .required("offset", &MultiPull::offset)
                               .required("dur", &MultiPull::dur)
                               .required("players", &MultiPull::players)
                               .done();
  return desc;
}

const RecordDesc& describe(const CheatDeathUse*) {
  static const auto desc = Record<CheatDeathUse>("CheatDeathUse")
                               .required("spell_id", &CheatDeathUse::spell_id)
                               .required("survived", &CheatDeathUse::survived)
                               .done();
  return desc;
}

const RecordDesc& describe(const MultiPullDeath*) {
  using M = MultiPullDeath;
  static const auto desc = Record<M>("MultiPullDeath")
                               .required("pull", &M::pull)
                               .required("t", &M::t)
                               .required("player", &M::player)
                               .optional("class", &M::class_name)
                               .required("spell_id", &M::spell_id)
                               .required("amount", &M::amount)
                               .optional("cheat", &M::cheat)
                               .done();
  return desc;
}

const RecordDesc& describe(const MultiPullResult*) {
  using M = MultiPullResult;
  static const auto desc = Record<M>("MultiPullResult")
                               .required("pulls", &M::pulls)
                               .required("events", &M::events)
                               .required("casts", &M::casts)
                               .required("auras", &M::auras)
                               .required("players", &M::players)
                               .required("npcs", &M::npcs)
                               .required("spells", &M::spells)
                               .required("interrupts", &M::interrupts)
                               .required("deaths", &M::deaths)
                               .required("active", &M::active)
                               .required("curve", &M::curve)
                               .required("total", &M::total)
                               .required("counted", &M::counted)
                               .required("cheats", &M::cheats)
                               .done();
  return desc;
}

void write_cast_row_members(json::Writer& w, const CastRow& row) {
  w.key("t");
  w.u64(row.t);
  w.key("ms");
  w.i64(row.ms);
  w.key("dur");
  w.u64(row.dur);
  w.key("source");
  w.string(row.source);
  w.key("spell_id");
  w.u64(row.spell_id);
  w.key("success");
  json::write_to(w, row.success);
  w.key("hostile");
  json::write_to(w, row.hostile);
  if (row.pet) {
    w.key("pet");
    w.boolean(true);
  }
}

void write_cast_row(json::Writer& w, const CastRow& row) {
  w.begin_object();
  write_cast_row_members(w, row);
  w.end_object();
}

void encode_analysis_multi_result(std::string& out, const MultiPullResult& result) {
  json::Writer w;
  json::write_to(w, result);
  out += *std::move(w).finish();
}

void encode_death_detail_result(std::string& out, const std::optional<DeathDetail>& detail) {
  json::Writer w;
  json::write_to(w, detail);
  out += *std::move(w).finish();
}

}  // namespace dl::records

namespace dl::json {

namespace {

Error written_only(std::string_view name) {
  return Error{"struct " + std::string(name) + " is written only", std::nullopt};
}

Value damage_event_value(const records::DamageEvent& e) {
  Value v = Value::object();
  v["t"] = e.t;
  if (e.ms) v["ms"] = *e.ms;
  v["source"] = e.source;
  v["target"] = e.target;
  v["spell_id"] = e.spell_id;
  v["kind"] = e.kind;
  v["amount"] = e.amount;
  v["over"] = e.over;
  v["pet"] = e.pet;
  if (e.pet_name) v["pet_name"] = *e.pet_name;
  v["crit"] = e.crit;
  if (e.absorbed != 0) v["absorbed"] = e.absorbed;
  if (e.miss) v["miss"] = *e.miss;
  if (e.raw) v["raw"] = *e.raw;
  if (e.victim) v["victim"] = *e.victim;
  if (e.shield) v["shield"] = true;
  return v;
}

Value cast_row_value(const records::CastRow& r) {
  Value v = Value::object();
  v["t"] = r.t;
  v["ms"] = r.ms;
  v["dur"] = r.dur;
  v["source"] = r.source;
  v["spell_id"] = r.spell_id;
  v["success"] = to_value(r.success);
  v["hostile"] = to_value(r.hostile);
  if (r.pet) v["pet"] = true;
  return v;
}

}  // namespace

Result<void, Error> Codec<records::CastRow>::read(Source&, records::CastRow&) {
  return Err{written_only("CastRow")};
}
Value Codec<records::CastRow>::to_value(const records::CastRow& r) { return cast_row_value(r); }

Result<void, Error> Codec<records::DamageEvent>::read(Source&, records::DamageEvent&) {
  return Err{written_only("DamageEvent")};
}
Value Codec<records::DamageEvent>::to_value(const records::DamageEvent& e) {
  return damage_event_value(e);
}

Result<void, Error> Codec<records::CountedEvent>::read(Source&, records::CountedEvent&) {
  return Err{written_only("CountedEvent")};
}
void Codec<records::CountedEvent>::write(Writer& w, const records::CountedEvent& r) {
  w.begin_object();
  records::write_damage_event_members_json(w, r.event);
  w.key("n");
  w.u64(r.n);
  w.end_object();
}
Value Codec<records::CountedEvent>::to_value(const records::CountedEvent& r) {
  Value v = damage_event_value(r.event);
  v["n"] = r.n;
  return v;
}

Result<void, Error> Codec<records::CountedCast>::read(Source&, records::CountedCast&) {
  return Err{written_only("CountedCast")};
}
void Codec<records::CountedCast>::write(Writer& w, const records::CountedCast& r) {
  w.begin_object();
  records::write_cast_row_members(w, r.cast);
  w.key("n");
  w.u64(r.n);
  w.end_object();
}
Value Codec<records::CountedCast>::to_value(const records::CountedCast& r) {
  Value v = cast_row_value(r.cast);
  v["n"] = r.n;
  return v;
}

}  // namespace dl::json
