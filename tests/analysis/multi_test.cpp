// The comparison of several pulls on hand-made extracts: the common
// timeline, buckets, merging, the window, the death cutoff and the
// cheat-death windows.
#include <gtest/gtest.h>

#include "analysis/multi.hpp"
#include "analysis/fixture.hpp"
#include "analysis/queries.hpp"
#include "log/panic.hpp"
#include "wcl-parser/output.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <tuple>

namespace dl::analysis {
namespace {

records::DamageEvent ev(std::uint32_t ms, std::string source, std::string kind, std::int64_t amount,
                        std::uint32_t spell = 1) {
  records::DamageEvent e;
  e.t = ms / 1000;
  e.ms = ms;
  e.source = std::move(source);
  e.kind = std::move(kind);
  e.amount = amount;
  e.spell_id = spell;
  return e;
}

records::CastRow cast(std::int32_t ms, std::string source, std::uint32_t spell) {
  records::CastRow c;
  c.ms = ms;
  c.t = ms < 0 ? 0 : std::uint32_t(ms / 1000);
  c.source = std::move(source);
  c.spell_id = spell;
  c.success = true;
  return c;
}

records::AuraUptime aura(std::uint32_t spell, std::string target,
                         std::vector<std::array<double, 2>> windows) {
  records::AuraUptime a;
  a.kind = "BUFF";
  a.spell_id = spell;
  a.target = std::move(target);
  a.self_applied = true;
  a.windows = std::move(windows);
  a.count = std::uint32_t(a.windows.size());
  a.max_stacks = 1;
  for (const auto& w : a.windows) a.uptime += w[1] - w[0];
  return a;
}

PullExtract pull(double duration) {
  PullExtract x;
  x.duration = duration;
  records::PlayerRow anna;
  anna.name = "Anna";
  anna.class_name = "Mage";
  x.players.push_back(anna);
  return x;
}

std::vector<std::pair<std::string, PullExtract>> named(std::vector<PullExtract> pulls) {
  std::vector<std::pair<std::string, PullExtract>> out;
  for (size_t i = 0; i < pulls.size(); ++i) out.emplace_back("p" + std::to_string(i), std::move(pulls[i]));
  return out;
}

TEST(MultiPull, LaysPullsEndToEndAndBucketsPerPull) {
  PullExtract a = pull(7);
  a.meter = {ev(1000, "Anna", "dmg", 10), ev(2000, "Anna", "dmg", 5), ev(1500, "Anna", "absorb", 3)};
  PullExtract b = pull(20);
  b.meter = {ev(4000, "Anna", "dmg", 7), ev(4500, "Anna", "taken_split", 2, 9),
             ev(9000, "Anna", "taken", 4, 9)};
  auto view = merge_pulls(named({a, b}), std::nullopt);
  ASSERT_EQ(view.pulls.size(), 2u);
  EXPECT_EQ(view.pulls[1].offset, 7);
  EXPECT_EQ(view.pulls[1].players, std::vector<std::string>{"Anna"});
  EXPECT_EQ(view.total, 27);
  EXPECT_EQ(view.counted, 27);
  // Offset 7 s and t 4 s: bucket floor(7/5) + floor(4/5) = 1.
  EXPECT_EQ(view.curve["dmg"]["Anna"], (std::vector<double>{15, 7}));
  EXPECT_EQ(view.curve["taken"]["Anna"], (std::vector<double>{0, 2, 4}));
  EXPECT_FALSE(view.curve.count("absorb"));
  // One dmg event per pull after the first: 1000 ms apart in the first pull only.
  EXPECT_EQ(view.active["Anna"]["dmg"], 1000u + 0u);
  EXPECT_EQ(view.active["Anna"]["taken"], 4500u);
  // Events merge across pulls by their grouping fields; absorbs too.
  std::map<std::string, std::pair<std::int64_t, std::uint32_t>> merged;
  for (const auto& e : view.events) merged[e.event.kind] = {e.event.amount, e.n};
  EXPECT_EQ(merged["dmg"], std::make_pair(std::int64_t(22), 3u));
  EXPECT_EQ(merged["absorb"], std::make_pair(std::int64_t(3), 1u));
}

TEST(MultiPull, PlayerWithOneEventPerPullHasNoActiveTime) {
  PullExtract a = pull(10), b = pull(10);
  a.meter = {ev(1000, "Anna", "heal", 1)};
  b.meter = {ev(1000, "Anna", "heal", 1)};
  auto view = merge_pulls(named({a, b}), std::nullopt);
  EXPECT_EQ(view.active["Anna"]["heal"], 0u);
}

TEST(MultiPull, WindowRestrictsRowsAndCountedSeconds) {
  PullExtract a = pull(10);
  a.meter = {ev(2000, "Anna", "dmg", 1), ev(8000, "Anna", "dmg", 2)};
  a.casts = {cast(-500, "Anna", 3), cast(5000, "Anna", 4)};
  a.auras = {aura(7, "Anna", {{1, 9}})};
  a.deaths = {{6000, "Anna"}};
  PullExtract b = pull(10);
  b.meter = {ev(1000, "Anna", "dmg", 4)};
  b.deaths = {{1000, "Anna"}};
  auto view = merge_pulls(named({a, b}), std::make_pair(4.0, 6.0));
  EXPECT_EQ(view.counted, 2);
  EXPECT_TRUE(view.events.empty());
  ASSERT_EQ(view.casts.size(), 1u);  // the cast before the pull never survives a window
  EXPECT_EQ(view.casts[0].cast.spell_id, 4u);
  ASSERT_EQ(view.auras.size(), 1u);
  // Clipped to [4, 6], then put on the 5-second grid.
  EXPECT_EQ(view.auras[0].windows, (std::vector<std::array<double, 2>>{{0, 10}}));
  EXPECT_DOUBLE_EQ(view.auras[0].uptime, 2);
  // The death at exactly hi stays; the second pull's lies outside.
  ASSERT_EQ(view.deaths.size(), 1u);
  EXPECT_EQ(view.deaths[0].t, 6);
  // The curve ignores the window.
  EXPECT_EQ(view.curve["dmg"]["Anna"], (std::vector<double>{1, 2, 4}));

  auto reversed = merge_pulls(named({a, b}), std::make_pair(6.0, 4.0));
  EXPECT_EQ(reversed.counted, 0);
  EXPECT_TRUE(reversed.deaths.empty());
  EXPECT_EQ(reversed.curve, view.curve);
  EXPECT_EQ(reversed.pulls.size(), 2u);
}

TEST(MultiPull, KillingHitAndCheatInfoOfDeaths) {
  PullExtract a = pull(30);
  a.meter = {ev(9000, "Anna", "taken", 100, 11), ev(9500, "Anna", "taken_split", 50, 12),
             ev(9500, "Anna", "taken", 70, 13), ev(11000, "Anna", "taken", 1, 14)};
  a.auras = {aura(27827, "Anna", {{9.0, 12.0}}), aura(45181, "Anna", {{20.0, 21.0}})};
  a.deaths = {{10000, "Anna"}, {25000, "Anna"}};
  PullExtract with = a;
  apply_cheat_windows(with, true);
  EXPECT_EQ(with.cheat_count, 2u);
  // The angel's window [9000, 17000] replaces the death inside it by its start.
  EXPECT_EQ(with.deaths, (std::vector<PullDeath>{{9000, "Anna"}, {25000, "Anna"}}));
  auto view = merge_pulls(named({with}), std::nullopt);
  ASSERT_EQ(view.deaths.size(), 3u);
  EXPECT_EQ(view.deaths[0].t, 9);
  EXPECT_EQ(view.deaths[0].spell_id, 11u);
  EXPECT_EQ(view.deaths[0].class_name, "Mage");
  EXPECT_EQ(view.deaths[0].cheat, (records::CheatDeathUse{27827, false}));
  EXPECT_EQ(view.deaths[1].spell_id, 14u);  // last taken hit before 25 s
  EXPECT_EQ(view.deaths[1].cheat, std::nullopt);
  EXPECT_EQ(view.deaths[2].t, 20);  // the survived proc listed on its own
  EXPECT_EQ(view.deaths[2].cheat, (records::CheatDeathUse{45181, true}));
  EXPECT_EQ(view.cheats, 2u);

  PullExtract without = a;
  apply_cheat_windows(without, false);
  EXPECT_EQ(without.cheat_count, 2u);
  EXPECT_TRUE(without.cheat_rows.empty());
  auto plain = merge_pulls(named({without}), std::nullopt);
  ASSERT_EQ(plain.deaths.size(), 2u);
  EXPECT_EQ(plain.deaths[0].spell_id, 13u);  // the split hit is never the killing hit
  EXPECT_EQ(plain.deaths[0].cheat, std::nullopt);
}

TEST(MultiPull, DeathCutoffEndsThePullAtItsNthDeath) {
  PullExtract a = pull(60);
  a.meter = {ev(1000, "Anna", "dmg", 1), ev(20000, "Anna", "dmg", 1), ev(20001, "Anna", "dmg", 1)};
  a.casts = {cast(-300, "Anna", 1), cast(30000, "Anna", 2)};
  a.auras = {aura(7, "Anna", {{1, 50}, {25, 30}})};
  a.deaths = {{30000, "Bert"}, {20000, "Anna"}, {20000, "Cleo"}, {5000, "Dora"}};
  struct Case {
    std::uint32_t n;
    size_t meter, casts, deaths;
    double duration;
  };
  const std::vector<Case> cases = {{0, 3, 2, 4, 60}, {2, 2, 1, 3, 20}, {5, 3, 2, 4, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    PullExtract x = a;
    apply_death_cutoff(x, c.n);
    EXPECT_EQ(x.meter.size(), c.meter);
    EXPECT_EQ(x.casts.size(), c.casts);
    EXPECT_EQ(x.deaths.size(), c.deaths);
    EXPECT_EQ(x.duration, c.duration);
  }
  PullExtract x = a;
  apply_death_cutoff(x, 2);
  ASSERT_EQ(x.auras.size(), 1u);
  EXPECT_EQ(x.auras[0].windows, (std::vector<std::array<double, 2>>{{1, 20}}));
  EXPECT_DOUBLE_EQ(x.auras[0].uptime, 19);
}

TEST(MultiPull, AuraWindowsMergeOnTheFiveSecondGrid) {
  PullExtract a = pull(10);
  a.auras = {aura(7, "Anna", {{0.2, 3.1}, {4.9, 7.0}})};
  auto view = merge_pulls(named({a}), std::nullopt);
  ASSERT_EQ(view.auras.size(), 1u);
  EXPECT_EQ(view.auras[0].windows, (std::vector<std::array<double, 2>>{{0, 10}}));
}

// Four pulls with enough distinct groups to fill every part of the merge.
std::vector<PullExtract> many_groups() {
  std::mt19937 rng(3);
  std::vector<PullExtract> pulls;
  for (int p = 0; p < 4; ++p) {
    PullExtract x = pull(100 + p);
    std::vector<records::DamageEvent> meter;
    for (int i = 0; i < 5000; ++i) {
      const std::uint32_t r = rng();
      auto e = ev(r % 100000, "P" + std::to_string(r % 7), r % 3 ? "dmg" : "heal", r % 1000, r % 200);
      e.crit = (r >> 8) & 1;
      e.target = (r >> 9) % 5;
      e.over = (r >> 12) % 10;
      if ((r >> 13) % 4 == 0) e.raw = (r >> 14) % 100;
      if ((r >> 16) % 9 == 0) e.miss = "DODGE";
      meter.push_back(e);
    }
    x.meter = std::move(meter);
    x.auras = {aura(7, "Anna", {{1.0 + p, 9.0 + p}})};
    x.casts = {cast(1000 * p, "Anna", 3)};
    pulls.push_back(std::move(x));
  }
  return pulls;
}

TEST(MultiPull, ManyGroupsMergeLikeOnePassInPullOrder) {
  // The reference is the plain walk over the pulls in order.
  const std::vector<PullExtract> pulls = many_groups();
  using Key = std::tuple<std::string, std::string, std::uint32_t, std::uint32_t, bool,
                         std::optional<std::string>>;
  struct Want {
    std::int64_t amount = 0, over = 0;
    std::optional<std::int64_t> raw;
    std::uint32_t n = 0, t = 0;
  };
  std::map<Key, Want> want;
  double offset = 0;
  for (const auto& x : pulls) {
    for (const auto& e : x.meter) {
      auto [it, fresh] = want.try_emplace(Key{e.source, e.kind, e.target, e.spell_id, e.crit, e.miss});
      if (fresh) it->second.t = std::uint32_t(std::lround(offset));
      it->second.amount += e.amount;
      it->second.over += e.over;
      if (e.raw) it->second.raw = it->second.raw.value_or(0) + *e.raw;
      ++it->second.n;
    }
    offset += x.duration;
  }
  auto view = merge_pulls(named(pulls), std::nullopt);
  ASSERT_EQ(view.events.size(), want.size());
  for (const auto& m : view.events) {
    const auto& e = m.event;
    auto it = want.find(Key{e.source, e.kind, e.target, e.spell_id, e.crit, e.miss});
    ASSERT_NE(it, want.end());
    EXPECT_EQ(e.amount, it->second.amount);
    EXPECT_EQ(e.over, it->second.over);
    EXPECT_EQ(e.raw, it->second.raw);
    EXPECT_EQ(m.n, it->second.n);
    EXPECT_EQ(e.t, it->second.t);
    EXPECT_EQ(e.ms, std::nullopt);
  }
}

TEST(MultiPull, TheAnswerAndTheOrderOfItsRowsAreTheSameOnAnyNumberOfProcessors) {
  const auto one = merge_pulls(named(many_groups()), std::nullopt, {.processors = 1});
  ASSERT_TRUE(one) << one.error();
  ASSERT_GT(one->events.size(), 1000u);
  for (const unsigned processors : {2u, 3u, 4u, 8u, 15u, 16u, 17u, 32u}) {
    SCOPED_TRACE(processors);
    const auto view = merge_pulls(named(many_groups()), std::nullopt, {.processors = processors});
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(*view == *one);
  }
}

TEST(MultiPull, AThrowOnAThreadOfTheMergeEndsTheMergeWithTheFailure) {
  // At each kind of work, on one of the merge's threads (the night's
  // failure) and on the calling thread (the throw goes on). The other
  // threads take no work of that kind until the throw, so that it lands
  // where the case says.
  using detail::MergeStep;
  struct Case {
    MergeStep step;
    bool on_caller;
  };
  const Case cases[] = {{MergeStep::kShare, false}, {MergeStep::kLane, false},
                        {MergeStep::kWrite, false}, {MergeStep::kShare, true},
                        {MergeStep::kLane, true},   {MergeStep::kWrite, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.step) << (c.on_caller ? " caller" : " merge thread"));
    std::atomic<bool> thrown{false};
    detail::MergeRun run{.processors = 4};
    run.before_step = [&](MergeStep step) {
      if (step != c.step || thrown) return;
      if ((log::thread_name() == "dl-multi-merge") != c.on_caller) {
        thrown = true;
        thrown.notify_all();
        throw std::bad_alloc();
      }
      thrown.wait(false);
    };
    if (c.on_caller) {
      EXPECT_THROW((void)merge_pulls(named(many_groups()), std::nullopt, run), std::bad_alloc);
    } else {
      auto view = merge_pulls(named(many_groups()), std::nullopt, run);
      ASSERT_FALSE(view);
      EXPECT_NE(view.error().find("std::bad_alloc"), std::string::npos) << view.error();
    }
    EXPECT_TRUE(thrown);
  }
}

TEST(MultiPull, EventsMergeOnlyWhenEveryGroupingFieldAgrees) {
  // Each variant differs from the plain event in one field; an absent text
  // and an empty one differ, and so does the same text in another field.
  using Change = void (*)(records::DamageEvent&);
  const std::vector<std::pair<const char*, Change>> variants = {
      {"plain", [](records::DamageEvent&) {}},
      {"empty pet name", [](records::DamageEvent& e) { e.pet_name = ""; }},
      {"pet name", [](records::DamageEvent& e) { e.pet_name = "Imp"; }},
      {"empty miss", [](records::DamageEvent& e) { e.miss = ""; }},
      {"miss", [](records::DamageEvent& e) { e.miss = "Imp"; }},
      {"empty victim", [](records::DamageEvent& e) { e.victim = ""; }},
      {"victim", [](records::DamageEvent& e) { e.victim = "Imp"; }},
      {"pet", [](records::DamageEvent& e) { e.pet = true; }},
      {"crit", [](records::DamageEvent& e) { e.crit = true; }},
      {"shield", [](records::DamageEvent& e) { e.shield = true; }},
      {"empty source", [](records::DamageEvent& e) { e.source = ""; }},
      {"source named like the pet", [](records::DamageEvent& e) { e.source = "Imp"; }},
      {"kind", [](records::DamageEvent& e) { e.kind = "heal"; }},
      {"target", [](records::DamageEvent& e) { e.target = 7; }},
      {"spell", [](records::DamageEvent& e) { e.spell_id = 2; }},
  };
  // The second pull meets the texts in the opposite order.
  std::vector<records::DamageEvent> first, second;
  for (const auto& [name, change] : variants) {
    records::DamageEvent e = ev(1000, "Anna", "dmg", 1);
    change(e);
    first.push_back(e);
    e.amount = 10;
    e.raw = 5;
    second.insert(second.begin(), e);
  }
  PullExtract a = pull(10), b = pull(10);
  a.meter = std::move(first);
  b.meter = std::move(second);
  auto view = merge_pulls(named({a, b}), std::nullopt);
  EXPECT_EQ(view.events.size(), variants.size());
  for (const auto& m : view.events) {
    SCOPED_TRACE(m.event.source + "/" + m.event.kind + "/" + m.event.pet_name.value_or("-") + "/" +
                 m.event.miss.value_or("-") + "/" + m.event.victim.value_or("-"));
    EXPECT_EQ(m.n, 2u);
    EXPECT_EQ(m.event.amount, 11);
    EXPECT_EQ(m.event.raw, 5);
    EXPECT_EQ(m.event.t, 0u);
  }
}

class PullExtraction : public testing::PackageTest {
 protected:
  void SetUp() override {
    write_video();
    auto hit = testing::event(61500, "SPELL_DAMAGE", 1, 10);
    hit.spell_id = 5;
    hit.amount = 100;
    hit.raw_amount = 100;
    write_events({hit});
  }
  static std::string doc(const char* fights, const char* deaths) {
    return std::string(R"({"actors": [
      {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player"},
      {"actor_id": 2, "name": "Imp", "unit_type": "pet", "owner_actor_id": 1},
      {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 9}],
      "spell_names": {}, "casts": [], "auras": [], "fights": )") +
           fights + R"(, "deaths": )" + deaths + "}";
  }
};

TEST_F(PullExtraction, DeathsOfPlayersAndTheLengthOfThePull) {
  const char* deaths = R"([{"t_ms": 3000, "victim_id": 2}, {"t_ms": 4000, "victim_id": 1},
                           {"t_ms": 5000, "victim_id": 77}, {"t_ms": 6000, "victim_id": 10}])";
  write_meta(doc(R"([{"start_ms": 1000, "end_ms": 96250}])", deaths));
  auto x = run_all_analysis_queries(video(), true);
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->deaths, (std::vector<PullDeath>{{4000, "Anna"}}));
  EXPECT_DOUBLE_EQ(x->duration, 95.25);
  EXPECT_EQ(x->meter.size(), 1u);

  write_meta(doc("[]", deaths));
  x = run_all_analysis_queries(video(), true);
  ASSERT_TRUE(x) << x.error();
  EXPECT_DOUBLE_EQ(x->duration, 61);  // the last meter row's second

  // A death cutoff drops the pull's rows, not the meter query's own.
  auto cut = run_pull_worker("p", video(), true, 1);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->second.meter.empty());
  auto rows = get_meter_events_rows(video());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 1u);

  write_meta(doc("[]", R"([{"t_ms": "soon", "victim_id": 1}])"));
  x = run_all_analysis_queries(video(), true);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().find(meta_path().string()), std::string::npos) << x.error();
  EXPECT_EQ(run_pull_worker("p", video(), true, std::nullopt), std::nullopt);

  std::filesystem::remove(events_path());
  EXPECT_FALSE(run_all_analysis_queries(video(), true));
}

