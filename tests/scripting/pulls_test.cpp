// Runs over several pulls: workers, cancellation, the result cache and its
// pruning, progress.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "analysis/fixture.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "scripting/run.hpp"
#include "support/wait.hpp"

namespace dl::scripting {
namespace {

namespace fs = std::filesystem;
using analysis::testing::event;
using analysis::testing::PackageTest;

json::Value context_of(std::string_view text) { return *json::parse(text); }

class PullsRun : public PackageTest {
 protected:
  void SetUp() override {
    write_video();
    write_events({event(1000, "SPELL_DAMAGE", 1, 2), event(2000, "SPELL_DAMAGE", 2, 1)});
    write_meta(R"({"actors": [], "fights": [], "casts": [], "auras": []})");
  }
  fs::path cache() const { return dir_.path() / "script-cache"; }
  ScriptRunControl control() const {
    return {std::make_shared<std::atomic<bool>>(false),
            std::chrono::steady_clock::now() + std::chrono::seconds(120)};
  }

  struct Progress {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
  };
  std::vector<ScriptResult> run(const std::vector<ScriptPullJob>& jobs, std::string_view source,
                                const ScriptRunControl& c, Progress& progress) {
    return run_script_pulls(jobs, source, nullptr, cache(), c, [&](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(progress.lock);
      progress.events.emplace_back(done, total);
    });
  }
};

constexpr const char* kScript =
    "function analyze(pull) { console.log('ran'); if (pull.info.fail) throw new Error('no');"
    " if (pull.info.slow) for (;;) {} return [pull.info.n, pull.events.length]; }";

TEST(ScriptWorkers, CountFollowsProcessorsAndJobs) {
  const struct {
    std::optional<unsigned> processors;
    std::size_t jobs;
    unsigned want;
  } cases[] = {{8, 5, 3}, {4, 5, 2}, {1, 5, 1}, {8, 1, 1}, {std::nullopt, 5, 1},
               {5, 9, 2}, {6, 9, 3}, {2, 9, 1}, {3, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(script_worker_count(c.processors, c.jobs), c.want)
        << c.processors.value_or(0) << " processors, " << c.jobs << " jobs";
  }
}

TEST_F(PullsRun, CacheServesUnchangedPullsAndReRunsFailedOrTouchedOnes) {
  std::vector<ScriptPullJob> jobs = {{video(), context_of(R"({"n": 1})")},
                                     {video(), context_of(R"({"n": 2, "fail": true})")},
                                     {std::nullopt, context_of(R"({"n": 3})")}};
  Progress first_progress;
  auto first = run(jobs, kScript, control(), first_progress);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].ok);
  EXPECT_EQ(json::to_text(*first[0].result), "[1,2]");
  EXPECT_EQ(first[0].logs, std::vector<std::string>{"ran"});
  EXPECT_FALSE(first[1].ok);
  EXPECT_EQ(serialize_script_result(first[2]),
            R"({"ok":false,"result":null,"error":"no_package","logs":[],"ms":0})");
  ASSERT_EQ(first_progress.events.size(), 3u);
  std::size_t finals = 0;
  for (auto [done, total] : first_progress.events) {
    EXPECT_EQ(total, 3u);
    finals += done == total ? 1 : 0;
  }
  EXPECT_EQ(finals, 1u);

  Progress second_progress;
  auto second = run(jobs, kScript, control(), second_progress);
  EXPECT_EQ(serialize_script_result(second[0]), R"({"ok":true,"result":[1,2],"error":null,"logs":[],"ms":0})");
  EXPECT_EQ(second[1].logs, std::vector<std::string>{"ran"});  // failed pulls run again
  EXPECT_EQ(second_progress.events.size(), 3u);

  // A new modification time makes the entry unreachable.
  fs::last_write_time(events_path(), fs::last_write_time(events_path()) + std::chrono::seconds(5));
  Progress third_progress;
  auto third = run(jobs, kScript, control(), third_progress);
  EXPECT_EQ(third[0].logs, std::vector<std::string>{"ran"});

  auto key = script_cache_key(kScript, nullptr, jobs[0].context, video());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  EXPECT_EQ(analysis::testing::read_file(cache() / (*key + ".json")), "[1,2]");
  EXPECT_NE(script_cache_key(kScript, nullptr, context_of(R"({"n": 9})"), video()), key);
  EXPECT_EQ(script_cache_key(kScript, nullptr, jobs[0].context, dir_.path() / "none.mp4"), std::nullopt);
}

TEST_F(PullsRun, CancelStopsRunningPullsAndSkipsTheRest) {
  std::vector<ScriptPullJob> jobs;
  jobs.push_back({video(), context_of(R"({"n": 0})")});
  for (int i = 1; i < 10; ++i) jobs.push_back({video(), context_of(R"({"slow": true, "n": )" + std::to_string(i) + "}")});
  ScriptRunControl c = control();
  Progress progress;
  // The cancel comes once the fast pull is done and a slow one loops.
  const std::uint64_t before = entered_script_runs();
  std::thread canceller([flag = c.cancel, before, &progress] {
    const bool ready = dl::testing::wait_until([&] {
      std::lock_guard lock(progress.lock);
      return !progress.events.empty() && entered_script_runs() >= before + 2;
    });
    if (ready) flag->store(true);
  });
  auto results = run(jobs, kScript, c, progress);
  canceller.join();
  ASSERT_EQ(results.size(), 10u);
  EXPECT_TRUE(results[0].ok);
  std::size_t aborted = 0, cancelled = 0;
  for (std::size_t i = 1; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].ok);
    const std::string& error = *results[i].error;
    // Another worker may still be in the prelude when the cancel comes.
    if (error == kAbortText || error == std::string("prelude: ") + kAbortText) {
      ++aborted;
    } else if (error == "cancelled") {
      ++cancelled;
      EXPECT_EQ(results[i].ms, 0u);
    } else {
      ADD_FAILURE() << "pull " << i << ": " << error;
    }
  }
  EXPECT_GE(aborted, 1u);
  EXPECT_GE(cancelled, 6u);  // at most 3 workers were running slow pulls
  EXPECT_EQ(aborted + cancelled, 9u);
  EXPECT_EQ(progress.events.size(), 10u);
}

TEST_F(PullsRun, PruningKeepsTheNewestFiles) {
  fs::create_directories(cache());
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  for (int i = 0; i < 3005; ++i) {
    fs::path p = cache() / (std::to_string(10000 + i) + ".json");
    analysis::testing::write_file(p, "1");
    fs::last_write_time(p, base + std::chrono::seconds(i));
  }
  prune_script_cache(cache());
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(cache())) {
    (void)entry;
    ++left;
  }
  EXPECT_EQ(left, 3000u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(cache() / (std::to_string(10000 + i) + ".json")));
  EXPECT_TRUE(fs::exists(cache() / "10005.json"));
}

}  // namespace
}  // namespace dl::scripting
