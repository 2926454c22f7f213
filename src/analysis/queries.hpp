// The per-pull queries over a recording's analysis package (named by the
// video path, see package.hpp), read through the query frame (frame.hpp).
// Each returns its whole result or one failure text; none keeps state except
// get_meter_events_rows, which answers a repeated request for the same video
// from the process-wide memo. Plain blocking functions; any thread, several
// at once on one package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "analysis/frame.hpp"
#include "analysis/read.hpp"
#include "records/analysis.hpp"
#include "records/meter.hpp"
#include "records/meter_events.hpp"

namespace dl::analysis {

using records::AuraUptime;
using records::CastRow;
using records::DamageEvent;
using records::ExternalRow;
using records::MeleeHitRow;
using records::NpcRow;
using records::ResurrectRow;
using records::SpellEventRow;
using records::SpellRow;

// (caster, spell, t_ms) -> target of the last "SPELL_CAST_SUCCESS" with that key.
struct CastKey {
  std::uint32_t caster = 0;
  std::uint32_t spell = 0;
  std::uint32_t t_ms = 0;
  bool operator==(const CastKey&) const = default;
};
struct CastKeyHash {
  size_t operator()(const CastKey& k) const noexcept {
    std::uint64_t h = (std::uint64_t(k.caster) << 32) ^ k.spell;
    h ^= std::uint64_t(k.t_ms) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
  }
};
using CastTargets = std::unordered_map<CastKey, std::uint32_t, CastKeyHash>;

// Whole table scan; a batch missing one of the five columns adds nothing.
QueryResult<CastTargets> read_cast_targets(const std::filesystem::path& video);

// Interrupts by players (pets credited to their owners), in table order.
QueryResult<std::vector<DamageEvent>> query_interrupts(const std::filesystem::path& video);
// Resurrections of players, stably sorted by ms.
QueryResult<std::vector<ResurrectRow>> query_resurrects(const std::filesystem::path& video);

// The first fight's length in ms; none without fight, end, or a length above 0.
QueryResult<std::optional<std::uint32_t>> query_fight_ms(const std::filesystem::path& video);
// Windows of the auras of the given spells, stably sorted by start.
QueryResult<std::vector<ExternalRow>> query_externals(const std::filesystem::path& video,
                                                      const std::vector<std::uint32_t>& spell_ids);

// Meter rows of every event, in table order (computed afresh), in columns.
QueryResult<records::MeterEvents> scan_meter_events(const std::filesystem::path& video);
// The same rows, each made a DamageEvent.
QueryResult<std::vector<DamageEvent>> query_meter_events(const std::filesystem::path& video);
// The same rows, answered from the memo for a repeated video.
QueryResult<std::vector<DamageEvent>> get_meter_events_rows(const std::filesystem::path& video);
// As get_meter_events_rows, but shares the memo's list in columns instead of
// copying it (millions of rows for a long pull); the list never changes once shared.
using SharedMeterRows = std::shared_ptr<const records::MeterEvents>;
QueryResult<SharedMeterRows> get_meter_events_shared(const std::filesystem::path& video);

// Non-player characters by ascending npc id, with their highest max_hp.
QueryResult<std::vector<NpcRow>> query_npcs(const std::filesystem::path& video);
// Aura groups with merged windows, largest uptime first.
QueryResult<std::vector<AuraUptime>> query_aura_uptimes(const std::filesystem::path& video);
// Players' (and their pets') casts in document order.
QueryResult<std::vector<CastRow>> query_casts(const std::filesystem::path& video);
// Every spell of the table with its name and most frequent school, by lower-case name.
QueryResult<std::vector<SpellRow>> query_spells(const std::filesystem::path& video);
// Swings of non-players at players, stably sorted by t.
QueryResult<std::vector<MeleeHitRow>> query_melee_hits(const std::filesystem::path& video);
// Events of the given spells, stably sorted by t.
QueryResult<std::vector<SpellEventRow>> query_spell_events(
    const std::filesystem::path& video, const std::vector<std::uint32_t>& spell_ids);

// For tools: runs query `name` ("meter", "interrupts", "resurrects", "players",
// "fight-ms", "externals SPELL...", "npcs", "auras", "casts", "spells",
// "melee-hits", "spell-events SPELL...", "cast-targets", "death-ms N") and
// gives its result as JSON. Err: "unknown query NAME", a bad argument, or
// the query's failure text.
Result<std::string, std::string> run_query_json(std::string_view name,
                                                const std::filesystem::path& video,
                                                const std::vector<std::string>& args);
// The names run_query_json knows, blank-separated.
std::string query_names();

}  // namespace dl::analysis
