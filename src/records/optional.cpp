#include "records/optional.hpp"

#include <utility>

#include "json/record.hpp"

namespace dl::records {

namespace {

template <typename T>
OptionalRead<T> read_optional(std::string_view text) {
  auto r = json::from_text<std::optional<T>>(text);
  if (!r) return Err{std::move(r).error()};
  return std::move(*r);
}

}  // namespace

OptionalRead<FightPct> parse_optional_fight_pct_json(std::string_view text) {
  return read_optional<FightPct>(text);
}
OptionalRead<EngineRelease> parse_optional_engine_release_json(std::string_view text) {
  return read_optional<EngineRelease>(text);
}
OptionalRead<CombatantStats> parse_optional_combatant_stats_json(std::string_view text) {
  return read_optional<CombatantStats>(text);
}
OptionalRead<Entitlement> parse_optional_entitlement_json(std::string_view text) {
  return read_optional<Entitlement>(text);
}
OptionalRead<GuildLimit> parse_optional_guild_limit_json(std::string_view text) {
  return read_optional<GuildLimit>(text);
}
OptionalRead<Plan> parse_optional_plan_json(std::string_view text) {
  return read_optional<Plan>(text);
}
OptionalRead<RecordingPermissions> parse_optional_recording_permissions_json(
    std::string_view text) {
  return read_optional<RecordingPermissions>(text);
}
OptionalRead<Phase> parse_optional_phase_json(std::string_view text) {
  return read_optional<Phase>(text);
}
OptionalRead<std::vector<Death>> parse_optional_death_list_json(std::string_view text) {
  return read_optional<std::vector<Death>>(text);
}
OptionalRead<BossTotals> parse_optional_boss_totals_json(std::string_view text) {
  return read_optional<BossTotals>(text);
}
OptionalRead<InviteCreator> parse_optional_invite_creator_json(std::string_view text) {
  return read_optional<InviteCreator>(text);
}

void write_identity_json(std::string& out, const std::optional<config::Identity>& identity) {
  json::Writer w;
  if (!identity) {
    w.null();
  } else {
    w.begin_object();
    w.key("name");
    w.string(identity->name);
    w.key("realm");
    json::write_to(w, identity->realm);
    w.key("guid");
    w.string(identity->guid);
    w.end_object();
  }
  out += *std::move(w).finish();
}

}  // namespace dl::records
