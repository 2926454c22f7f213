// The activity state machine: from the orchestrator's messages it decides when
// a raid pull, a keystone run, an arena match or a battleground starts and
// ends, and answers with Start and Finish actions for the orchestrator to
// carry out. A step does no input or output; only a new recording record takes
// a fresh id and the wall-clock time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "combatlog/event.hpp"
#include "orchestrator/activity_rules.hpp"
#include "records/pull.hpp"

namespace dl::orchestrator {

enum class ContentType : std::uint8_t {
  Raid = 0,
  MythicPlus = 1,
  Arena = 2,
  Battleground = 3,
  Manual = 4,
  Clip = 5,
};
// "raid", "mythic_plus", "arena", "battleground", "manual", "clip".
std::string_view content_type_name(ContentType type);

// A recording about to start, as it goes into the library and the recording slot.
struct NewRecording {
  std::string id;  // random version-4 UUID
  ContentType content_type = ContentType::Raid;
  std::string title;
  std::optional<std::uint32_t> encounter_id;  // a keystone run carries its level here
  std::optional<std::uint32_t> difficulty;    // a keystone run carries its level here
  std::optional<std::uint32_t> map_id;        // keystone run: the instance id
  std::vector<std::uint32_t> affixes;
  std::optional<records::PvpInfo> pvp;
  std::int64_t started_at = 0;  // epoch ms
  // The orchestrator's monotonic clock at the start, in ms: lengths are
  // measured on it, so a wall clock set by hand never shortens or stretches
  // a recording.
  std::optional<std::int64_t> started_steady_ms;
  std::uint32_t pull_number = 1;
  std::int64_t clock_offset_ms = 0;
  std::int64_t log_anchor_ms = 0;  // epoch ms of the start line; 0: unknown
  std::optional<std::int64_t> fight_started_at;
  std::optional<std::string> game_version;
};

// The content of the shared recording slot: the recording that runs,
// automatic or manual.
struct ActiveRecording : NewRecording {
  ActiveRecording() = default;
  explicit ActiveRecording(NewRecording recording) : NewRecording(std::move(recording)) {}
};

// The content of the application's manual-recording slot: the row of the
// recording the user started by hand, until its stop finishes it.
struct ManualRecording : NewRecording {
  ManualRecording() = default;
  explicit ManualRecording(NewRecording recording) : NewRecording(std::move(recording)) {}
};

enum class ActivityKind : std::uint8_t { Raid = 0, MythicPlus = 1, Arena = 2, Battleground = 3 };

enum class AbortReason : std::uint8_t {
  AbandonGraceExpired = 0,
  RaidPulledWhileAway = 1,
  NewKeyStarted = 2,
  KeyReset = 3,
  LogSilentOrGameClosed = 4,
  VolumeLow = 5,
  MaxLengthExceeded = 6,
  WriteFailed = 7,
};
// The fixed text the abort line shows.
std::string_view abort_reason_text(AbortReason reason);

// The slice the tailer handed over for the current activity.
struct SliceFacts {
  std::optional<std::string> temp_path;  // temporary compressed slice file
  std::optional<std::string> log_path;   // the combat-log file it was cut from
  std::uint64_t log_pre = 0;
  std::uint64_t log_start = 0;
  std::uint64_t log_end = 0;
  bool operator==(const SliceFacts&) const = default;
};

struct CurrentActivity {
  NewRecording recording;
  std::optional<std::uint64_t> away_since;        // the key's player left its zone
  std::optional<std::uint64_t> zone_grace_until;  // first zone change may move the key
  SliceFacts slice;
  std::optional<std::uint32_t> activity_zone;
  ActivityKind kind = ActivityKind::Raid;
};

struct TrackedActivity {
  std::optional<CurrentActivity> current;  // none: idle
  std::optional<std::string> last_zone_name;
  std::optional<std::uint32_t> last_zone_id;
  ResolvedActivityRules rules;
};

struct StartAction {
  NewRecording recording;
  std::uint32_t lead_in_secs = 0;
};

struct FinishAction {
  std::optional<records::KeystoneInfo> keystone;
  std::optional<records::PvpInfo> pvp;
  SliceFacts slice;
  std::uint32_t overrun_secs = 0;
  bool aborted = false;
  std::optional<bool> success;
  std::optional<AbortReason> abort_reason;
};

using ActivityAction = std::variant<StartAction, FinishAction>;

// One step: the actions for the event at log time `now` (ms of the local day),
// in the order they are to be carried out (zero, one or two).
std::vector<ActivityAction> advance_activity(TrackedActivity& tracker, std::uint64_t now,
                                             const combatlog::LogEventKind& event);

// Ends the tracked activity early: its Finish, or none when idle. The tracker
// is idle afterwards; its last zone and rules stay.
std::optional<FinishAction> abort_activity(TrackedActivity& tracker, AbortReason reason);

// "Solo Shuffle", "2v2", "3v3", "RBG" or none, from the match-type text.
std::optional<std::string> pvp_bracket_label(std::string_view match_type);

// The PvP result after post-processing (solo-shuffle rounds, else the team
// against the winner); may fill a missing bracket from the roster size.
std::optional<bool> complete_pvp_info(std::optional<records::PvpInfo>& pvp,
                                      std::optional<std::uint32_t> team, std::size_t roster_size,
                                      const std::vector<std::optional<bool>>& rounds);

// The epoch time of log time `t`: the instant with that time of day at most 12
// hours before or less than 12 hours after now (`local_ms` is the local time
// of day now, `now_epoch_ms` the epoch time now). None for 0.
std::optional<std::int64_t> log_time_to_epoch_ms(std::uint64_t t, std::uint64_t local_ms,
                                                 std::int64_t now_epoch_ms);

// The battleground title of a zone id; none for every other zone.
std::optional<std::string_view> battleground_title(std::uint32_t zone_id);

}  // namespace dl::orchestrator
