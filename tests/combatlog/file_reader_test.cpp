/*
 * Drives CombatLogFileReader over a temporary log file that the tests grow, shrink, age and
 * replace, and checks the events it emits and the gzip slices it cuts for each pull. Opening picks
 * the start position; each poll then yields a line, an idle step or a request to switch files,
 * with events appended to out_. Time is simulated by counting idle polls and setting file times,
 * so no test waits. The watched folders, player identity and flush flag are shared with the reader
 * through handles. The last tests cover file selection, version lookup and duration text without a
 * reader.
 */
#include "combatlog/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "combatlog/helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8_cases.hpp"

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Step = CombatLogFileReader::Step;

// Besides being an ordinary first line, this is what the reader puts at the top of every slice
// when the log has it, as ScriptedRaidPull checks.
const std::string kHeader =
    "1/2 20:00:00.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2";

std::string at(std::string_view time, std::string_view event) {
  return "1/2 " + std::string(time) + "  " + std::string(event);
}

// Unpacks with the system's zcat, so slices are checked by a tool independent of the code that
// wrote them. The path goes into a shell command in single quotes and must not contain one itself.
// If the pipe cannot be opened the result is empty and the comparison in the test fails.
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

// Sets access and modification time alike, keeping nanoseconds because tests compare ages that
// differ by 1 ms and read the time back exactly. A moment 1.5 s after the epoch becomes tv_sec 1
// and tv_nsec 500,000,000. The split needs times at or after the epoch, as a negative remainder is
// no valid tv_nsec. Call it after the last write, since writing or truncating resets the time.
void set_mtime(const fs::path& path, system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A log folder with one file, the shared handles and a reader on the file.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    logs_ = root_ / "Logs";
    slices_ = root_ / "slices";
    fs::create_directories(logs_);
    fs::create_directories(slices_);
    log_ = logs_ / "WoWCombatLog-010226_200000.txt";
    dirs_.set({logs_});
    // Appending nothing creates the file, so a test can open a reader before writing any line.
    append("");
  }
  // Ends the reader while the folder and the objects behind its handles still exist.
  void TearDown() override { reader_.reset(); }

  // The stream closes on return, which flushes the bytes, so the very next poll can see them.
  void append(std::string_view bytes) {
    std::ofstream out(log_, std::ios::binary | std::ios::app);
    out << bytes;
  }
  void append_line(std::string_view line) { append(std::string(line) + "\n"); }

  // Opening may already add events to out_, so tests that look at later events clear it first. The
  // new reader is opened before the old one is destroyed by the assignment. A failed ASSERT leaves
  // this helper only, not the test.
  void open_reader(system_clock::time_point now = system_clock::now()) {
    auto reader = CombatLogFileReader::open(log_, handles_, slices_, now, out_);
    ASSERT_TRUE(reader) << reader.error();
    reader_ = std::move(*reader);
  }

  // Polls until the reader is idle (or wants another file).
  Step drain() {
    // The final poll that finds nothing is itself an idle poll. Tests that count polls up to a
    // limit must include it: after a drain, the 3000th idle poll is the 2999th made by idle.
    for (;;) {
      const auto step = reader_->poll(out_);
      EXPECT_TRUE(step) << step.error();
      if (!step || *step != Step::Line) return step ? *step : Step::Idle;
    }
  }
  // Idle polls until `count` or a switch; returns the polls made.
  int idle(int count, Step* last = nullptr) {
    // Polls without sleeping. It stops early at any step other than Idle and writes that step to
    // last, which is otherwise left alone, so callers set it to Idle beforehand. A return value
    // equal to count therefore does not by itself rule out a switch on the last poll.
    for (int i = 1; i <= count; ++i) {
      const auto step = reader_->poll(out_);
      if (!step || *step != Step::Idle) {
        if (last && step) *last = *step;
        return i;
      }
    }
    return count;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> names;
    for (const auto& e : out_) names.emplace_back(log_event_kind_name(e));
    return names;
  }

  // Declaration order matters here: handles_ is built from dirs_, identity_ and flush_ and must
  // follow them, and tmp_ comes first so that the folder is destroyed after everything using it.
  dl::test::TempDir tmp_{"dl-combatlog"};
  fs::path root_, logs_, slices_, log_;
  WatchedLogDirs dirs_;
  DetectedIdentity identity_;
  std::atomic<bool> flush_{false};
  ReaderHandles handles_{dirs_, identity_, flush_};
  std::unique_ptr<CombatLogFileReader> reader_;
  std::vector<LogEvent> out_;
};