// A night of packages: pulls of falling length (so that the later ones may
// be read first), each with two deaths; the third has no package.
class NightOfPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(5);
    const char* const types[] = {"SPELL_DAMAGE", "SPELL_HEAL", "SWING_DAMAGE", "SPELL_MISSED",
                                 "SPELL_CAST_SUCCESS", "SPELL_INTERRUPT", "SPELL_ABSORBED"};
    for (int p = 0; p < 6; ++p) {
      const std::filesystem::path video = dir_.path() / ("pull" + std::to_string(p) + ".mp4");
      pulls_.push_back({"p" + std::to_string(p), video});
      if (p == 2) continue;
      testing::write_file(video, "video");
      std::vector<wcl::WclEvent> rows;
      const std::uint32_t length_ms = 60000 - 8000 * std::uint32_t(p);
      for (std::uint32_t i = 0; i < 4000 - 500 * std::uint32_t(p); ++i) {
        const std::uint32_t r = rng();
        const bool enemy = r % 4 == 0;
        auto e = testing::event(i * length_ms / 4000, types[r % 7], enemy ? 10 : 1 + (r >> 3) % 3,
                                enemy ? 1 + (r >> 5) % 3 : 10);
        e.spell_id = 100 + (r >> 7) % 20;
        e.amount = 1 + (r >> 9) % 5000;
        e.critical = (r >> 11) % 2 != 0;
        e.raw_amount = e.amount;
        if (e.event_type == "SPELL_MISSED") e.miss_type = std::string_view("DODGE");
        if (e.event_type == "SPELL_INTERRUPT") e.extra_spell_id = 7;
        if (e.event_type == "SPELL_ABSORBED") {
          e.absorbed = 50;
          e.absorb_caster_id = 2;
          e.shield_spell_id = 17;
        }
        rows.push_back(e);
      }
      auto bytes = wcl::build_event_columns(rows);
      ASSERT_TRUE(bytes) << bytes.error().display();
      std::filesystem::path events = video;
      events += ".events.parquet";
      testing::write_file(events, *bytes);
      std::filesystem::path meta = video;
      meta += ".meta.json";
      testing::write_file(
          meta, R"({"actors":[{"actor_id":1,"name":"Anna-Realm","unit_type":"player"},)"
                R"({"actor_id":2,"name":"Bert-Realm","unit_type":"player"},)"
                R"({"actor_id":3,"name":"Imp","unit_type":"pet","owner_actor_id":1},)"
                R"({"actor_id":10,"name":"Boss","unit_type":"creature","npc_id":9}],)"
                R"("spell_names":{"100":"Bolt"},"casts":[],)"
                R"("auras":[{"spell_id":27827,"target_id":2,"source_id":2,"start_ms":9000,"end_ms":12000}],)"
                R"("fights":[{"start_ms":0,"end_ms":)" +
                    std::to_string(length_ms) + R"(}],"deaths":[{"t_ms":)" +
                    std::to_string(length_ms / 2) + R"(,"victim_id":1},{"t_ms":10000,"victim_id":2}]})");
    }
  }

  testing::TempDir dir_;
  std::vector<MultiPullInput> pulls_;
};

