/*
 * Turns combat log events into start and finish actions for recordings. advance_activity hands an
 * event to the handler for its kind, which works on the tracker: one slot for the running
 * activity, plus the last zone seen, which later starts draw on. An activity leaves the slot
 * through finish when it ends normally or through abort_activity when it is cut short, and both
 * carry the stored slice into the action. When a handler returns two actions, the abort comes
 * before the start. The other functions work without the tracker: they give names and labels,
 * settle PvP results and convert log times.
 */
#include "orchestrator/activity.hpp"

#include <chrono>
#include <utility>

#include "base/ascii.hpp"
#include "base/random.hpp"

namespace dl::orchestrator {
namespace {

using namespace combatlog;

constexpr std::uint64_t kAbandonAfterMs = 299'999;  // away longer than this ends the key
constexpr std::uint64_t kZoneGraceMs = 15'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHalfDayMs = 43'200'000;

bool is_dungeon_difficulty(std::uint32_t id) {
  return id == 1 || id == 2 || id == 8 || id == 23 || id == 24;
}

// started_at is the system clock at the moment of handling, in milliseconds since the epoch; it is
// not derived from the event's own time.
NewRecording new_recording(ContentType type, std::string title) {
  NewRecording r;
  r.id = new_uuid_v4();
  r.content_type = type;
  r.title = std::move(title);
  r.started_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return r;
}

// Overwrites the slot, so callers first make sure it is empty. The recording is copied into the
// tracker and then moved into the action: both carry the same id, and the end handlers later read
// the start's facts from the tracker's copy.
StartAction start(TrackedActivity& tracker, NewRecording recording, ActivityKind kind,
                  std::optional<std::uint32_t> zone) {
  CurrentActivity current;
  current.recording = recording;
  current.kind = kind;
  current.activity_zone = zone;
  tracker.current = std::move(current);
  return StartAction{std::move(recording), tracker.rules.lead_in_secs};
}

// A normal end: the tracker becomes idle.
FinishAction finish(TrackedActivity& tracker, std::uint32_t overrun_secs,
                    std::optional<bool> success) {
  FinishAction f;
  // Needs a running activity; the callers have checked. The reset below destroys the stored
  // recording, so whatever a caller still wants from it must be copied before finish is called.
  f.slice = std::move(tracker.current->slice);
  f.overrun_secs = overrun_secs;
  f.success = success;
  tracker.current.reset();
  return f;
}

// The grace is taken out on the first zone change, whatever that zone is, so it can move the key
// only once. Example: a key started at 1'000 has grace until 16'000; entering another zone at
// 9'000 makes that the key's zone, and entering a third at 10'000 marks the player as away since
// 10'000. A key without a zone adopts the first one entered.
void key_zone_rule(CurrentActivity& key, std::uint64_t now, std::uint32_t zone) {
  const std::optional<std::uint64_t> grace = std::exchange(key.zone_grace_until, std::nullopt);
  if (!key.activity_zone || *key.activity_zone == zone) {
    key.activity_zone = zone;
    key.away_since.reset();
  } else if (grace && *grace >= now) {
    key.activity_zone = zone;  // the key moves to the zone entered within the grace
    key.away_since.reset();
  } else if (!key.away_since) {
    key.away_since = now;
  }
}

std::vector<ActivityAction> on_zone_change(TrackedActivity& tracker, std::uint64_t now,
                                           const ZoneChange& e) {
  // Remembered whether or not anything is running: starts take their zone from here, and arenas
  // their title.
  tracker.last_zone_id = e.zone_id;
  tracker.last_zone_name = e.zone_name;
  if (tracker.current && tracker.current->kind == ActivityKind::MythicPlus) {
    key_zone_rule(*tracker.current, now, e.zone_id);
    return {};
  }
  if (tracker.current && tracker.current->kind == ActivityKind::Battleground &&
      tracker.current->activity_zone && *tracker.current->activity_zone != e.zone_id) {
    // Copied before finish empties the slot. Success stays unset because a zone change says
    // nothing about who won.
    std::optional<records::PvpInfo> pvp = tracker.current->recording.pvp;
    FinishAction f = finish(tracker, tracker.rules.pvp_overrun_secs, std::nullopt);
    f.pvp = std::move(pvp);
    return {std::move(f)};
  }
  if (!tracker.current && battleground_admitted(tracker.rules)) {
    // The title table is also the filter: a zone it does not list starts nothing.
    if (const auto title = battleground_title(e.zone_id)) {
      NewRecording r = new_recording(ContentType::Battleground, std::string(*title));
      r.pvp = records::PvpInfo{"Battleground", "Battleground", std::nullopt,
                               std::nullopt,   std::nullopt,   e.zone_id};
      return {start(tracker, std::move(r), ActivityKind::Battleground, e.zone_id)};
    }
  }
  return {};
}

std::vector<ActivityAction> on_encounter_start(TrackedActivity& tracker, const EncounterStart& e) {
  std::vector<ActivityAction> actions;
  if (tracker.current) {
    CurrentActivity& cur = *tracker.current;
    // A pull during a running activity is ignored, with one exception: a key whose player is away,
    // where the difficulty decides between coming back and giving the key up.
    if (cur.kind != ActivityKind::MythicPlus || !cur.away_since) return {};
    if (is_dungeon_difficulty(e.difficulty_id)) {
      cur.away_since.reset();  // back in a dungeon
      return {};
    }
    // Frees the slot before the raid may start. The key ends here even when the raid pull is then
    // not admitted, in which case the abort is the only action.
    if (auto abort = abort_activity(tracker, AbortReason::RaidPulledWhileAway)) {
      actions.emplace_back(std::move(*abort));
    }
  }
  if (raid_pull_admitted(tracker.rules, e.encounter_id, e.difficulty_id)) {
    NewRecording r = new_recording(ContentType::Raid, e.encounter_name);
    r.encounter_id = e.encounter_id;
    r.difficulty = e.difficulty_id;
    actions.emplace_back(start(tracker, std::move(r), ActivityKind::Raid, tracker.last_zone_id));
  }
  return actions;
}

std::vector<ActivityAction> on_key_start(TrackedActivity& tracker, std::uint64_t now,
                                         const ChallengeModeStart& e) {
  std::vector<ActivityAction> actions;
  // Ends whatever is running, not just an older key, and does so even if the new key is not
  // admitted below.
  if (auto abort = abort_activity(tracker, AbortReason::NewKeyStarted)) {
    actions.emplace_back(std::move(*abort));
  }
  if (keystone_admitted(tracker.rules, e.keystone_level)) {
    NewRecording r = new_recording(ContentType::MythicPlus, e.zone_name);
    r.encounter_id = e.keystone_level;
    // abort_activity reads the keystone level back from this field, so it must stay set for keys.
    r.difficulty = e.keystone_level;
    r.affixes = e.affix_ids;
    if (e.instance_id != 0) r.map_id = e.instance_id;
    actions.emplace_back(
        start(tracker, std::move(r), ActivityKind::MythicPlus, tracker.last_zone_id));
    // start has just filled the slot, so the dereference holds. The zone passed to it is the last
    // one seen, which may still be the zone before the dungeon; the grace lets the next zone
    // change correct it. With now at 50'000, a change up to and including 65'000 counts.
    tracker.current->zone_grace_until = now + kZoneGraceMs;
  }
  return actions;
}

std::vector<ActivityAction> on_key_end(TrackedActivity& tracker, const ChallengeModeEnd& e) {
  if (!tracker.current || tracker.current->kind != ActivityKind::MythicPlus) return {};
  // Both values must be zero to count as a reset; a zero duration with a real level is a normal
  // end whose duration is left unset.
  if (e.duration_ms == 0 && e.keystone_level == 0) {
    // The game zeroes the end line when a key is reset.
    std::optional<FinishAction> abort = abort_activity(tracker, AbortReason::KeyReset);
    // The kind was checked above, so abort_activity has filled in the keystone; the end line's map
    // replaces the one noted at the start.
    abort->keystone->map_id = e.instance_id;
    return {std::move(*abort)};
  }
  records::KeystoneInfo keystone;
  keystone.keystone_level = e.keystone_level;
  // The affixes come from the recording made at the key's start, so they are read before finish
  // clears it.
  keystone.affixes = tracker.current->recording.affixes;
  keystone.map_id = e.instance_id;
  if (e.duration_ms != 0) keystone.duration_ms = e.duration_ms;
  keystone.run_rio = e.run_rio;
  keystone.total_rio = e.total_rio;
  FinishAction f = finish(tracker, tracker.rules.mplus_overrun_secs, e.success);
  f.keystone = std::move(keystone);
  return {std::move(f)};
}

std::vector<ActivityAction> on_arena_start(TrackedActivity& tracker, const ArenaMatchStart& e) {
  if (tracker.current || !arena_kind_enabled(tracker.rules, e.match_type)) return {};
  NewRecording r = new_recording(ContentType::Arena, tracker.last_zone_name.value_or("Arena"));
  records::PvpInfo pvp;
  pvp.match_type = e.match_type;
  pvp.bracket = pvp_bracket_label(e.match_type);
  // The map is the event's own instance if it has one, else the last zone seen; with neither it
  // stays unset rather than zero.
  if (e.instance_id != 0) {
    pvp.map_id = e.instance_id;
  } else if (tracker.last_zone_id && *tracker.last_zone_id != 0) {
    pvp.map_id = *tracker.last_zone_id;
  }
  r.pvp = std::move(pvp);
  return {start(tracker, std::move(r), ActivityKind::Arena, tracker.last_zone_id)};
}

std::vector<ActivityAction> on_arena_end(TrackedActivity& tracker, const ArenaMatchEnd& e) {
  if (!tracker.current || tracker.current->kind != ActivityKind::Arena) return {};
  std::optional<records::PvpInfo> pvp = tracker.current->recording.pvp;
  if (pvp) {
    // The classifier does not carry the rating's value, only whether one was set.
    pvp->rating = std::nullopt;
    pvp->duration_secs = e.duration_secs;
    pvp->winner = e.winner;
  }
  // Success is left unset: the event gives the winning team, not the player's. complete_pvp_info
  // compares the two once the team is known.
  FinishAction f = finish(tracker, tracker.rules.pvp_overrun_secs, std::nullopt);
  f.pvp = std::move(pvp);
  return {std::move(f)};
}

}  // namespace

std::string_view content_type_name(ContentType type) {
  switch (type) {
    case ContentType::Raid:
      return "raid";
    case ContentType::MythicPlus:
      return "mythic_plus";
    case ContentType::Arena:
      return "arena";
    case ContentType::Battleground:
      return "battleground";
    case ContentType::Manual:
      return "manual";
    case ContentType::Clip:
      return "clip";
  }
  // Reached only by a value that has no case above. The switch has no default, so compilers that
  // check enum switches can point out a missing enumerator.
  return "raid";
}

std::string_view abort_reason_text(AbortReason reason) {
  switch (reason) {
    case AbortReason::AbandonGraceExpired:
      return "left the instance past the abandon grace";
    case AbortReason::RaidPulledWhileAway:
      return "raid boss pulled while away from the key";
    case AbortReason::NewKeyStarted:
      return "a new key started";
    case AbortReason::KeyReset:
      return "key reset (zeroed CHALLENGE_MODE_END)";
    case AbortReason::LogSilentOrGameClosed:
      return "combat log silent / game closed";
    case AbortReason::VolumeLow:
      return "the recordings volume ran low";
    case AbortReason::MaxLengthExceeded:
      return "the run exceeded the maximum recording length";
    case AbortReason::WriteFailed:
      return "the recording's file refused a write";
  }
  return "";
}

std::vector<ActivityAction> advance_activity(TrackedActivity& tracker, std::uint64_t now,
                                             const combatlog::LogEventKind& event) {
  // Zone changes go before the abandon check, so a return to the key's zone clears away_since
  // before it is judged.
  if (const auto* zone = std::get_if<ZoneChange>(&event)) {
    return on_zone_change(tracker, now, *zone);
  }
  // Abandon check: a key whose player has been away for 300 s or more ends
  // before the event is looked at. Times are not wrapped at midnight.
  if (tracker.current && tracker.current->kind == ActivityKind::MythicPlus &&
      tracker.current->away_since && now >= *tracker.current->away_since &&
      now - *tracker.current->away_since > kAbandonAfterMs) {
    // The slot is known to be filled, so there is a result to dereference. The now >= away_since
    // test above matters because the times are unsigned: an earlier now would wrap to a huge
    // difference and end the key at once. The event that trips the check is not handled any
    // further.
    std::optional<FinishAction> abort = abort_activity(tracker, AbortReason::AbandonGraceExpired);
    return {std::move(*abort)};
  }
  if (const auto* e = std::get_if<EncounterStart>(&event)) return on_encounter_start(tracker, *e);
  if (std::holds_alternative<EncounterEnd>(event)) {
    // Boss kills and wipes inside a key also arrive as encounter ends; they must not end the key.
    if (!tracker.current || tracker.current->kind != ActivityKind::Raid) return {};
    const bool success = std::get<EncounterEnd>(event).success;
    return {finish(tracker, tracker.rules.raid_overrun_secs, success)};
  }
  if (const auto* e = std::get_if<ChallengeModeStart>(&event))
    return on_key_start(tracker, now, *e);
  if (const auto* e = std::get_if<ChallengeModeEnd>(&event)) return on_key_end(tracker, *e);
  if (const auto* e = std::get_if<ArenaMatchStart>(&event)) return on_arena_start(tracker, *e);
  if (const auto* e = std::get_if<ArenaMatchEnd>(&event)) return on_arena_end(tracker, *e);
  if (const auto* e = std::get_if<PullSlice>(&event)) {
    // A later slice replaces an earlier one. It has to arrive while the activity is still running,
    // since finish and abort_activity take it from the slot; with nothing running it is dropped.
    if (tracker.current) {
      tracker.current->slice =
          SliceFacts{e->slice_path, e->log_path, e->log_pre, e->log_start, e->log_end};
    }
    return {};
  }
  if (std::holds_alternative<GameClosed>(event)) {
    if (auto abort = abort_activity(tracker, AbortReason::LogSilentOrGameClosed)) {
      return {std::move(*abort)};
    }
    return {};
  }
  // Other events cause no action of their own, but they have passed the abandon check above and so
  // can still end a key.
  return {};
}

// Works for any kind and gives none when idle, so callers may use it without checking first. The
// facts known at the start are put into the action, since no end line supplies them.
std::optional<FinishAction> abort_activity(TrackedActivity& tracker, AbortReason reason) {
  if (!tracker.current) return std::nullopt;
  CurrentActivity& cur = *tracker.current;
  FinishAction f;
  if (cur.kind == ActivityKind::MythicPlus) {
    records::KeystoneInfo keystone;
    keystone.keystone_level = cur.recording.difficulty.value_or(0);
    keystone.affixes = cur.recording.affixes;
    keystone.map_id = cur.recording.map_id.value_or(0);
    f.keystone = std::move(keystone);
  }
  const bool pvp_kind = cur.kind == ActivityKind::Arena || cur.kind == ActivityKind::Battleground;
  if (pvp_kind) f.pvp = cur.recording.pvp;
  f.slice = std::move(cur.slice);
  f.overrun_secs = 0;
  f.aborted = true;
  f.abort_reason = reason;
  // A key, raid or other non-PvP activity that is cut short counts as failed; for PvP the result
  // stays open.
  if (!pvp_kind) f.success = false;
  // Must come last: cur refers into the slot and dangles after this.
  tracker.current.reset();
  return f;
}

// Looks for lower-case fragments in the lower-cased type, first match wins: "Rated Solo Shuffle"
// gives "Solo Shuffle". Without a match there is no label, and complete_pvp_info may then derive
// one from the roster size.
std::optional<std::string> pvp_bracket_label(std::string_view match_type) {
  const std::string lower = ascii_lower(match_type);
  const auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
  if (has("solo shuffle")) return "Solo Shuffle";
  if (has("2v2")) return "2v2";
  if (has("3v3")) return "3v3";
  if (has("rated battleground") || has("rbg")) return "RBG";
  return std::nullopt;
}

// Fills in a missing bracket in place and returns whether the player won, or none while that
// cannot be told.
std::optional<bool> complete_pvp_info(std::optional<records::PvpInfo>& pvp,
                                      std::optional<std::uint32_t> team, std::size_t roster_size,
                                      const std::vector<std::optional<bool>>& rounds) {
  if (!pvp) return std::nullopt;
  if (!pvp->bracket) {
    if (roster_size == 6) pvp->bracket = "3v3";
    if (roster_size == 4) pvp->bracket = "2v2";
  }
  if (ascii_lower(pvp->match_type).find("solo shuffle") != std::string::npos) {
    if (rounds.empty()) return std::nullopt;
    std::size_t won = 0, lost = 0, open = 0;
    for (const auto& round : rounds) {
      if (!round) {
        ++open;
      } else if (*round) {
        ++won;
      } else {
        ++lost;
      }
    }
    // A result is given only if the open rounds could not change it. With 4 won, 1 lost and 1
    // open, 2 < 4 is a win; with 3 won, 2 lost and 1 open, neither test holds and the result stays
    // unknown.
    if (lost + open < won) return true;
    if (won + open < lost) return false;
    return std::nullopt;
  }
  if (team && pvp->winner) return *team == *pvp->winner;
  return std::nullopt;
}

// Both t and local_ms are milliseconds within a day; the result is the epoch time of the t nearest
// to now. A t of 0 stands for no time.
std::optional<std::int64_t> log_time_to_epoch_ms(std::uint64_t t, std::uint64_t local_ms,
                                                 std::int64_t now_epoch_ms) {
  if (t == 0) return std::nullopt;
  // C++ keeps the sign in %, so a day is added and the remainder taken again to land in 0 to
  // kDayMs - 1. Across midnight, t 86'390'000 with local_ms 5'000 gives -86'385'000, then 15'000:
  // the event was 15 s ago.
  const std::int64_t r =
      ((static_cast<std::int64_t>(local_ms) - static_cast<std::int64_t>(t)) % kDayMs + kDayMs) %
      kDayMs;
  // More than half a day back is read as slightly ahead: t 10'000 with local_ms 8'000 gives
  // 86'398'000, hence an offset of -2'000 and a time 2 s after now.
  const std::int64_t offset = r <= kHalfDayMs ? r : r - kDayMs;
  return now_epoch_ms - offset;
}

// Several ids may share one title. The views point at string literals, so they stay valid for the
// whole run.
std::optional<std::string_view> battleground_title(std::uint32_t zone_id) {
  switch (zone_id) {
    case 30:
      return "Alterac Valley";
    case 489:
    case 2106:
      return "Warsong Gulch";
    case 529:
    case 1681:
    case 2107:
    case 2177:
      return "Arathi Basin";
    case 566:
    case 968:
      return "Eye of the Storm";
    case 607:
      return "Strand of the Ancients";
    case 628:
      return "Isle of Conquest";
    case 726:
      return "Twin Peaks";
    case 727:
      return "Silvershard Mines";
    case 761:
      return "The Battle for Gilneas";
    case 998:
      return "Temple of Kotmogu";
    case 1105:
    case 2245:
      return "Deepwind Gorge";
    case 1170:
      return "Shado-Pan Showdown";
    case 1191:
      return "Ashran";
    case 1280:
      return "Southshore vs. Tarren Mill";
    case 1691:
      return "Cooking: Impossible";
    case 1803:
      return "Seething Shore";
    case 2118:
      return "Battle for Wintergrasp";
    case 2197:
      return "Korrak's Revenge";
    case 2656:
      return "Deephaul Ravine";
    case 2755:
      return "The Battle for Tol Barad";
    case 2799:
      return "Slayer's Rise";
    default:
      return std::nullopt;
  }
}

}  // namespace dl::orchestrator