TEST_F(ReaderTest, StartPositionDependsOnSizeAndAge) {
  // A base one hour back lets each case choose the age by passing a later "now" instead of
  // waiting.
  const auto modified = system_clock::now() - std::chrono::hours(1);
  // Both limits are inclusive: 10,485,760 bytes (10 * 1024 * 1024) at 300 s is read from the
  // start, while one byte or one millisecond more makes the reader begin at the end.
  const struct {
    uint64_t size;
    std::chrono::nanoseconds age;
    bool from_start;
  } cases[] = {
      {10'485'760, std::chrono::seconds(300), true},
      {10'485'761, std::chrono::seconds(300), false},
      {10'485'760, std::chrono::milliseconds(300'001), false},
      {100, -std::chrono::seconds(50), true},  // modified in the future: age 0
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(truncate(log_.c_str(), 0) == 0 || !fs::exists(log_), true);
    append("");
    // Growing a file with truncate fills it with zero bytes without writing them out. The
    // modification time is set afterwards because truncate changes it.
    ASSERT_EQ(truncate(log_.c_str(), static_cast<off_t>(c.size)), 0);
    set_mtime(log_, modified);
    open_reader(modified + std::chrono::duration_cast<system_clock::duration>(c.age));
    EXPECT_EQ(reader_->position(), c.from_start ? 0 : c.size);
  }
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "combat log: watching " + log_.string() +
                             " (reading from start, 10485760 bytes, age 300s)");
  EXPECT_EQ(messages[2], "combat log: watching " + log_.string() +
                             " (tailing from EOF, 10485760 bytes, age 300.001s)");
  EXPECT_EQ(messages[3],
            "combat log: watching " + log_.string() + " (reading from start, 100 bytes, age 0ns)");
  EXPECT_FALSE(CombatLogFileReader::open(logs_ / "WoWCombatLogMissing.txt", handles_, slices_,
                                         system_clock::now(), out_));
}

// A file last written before the files followed so far holds old lines,
// however small and recent: it is followed from its end.
TEST_F(ReaderTest, AFileOlderThanTheFollowedOnesStartsAtItsEnd) {
  append_line(at("20:00:00.000", "ENCOUNTER_END,1,Boss,16,20,1,300000"));
  const auto modified = system_clock::now() - std::chrono::seconds(60);
  set_mtime(log_, modified);
  const struct {
    const char* what;
    std::optional<system_clock::time_point> followed_before;
    bool from_start;
  } cases[] = {
      {"first file", std::nullopt, true},
      {"as new as the followed ones", modified, true},
      {"older than the followed ones", modified + std::chrono::milliseconds(1), false},
  };
  // Equal times still count as new, and a single millisecond decides. The file is small and a
  // minute old in all three cases, so size and age alone would have it read from the start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = CombatLogFileReader::open(log_, handles_, slices_, system_clock::now(), out_,
                                            CombatLogFileReader::Start::Auto, c.followed_before);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ((*reader)->position(), c.from_start ? 0 : fs::file_size(log_));
    ASSERT_TRUE((*reader)->last_write_time());
    EXPECT_EQ(*(*reader)->last_write_time(), modified);
  }
}

