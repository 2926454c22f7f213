// Aura, cast and cooldown intervals: open intervals per identity, closed into
// WclAura / WclCast records; cooldown records of the listed spells.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wcl-parser/records.hpp"
#include "wcl-parser/tables.hpp"

namespace dl::wcl {

struct AuraKey {
  uint32_t source = 0, target = 0, spell = 0;
  bool operator==(const AuraKey&) const = default;
};
struct AuraKeyHash {
  size_t operator()(const AuraKey& k) const {
    uint64_t h = (uint64_t(k.source) << 32 | k.target) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (uint64_t(k.spell) * 0xC2B2AE3D27D4EB4Full));
  }
};

struct OpenAura {
  std::optional<std::string_view> aura_type;  // "BUFF" or "DEBUFF" (static text)
  int64_t start_ms = 0;
  uint32_t stacks = 1;
};

// Entries of a map taken out and kept for reuse, so that steady opening and
// closing allocates nothing.
template <typename Map>
struct SpareNodes {
  std::vector<typename Map::node_type> nodes;
  // Inserts (key, value), which must be absent.
  typename Map::iterator insert(Map& map, const typename Map::key_type& key,
                                typename Map::mapped_type value) {
    if (nodes.empty()) return map.emplace(key, std::move(value)).first;
    auto node = std::move(nodes.back());
    nodes.pop_back();
    node.key() = key;
    node.mapped() = std::move(value);
    return map.insert(std::move(node)).position;
  }
  // Inserts `key`, which must be absent, with a value left as it was taken
  // out (or a new one).
  typename Map::iterator insert_kept(Map& map, const typename Map::key_type& key) {
    if (nodes.empty()) return map.try_emplace(key).first;
    auto node = std::move(nodes.back());
    nodes.pop_back();
    node.key() = key;
    return map.insert(std::move(node)).position;
  }
  void erase(Map& map, typename Map::iterator it) {
    if (nodes.size() < 256)
      nodes.push_back(map.extract(it));
    else
      map.erase(it);
  }
};

struct AuraTracker {
  using Open = std::unordered_map<AuraKey, OpenAura, AuraKeyHash>;
  std::optional<int64_t> fight_start;
  std::vector<WclAura> completed;
  Open open;
  SpareNodes<Open> spare;
};

struct CastTracker {
  using Open = std::unordered_map<uint64_t, int64_t>;  // (caster << 32 | spell) -> start
  std::vector<WclCast> completed;
  Open open;
  SpareNodes<Open> spare;
};

// "BUFF" / "DEBUFF" exactly; anything else gives nothing.
std::optional<std::string_view> aura_type_of(std::optional<std::string_view> text);

void open_aura(AuraTracker& t, AuraKey key, int64_t at, std::optional<std::string_view> type,
               std::optional<uint32_t> stacks);
void close_aura(AuraTracker& t, AuraKey key, int64_t at);
void refresh_aura(AuraTracker& t, AuraKey key, int64_t at, std::optional<std::string_view> type,
                  std::optional<uint32_t> stacks);
void remove_aura(AuraTracker& t, AuraKey key, int64_t at, std::optional<std::string_view> type);
void aura_dose(AuraTracker& t, AuraKey key, std::optional<std::string_view> type,
               std::optional<uint32_t> stacks);
void flush_auras(AuraTracker& t, int64_t at);

void cast_start(CastTracker& t, uint32_t caster, uint32_t spell, int64_t at);
void cast_end(CastTracker& t, uint32_t caster, uint32_t spell, int64_t at, bool success);
void flush_casts(CastTracker& t, int64_t at);

// Ends the current fight at `at` and flushes, unless its end is already set.
void close_fight(std::vector<WclFight>& fights, AuraTracker& auras, CastTracker& casts,
                 std::optional<size_t> current, int64_t at);
void record_cooldown(std::vector<WclCooldown>& out, uint32_t caster, uint32_t spell, int64_t at,
                     const WclLookupTables& lookup);

}  // namespace dl::wcl
