// The cooldown data file: the defensive definitions (cooldowns, durations, charges
// and talent modifiers) as "defensives_cache.json" and the built-in copy hold them.
// Reading: parse_raw_def_list_json on the whole text, or dl::json::from_text<R>.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/record_fwd.hpp"

namespace dl::records {

struct RawIds {
  std::uint32_t canonical = 0;
  std::vector<std::uint32_t> cast;
  std::vector<std::uint32_t> aura;
  bool operator==(const RawIds&) const = default;
};

struct RawMod {
  std::uint32_t talent_id = 0;
  std::string effect;  // "cooldown_flat", "cooldown_percent", "charges_flat", ...
  double amount = 0;
  bool pvp_only = false;
  bool operator==(const RawMod&) const = default;
};

struct RawSecs {
  double base_seconds = 0;
  bool operator==(const RawSecs&) const = default;
};

struct RawCharges {
  std::uint8_t base = 0;
  bool operator==(const RawCharges&) const = default;
};

struct RawDef {
  std::string name;
  std::string category;  // "consumable", "external", else the player's own
  std::vector<std::uint32_t> spec_ids;
  RawIds spell_ids;
  RawSecs cooldown;
  RawSecs duration;
  RawCharges charges;
  bool requires_warlock = false;
  std::vector<RawMod> talent_modifiers;
  bool operator==(const RawDef&) const = default;
};

const json::RecordDesc& describe(const RawIds*);
const json::RecordDesc& describe(const RawMod*);
const json::RecordDesc& describe(const RawSecs*);
const json::RecordDesc& describe(const RawCharges*);
const json::RecordDesc& describe(const RawDef*);

// The whole data: a JSON array of definitions, only white space after it. Fails as
// a whole on the first bad definition, with the reader's error and position.
Result<std::vector<RawDef>, json::Error> parse_raw_def_list_json(std::string_view text);

}  // namespace dl::records