TEST_F(ReaderTest, AssemblesLinesAcrossPartialWrites) {
  append_line(kHeader);
  open_reader();
  // Opening looks up the version line and reports it at once, which matters when reading starts
  // past it. Reading from the start then meets the same line again, hence the second event after
  // the drain.
  ASSERT_EQ(kinds(), (std::vector<std::string>{"AdvancedLogging"}));  // from the version line
  EXPECT_EQ(drain(), Step::Idle);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"AdvancedLogging", "AdvancedLogging"}));

  out_.clear();
  // The name is split in the middle of a word. The reader must hold "Firs" back until the newline
  // arrives, then drop the blanks and "\r" before it, giving "First".
  append(at("20:00:01.000", "ZONE_CHANGE,1,Firs"));
  EXPECT_EQ(drain(), Step::Idle);
  append("t  \r\n");
  append(at("20:00:02.000", "ZONE_CHANGE,2,Second\r"));  // a lone "\r" ends no line
  EXPECT_EQ(drain(), Step::Idle);
  append("\n");
  // The byte 0xFF can occur nowhere in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and
  // the line is kept.
  append(at("20:00:03.000", "ZONE_CHANGE,3,Bad \xFF byte\n"));
  EXPECT_EQ(drain(), Step::Idle);
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(std::get<ZoneChange>(out_[0].kind).zone_name, "First");
  EXPECT_EQ(out_[0].ts_ms, 72'001'000u);
  EXPECT_EQ(std::get<ZoneChange>(out_[1].kind).zone_name, "Second");
  EXPECT_EQ(std::get<ZoneChange>(out_[2].kind).zone_name, "Bad \xEF\xBF\xBD byte");
  EXPECT_EQ(reader_->position(), fs::file_size(log_));
}

TEST_F(ReaderTest, RepairsInvalidUtf8AsTheSharedTable) {
  open_reader();
  for (const test::Utf8Case& c : test::kUtf8Cases)
    append(at("20:00:01.000", "ZONE_CHANGE,1," + std::string(c.bytes) + "\n"));
  EXPECT_EQ(drain(), Step::Idle);
  // Fatal on purpose: the loop pairs events with table entries by index, which holds only if every
  // case gave exactly one event.
  ASSERT_EQ(out_.size(), std::size(test::kUtf8Cases));
  for (size_t i = 0; i < out_.size(); ++i)
    EXPECT_EQ(std::get<ZoneChange>(out_[i].kind).zone_name, test::kUtf8Cases[i].repaired) << i;
}

