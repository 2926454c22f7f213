#include "records/meta_file.hpp"

#include <set>
#include <unordered_map>

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const MetaActor*) {
  using A = MetaActor;
  static const auto desc = Record<A>("MetaActor")
                               .required("actor_id", &A::actor_id)
                               .required("name", &A::name)
                               .required("unit_type", &A::unit_type)
                               .optional("owner_actor_id", &A::owner_actor_id)
                               .optional("npc_id", &A::npc_id)
                               .defaulted("class", &A::class_name)
                               .defaulted("spec", &A::spec)
                               .defaulted("spec_id", &A::spec_id)
                               .defaulted("ilvl", &A::ilvl)
                               .done();
  return desc;
}

const RecordDesc& describe(const MetaFight*) {
  using F = MetaFight;
  static const auto desc = Record<F>("MetaFight")
                               .optional("encounter_id", &F::encounter_id)
                               .required("start_ms", &F::start_ms)
                               .defaulted("end_ms", &F::end_ms)
                               .defaulted("difficulty", &F::difficulty)
                               .done();
  return desc;
}

const RecordDesc& describe(const MetaCast*) {
  using C = MetaCast;
  static const auto desc = Record<C>("MetaCast")
                               .required("caster_id", &C::caster_id)
                               .required("spell_id", &C::spell_id)
                               .required("start_ms", &C::start_ms)
                               .defaulted("end_ms", &C::end_ms)
                               .defaulted("success", &C::success)
                               .done();
  return desc;
}

const RecordDesc& describe(const MetaAura*) {
  using A = MetaAura;
  static const auto desc = Record<A>("MetaAura")
                               .defaulted("aura_type", &A::aura_type)
                               .required("spell_id", &A::spell_id)
                               .required("target_id", &A::target_id)
                               .defaulted("source_id", &A::source_id)
                               .required("start_ms", &A::start_ms)
                               .optional("end_ms", &A::end_ms)
                               .defaulted("max_stacks", &A::max_stacks)
                               .done();
  return desc;
}

// MetaFileActors is named and laid out as MetaFile, whose texts its failures
// must repeat.
template <typename M>
const RecordDesc& meta_file_desc() {
  static const auto desc = Record<M>("MetaFile")
                               .required("actors", &M::actors)
                               .defaulted("spell_names", &M::spell_names)
                               .defaulted("casts", &M::casts)
                               .defaulted("auras", &M::auras)
                               .defaulted("fights", &M::fights)
                               .done();
  return desc;
}

const RecordDesc& describe(const MetaFile*) { return meta_file_desc<MetaFile>(); }

const RecordDesc& describe(const MetaFileActors*) { return meta_file_desc<MetaFileActors>(); }

const RecordDesc& describe(const MetaActorName*) {
  using A = MetaActorName;
  static const auto desc = Record<A>("MetaActorName")
                               .required("actor_id", &A::actor_id)
                               .required("name", &A::name)
                               .required("unit_type", &A::unit_type)
                               .done();
  return desc;
}

const RecordDesc& describe(const MetaDeath*) {
  static const auto desc = Record<MetaDeath>("MetaDeath")
                               .required("t_ms", &MetaDeath::t_ms)
                               .required("victim_id", &MetaDeath::victim_id)
                               .done();
  return desc;
}

const RecordDesc& describe(const MetaDeaths*) {
  static const auto desc = Record<MetaDeaths>("MetaDeaths")
                               .defaulted("deaths", &MetaDeaths::deaths)
                               .required("actors", &MetaDeaths::actors)
                               .done();
  return desc;
}

void complete_aura_types(MetaFile& meta) {
  std::unordered_map<std::uint32_t, std::string> type_of_spell;
  for (const MetaAura& aura : meta.auras) {
    if (aura.aura_type) type_of_spell.emplace(aura.spell_id, *aura.aura_type);
  }
  std::set<std::uint32_t> players;
  for (const MetaActor& actor : meta.actors) {
    if (actor.unit_type == "player") players.insert(actor.actor_id);
  }
  for (MetaAura& aura : meta.auras) {
    if (aura.aura_type) continue;
    auto known = type_of_spell.find(aura.spell_id);
    if (known != type_of_spell.end()) {
      aura.aura_type = known->second;
    } else {
      aura.aura_type = players.count(aura.target_id) ? "BUFF" : "DEBUFF";
    }
  }
}

}  // namespace dl::records
