#include "combatlog/tailer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "combatlog/helpers.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHeader =
    "1/2 20:00:00.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2";

std::string at(std::string_view time, std::string_view event) {
  return "1/2 " + std::string(time) + "  " + std::string(event);
}

std::string zcat(const std::string& path) {
  std::string out;
  FILE* pipe = popen(("zcat '" + path + "'").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

void age_file(const fs::path& path, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The tailer on a runtime with a virtual clock: the test moves time on
// whenever the tailer sleeps and collects what it sends.
class TailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    logs_ = root_ / "_retail_" / "Logs";
    fs::create_directories(logs_);
    fs::create_directories(root_ / "slices");
    auto rt = runtime::Runtime::start({.worker_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    clock_.emplace(
        std::chrono::time_point_cast<runtime::Duration>(std::chrono::system_clock::now()));
    auto [tx, rx] = runtime::mpsc::channel<LogEvent>(1024);
    rx_.emplace(std::move(rx));
    context_.emplace(
        TailerContext{dirs_, std::move(tx), identity_, flush_, *clock_, root_ / "slices"});
  }
  void TearDown() override {
    stop();
    runtime_->shutdown();
  }

  void start() {
    auto body = [](TailerContext context, std::atomic<bool>* done) -> runtime::Task<void> {
      co_await run_combat_log_tailer(std::move(context));
      *done = true;
    };
    runtime_->spawn(body(std::move(*context_), &done_));
  }
  // Closing the channel ends the task at its next send.
  void stop() {
    if (!rx_) return;
    rx_.reset();
    const fs::path nudge = logs_ / "WoWCombatLog-zz.txt";
    append(nudge, "x\n");
    EXPECT_TRUE(step_until([&] { return done_.load(); }));
  }

  // Moves the clock on by one poll pause when the tailer sleeps.
  void step() {
    if (clock_->pending_timers() > 0) {
      clock_->advance(200ms);
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
  // Steps until `done` holds; false when it still does not after `limit` of
  // real time (the tailer reads on the blocking pool).
  bool step_until(const std::function<bool()>& done,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      step();
    }
    return true;
  }
  // The next item, stepping until one comes (or a minute passes).
  std::optional<LogEvent> next() {
    std::optional<LogEvent> item;
    step_until([&] { return (item = rx_->try_recv()).has_value(); });
    return item;
  }
  // The next item within `max_steps` steps: none when the tailer stays quiet.
  std::optional<LogEvent> next(int max_steps) {
    for (int i = 0; i < max_steps; ++i) {
      if (auto item = rx_->try_recv()) return item;
      step();
    }
    return std::nullopt;
  }
  std::vector<std::string> take(size_t count) {
    std::vector<std::string> names;
    while (names.size() < count) {
      auto item = next();
      if (!item) break;
      names.emplace_back(log_event_kind_name(*item));
      items_.push_back(std::move(*item));
    }
    return names;
  }

  dl::test::TempDir tmp_{"dl-tailer"};
  fs::path root_, logs_;
  WatchedLogDirs dirs_;
  DetectedIdentity identity_;
  std::atomic<bool> flush_{false};
  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<runtime::VirtualClock> clock_;
  std::optional<runtime::mpsc::Receiver<LogEvent>> rx_;
  std::optional<TailerContext> context_;
  std::atomic<bool> done_{false};
  std::vector<LogEvent> items_;
};

TEST_F(TailerTest, FollowsTheNewestLogThroughAPullAShrinkAndANewFile) {
  const fs::path first = logs_ / "WoWCombatLog-010226_200000.txt";
  append(first, "");
  dirs_.set({logs_});
  start();
  ASSERT_EQ(take(1), (std::vector<std::string>{"Flavour"}));
  EXPECT_EQ(std::get<Flavour>(items_[0].kind).flavour, "retail");
  // The file is opened after the flavour is sent: wait until the tailer has
  // opened it (empty) and sleeps, or it would find the header already there.
  ASSERT_TRUE(clock_->wait_for_timers(1, std::chrono::minutes(1)));

  // The game writes a pull, flushing mid-line now and then.
  const std::vector<std::string> lines = {
      kHeader,
      at("20:00:01.000", "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16"),
      at("20:00:02.000", "SPELL_DAMAGE,long before the pull"),
      at("20:00:30.000",
         "SPELL_CAST_SUCCESS,Player-1-0A,\"Me-Realm-EU\",0x511,0x0,"
         "0000000000000000,nil,0x80000000,0x80000000,1,\"X\",0x1"),
      at("20:00:40.000", "ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657"),
      at("20:00:41.000", "SPELL_DAMAGE,in the pull"),
      at("20:06:00.000", "ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,320000"),
  };
  // Written between the tailer's polls from this thread, so that the virtual
  // clock never runs ahead of the writing into the ten-minute silence.
  auto let_it_poll = [this] {
    for (int i = 0; i < 3; ++i) step();
  };
  for (const auto& line : lines) {
    const size_t half = line.size() / 2;
    append(first, line.substr(0, half));
    let_it_poll();
    append(first, line.substr(half) + "\n");
    let_it_poll();
  }
  const auto pull = take(5);
  EXPECT_EQ(pull, (std::vector<std::string>{"AdvancedLogging", "ZoneChange", "EncounterStart",
                                            "PullSlice", "EncounterEnd"}));
  ASSERT_EQ(items_.size(), 6u);
  const auto& slice = std::get<PullSlice>(items_[4].kind);
  ASSERT_TRUE(slice.slice_path);
  std::string expected =
      kHeader + "\n" + lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n" + lines[6] + "\n";
  EXPECT_EQ(zcat(*slice.slice_path), expected);
  EXPECT_EQ(slice.log_end, fs::file_size(first));
  ASSERT_TRUE(identity_.get());
  EXPECT_EQ(identity_.get()->name, "Me");

  // The file is cut short and rewritten: it is reopened from its start.
  items_.clear();
  ASSERT_EQ(truncate(first.c_str(), 0), 0);
  append(first, kHeader + "\n" + at("20:10:00.000", "ZONE_CHANGE,2,Short") + "\n");
  EXPECT_EQ(take(4), (std::vector<std::string>{"Flavour", "AdvancedLogging", "AdvancedLogging",
                                               "ZoneChange"}));
  EXPECT_EQ(std::get<ZoneChange>(items_[3].kind).zone_id, 2u);

  // The game starts a new file: followed once the old one has been quiet.
  items_.clear();
  age_file(first, 60s);
  const fs::path second = logs_ / "WoWCombatLog-010226_210000.txt";
  append(second, kHeader + "\n" + at("21:00:00.000", "ARENA_MATCH_START,1552,30,2v2,1") + "\n");
  EXPECT_EQ(take(4), (std::vector<std::string>{"Flavour", "AdvancedLogging", "AdvancedLogging",
                                               "ArenaMatchStart"}));

  // Ten minutes of silence close the open slice and give one GameClosed.
  items_.clear();
  EXPECT_EQ(take(2), (std::vector<std::string>{"PullSlice", "GameClosed"}));
  EXPECT_EQ(items_[0].ts_ms, 0u);
  EXPECT_FALSE(next(3000));
}

// How the game's log goes away in the middle of a pull.
struct LogChange {
  const char* what;
  bool same_path;         // the pull goes on in the file cut short
  bool wait_for_new_log;  // no log at all for a while
  bool older_log_beside;  // an earlier evening's log, small and recent, lies beside
};

void PrintTo(const LogChange& change, std::ostream* os) { *os << change.what; }

class TailerLogChangeTest : public TailerTest, public ::testing::WithParamInterface<LogChange> {
 protected:
  // Takes items until one of the given kind, or until none come.
  std::vector<std::string> take_until(std::string_view kind) {
    std::vector<std::string> names;
    while (names.empty() || names.back() != kind) {
      auto item = next();
      if (!item) break;
      names.emplace_back(log_event_kind_name(*item));
      items_.push_back(std::move(*item));
    }
    return names;
  }
};

// The lines of the pull read before the change stay in its slice, which the
// end line in the next file completes.
TEST_P(TailerLogChangeTest, KeepsThePullsSliceWhole) {
  const LogChange& change = GetParam();
  testing::LogCapture logs;
  const fs::path first = logs_ / "WoWCombatLog-010226_200000.txt";
  const fs::path second = change.same_path ? first : logs_ / "WoWCombatLog-010226_203000.txt";
  const fs::path older = logs_ / "WoWCombatLog-010126_200000.txt";
  if (change.older_log_beside) {
    append(older, kHeader + "\n" + at("19:00:00.000", "ENCOUNTER_START,1,\"Old\",16,20,1") +
                      "\n" + at("19:05:00.000", "ENCOUNTER_END,1,\"Old\",16,20,1,300000") +
                      "\n");
    age_file(older, 100s);
  }
  append(first, "");
  dirs_.set({logs_});
  start();
  ASSERT_EQ(take(1), (std::vector<std::string>{"Flavour"}));
  ASSERT_TRUE(clock_->wait_for_timers(1, std::chrono::minutes(1)));

  const std::vector<std::string> before = {
      kHeader,
      at("20:00:40.000", "ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657"),
      at("20:00:41.000", "SPELL_DAMAGE,before the change"),
  };
  for (const auto& line : before) append(first, line + "\n");
  ASSERT_EQ(take_until("EncounterStart"),
            (std::vector<std::string>{"AdvancedLogging", "EncounterStart"}));

  if (change.same_path) {
    ASSERT_EQ(truncate(first.c_str(), 0), 0);
  } else {
    age_file(first, 60s);
    if (change.wait_for_new_log || change.older_log_beside) fs::remove(first);
  }
  if (change.wait_for_new_log) {
    ASSERT_TRUE(step_until([&] { return logs.count("combat log: waiting for") > 0; }));
    ASSERT_EQ(logs.count("combat log: waiting for"), 1u);
  }
  if (change.same_path || change.older_log_beside) {
    // The reader gives up the file; the next one is open before the pull goes on.
    ASSERT_EQ(take_until("Flavour").back(), "Flavour");
    ASSERT_TRUE(clock_->wait_for_timers(1, std::chrono::minutes(1)));
  }
  const std::vector<std::string> after = {
      kHeader,
      at("20:03:00.000", "SPELL_DAMAGE,after the change"),
      at("20:06:00.000", "ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,320000"),
  };
  std::string rest;
  for (const auto& line : after) rest += line + "\n";
  append(second, rest);

  const auto names = take_until("EncounterEnd");
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "PullSlice") << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "PullSlice"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "EncounterStart"), 0);
  const LogEvent& notice = items_[items_.size() - 2];
  const auto& slice = std::get<PullSlice>(notice.kind);
  EXPECT_EQ(notice.ts_ms, items_.back().ts_ms);
  ASSERT_TRUE(slice.slice_path);
  // Its lines lie in two files: no single span of a log file.
  EXPECT_FALSE(slice.log_path);
  std::string expected = kHeader + "\n";
  for (size_t i = 1; i < before.size(); ++i) expected += before[i] + "\n";
  expected += rest;
  EXPECT_EQ(zcat(*slice.slice_path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TailerLogChangeTest,
    ::testing::Values(LogChange{"cut_short", true, false, false},
                      LogChange{"newer_file", false, false, false},
                      LogChange{"deleted_then_new_file", false, true, false},
                      LogChange{"deleted_beside_an_older_log", false, false, true}),
    [](const ::testing::TestParamInfo<LogChange>& p) { return std::string(p.param.what); });

// The log is deleted in a quiet spell of a pull and no new log goes on with
// it: the pull's slice is closed and its activity ended (GameClosed) once a
// new log had its while to take over, long before the silence backstop;
// likewise when an older log lies beside it (followed from its end, it adds
// nothing to the pull). A flush request in the wait gets the slice at once.
struct DeletedLog {
  const char* what;
  bool older_log_beside;
  bool flush;
};

class TailerDeletedLogTest : public TailerTest, public ::testing::WithParamInterface<DeletedLog> {};

TEST_P(TailerDeletedLogTest, EndsThePullSoonAfter) {
  const DeletedLog& c = GetParam();
  testing::LogCapture logs;
  const fs::path log = logs_ / "WoWCombatLog-010226_200000.txt";
  if (c.older_log_beside) {
    const fs::path older = logs_ / "WoWCombatLog-010126_200000.txt";
    append(older, kHeader + "\n" + at("19:00:00.000", "ZONE_CHANGE,5,Town") + "\n");
    age_file(older, 100s);
  }
  append(log, "");
  dirs_.set({logs_});
  start();
  ASSERT_EQ(take(1), (std::vector<std::string>{"Flavour"}));
  ASSERT_TRUE(clock_->wait_for_timers(1, std::chrono::minutes(1)));
  const std::vector<std::string> lines = {
      kHeader,
      at("20:00:40.000", "ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657"),
      at("20:00:41.000", "SPELL_DAMAGE,last line"),
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  append(log, text);
  ASSERT_EQ(take(2), (std::vector<std::string>{"AdvancedLogging", "EncounterStart"}));
  items_.clear();
  const runtime::SteadyTime deleted = clock_->now();
  fs::remove(log);
  const std::string removed = "combat log: " + log.string() + " was removed during a pull";
  std::vector<std::string> names;
  if (c.flush) {
    ASSERT_TRUE(step_until([&] { return logs.count(removed) > 0; }));
    flush_ = true;
  }
  while (names.empty() || names.back() != "GameClosed") {
    auto item = next();
    ASSERT_TRUE(item) << ::testing::PrintToString(names);
    const std::string name(log_event_kind_name(*item));
    if (name == "Flavour" || name == "AdvancedLogging") continue;  // the older log's opening
    names.push_back(name);
    items_.push_back(std::move(*item));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PullSlice", "GameClosed"}));
  if (c.flush) {
    EXPECT_FALSE(flush_);
  }
  // 20 s for a new log to take over, and a poll or a pause to notice.
  EXPECT_LE(clock_->now() - deleted, 25s);
  EXPECT_EQ(logs.count(removed), 1u);
  EXPECT_EQ(logs.count("combat log: no log went on with the pull of a removed one — ending it"),
            1u);
  EXPECT_EQ(logs.count("combat log: silent ~600s — backstop stop of a stuck recording"), 0u);
  const auto& slice = std::get<PullSlice>(items_[0].kind);
  ASSERT_TRUE(slice.slice_path);
  EXPECT_EQ(zcat(*slice.slice_path), text);
  // Once for the pull: nothing more within five minutes of the clock (a
  // count of steps would stand for more or less time as the machine is
  // loaded, and reach the quiet older log's own backstop at ten).
  const runtime::SteadyTime ended = clock_->now();
  std::optional<LogEvent> later;
  ASSERT_TRUE(step_until(
      [&] { return (later = rx_->try_recv()).has_value() || clock_->now() - ended >= 300s; },
      std::chrono::minutes(5)));
  EXPECT_FALSE(later) << log_event_kind_name(*later);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TailerDeletedLogTest,
    ::testing::Values(DeletedLog{"no_other_log", false, false},
                      DeletedLog{"no_other_log_flush_requested", false, true},
                      DeletedLog{"older_log_beside", true, false},
                      DeletedLog{"older_log_beside_flush_requested", true, true}),
    [](const ::testing::TestParamInfo<DeletedLog>& p) { return std::string(p.param.what); });

// The install's own flavour wins over a folder without the game's name.
TEST_F(TailerTest, FlavourComesFromTheInstallBeforeTheFolderName) {
  const fs::path plain = root_ / "wow" / "Logs";
  fs::create_directories(plain);
  append(plain / "WoWCombatLog.txt", at("20:00:00.000", "ZONE_CHANGE,5,Town") + "\n");
  std::vector<fs::path> asked;
  context_->flavour_of = [&asked, plain](const fs::path& folder) {
    asked.push_back(folder);
    return folder == plain ? std::string("retail") : std::string();
  };
  dirs_.set({plain});
  start();
  ASSERT_EQ(take(1), (std::vector<std::string>{"Flavour"}));
  EXPECT_EQ(std::get<Flavour>(items_[0].kind).flavour, "retail");
  EXPECT_EQ(asked, std::vector<fs::path>{plain});
}

TEST_F(TailerTest, WaitsForAFolderAndAFile) {
  testing::LogCapture logs;
  const std::string waiting = "combat log: waiting for a WoWCombatLog*.txt to appear in [\"" +
                              logs_.string() + "\"] (created when you start logging)…";
  start();
  EXPECT_FALSE(next(50));  // no folder: polls quietly
  EXPECT_TRUE(logs.messages().empty());
  dirs_.set({logs_});
  // No file yet: one waiting line for the whole spell.
  EXPECT_TRUE(step_until([&] { return logs.count(waiting) > 0; }));
  EXPECT_FALSE(next(50));
  EXPECT_EQ(logs.count(waiting), 1u);
  append(logs_ / "WoWCombatLog.txt", at("20:00:00.000", "ZONE_CHANGE,5,Town") + "\n");
  EXPECT_EQ(take(2), (std::vector<std::string>{"Flavour", "ZoneChange"}));
  EXPECT_EQ(std::get<Flavour>(items_[0].kind).flavour, "retail");

  // The file goes away: a new waiting spell logs the line again.
  fs::remove(logs_ / "WoWCombatLog.txt");
  EXPECT_TRUE(step_until([&] { return logs.count(waiting) > 1; }));
  EXPECT_FALSE(next(200));
  EXPECT_EQ(logs.count(waiting), 2u);
}

}  // namespace
}  // namespace dl::combatlog