TEST_F(ReaderTest, DropsLinesPastTheLimit) {
  testing::LogCapture logs;
  open_reader();
  const std::string prefix = at("20:00:01.000", "ZONE_CHANGE,1,");
  // Exactly 1,048,576 bytes with the newline: a line like any other.
  append(prefix + std::string(1'048'576 - prefix.size() - 1, 'x') + "\n");
  EXPECT_EQ(drain(), Step::Idle);
  ASSERT_EQ(out_.size(), 1u);
  // One byte more: dropped whole, also when written in parts.
  append(prefix + std::string(600'000, 'y'));
  EXPECT_EQ(drain(), Step::Idle);
  // Prefix, 600,000 bytes, this rest and the newline add up to 1,048,577. The first part stayed
  // pending without an event.
  append(std::string(1'048'577 - prefix.size() - 600'000 - 1, 'y') + "\n");
  append_line(at("20:00:02.000", "ZONE_CHANGE,2,After"));
  EXPECT_EQ(drain(), Step::Idle);  // the drop counts as an idle poll
  EXPECT_EQ(out_.size(), 1u);
  // The first drain ended at the drop, so a second one is needed to reach the line behind it.
  EXPECT_EQ(drain(), Step::Idle);
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(std::get<ZoneChange>(out_[1].kind).zone_name, "After");
  EXPECT_EQ(logs.count("combat log: dropping 1048577 bytes of an unterminated line"), 1u);
  EXPECT_EQ(reader_->position(), fs::file_size(log_));
}

TEST_F(ReaderTest, DetectsTheLocalPlayerOnce) {
  identity_.set(testing::make_identity("Stale", "Player-9-9", std::nullopt));
  open_reader();
  EXPECT_FALSE(identity_.get());  // cleared at each opening
  append_line(at("20:00:01.000",
                 "SPELL_CAST_SUCCESS,Player-1-0A,\"Me-Realm-EU\",0x511,0x0,"
                 "0000000000000000,nil,0x80000000,0x80000000,1,\"X\",0x1"));
  // Carries the same source flags as the first line, so only the order decides: the first match is
  // kept and later ones do not replace it. The stored realm is "Realm", without the "-EU" ending.
  append_line(at("20:00:02.000",
                 "SPELL_CAST_SUCCESS,Player-1-0B,\"Other-Realm\",0x511,0x0,"
                 "0000000000000000,nil,0x80000000,0x80000000,1,\"X\",0x1"));
  drain();
  EXPECT_EQ(identity_.get(), testing::make_identity("Me", "Player-1-0A", "Realm"));
}

TEST_F(ReaderTest, SilenceGivesOneGameClosedPerIdleSpell) {
  append_line(at("20:00:00.000", "ENCOUNTER_START,1,Boss,16,20,1"));
  open_reader();
  drain();
  out_.clear();
  // With the one from drain this makes 2999 idle polls, one short of the limit.
  EXPECT_EQ(idle(2998), 2998);
  EXPECT_TRUE(out_.empty());
  idle(1);  // the 3000th idle poll (drain made the first)
  // The open pull is closed before the game counts as closed. No line ended it, so its slice has
  // timestamp 0.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"PullSlice", "GameClosed"}));
  EXPECT_EQ(out_[0].ts_ms, 0u);
  idle(4000);
  EXPECT_EQ(out_.size(), 2u);
  // This line yields no event, yet it ends the silence and lets the count start again. The drain's
  // idle poll and 2999 more reach 3000, and as no pull is open, GameClosed comes without a slice.
  append_line(at("20:30:00.000", "SPELL_DAMAGE,x"));
  drain();
  idle(2999);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"PullSlice", "GameClosed", "GameClosed"}));
}

TEST_F(ReaderTest, SwitchesOnShrinkNewerFileAndFolderChange) {
  append_line(at("20:00:00.000", "SPELL_DAMAGE,x"));
  append_line(at("20:00:01.000", "SPELL_DAMAGE,y"));
  open_reader();
  drain();
  // Ten bytes are below the position already read, which is how the reader notices the change. The
  // test allows up to five idle polls for that.
  ASSERT_EQ(truncate(log_.c_str(), 10), 0);
  Step last = Step::Idle;
  {
    testing::LogCapture logs;
    EXPECT_LE(idle(10, &last), 5);
    EXPECT_EQ(logs.count("combat log: " + log_.string() + " shrank below " +
                         std::to_string(reader_->position()) + " bytes — reopening"),
              1u);
  }
  EXPECT_EQ(last, Step::SwitchFile);

  // A newer file takes over only after 50 idle polls.
  open_reader();
  drain();
  const fs::path newer = logs_ / "WoWCombatLog-010226_210000.txt";
  std::ofstream(newer) << "x\n";
  // Ages the followed file so that the new one is clearly newer. The lower bound below is 49, not
  // 50, because drain already made one idle poll.
  set_mtime(log_, system_clock::now() - std::chrono::minutes(5));
  last = Step::Idle;
  const int polls = idle(100, &last);
  EXPECT_EQ(last, Step::SwitchFile);
  EXPECT_GE(polls, 49);
  EXPECT_LE(polls, 55);

  // Without the removal the next reader would soon ask to switch again. The followed file is now
  // just over 300 s old, so this reader starts at its end, byte 10, behind the stump left by
  // truncate, and the line appended later is read on its own.
  fs::remove(newer);
  open_reader();
  drain();
  // A saved folder list that still leads to this file keeps the position;
  // one whose newest file is another switches.
  const std::uint64_t position = reader_->position();
  for (const std::vector<fs::path>& same :
       {std::vector<fs::path>{logs_, root_}, std::vector<fs::path>{logs_ / ""}}) {
    dirs_.set(same);
    last = Step::Idle;
    // Ten polls are twice what a real folder change is allowed below, so a full count shows that
    // the new list was accepted without a switch. The second list names the same folder with a
    // trailing separator.
    EXPECT_EQ(idle(10, &last), 10);
    EXPECT_EQ(reader_->position(), position);
  }
  out_.clear();
  append_line(at("20:00:02.000", "ENCOUNTER_START,1,\"Boss\",16,20,2000"));
  EXPECT_EQ(drain(), Step::Idle);
  EXPECT_EQ(kinds(), std::vector<std::string>{"EncounterStart"});
  const fs::path other = root_ / "Other";
  fs::create_directories(other);
  std::ofstream(other / "WoWCombatLog-010226_220000.txt") << "x\n";
  // The append above made the followed file the newest, so it must be aged again for the other
  // folder's file to win.
  set_mtime(log_, system_clock::now() - std::chrono::minutes(5));
  dirs_.set({other, logs_});
  last = Step::Idle;
  EXPECT_LE(idle(10, &last), 5);
  EXPECT_EQ(last, Step::SwitchFile);
}

// The game may still be writing a line that has no newline yet; once the
// file is known to be finished, that line counts.
TEST_F(ReaderTest, UnterminatedLastLineCountsOnceTheFileIsFinished) {
  const fs::path newer = logs_ / "WoWCombatLog-010226_210000.txt";
  const std::string start = at("20:00:00.000", "ENCOUNTER_START,1,Boss,16,20,1");
  const std::string end = at("20:05:00.000", "ENCOUNTER_END,1,Boss,16,20,1,300000");
  // All cases use the same two lines and leave the second without its newline. They differ in
  // whether something shows that the file is finished: 100 idle polls alone do not, while a newer
  // file or 3000 idle polls do.
  const struct {
    const char* what;
    bool newer_file;
    int polls;
    Step last;
    std::vector<std::string> kinds;
  } cases[] = {
      {"idle polls", false, 100, Step::Idle, {}},
      {"a newer file took over", true, 100, Step::SwitchFile, {"PullSlice", "EncounterEnd"}},
      {"silence", false, 3000, Step::Idle, {"PullSlice", "EncounterEnd", "GameClosed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left behind. Removing a file that does not exist is no error,
    // so the first round passes too.
    fs::remove(newer);
    ASSERT_EQ(truncate(log_.c_str(), 0), 0);
    append_line(start);
    append(end);
    open_reader();
    drain();
    out_.clear();
    if (c.newer_file) {
      std::ofstream(newer) << "x\n";
      set_mtime(log_, system_clock::now() - std::chrono::minutes(5));
    }
    Step last = Step::Idle;
    idle(c.polls, &last);
    EXPECT_EQ(last, c.last);
    ASSERT_EQ(kinds(), c.kinds);
    if (!c.kinds.empty()) {
      // The slice ends with that line, at the file's end.
      EXPECT_EQ(out_[0].ts_ms, out_[1].ts_ms);
      const auto& slice = std::get<PullSlice>(out_[0].kind);
      EXPECT_EQ(slice.log_end, fs::file_size(log_));
      ASSERT_TRUE(slice.slice_path);
      // The slice ends in a newline although the log does not: the reader completes the line in
      // its copy, while log_end stays at the log's real size.
      EXPECT_EQ(zcat(*slice.slice_path), start + "\n" + end + "\n");
    } else {
      // Kept pending: its newline makes it a line like any other.
      append("\n");
      drain();
      EXPECT_EQ(kinds(), (std::vector<std::string>{"PullSlice", "EncounterEnd"}));
    }
  }
}

TEST_F(ReaderTest, FlushRequestClosesTheSliceBeforeTheLine) {
  open_reader();
  // A request must be answered even when there is nothing to cut. The answer is a default
  // PullSlice, and the flag is cleared to show that the request was handled.
  flush_ = true;  // no slice open: answered without a path
  EXPECT_EQ(drain(), Step::Idle);
  EXPECT_FALSE(flush_);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"PullSlice"}));
  EXPECT_EQ(std::get<PullSlice>(out_[0].kind), PullSlice{});
  out_.clear();

  append_line(at("20:00:00.000", "ENCOUNTER_START,1,Boss,16,20,1"));
  drain();
  // The request is served before the next line is taken, so the slice has to end here, in front of
  // ZONE_CHANGE, and not after it.
  const uint64_t before = reader_->position();
  flush_ = true;
  append_line(at("20:00:05.000", "ZONE_CHANGE,7,Elsewhere"));
  drain();
  EXPECT_FALSE(flush_);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"EncounterStart", "PullSlice", "ZoneChange"}));
  const auto& slice = std::get<PullSlice>(out_[1].kind);
  EXPECT_EQ(out_[1].ts_ms, 0u);
  EXPECT_EQ(slice.log_start, 0u);
  EXPECT_EQ(slice.log_end, before);
}

