#include "orchestrator/activity.hpp"

#include <gtest/gtest.h>

namespace dl::orchestrator {
namespace {

using namespace combatlog;

ResolvedActivityRules all_on() {
  config::RecorderConfig c;
  c.record_pvp = true;
  c.raid_legacy = true;
  c.lead_in_secs = 5;
  c.raid_overrun_secs = 8;
  c.mplus_overrun_secs = 9;
  c.pvp_overrun_secs = 7;
  return resolve_activity_rules(c, "retail", {});
}

TrackedActivity idle() {
  TrackedActivity t;
  t.rules = all_on();
  return t;
}

ChallengeModeStart key_start(std::uint32_t level = 12, std::uint32_t instance = 2441) {
  return ChallengeModeStart{"Tazavesh", instance, level, {9, 152}};
}

// Starts a key at `at` in zone 2441 (seen before the start).
TrackedActivity key_in_zone(std::uint64_t at) {
  TrackedActivity t = idle();
  advance_activity(t, at - 1000, ZoneChange{2441, "Tazavesh"});
  auto actions = advance_activity(t, at, key_start());
  EXPECT_EQ(actions.size(), 1u);
  return t;
}

FinishAction only_finish(const std::vector<ActivityAction>& actions) {
  EXPECT_EQ(actions.size(), 1u);
  if (actions.empty() || !std::holds_alternative<FinishAction>(actions[0])) return {};
  return std::get<FinishAction>(actions[0]);
}

TEST(ActivityStateMachine, AbandonGraceEndsAtThreeHundredSeconds) {
  const std::uint64_t start = 50'000'000;
  const std::uint64_t left = start + 60'000;
  struct Case {
    std::uint64_t after_leaving;
    bool aborted;
  } cases[] = {{299'999, false}, {300'000, true}, {400'000, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.after_leaving);
    TrackedActivity t = key_in_zone(start);
    advance_activity(t, start + 20'000, ZoneChange{2441, "Tazavesh"});  // consumes the grace
    advance_activity(t, left, ZoneChange{1, "Elsewhere"});
    ASSERT_EQ(t.current->away_since, left);
    // Any non-zone event: a raid pull is not started when the key has run out.
    auto actions =
        advance_activity(t, left + k.after_leaving, EncounterStart{3009, "Boss", 16, 20});
    if (k.aborted) {
      const FinishAction f = only_finish(actions);
      EXPECT_EQ(f.abort_reason, AbortReason::AbandonGraceExpired);
      EXPECT_TRUE(f.aborted);
      EXPECT_EQ(f.success, false);
      EXPECT_EQ(f.overrun_secs, 0u);
      ASSERT_TRUE(f.keystone);
      EXPECT_EQ(f.keystone->keystone_level, 12u);
      EXPECT_EQ(f.keystone->map_id, 2441u);
      EXPECT_FALSE(t.current);
    } else {
      // Away but in time, and a raid difficulty: abort the key and start the raid.
      ASSERT_EQ(actions.size(), 2u);
      EXPECT_EQ(std::get<FinishAction>(actions[0]).abort_reason, AbortReason::RaidPulledWhileAway);
      EXPECT_EQ(std::get<StartAction>(actions[1]).recording.content_type, ContentType::Raid);
    }
  }
}

TEST(ActivityStateMachine, AwayAcrossMidnightDoesNotAbandon) {
  TrackedActivity t = key_in_zone(86'000'000);
  advance_activity(t, 86'010'000, ZoneChange{1, "Elsewhere"});  // inside the grace: moves the key
  advance_activity(t, 86'200'000, ZoneChange{2, "Further"});
  ASSERT_EQ(t.current->away_since, 86'200'000u);
  EXPECT_TRUE(advance_activity(t, 1'000'000, Tick{}).empty());
  EXPECT_TRUE(t.current);
}

TEST(ActivityStateMachine, ZoneGraceJudgesOnlyTheFirstZoneChange) {
  const std::uint64_t start = 40'000'000;
  struct Case {
    std::uint64_t change_after;
    bool moved;
  } cases[] = {{15'000, true}, {15'001, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.change_after);
    TrackedActivity t = key_in_zone(start);
    advance_activity(t, start + k.change_after, ZoneChange{2442, "Streets"});
    if (k.moved) {
      EXPECT_EQ(t.current->activity_zone, 2442u);
      EXPECT_FALSE(t.current->away_since);
    } else {
      EXPECT_EQ(t.current->activity_zone, 2441u);
      EXPECT_EQ(t.current->away_since, start + k.change_after);
    }
    EXPECT_FALSE(t.current->zone_grace_until);
  }
  // A second change inside the grace window no longer moves the key.
  TrackedActivity t = key_in_zone(start);
  advance_activity(t, start + 1'000, ZoneChange{2441, "Tazavesh"});
  advance_activity(t, start + 2'000, ZoneChange{2442, "Streets"});
  EXPECT_EQ(t.current->activity_zone, 2441u);
  EXPECT_EQ(t.current->away_since, start + 2'000);
  // Coming back clears the away mark; leaving again starts a new one.
  advance_activity(t, start + 3'000, ZoneChange{2441, "Tazavesh"});
  EXPECT_FALSE(t.current->away_since);
  advance_activity(t, start + 4'000, ZoneChange{9, "Out"});
  EXPECT_EQ(t.current->away_since, start + 4'000);
}

TEST(ActivityStateMachine, KeyWithoutZoneTakesTheFirstZone) {
  TrackedActivity t = idle();
  advance_activity(t, 1'000, key_start());
  EXPECT_FALSE(t.current->activity_zone);
  advance_activity(t, 90'000, ZoneChange{2441, "Tazavesh"});
  EXPECT_EQ(t.current->activity_zone, 2441u);
  EXPECT_FALSE(t.current->away_since);
}

TEST(ActivityStateMachine, EncountersInsideAKey) {
  struct Case {
    bool away;
    std::uint32_t difficulty;
    std::size_t actions;
    bool still_key;
  } cases[] = {
      {false, 16, 0, true}, {false, 8, 0, true},  {true, 8, 0, true},
      {true, 23, 0, true},  {true, 16, 2, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.away) + "/" + std::to_string(k.difficulty));
    TrackedActivity t = key_in_zone(10'000'000);
    if (k.away) {
      advance_activity(t, 10'001'000, ZoneChange{2441, "Tazavesh"});
      advance_activity(t, 10'002'000, ZoneChange{1, "Out"});
    }
    auto actions = advance_activity(t, 10'003'000, EncounterStart{3009, "Boss", k.difficulty, 5});
    EXPECT_EQ(actions.size(), k.actions);
    ASSERT_TRUE(t.current);
    EXPECT_EQ(t.current->kind == ActivityKind::MythicPlus, k.still_key);
    if (k.away && k.still_key) {
      EXPECT_FALSE(t.current->away_since);
    }
  }
}

TEST(ActivityStateMachine, NewKeyBelowMinimumAbortsTheRaid) {
  TrackedActivity t = idle();
  t.rules.mplus_min_level = 15;
  advance_activity(t, 1'000, EncounterStart{3009, "Boss", 16, 20});
  const FinishAction f = only_finish(advance_activity(t, 2'000, key_start(10)));
  EXPECT_EQ(f.abort_reason, AbortReason::NewKeyStarted);
  EXPECT_EQ(f.success, false);
  EXPECT_FALSE(f.keystone);
  EXPECT_FALSE(t.current);
}

TEST(ActivityStateMachine, KeyEnds) {
  {
    TrackedActivity t = key_in_zone(5'000'000);
    auto actions = advance_activity(
        t, 6'000'000, ChallengeModeEnd{2441, true, 12, 1'800'000, 250.5, std::nullopt});
    const FinishAction f = only_finish(actions);
    EXPECT_FALSE(f.aborted);
    EXPECT_EQ(f.success, true);
    EXPECT_EQ(f.overrun_secs, 9u);
    ASSERT_TRUE(f.keystone);
    EXPECT_EQ(f.keystone->duration_ms, 1'800'000u);
    EXPECT_EQ(f.keystone->affixes, (std::vector<std::uint32_t>{9, 152}));
    EXPECT_EQ(f.keystone->run_rio, 250.5);
  }
  {
    // A zeroed end line is a reset: the recording's level and affixes with
    // the end line's instance id.
    TrackedActivity t = key_in_zone(5'000'000);
    const FinishAction& f =
        only_finish(advance_activity(t, 6'000'000, ChallengeModeEnd{2500, false, 0, 0, {}, {}}));
    EXPECT_EQ(f.abort_reason, AbortReason::KeyReset);
    EXPECT_EQ(f.keystone->keystone_level, 12u);
    EXPECT_EQ(f.keystone->map_id, 2500u);
    EXPECT_FALSE(f.keystone->duration_ms);
  }
}

TEST(ActivityStateMachine, EventsThatDoNotFitTheStateAreIgnored) {
  TrackedActivity t = idle();
  EXPECT_TRUE(advance_activity(t, 1, EncounterEnd{true}).empty());
  EXPECT_TRUE(advance_activity(t, 1, ChallengeModeEnd{1, true, 10, 5, {}, {}}).empty());
  EXPECT_TRUE(advance_activity(t, 1, GameClosed{}).empty());
  EXPECT_TRUE(advance_activity(t, 1, PullSlice{std::string("/tmp/x"), {}, 0, 0, 0}).empty());

  TrackedActivity key = key_in_zone(5'000'000);
  EXPECT_TRUE(advance_activity(key, 5'000'001, EncounterEnd{true}).empty());
  EXPECT_TRUE(advance_activity(key, 5'000'002, ArenaMatchStart{1, "3v3"}).empty());

  TrackedActivity bg = idle();
  advance_activity(bg, 1'000, ZoneChange{2107, "Arathi Basin"});
  ASSERT_EQ(bg.current->kind, ActivityKind::Battleground);
  EXPECT_TRUE(advance_activity(bg, 2'000, ArenaMatchEnd{1, 300, false}).empty());
  EXPECT_TRUE(advance_activity(bg, 3'000, EncounterEnd{false}).empty());
  EXPECT_TRUE(advance_activity(bg, 4'000, ZoneChange{2107, "Arathi Basin"}).empty());
  const FinishAction f = only_finish(advance_activity(bg, 5'000, ZoneChange{1, "Home"}));
  EXPECT_FALSE(f.aborted);
  EXPECT_FALSE(f.success);
  EXPECT_EQ(f.overrun_secs, 7u);
  EXPECT_EQ(f.pvp->map_id, 2107u);
}

TEST(ActivityStateMachine, ArenaMatch) {
  TrackedActivity t = idle();
  auto started = advance_activity(t, 1'000, ArenaMatchStart{1552, "Rated Arena 3v3"});
  ASSERT_EQ(started.size(), 1u);
  const NewRecording& r = std::get<StartAction>(started[0]).recording;
  EXPECT_EQ(r.title, "Arena");  // no zone seen yet
  EXPECT_EQ(r.pvp->map_id, 1552u);
  EXPECT_EQ(r.pvp->bracket, "3v3");
  const FinishAction f = only_finish(advance_activity(t, 2'000, ArenaMatchEnd{0, 95, true}));
  EXPECT_EQ(f.pvp->winner, 0u);  // present even when 0
  EXPECT_EQ(f.pvp->duration_secs, 95u);
  EXPECT_FALSE(f.success);
  EXPECT_EQ(f.overrun_secs, 7u);
}

TEST(ActivityStateMachine, SliceIsKeptOnTheActivity) {
  TrackedActivity t = idle();
  advance_activity(t, 1'000, EncounterStart{3009, "Boss", 16, 20});
  advance_activity(t, 1'500, PullSlice{std::string("/tmp/a"), std::string("/log"), 1, 2, 3});
  advance_activity(t, 1'600, PullSlice{std::string("/tmp/b"), std::string("/log"), 4, 5, 6});
  const FinishAction f = only_finish(advance_activity(t, 2'000, EncounterEnd{true}));
  EXPECT_EQ(f.slice, (SliceFacts{std::string("/tmp/b"), std::string("/log"), 4, 5, 6}));
  EXPECT_EQ(f.success, true);
  EXPECT_EQ(f.overrun_secs, 8u);
}

TEST(ActivityStateMachine, AbortsByKind) {
  struct Case {
    const char* name;
    LogEventKind start;
    std::optional<bool> success;
    bool pvp;
  } cases[] = {
      {"raid", EncounterStart{3009, "Boss", 16, 20}, false, false},
      {"key", key_start(), false, false},
      {"arena", ArenaMatchStart{0, "2v2"}, std::nullopt, true},
      {"battleground", ZoneChange{30, "Alterac Valley"}, std::nullopt, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TrackedActivity t = idle();
    advance_activity(t, 1'000, k.start);
    ASSERT_TRUE(t.current);
    const FinishAction f = only_finish(advance_activity(t, 2'000, GameClosed{}));
    EXPECT_EQ(f.abort_reason, AbortReason::LogSilentOrGameClosed);
    EXPECT_EQ(f.success, k.success);
    EXPECT_EQ(f.pvp.has_value(), k.pvp);
    EXPECT_EQ(f.overrun_secs, 0u);
    EXPECT_FALSE(t.current);
    EXPECT_FALSE(abort_activity(t, AbortReason::VolumeLow));
  }
}

TEST(ActivityStateMachine, PvpCompletion) {
  const auto shuffle = [] {
    return std::optional<records::PvpInfo>(records::PvpInfo{"Rated Solo Shuffle", "Solo Shuffle"});
  };
  using Rounds = std::vector<std::optional<bool>>;
  struct Case {
    const char* name;
    Rounds rounds;
    std::optional<bool> result;
  } cases[] = {
      {"4-2", {true, true, true, true, false, false}, true},
      {"2-4", {true, true, false, false, false, false}, false},
      {"3-2-open", {true, true, true, false, false, std::nullopt}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto pvp = shuffle();
    EXPECT_EQ(complete_pvp_info(pvp, 1, 6, k.rounds), k.result);
  }

  std::optional<records::PvpInfo> match = records::PvpInfo{"Arena", std::nullopt};
  match->winner = 1;
  EXPECT_EQ(complete_pvp_info(match, 1, 6, {}), true);
  EXPECT_EQ(match->bracket, "3v3");
  EXPECT_EQ(complete_pvp_info(match, 0, 6, {}), false);
  EXPECT_EQ(complete_pvp_info(match, std::nullopt, 6, {}), std::nullopt);
  std::optional<records::PvpInfo> two = records::PvpInfo{"Arena", std::nullopt};
  EXPECT_EQ(complete_pvp_info(two, 1, 4, {}), std::nullopt);  // no winner
  EXPECT_EQ(two->bracket, "2v2");
  std::optional<records::PvpInfo> none;
  EXPECT_EQ(complete_pvp_info(none, 1, 6, {}), std::nullopt);
}

TEST(ActivityStateMachine, BracketLabels) {
  EXPECT_EQ(pvp_bracket_label("Rated Solo Shuffle"), "Solo Shuffle");
  EXPECT_EQ(pvp_bracket_label("Skirmish 2v2"), "2v2");
  EXPECT_EQ(pvp_bracket_label("3V3"), "3v3");
  EXPECT_EQ(pvp_bracket_label("Rated Battleground"), "RBG");
  EXPECT_EQ(pvp_bracket_label("RBG 10"), "RBG");
  EXPECT_EQ(pvp_bracket_label("Brawl"), std::nullopt);
}

TEST(ActivityStateMachine, LogTimeToEpoch) {
  const std::int64_t now_epoch = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t t;
    std::uint64_t local;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"zero", 0, 1000, std::nullopt},
      {"same", 5000, 5000, now_epoch},
      {"1 s ago", 4000, 5000, now_epoch - 1000},
      {"1 s ahead", 6000, 5000, now_epoch + 1000},
      // Logged just before midnight, read just after: the previous day.
      {"across midnight", 86'399'000, 1'000, now_epoch - 2'000},
      {"reverse midnight", 1'000, 86'399'000, now_epoch + 2'000},
      // Exactly 12 hours back lies in the past.
      {"twelve hours", 1'000, 43'201'000, now_epoch - 43'200'000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(log_time_to_epoch_ms(k.t, k.local, now_epoch), k.expected);
  }
}

}  // namespace
}  // namespace dl::orchestrator
