// The records of one recorded pull and their JSON forms.
//
// Every record here has three forms:
//   - text: a compact object, keys in declaration order, absent optional values as
//     null (RosterMember leaves "gear" out when empty and "stats" when absent,
//     GearItem leaves "bonus_ids" and "gems" out when empty);
//   - value: a json::Value object with the same keys, kept in ascending key order;
//   - reading: dl::json::from_text<R>(text) / dl::json::from_value<R>(value) read R
//     from an object by key or from an array in field order; unknown keys are
//     skipped; the first failure ("missing field `name`", "invalid length 1, expected
//     struct DeathRecord with 6 elements", ...) ends the read and no record is kept.
// Writing cannot fail. Times are whole seconds since the pull's start in the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/record_fwd.hpp"
#include "json/value.hpp"

namespace dl::records {

// One line of a death recap: damage or healing the player took before dying.
struct RecapEntry {
  std::uint32_t spell_id = 0;
  std::string spell;
  std::uint32_t source_id = 0;
  std::string source;
  std::int64_t amount = 0;
  std::string kind;  // "heal" for healing, anything else is damage
  bool overkill = false;
  bool periodic = false;
  std::uint8_t hp_pct = 0;
  std::int64_t hp = 0;
  std::int64_t max_hp = 0;
  std::uint32_t secs_before = 0;
  bool operator==(const RecapEntry&) const = default;
};

// One defensive cooldown of a dead player and its state at the death.
struct DefensiveState {
  std::uint32_t spell_id = 0;
  std::string name;
  std::string kind;    // "self", "potion" or "external"
  std::string status;  // "available", "on_cooldown", "active_at_death", "expired"
  std::optional<std::uint32_t> secs_ago;
  std::optional<std::string> caster;
  bool requires_warlock = false;
  std::uint32_t duration_secs = 0;
  std::uint8_t charges_total = 1;
  std::uint8_t charges_available = 0;
  std::optional<std::uint32_t> ready_ms;
  bool operator==(const DefensiveState&) const = default;
};

struct DeathRecord {
  std::string name;
  std::uint32_t time = 0;
  std::uint32_t cause_id = 0;
  std::string cause;
  std::vector<RecapEntry> recap;
  std::vector<DefensiveState> defensives;
  bool operator==(const DeathRecord&) const = default;
};

// Attribute and rating values as a COMBATANT_INFO line gives them.
struct CombatantStats {
  std::uint32_t strength = 0;
  std::uint32_t agility = 0;
  std::uint32_t stamina = 0;
  std::uint32_t intellect = 0;
  std::uint32_t crit = 0;
  std::uint32_t haste = 0;
  std::uint32_t mastery = 0;
  std::uint32_t versatility = 0;
  std::uint32_t speed = 0;
  std::uint32_t leech = 0;
  std::uint32_t avoidance = 0;
  std::uint32_t armor = 0;
  bool operator==(const CombatantStats&) const = default;
};

// One equipped item; slot is its 1-based position in the line's item list.
struct GearItem {
  std::uint8_t slot = 0;
  std::uint32_t item_id = 0;
  std::uint32_t ilvl = 0;
  std::uint32_t enchant = 0;
  std::vector<std::uint32_t> bonus_ids;
  std::vector<std::uint32_t> gems;
  bool operator==(const GearItem&) const = default;
};

// One talent entry: node id (0 when absent), talent id, rank. Its JSON form is the
// array [node_id, talent_id, rank], read only from exactly three elements.
struct TalentEntry {
  std::uint32_t node_id = 0;
  std::uint32_t talent_id = 0;
  std::uint32_t rank = 1;
  bool operator==(const TalentEntry&) const = default;
};

// One player of a pull's roster.
struct RosterMember {
  std::string guid;
  std::string name;
  std::optional<std::string> realm;
  std::string class_name;  // key "class"
  std::string spec;
  std::string role;
  std::uint32_t faction = 0;
  std::uint32_t spec_id = 0;
  std::uint32_t item_level = 0;
  std::vector<TalentEntry> talents;
  std::vector<GearItem> gear;
  std::optional<CombatantStats> stats;
  bool operator==(const RosterMember&) const = default;
};

struct KeystoneInfo {
  std::uint32_t keystone_level = 0;
  std::vector<std::uint32_t> affixes;
  std::uint32_t map_id = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> run_rio;    // also read from "on_time_secs"
  std::optional<double> total_rio;  // also read from "time_limit_secs"
  bool operator==(const KeystoneInfo&) const = default;
};

struct PvpInfo {
  std::string match_type;
  std::optional<std::string> bracket;
  std::optional<std::uint32_t> rating;
  std::optional<std::uint32_t> duration_secs;
  std::optional<std::uint32_t> winner;
  std::optional<std::uint32_t> map_id;  // may be missing at the end of the array form
  bool operator==(const PvpInfo&) const = default;
};

struct BossKill {
  std::uint32_t encounter_id = 0;
  std::string name;
  std::uint32_t time = 0;
  bool operator==(const BossKill&) const = default;
};

// Boss health left, in percent: overall and within the stage.
struct FightPct {
  std::uint8_t overall = 0;
  std::uint8_t stage = 0;
  bool operator==(const FightPct&) const = default;
};

struct HpSample {
  std::uint32_t t = 0;
  std::uint8_t hp = 0;
  bool operator==(const HpSample&) const = default;
};

struct InterruptRecord {
  std::uint32_t time = 0;
  std::string source;
  std::uint32_t spell_id = 0;
  std::string spell;
  bool operator==(const InterruptRecord&) const = default;
};

struct TimelineSpan {
  std::string kind;  // "boss", "lust", "round" or "phase"
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool ok = false;
  bool operator==(const TimelineSpan&) const = default;
};

// The frames a recording should hold (one per frame interval from its first
// frame to its last) against those in the file, and why the others are
// missing; the reasons add up to expected - written.
struct FrameAccount {
  std::uint64_t expected = 0;
  std::uint64_t written = 0;
  std::uint64_t paced_out = 0;        // the capture's frame came too soon after the last
  std::uint64_t capture_missed = 0;   // the capture delivered no frame for the interval
  std::uint64_t mailbox_dropped = 0;  // overwritten before the encoder took it
  std::uint64_t queue_dropped = 0;    // turned away while the encoder's queue was full
  std::uint64_t write_errors = 0;     // the encoder or the file refused it
  bool operator==(const FrameAccount&) const = default;
};

// How a video was made.
struct RecordingTech {
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoder;
  std::string path;  // "gpu-dxgi", "gpu-blur-bgra", "cpu" or "init"
  bool vfr = false;
  std::string quality;
  std::string app_version;
  std::optional<std::int64_t> first_frame_epoch_ms;
  std::optional<FrameAccount> frames;  // left out when the recorder kept none
  bool operator==(const RecordingTech&) const = default;
};

// What the recorder's metrics state knows at the end of a recording.
struct TechMetrics {
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoder;
  std::string path_label;
  std::int64_t first_frame_epoch_ms = 0;  // 0: none noted
};

// The technical record of a finished recording; vfr is the graphics-adapter path,
// a first-frame time of 0 gives none.
RecordingTech build_recording_tech(const TechMetrics& metrics, std::string quality,
                                   bool gpu_path, std::string app_version);

const json::RecordDesc& describe(const RecapEntry*);
const json::RecordDesc& describe(const DefensiveState*);
const json::RecordDesc& describe(const DeathRecord*);
const json::RecordDesc& describe(const CombatantStats*);
const json::RecordDesc& describe(const GearItem*);
const json::RecordDesc& describe(const RosterMember*);
const json::RecordDesc& describe(const KeystoneInfo*);
const json::RecordDesc& describe(const PvpInfo*);
const json::RecordDesc& describe(const BossKill*);
const json::RecordDesc& describe(const FightPct*);
const json::RecordDesc& describe(const HpSample*);
const json::RecordDesc& describe(const InterruptRecord*);
const json::RecordDesc& describe(const TimelineSpan*);

// The analysis engine's phase result for one pull: spans, boss health curve and the
// health left (none without health staging).
struct PhaseResult {
  std::vector<TimelineSpan> spans;
  std::vector<HpSample> curve;
  std::optional<FightPct> pct;
  bool operator==(const PhaseResult&) const = default;
};
const json::RecordDesc& describe(const PhaseResult*);
const json::RecordDesc& describe(const FrameAccount*);
const json::RecordDesc& describe(const RecordingTech*);

// Text writers: append the compact object to out.
void write_recap_entry_json(std::string& out, const RecapEntry& r);
void write_defensive_state_json(std::string& out, const DefensiveState& r);
void write_death_record_json(std::string& out, const DeathRecord& r);
void write_roster_member_json(std::string& out, const RosterMember& r);
void write_gear_item_json(std::string& out, const GearItem& r);
void write_combatant_stats_json(std::string& out, const CombatantStats& r);
void write_keystone_info_json(std::string& out, const KeystoneInfo& r);
void write_pvp_info_json(std::string& out, const PvpInfo& r);
void write_boss_kill_json(std::string& out, const BossKill& r);
void write_hp_sample_json(std::string& out, const HpSample& r);
void write_interrupt_record_json(std::string& out, const InterruptRecord& r);
void write_timeline_span_json(std::string& out, const TimelineSpan& r);
void write_recording_tech_json(std::string& out, const RecordingTech& r);

// Library columns: one JSON array of the records in list order ("[]" when empty).
void write_death_record_list_json(std::string& out, const std::vector<DeathRecord>& list);
void write_roster_member_list_json(std::string& out, const std::vector<RosterMember>& list);
void write_interrupt_record_list_json(std::string& out,
                                      const std::vector<InterruptRecord>& list);
void write_boss_kill_list_json(std::string& out, const std::vector<BossKill>& list);
void write_hp_sample_list_json(std::string& out, const std::vector<HpSample>& list);
void write_timeline_span_list_json(std::string& out, const std::vector<TimelineSpan>& list);

// Members "pvp" and "recorder_tech" of a library recording: the record or null.
void write_recording_pvp_field(std::string& out, const std::optional<PvpInfo>& pvp);
void write_recording_recorder_tech_field(std::string& out,
                                         const std::optional<RecordingTech>& tech);

// Value trees (sorted keys), for the upload metadata and the span push.
json::Value convert_death_record_to_value(const DeathRecord& r);
json::Value convert_roster_member_to_value(const RosterMember& r);
json::Value convert_keystone_info_to_value(const KeystoneInfo& r);
json::Value convert_pvp_info_to_value(const PvpInfo& r);
json::Value convert_fight_pct_to_value(const FightPct& r);
json::Value convert_timeline_span_to_value(const TimelineSpan& r);
json::Value convert_recording_tech_to_value(const RecordingTech& r);
json::Value convert_roster_member_list_to_value_for_upload(const std::vector<RosterMember>& l);
json::Value convert_death_record_list_to_value_for_upload(const std::vector<DeathRecord>& l);
json::Value convert_boss_kill_list_to_value_for_upload(const std::vector<BossKill>& l);
json::Value convert_timeline_span_list_to_value_for_upload(const std::vector<TimelineSpan>& l);
json::Value convert_interrupt_record_list_to_value_for_upload(
    const std::vector<InterruptRecord>& l);
json::Value convert_hp_sample_list_to_value_for_upload(const std::vector<HpSample>& l);

}  // namespace dl::records

// The talent triple's form: three u32 in an array. Stored text (the library's
// columns) names a short one "a tuple of size 3"; a parsed value (a downloaded
// recording's metadata) "an array of length 3".
template <>
struct dl::json::Codec<dl::records::TalentEntry> {
  using Triple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
  static Result<void, Error> read(Source& src, dl::records::TalentEntry& out);
  static void write(Writer& w, const dl::records::TalentEntry& e);
  static Value to_value(const dl::records::TalentEntry& e);
};