// The slice being cut is published from its opening line until it ends.
TEST_F(ReaderTest, PublishesWhereTheOpenSliceBegins) {
  // A local that the reader writes to through its handles, so the reader must be gone before this
  // test returns. The reset at the end does that; TearDown would come too late.
  OpenSliceSpan span;
  ReaderHandles handles{dirs_, identity_, flush_, &span};
  const std::string before = at("20:00:30.000", "SPELL_DAMAGE,before");
  const std::string start = at("20:00:40.000", "ENCOUNTER_START,2902,\"Boss\",16,20,2657");
  append_line(before);
  append_line(start);
  append_line(at("20:00:41.000", "SPELL_DAMAGE,in the pull"));
  auto reader = CombatLogFileReader::open(log_, handles, slices_, system_clock::now(), out_);
  ASSERT_TRUE(reader) << reader.error();
  reader_ = std::move(*reader);
  EXPECT_FALSE(span.get());
  drain();
  // The opening line starts after the first line and its newline. The pre-pull part begins at
  // offset 0 because that first line is just 10 s older than the pull. The expected time,
  // 20:00:40, is 72,040,000 ms.
  const std::uint64_t start_offset = before.size() + 1;
  EXPECT_EQ(span.get(), (SliceInProgress{log_.string(), 0, start_offset, (20 * 3600 + 40) * 1000}));
  append_line(at("20:01:00.000", "ENCOUNTER_END,2902,\"Boss\",16,20,0,20000"));
  drain();
  EXPECT_FALSE(span.get());
  // A pull still open when the reader goes is no longer published.
  append_line(start);
  drain();
  EXPECT_TRUE(span.get());
  reader_.reset();
  EXPECT_FALSE(span.get());
}

