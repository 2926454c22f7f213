// The parser's routes: which event names it uses and how it takes each.
#include <string_view>
#include <utility>

#include "wcl-parser/detail/context.hpp"

namespace dl::wcl::detail {

RouteTable::RouteTable(const WclLookupTables& lookup) {
  for (const auto& [name, schema] : lookup.event_schemas)
    set(name, LineRoute{Route::schema, &schema, schema.name});
  if (const EventSchema* missed = lookup.schema("SPELL_MISSED"))
    if (!contains("SPELL_PERIODIC_MISSED"))
      set("SPELL_PERIODIC_MISSED", LineRoute{Route::schema, missed, "SPELL_PERIODIC_MISSED"});
  const std::pair<std::string_view, Route> special[] = {
      {"UNIT_HEALTH", Route::health},
      {"COMBAT_LOG_VERSION", Route::version},
      {"CHALLENGE_MODE_START", Route::challenge_start},
      {"CHALLENGE_MODE_END", Route::challenge_end},
      {"PARTY_KILL", Route::party_kill},
      {"SPELL_CREATE", Route::spell_create},
      {"COMBATANT_INFO", Route::combatant_info},
      {"SPELL_EXTRA_ATTACKS", Route::extra_attacks},
      {"SPELL_ABSORBED", Route::absorbed},
  };
  for (const auto& [name, route] : special) set(name, LineRoute{route, nullptr, name});
}

// The event names the parser uses (the same for every parser).
const Context& routing() {
  static const Context kContext;
  return kContext;
}

}  // namespace dl::wcl::detail
