#include "fixture_records.hpp"

#include "json/record.hpp"

namespace fixture {

using dl::json::Record;
using dl::json::RecordDesc;

const RecordDesc& describe(const FightPct*) {
  static const auto desc = Record<FightPct>("FightPct")
                               .required("overall", &FightPct::overall)
                               .required("stage", &FightPct::stage)
                               .done();
  return desc;
}

const RecordDesc& describe(const RecapEntry*) {
  static const auto desc = Record<RecapEntry>("RecapEntry")
                               .defaulted("spell_id", &RecapEntry::spell_id)
                               .required("spell", &RecapEntry::spell)
                               .required("amount", &RecapEntry::amount)
                               .required("overkill", &RecapEntry::overkill)
                               .done();
  return desc;
}

const RecordDesc& describe(const DefensiveState*) {
  static const auto desc = Record<DefensiveState>("DefensiveState")
                               .required("spell_id", &DefensiveState::spell_id)
                               .required("name", &DefensiveState::name)
                               .optional("secs_ago", &DefensiveState::secs_ago)
                               .optional("caster", &DefensiveState::caster)
                               .defaulted("charges_total", &DefensiveState::charges_total, 1)
                               .defaulted("charges_available", &DefensiveState::charges_available)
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

const RecordDesc& describe(const AllowedRule*) {
  static const auto desc =
      Record<AllowedRule>("AllowedRule").required("allowed", &AllowedRule::allowed).done();
  return desc;
}

const RecordDesc& describe(const MplusRule*) {
  static const auto desc = Record<MplusRule>("MplusRule")
                               .required("allowed", &MplusRule::allowed)
                               .optional("min_key_level", &MplusRule::min_key_level)
                               .optional("max_key_level", &MplusRule::max_key_level)
                               .done();
  return desc;
}

const RecordDesc& describe(const UploadRule*) {
  static const auto desc = Record<UploadRule>("UploadRule")
                               .required("raid", &UploadRule::raid)
                               .required("mplus", &UploadRule::mplus)
                               .required("other", &UploadRule::other)
                               .done();
  return desc;
}

const RecordDesc& describe(const UploadPermissions*) {
  static const auto desc = Record<UploadPermissions>("UploadPermissions")
                               .defaulted("versions", &UploadPermissions::versions)
                               .required("default", &UploadPermissions::default_rule)
                               .done();
  return desc;
}

const RecordDesc& describe(const QueuedUpload*) {
  static const auto desc = Record<QueuedUpload>("QueuedUpload")
                               .required("id", &QueuedUpload::id)
                               .optional("guild_id", &QueuedUpload::guild_id)
                               .defaulted("held_details", &QueuedUpload::held_details)
                               .defaulted("upload_id", &QueuedUpload::upload_id)
                               .required("auto", &QueuedUpload::automatic)
                               .done();
  return desc;
}

const dl::json::EnumDesc& describe_enum(const CastState*) {
  static const dl::json::EnumDesc desc{{"start", "success"}};
  return desc;
}

const RecordDesc& describe(const HpTrigger*) {
  static const auto desc = Record<HpTrigger>("Hp")
                               .required("npc_id", &HpTrigger::npc_id)
                               .required("pct", &HpTrigger::pct)
                               .done();
  return desc;
}

const RecordDesc& describe(const CastTrigger*) {
  static const auto desc = Record<CastTrigger>("Cast")
                               .required("npc_id", &CastTrigger::npc_id)
                               .required("spell_id", &CastTrigger::spell_id)
                               .required("state", &CastTrigger::state)
                               .defaulted("offset", &CastTrigger::offset)
                               .done();
  return desc;
}

const RecordDesc& describe(const UnknownTrigger*) {
  static const auto desc = Record<UnknownTrigger>("Unknown").done();
  return desc;
}

const dl::json::ChoiceDesc& describe_choice(const PhaseTrigger*) {
  static const auto desc = dl::json::Choice("PhaseTrigger", &PhaseTrigger::kind)
                               .tagged("type")
                               .variant<HpTrigger>("hp")
                               .variant<CastTrigger>("cast")
                               .fallback<UnknownTrigger>()
                               .done();
  return desc;
}

const dl::json::ChoiceDesc& describe_choice(const OneOrMany*) {
  static const auto desc = dl::json::Choice("OneOrMany", &OneOrMany::v)
                               .untagged()
                               .variant<std::uint32_t>()
                               .variant<std::vector<std::uint32_t>>()
                               .done();
  return desc;
}

const RecordDesc& describe(const Member*) {
  static const auto desc = Record<Member>("Member")
                               .required("name", &Member::name)
                               .defaulted("talents", &Member::talents)
                               .defaulted("gear", &Member::gear)
                               .omit_when_empty()
                               .defaulted("spells", &Member::spells)
                               .defaulted("window", &Member::window)
                               .defaulted("volume", &Member::volume)
                               .defaulted("triggers", &Member::triggers)
                               .done();
  return desc;
}

const RecordDesc& describe(const Kinds*) {
  static const auto desc = Record<Kinds>("Kinds")
                               .defaulted("u8", &Kinds::u8)
                               .defaulted("u16", &Kinds::u16)
                               .defaulted("u32", &Kinds::u32)
                               .defaulted("u64", &Kinds::u64)
                               .defaulted("i32", &Kinds::i32)
                               .defaulted("i64", &Kinds::i64)
                               .defaulted("f64", &Kinds::f64)
                               .defaulted("flag", &Kinds::flag)
                               .defaulted("text", &Kinds::text)
                               .defaulted("starts", &Kinds::starts)
                               .defaulted("days", &Kinds::days)
                               .defaulted("dir", &Kinds::dir)
                               .done();
  return desc;
}

const dl::json::EnumDesc& describe_enum(const Nothing*) {
  static const dl::json::EnumDesc desc{{}};
  return desc;
}

}  // namespace fixture