// A scripted raid evening read from the start: items in order and the slice
// file equal to header + pre-pull window + pull.
TEST_F(ReaderTest, ScriptedRaidPull) {
  const std::vector<std::string> lines = {
      kHeader,
      at("20:00:01.000", "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16"),
      at("20:00:02.000", "SPELL_DAMAGE,long before the pull"),
      at("20:00:30.000",
         "SPELL_AURA_APPLIED,Player-1-0A,\"A\",0x511,0x0,Player-1-0B,\"B\","
         "0x512,0x0,2825,\"Bloodlust\",0x8,BUFF"),
      at("20:00:40.000", "ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657"),
      at("20:00:41.000", "SPELL_DAMAGE,in the pull"),
      at("20:05:00.000",
         "UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,Player-1-0B,"
         "\"B\",0x512,0x0"),
      at("20:06:00.000", "ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,320000"),
      at("20:06:01.000", "SPELL_DAMAGE,after"),
  };
  for (const auto& line : lines) append_line(line);
  open_reader();
  drain();
  // Damage lines give no event. The slice comes directly before the EncounterEnd that closes it,
  // with the same timestamp, so whoever handles the end already has the slice.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"AdvancedLogging", "AdvancedLogging", "ZoneChange",
                                               "HasteBuff", "EncounterStart", "UnitDied",
                                               "PullSlice", "EncounterEnd"}));
  const auto& slice = std::get<PullSlice>(out_[6].kind);
  EXPECT_EQ(out_[6].ts_ms, out_[7].ts_ms);
  EXPECT_EQ(slice.log_path, log_.string());
  ASSERT_TRUE(slice.slice_path);
  EXPECT_EQ(fs::path(*slice.slice_path).parent_path(), slices_);

  // Offsets into the file: pre-pull from the aura line, end after ENCOUNTER_END.
  uint64_t offset = 0;
  std::vector<uint64_t> starts;
  // Sums the line lengths plus one for each newline, so starts[i] is the byte offset of line i and
  // starts[8] is the end of ENCOUNTER_END.
  for (const auto& line : lines) {
    starts.push_back(offset);
    offset += line.size() + 1;
  }
  // The aura line is 10 s before the pull and inside the window; the damage line at 20:00:02 is 38
  // s before it and outside.
  EXPECT_EQ(slice.log_pre, starts[3]);
  EXPECT_EQ(slice.log_start, starts[4]);
  EXPECT_EQ(slice.log_end, starts[8]);
  std::string expected = kHeader + "\n";
  for (size_t i = 3; i <= 7; ++i) expected += lines[i] + "\n";
  EXPECT_EQ(zcat(*slice.slice_path), expected);
}

