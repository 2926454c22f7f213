#include "records/encounter_db.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "base/decimal.hpp"
#include "base/hex.hpp"
#include "base/text_space.hpp"
#include "json/record.hpp"
#include "log/log.hpp"

namespace dl::records {

using json::Choice;
using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const HpTrigger*) {
  static const auto desc = Record<HpTrigger>("Hp")
                               .required("npc_id", &HpTrigger::npc_id)
                               .required("pct", &HpTrigger::pct)
                               .done();
  return desc;
}

const RecordDesc& describe(const EnergyTrigger*) {
  static const auto desc = Record<EnergyTrigger>("Energy")
                               .required("npc_id", &EnergyTrigger::npc_id)
                               .required("threshold", &EnergyTrigger::threshold)
                               .done();
  return desc;
}

const RecordDesc& describe(const TimeTrigger*) {
  static const auto desc =
      Record<TimeTrigger>("Time").required("seconds", &TimeTrigger::seconds).done();
  return desc;
}

const RecordDesc& describe(const CastTrigger*) {
  static const auto desc = Record<CastTrigger>("Cast")
                               .required("npc_id", &CastTrigger::npc_id)
                               .required("spell_id", &CastTrigger::spell_id)
                               .defaulted("state", &CastTrigger::state)
                               .optional("offset", &CastTrigger::offset)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const AuraTrigger*) {
  static const auto desc = Record<AuraTrigger>("Aura")
                               .required("spell_id", &AuraTrigger::spell_id)
                               .required("state", &AuraTrigger::state)
                               .optional("offset", &AuraTrigger::offset)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const AddsDeadTrigger*) {
  static const auto desc =
      Record<AddsDeadTrigger>("AddsDead").required("npc_ids", &AddsDeadTrigger::npc_ids).done();
  return desc;
}

const RecordDesc& describe(const NpcSpawnTrigger*) {
  static const auto desc =
      Record<NpcSpawnTrigger>("NpcSpawn").required("npc_id", &NpcSpawnTrigger::npc_id).done();
  return desc;
}

const RecordDesc& describe(const AfterPhaseTrigger*) {
  static const auto desc = Record<AfterPhaseTrigger>("AfterPhase")
                               .required("phase", &AfterPhaseTrigger::phase)
                               .required("seconds", &AfterPhaseTrigger::seconds)
                               .done();
  return desc;
}

const RecordDesc& describe(const UnknownTrigger*) {
  static const auto desc = Record<UnknownTrigger>("Unknown").done();
  return desc;
}

const json::ChoiceDesc& describe_choice(const PhaseTrigger*) {
  static const auto desc = Choice("PhaseTrigger", &PhaseTrigger::kind)
                               .tagged("type")
                               .variant<HpTrigger>("hp")
                               .variant<EnergyTrigger>("energy")
                               .variant<TimeTrigger>("time")
                               .variant<CastTrigger>("cast")
                               .variant<AuraTrigger>("aura")
                               .variant<AddsDeadTrigger>("adds_dead")
                               .variant<NpcSpawnTrigger>("npc_spawn")
                               .variant<AfterPhaseTrigger>("after_phase")
                               .fallback<UnknownTrigger>("Unknown")
                               .done();
  return desc;
}

const RecordDesc& describe(const PhaseDef*) {
  static const auto desc = Record<PhaseDef>("PhaseDef")
                               .required("label", &PhaseDef::label)
                               .required("triggers", &PhaseDef::triggers)
                               .defaulted("repeatable", &PhaseDef::repeatable)
                               .defaulted("hp_npc_ids", &PhaseDef::hp_npc_ids)
                               .omit_when_empty()
                               .defaulted("share", &PhaseDef::share)
                               .omit_when_empty()  // present but not finite: null
                               .done();
  return desc;
}

const RecordDesc& describe(const EntityDef*) {
  static const auto desc = Record<EntityDef>("EntityDef")
                               .required("npc_id", &EntityDef::npc_id)
                               .required("label", &EntityDef::label)
                               .defaulted("primary", &EntityDef::primary)
                               .defaulted("role", &EntityDef::role)
                               .omit_when_empty()
                               .defaulted("icon", &EntityDef::icon)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const EncounterEntry*) {
  using E = EncounterEntry;
  static const auto desc = Record<E>("EncounterEntry")
                               .required("name", &E::name)
                               .defaulted("season", &E::season)
                               .defaulted("entities", &E::entities)
                               .defaulted("phases", &E::phases)
                               .defaulted("phases_hash", &E::phases_hash)
                               .defaulted("mechanics", &E::mechanics)
                               .omit_when_empty()
                               .done();
  return desc;
}

const RecordDesc& describe(const Raid*) {
  static const auto desc = Record<Raid>("Raid")
                               .required("id", &Raid::id)
                               .defaulted("name", &Raid::name)
                               .defaulted("expansion", &Raid::expansion)
                               .defaulted("current", &Raid::current)
                               .defaulted("encounter_ids", &Raid::encounter_ids)
                               .done();
  return desc;
}

const RecordDesc& describe(const CurrentRaid*) {
  static const auto desc = Record<CurrentRaid>("CurrentRaid")
                               .required("id", &CurrentRaid::id)
                               .defaulted("name", &CurrentRaid::name)
                               .defaulted("encounter_ids", &CurrentRaid::encounter_ids)
                               .done();
  return desc;
}

