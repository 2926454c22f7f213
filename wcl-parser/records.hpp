// The records of one parsed combat-log slice: fights, event rows, side records
// and actors, and the library's error type. Plain values; a WclParser owns
// everything it holds (event rows point into its shared text pool).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace dl::wcl {

// An optional value packed without padding: the event rows hold 34 of them.
template <typename T>
struct [[gnu::packed]] Opt {
  T v{};
  bool has = false;

  Opt() = default;
  Opt(std::nullopt_t) {}
  Opt(T value) : v(value), has(true) {}
  Opt(const std::optional<T>& o) : v(o ? *o : T{}), has(o.has_value()) {}
  bool has_value() const { return has; }
  explicit operator bool() const { return has; }
  T operator*() const { return v; }
  T value_or(T other) const { return has ? v : other; }
  std::optional<T> opt() const { return has ? std::optional<T>(v) : std::nullopt; }
  bool operator==(const Opt& o) const { return has == o.has && (!has || v == o.v); }
  bool operator==(std::nullopt_t) const { return !has; }
};

// An optional text view packed into 12 bytes (texts up to 4 GiB); the event
// rows hold five of them.
struct [[gnu::packed]] OptText {
  const char* p = nullptr;  // nullptr: no text
  uint32_t n = 0;

  OptText() = default;
  OptText(std::nullopt_t) {}
  OptText(std::string_view t) : p(t.data() ? t.data() : ""), n(uint32_t(t.size())) {}
  OptText(const std::optional<std::string_view>& o) {
    if (o) *this = OptText(*o);
  }
  bool has_value() const { return p != nullptr; }
  explicit operator bool() const { return p != nullptr; }
  std::string_view operator*() const { return std::string_view(p, n); }
  std::optional<std::string_view> opt() const {
    return p ? std::optional<std::string_view>(**this) : std::nullopt;
  }
  bool operator==(const OptText& o) const {
    return has_value() == o.has_value() && (!p || **this == *o);
  }
  bool operator==(std::nullopt_t) const { return !p; }
  bool operator==(std::string_view t) const { return p && **this == t; }
};

enum class UnitType : uint8_t { player = 0, pet = 1, creature = 2, other = 3 };
enum class FightKind : uint8_t { raid = 0, mythic_plus = 1, trash = 2 };

// "player", "pet", "creature", "other" / "raid", "mythic_plus", "trash".
std::string_view unit_type_text(UnitType type);
std::string_view fight_kind_text(FightKind kind);

struct WclMeta {
  uint32_t format_version = 0;
  bool advanced_logging = false;
  std::string build_version;
  std::string parser_version = "0.1.0";
  bool operator==(const WclMeta&) const = default;
};

struct WclEncounter {
  std::string encounter_name;
  uint32_t encounter_id = 0;
  std::optional<uint32_t> difficulty;
  std::optional<uint32_t> group_size;
  std::optional<bool> success;
  int64_t start_ms = 0;
  std::optional<int64_t> end_ms;
};

struct WclFight {
  uint32_t fight_id = 0;
  FightKind kind = FightKind::raid;
  std::optional<std::string> encounter_name;
  std::optional<uint32_t> encounter_id;
  std::optional<uint32_t> difficulty;
  std::optional<uint32_t> group_size;
  std::optional<bool> success;
  int64_t start_ms = 0;
  std::optional<int64_t> end_ms;
  std::optional<uint32_t> keystone_level;
  std::vector<uint32_t> affixes;
  std::vector<WclEncounter> encounters;
};