TEST(NewestLogFile, NamesTimesAndFolderOrder) {
  const dl::test::TempDir tmp("dl-combatlog");
  ASSERT_FALSE(tmp.path().empty());
  const fs::path root = tmp.path();
  const fs::path a = root / "a", b = root / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const auto base = system_clock::now() - std::chrono::hours(2);
  auto make = [&](const fs::path& path, int minutes) {
    std::ofstream(path) << "x";
    set_mtime(path, base + std::chrono::minutes(minutes));
  };
  make(a / "WoWCombatLog.txt", 1);
  // This name and the next two are wrong in case, ending or extension. They are dated 49 minutes
  // after the valid files, so accepting one of them would change the result.
  make(a / "wowcombatlog-1.txt", 50);
  make(a / "WoWCombatLog-2.txt.bak", 50);
  make(a / "WoWCombatLog-3.log", 50);
  make(b / "WoWCombatLog-121325_201500.txt", 1);  // same time as in a: a wins
  EXPECT_EQ(newest_combat_log_file({a, b}), a / "WoWCombatLog.txt");
  EXPECT_EQ(newest_combat_log_file({b, a}), b / "WoWCombatLog-121325_201500.txt");
  make(b / "WoWCombatLog-later.txt", 2);
  // A folder that does not exist is skipped and does not stop the search in the others. Here the
  // time decides, not the folder order.
  EXPECT_EQ(newest_combat_log_file({root / "missing", a, b}), b / "WoWCombatLog-later.txt");
  EXPECT_FALSE(newest_combat_log_file({root / "missing"}));
  EXPECT_FALSE(newest_combat_log_file({}));
}

TEST(ReadLogVersion, LastVersionLine) {
  const dl::test::TempDir tmp("dl-combatlog");
  ASSERT_FALSE(tmp.path().empty());
  const std::string pattern = tmp.path().string();
  const fs::path file = fs::path(pattern) / "WoWCombatLog.txt";
  std::ofstream(file) << "a  COMBAT_LOG_VERSION,9\r\nb  SPELL_DAMAGE\nc  COMBAT_LOG_VERSION,21\r\n"
                         "d  SPELL_DAMAGE\n";
  // The later of two version lines wins. It comes back whole, including the text before the event
  // name, but without the "\r".
  EXPECT_EQ(read_log_version(file), "c  COMBAT_LOG_VERSION,21");
  std::ofstream(file) << "no header\n";
  EXPECT_FALSE(read_log_version(file));
  EXPECT_FALSE(read_log_version(fs::path(pattern) / "missing"));
}

TEST(FormatDuration, RustStyleUnits) {
  using namespace std::chrono;
  // The unit is the largest of s, ms, µs and ns that gives at least 1, and trailing zeros of the
  // fraction are dropped: 42,500 ms is "42.5s". Seconds are the top unit, so 300 s does not turn
  // into minutes, and zero is given in ns.
  EXPECT_EQ(format_duration(milliseconds(42'500)), "42.5s");
  EXPECT_EQ(format_duration(seconds(300)), "300s");
  EXPECT_EQ(format_duration(microseconds(300'000'001)), "300.000001s");
  EXPECT_EQ(format_duration(microseconds(1'500)), "1.5ms");
  EXPECT_EQ(format_duration(nanoseconds(1'000)), "1\u00B5s");
  EXPECT_EQ(format_duration(nanoseconds(999)), "999ns");
  EXPECT_EQ(format_duration(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace dl::combatlog
