#include "records/cooldown_data.hpp"

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const RawIds*) {
  static const auto desc = Record<RawIds>("RawIds")
                               .required("canonical", &RawIds::canonical)
                               .defaulted("cast", &RawIds::cast)
                               .defaulted("aura", &RawIds::aura)
                               .done();
  return desc;
}

const RecordDesc& describe(const RawMod*) {
  static const auto desc = Record<RawMod>("RawMod")
                               .required("talent_id", &RawMod::talent_id)
                               .required("effect", &RawMod::effect)
                               .required("amount", &RawMod::amount)
                               .defaulted("pvp_only", &RawMod::pvp_only)
                               .done();
  return desc;
}

const RecordDesc& describe(const RawSecs*) {
  static const auto desc =
      Record<RawSecs>("RawSecs").required("base_seconds", &RawSecs::base_seconds).done();
  return desc;
}

const RecordDesc& describe(const RawCharges*) {
  static const auto desc =
      Record<RawCharges>("RawCharges").required("base", &RawCharges::base).done();
  return desc;
}

const RecordDesc& describe(const RawDef*) {
  static const auto desc = Record<RawDef>("RawDef")
                               .required("name", &RawDef::name)
                               .required("category", &RawDef::category)
                               .defaulted("spec_ids", &RawDef::spec_ids)
                               .required("spell_ids", &RawDef::spell_ids)
                               .required("cooldown", &RawDef::cooldown)
                               .required("duration", &RawDef::duration)
                               .required("charges", &RawDef::charges)
                               .defaulted("requires_warlock", &RawDef::requires_warlock)
                               .defaulted("talent_modifiers", &RawDef::talent_modifiers)
                               .done();
  return desc;
}

Result<std::vector<RawDef>, json::Error> parse_raw_def_list_json(std::string_view text) {
  return json::from_text<std::vector<RawDef>>(text);
}

}  // namespace dl::records