const RecordDesc& describe(const EncounterDb*) {
  using D = EncounterDb;
  static const auto desc = Record<D>("EncounterDb")
                               .defaulted("schema_version", &D::schema_version)
                               .defaulted("generated_at", &D::generated_at)
                               .defaulted("current_encounter_ids", &D::current_encounter_ids)
                               .defaulted("current_raids", &D::current_raids)
                               .defaulted("raids", &D::raids)
                               .defaulted("boss_portraits", &D::boss_portraits)
                               .defaulted("encounters", &D::encounters)
                               .defaulted("mechanics_status", &D::mechanics_status)
                               .defaulted("engine", &D::engine)
                               .omit_when_empty()
                               .done();
  return desc;
}

namespace {

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
  std::string_view s = trim_spaces(text);
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return parse_hex<std::uint32_t>(s);
}

}  // namespace
EncounterDb empty_encounter_db() { return EncounterDb{}; }

std::string write_encounter_entry_pretty_json(const EncounterEntry& entry) {
  // Only a path that is not UTF-8 can fail a write; an entry holds none.
  return *json::write_text(entry, json::Style::Pretty);
}

}  // namespace dl::records

namespace dl::json {

using records::BossPortraits;
using records::IdSet;
using records::NullableText;
using records::PhasesHash;

Result<void, Error> Codec<records::CastState>::read(Source& src, records::CastState& out) {
  auto value = src.take_value();
  if (!value) return Err{std::move(value).error()};
  auto state = records::read_cast_state(*value);
  if (!state) return Err{src.locate(std::move(state).error())};
  out = *state;
  return Ok{};
}

void Codec<records::CastState>::write(Writer& w, records::CastState s) {
  w.string(records::cast_state_name(s));
}

Value Codec<records::CastState>::to_value(records::CastState s) {
  return Value(std::string(records::cast_state_name(s)));
}

Result<void, Error> Codec<records::AuraState>::read(Source& src, records::AuraState& out) {
  auto value = src.take_value();
  if (!value) return Err{std::move(value).error()};
  auto state = records::read_aura_state(*value);
  if (!state) return Err{src.locate(std::move(state).error())};
  out = *state;
  return Ok{};
}

void Codec<records::AuraState>::write(Writer& w, records::AuraState s) {
  w.string(records::aura_state_name(s));
}

Value Codec<records::AuraState>::to_value(records::AuraState s) {
  return Value(std::string(records::aura_state_name(s)));
}

Result<void, Error> Codec<PhasesHash>::read(Source& src, PhasesHash& out) {
  auto value = src.take_value();
  if (!value) return Err{std::move(value).error()};
  out.reset();
  if (value->is_null()) return Ok{};
  if (value->is_number() && value->number_kind() == NumberKind::U64 &&
      value->as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
    out.emplace(static_cast<std::uint32_t>(value->as_u64()));
    return Ok{};
  }
  if (value->is_string()) {
    if (auto hash = records::parse_hex_u32(value->as_string())) {
      out.emplace(*hash);
    } else {
      DL_WARN("dusklanterns::encounter_db", "encounter_db: unreadable phases_hash {}",
              value->as_string());
    }
    return Ok{};
  }
  return Err{src.locate(Error{"data did not match any variant of untagged enum Repr", {}})};
}

void Codec<PhasesHash>::write(Writer& w, const PhasesHash& h) {
  Codec<std::optional<std::uint32_t>>::write(w, h);
}

Value Codec<PhasesHash>::to_value(const PhasesHash& h) {
  return Codec<std::optional<std::uint32_t>>::to_value(h);
}

Result<void, Error> Codec<NullableText>::read(Source& src, NullableText& out) {
  auto null = src.take_null();
  if (!null) return Err{std::move(null).error()};
  if (*null) {
    out.clear();
    return Ok{};
  }
  return Codec<std::string>::read(src, out);
}

void Codec<NullableText>::write(Writer& w, const NullableText& t) {
  Codec<std::string>::write(w, t);
}

Value Codec<NullableText>::to_value(const NullableText& t) {
  return Codec<std::string>::to_value(t);
}

Result<void, Error> Codec<IdSet>::read(Source& src, IdSet& out) {
  std::vector<std::uint32_t> ids;
  DL_JSON_TRY(Codec<std::vector<std::uint32_t>>::read(src, ids));
  out = IdSet(ids.begin(), ids.end());
  return Ok{};
}

void Codec<IdSet>::write(Writer& w, const IdSet& s) {
  Codec<std::vector<std::uint32_t>>::write(w, std::vector<std::uint32_t>(s.begin(), s.end()));
}

Value Codec<IdSet>::to_value(const IdSet& s) {
  return Codec<std::vector<std::uint32_t>>::to_value(
      std::vector<std::uint32_t>(s.begin(), s.end()));
}

Result<void, Error> Codec<BossPortraits>::read(Source& src, BossPortraits& out) {
  auto value = src.take_value();
  if (!value) return Err{std::move(value).error()};
  out.clear();
  if (value->is_array()) return Ok{};
  if (value->is_object()) {
    bool all_texts = true;
    for (const auto& [key, member] : value->as_object())
      all_texts = all_texts && member.is_string();
    if (all_texts) {
      for (const auto& [key, member] : value->as_object()) {
        if (auto id = parse_decimal<std::uint32_t>(key)) out[*id] = member.as_string();
      }
      return Ok{};
    }
  }
  return Err{src.locate(Error{"data did not match any variant of untagged enum Shape", {}})};
}

void Codec<BossPortraits>::write(Writer& w, const BossPortraits& p) {
  Codec<std::map<std::uint32_t, std::string>>::write(w, p);
}

Value Codec<BossPortraits>::to_value(const BossPortraits& p) {
  return Codec<std::map<std::uint32_t, std::string>>::to_value(p);
}

}  // namespace dl::json