// One row of the events table. Text columns are views into the owning
// WclParser's text pool (event_type into static storage).
struct WclEvent {
  uint32_t fight_id = 0;
  uint32_t t_ms = 0;
  std::string_view event_type;
  uint32_t source_actor_id = 0;
  uint32_t dest_actor_id = 0;
  Opt<uint32_t> spell_id;
  Opt<int64_t> amount;
  Opt<int64_t> overhealing;
  Opt<int32_t> overkill;
  Opt<int64_t> absorbed;
  Opt<int64_t> resisted;
  Opt<int64_t> blocked;
  Opt<bool> critical;
  OptText miss_type;
  Opt<uint8_t> school;
  OptText aura_type;
  Opt<uint32_t> stacks;
  Opt<int32_t> power_type;
  Opt<int64_t> over_energize;
  Opt<int32_t> adv_power_type;
  Opt<int64_t> adv_power_current;
  Opt<uint32_t> adv_actor_id;
  Opt<uint32_t> extra_spell_id;
  OptText fail_reason;
  OptText ability_hint;
  OptText environmental_type;
  Opt<uint32_t> ui_map_id;
  Opt<float> pos_x;
  Opt<float> pos_y;
  Opt<float> facing;
  Opt<bool> is_off_hand;
  Opt<int64_t> current_hp;
  Opt<int64_t> max_hp;
  Opt<uint32_t> support_actor_id;
  Opt<uint32_t> absorb_caster_id;
  Opt<uint32_t> shield_spell_id;
  Opt<int64_t> raw_amount;
  Opt<uint8_t> source_marker;
  Opt<uint8_t> dest_marker;
};

struct WclDeath {
  uint32_t fight_id = 0;
  uint32_t t_ms = 0;
  std::string event_type;
  uint32_t victim_id = 0;
};

struct WclAura {
  uint32_t spell_id = 0;
  std::optional<std::string> aura_type;
  int64_t start_ms = 0;
  std::optional<int64_t> end_ms;
  uint32_t source_id = 0;
  uint32_t target_id = 0;
  uint32_t max_stacks = 0;
  bool operator==(const WclAura&) const = default;
};

struct WclCast {
  uint32_t spell_id = 0;
  int64_t start_ms = 0;
  std::optional<int64_t> end_ms;
  uint32_t caster_id = 0;
  std::optional<bool> success;
  bool operator==(const WclCast&) const = default;
};

struct WclCooldown {
  uint32_t spell_id = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  uint32_t caster_id = 0;
  bool approximation = false;
  bool operator==(const WclCooldown&) const = default;
};

struct WclActor {
  uint32_t actor_id = 0;
  std::string guid;
  std::string name;
  UnitType unit_type = UnitType::other;
  std::optional<uint32_t> owner_actor_id;
  std::optional<uint32_t> npc_id;
  std::optional<std::string> class_name;  // "class" in the document
  std::optional<std::string> spec;
  std::optional<uint32_t> spec_id, ilvl, gear_count, primary_stat, stamina, crit_rating,
      speed_rating, leech_rating, haste_rating, avoidance_rating, mastery_rating,
      versatility_rating;
};

struct WclParse {
  std::string report_id;
  uint32_t fight_id = 0;
  std::string player_guid;
  std::optional<uint32_t> spec_id;
  std::optional<uint32_t> encounter_id;
  std::optional<uint32_t> difficulty;
  std::optional<int64_t> duration_ms;
  int64_t damage_done = 0;
  int64_t healing_done = 0;
  uint32_t deaths = 0;
  std::optional<uint32_t> ilvl;
};

// Texts the event rows point at; shared by a parse result and its selections.
struct TextPool {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> texts;
  // A stable view of `text`, stored once.
  std::string_view intern(std::string_view text) {
    auto it = texts.find(text);
    if (it != texts.end()) return *it;
    return *texts.emplace(text).first;
  }
};

struct WclParser {
  WclMeta meta;
  std::vector<WclActor> actors;
  std::vector<WclFight> fights;
  std::vector<WclEvent> events;
  std::vector<WclAura> auras;
  std::vector<WclCast> casts;
  std::vector<WclCooldown> cooldowns;
  std::vector<WclDeath> deaths;
  std::vector<WclParse> parses;
  std::map<uint32_t, std::string> spell_names;
  std::shared_ptr<TextPool> texts = std::make_shared<TextPool>();
  // Lines with a time stamp that does not read; they keep the time before.
  uint64_t unreadable_stamps = 0;
};

// The library's one error. display(): "parquet: …", "json: …", "io: …".
struct WclError {
  enum class Kind : uint8_t { Parquet = 0, Json = 1, Io = 2 };
  Kind kind = Kind::Parquet;
  std::string message;
  std::string display() const;
};

}  // namespace dl::wcl
