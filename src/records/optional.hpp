// Nested records that may be missing from JSON text: "null" gives none, anything
// else must read as the record (its failure, with position, fails the caller).
// The player identity's JSON form for the interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"
#include "json/error.hpp"
#include "records/account.hpp"
#include "records/meter.hpp"
#include "records/pull.hpp"
#include "records/service.hpp"

namespace dl::records {

template <typename T>
using OptionalRead = Result<std::optional<T>, json::Error>;

// text is the value alone; white space around it is skipped.
OptionalRead<FightPct> parse_optional_fight_pct_json(std::string_view text);
OptionalRead<EngineRelease> parse_optional_engine_release_json(std::string_view text);
OptionalRead<CombatantStats> parse_optional_combatant_stats_json(std::string_view text);
OptionalRead<Plan> parse_optional_plan_json(std::string_view text);
OptionalRead<RecordingPermissions> parse_optional_recording_permissions_json(
    std::string_view text);
OptionalRead<Phase> parse_optional_phase_json(std::string_view text);
OptionalRead<std::vector<Death>> parse_optional_death_list_json(std::string_view text);
OptionalRead<BossTotals> parse_optional_boss_totals_json(std::string_view text);
OptionalRead<InviteCreator> parse_optional_invite_creator_json(std::string_view text);
OptionalRead<Entitlement> parse_optional_entitlement_json(std::string_view text);
OptionalRead<GuildLimit> parse_optional_guild_limit_json(std::string_view text);

// {"name":…,"realm":…,"guid":…} (realm null when absent), or null without an
// identity; appended to out.
void write_identity_json(std::string& out, const std::optional<config::Identity>& identity);

}  // namespace dl::records