TEST_F(NightOfPackages, IsTheMergeOfItsPullsExtractsInPullOrder) {
  struct Case {
    std::optional<std::uint32_t> cutoff;
    std::optional<std::pair<double, double>> window;
    bool cheats;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, true},
                        {1, std::make_pair(20.0, 150.0), true},
                        {std::nullopt, std::make_pair(20.0, 150.0), false},
                        {2, std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cutoff.value_or(0) << " " << c.window.has_value() << " "
                                      << c.cheats);
    auto view = compute_multi_pull_view(pulls_, c.cutoff, c.window, c.cheats);
    ASSERT_TRUE(view) << view.error();
    std::vector<std::pair<std::string, PullExtract>> extracts;
    for (const MultiPullInput& pull : pulls_) {
      if (auto x = run_pull_worker(pull.id, pull.video, c.cheats, c.cutoff)) {
        extracts.push_back(std::move(*x));
      }
    }
    ASSERT_EQ(extracts.size(), 5u);
    const MultiPullView want = merge_pulls(std::move(extracts), c.window);
    EXPECT_EQ(view->pulls.size(), 5u);
    EXPECT_FALSE(view->events.empty());
    EXPECT_TRUE(*view == want);
  }
}

TEST_F(NightOfPackages, APullsRowsAreTheMeterQuerysAndItsCutoffKeepsThoseUpToTheDeath) {
  const MultiPullInput& first = pulls_.front();
  auto whole = run_pull_worker(first.id, first.video, true, std::nullopt);
  ASSERT_TRUE(whole);
  auto rows = get_meter_events_rows(first.video);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(whole->second.meter.size(), rows->size());
  EXPECT_EQ(std::vector<records::DamageEvent>(whole->second.meter.begin(), whole->second.meter.end()),
            *rows);
  // The first death: Bert's at 10 s, moved by the angel's window to its start at 9 s.
  auto cut = run_pull_worker(first.id, first.video, true, 1);
  ASSERT_TRUE(cut);
  std::vector<records::DamageEvent> kept;
  for (const auto& e : *rows) {
    if (*e.ms <= 9000) kept.push_back(e);
  }
  ASSERT_LT(kept.size(), rows->size());
  EXPECT_EQ(cut->second.meter.size(), kept.size());
  EXPECT_EQ(std::vector<records::DamageEvent>(cut->second.meter.begin(), cut->second.meter.end()), kept);
  // A second cutoff of the cut rows keeps the rows it had, by their place in the pull.
  PullExtract again = cut->second;
  again.deaths = {{5000, "Anna"}};
  apply_death_cutoff(again, 1);
  std::vector<records::DamageEvent> earlier;
  for (const auto& e : kept) {
    if (*e.ms <= 5000) earlier.push_back(e);
  }
  EXPECT_EQ(std::vector<records::DamageEvent>(again.meter.begin(), again.meter.end()), earlier);
}

TEST(MultiPull, NoPullsGiveAnEmptyView) {
  auto view = compute_multi_pull_view({}, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, MultiPullView{});
  auto missing = compute_multi_pull_view({{"gone", "/nonexistent/pull.mp4"}}, std::nullopt,
                                         std::nullopt, true);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->pulls.empty());
}

}  // namespace
}  // namespace dl::analysis
