/*
 * Checks how an unclean end of the previous session is found and told. A session start writes a
 * marker with pid, time and version, and clearing it is part of a clean end, so a marker found at
 * the next start means trouble. install_crash_handler then gathers crash lines, dumps and system
 * log entries since that earlier start into a report, logs it and writes its own marker. Times are
 * fixed here, so that names and texts can be compared exactly.
 */
#include "lifecycle/crash.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace dl::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Only for literals known to parse, since the result is dereferenced without a check.
WallTime at(const char* text) { return *parse_rfc3339(text); }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

void set_written(const fs::path& path, WallTime time) {
  // File times have their own epoch, so the system time is converted first.
  fs::last_write_time(path, file_clock::from_sys(time));
}

TEST(Rfc3339, WritesUtcWithTheShortestFractionAndReadsAnyOffset) {
  const WallTime base = at("2026-03-01T12:00:05Z");
  // The fraction is written in groups of three digits, as few as keep the value: 120 ms gives
  // .120, 120500 us gives .120500, and 1 ns needs all nine.
  struct Case {
    nanoseconds extra;
    std::string text;
  } writes[] = {{0ns, "2026-03-01T12:00:05+00:00"},
                {120ms, "2026-03-01T12:00:05.120+00:00"},
                {120500us, "2026-03-01T12:00:05.120500+00:00"},
                {1ns, "2026-03-01T12:00:05.000000001+00:00"}};
  for (const Case& c : writes) {
    EXPECT_EQ(format_rfc3339(base + c.extra), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), base + c.extra);
  }
  // 14:30:05 less the offset of 2:30 is 12:00:05 UTC.
  EXPECT_EQ(parse_rfc3339("2026-03-01T14:30:05+02:30"), base);
  EXPECT_EQ(parse_rfc3339("2026-03-01t12:00:05z"), base);
  // The stamp cuts the fraction off and does not round: 999 ms later is still second 05.
  EXPECT_EQ(crash_stamp(base + 999ms), "20260301-120005");
  // After the empty text come: no time, no offset, a day February lacks, an offset without a
  // colon, a trailing space, a letter in the year, and a dot without digits.
  for (const char* bad : {"", "2026-03-01", "2026-03-01T12:00:05", "2026-02-30T12:00:05Z",
                          "2026-03-01T12:00:05+0200", "2026-03-01T12:00:05Z ", "x026-03-01T12:00:05Z",
                          "2026-03-01T12:00:05.Z"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

TEST(SessionMarker, ParsesPidTimeAndVersion) {
  // Spaces and carriage returns around a line are trimmed, and a missing version becomes "?". Pid
  // and time are required; 4294967296 is 2^32, one more than 32 bits can hold.
  struct Case {
    std::string text;
    std::optional<std::string> version;  // none: no report
  } cases[] = {{"42\n2026-03-01T12:00:05+00:00\n0.1.25\n", "0.1.25"},
               {" 42 \r\n2026-03-01T12:00:05Z\r\n", "?"},
               {"42\n2026-03-01T12:00:05Z", "?"},
               {"abc\n2026-03-01T12:00:05Z\n0.1.25\n", std::nullopt},
               {"42\nyesterday\n0.1.25\n", std::nullopt},
               {"4294967296\n2026-03-01T12:00:05Z\n", std::nullopt},
               {"42\n", std::nullopt},
               {"", std::nullopt}};
  for (const Case& c : cases) {
    auto previous = parse_session_marker(c.text);
    ASSERT_EQ(previous.has_value(), c.version.has_value()) << c.text;
    if (!previous) continue;
    EXPECT_EQ(previous->pid, 42u);
    EXPECT_EQ(previous->started, at("2026-03-01T12:00:05Z"));
    EXPECT_EQ(previous->version, *c.version);
  }
}

class CrashFolder : public ::testing::Test {
 protected:
  fs::path logs() const { return dir_.path() / "logs"; }
  fs::path crash() const { return logs() / "crash"; }

  CrashCaptureEnv env(CrashEventQuery events = nullptr) {
    CrashCaptureEnv e;
    e.version = "0.1.25";
    e.pid = 777;
    e.now = at("2026-03-02T08:00:00.250Z");
    e.events = std::move(events);
    e.install_signal_capture = false;
    return e;
  }

  testing::TempDir dir_{"dl-crash"};
};

TEST_F(CrashFolder, ACleanStartOnlyWritesAFreshMarker) {
  testing::LogCapture logs_seen;
  // Without an old marker there is no start time to ask from, so any call of the query is a
  // failure.
  install_crash_handler(logs(), env([](WallTime) -> Result<std::string, std::string> {
    ADD_FAILURE() << "no query without a marker";
    return std::string();
  }));
  EXPECT_EQ(read(crash() / "session.running"), "777\n2026-03-02T08:00:00.250+00:00\n0.1.25\n");
  EXPECT_TRUE(logs_seen.records_of("dusklanterns::crash").empty());
  clear_session_marker(logs());
  EXPECT_FALSE(fs::exists(crash() / "session.running"));
  clear_session_marker(logs());  // a missing marker is no error
}

TEST_F(CrashFolder, AnUncleanEndIsReportedWithWhatHappenedSinceItStarted) {
  fs::create_directories(crash());
  write(crash() / "session.running", "4242\n2026-03-01T20:00:00+00:00\n0.1.24\n");
  // The first line is one second older than the session, and the second has no time to compare.
  // Only the third may reach the report, copied as written: its .5 does not become .500.
  write(crash() / "crashes.txt",
        "2026-03-01T19:59:59+00:00 v0.1.24 code=0x0000000B addr=0x1 module=? thread=a dump=x\n"
        "garbage line\n"
        "2026-03-01T21:15:00.5+00:00 v0.1.24 code=0x0000000B addr=0x2 module=? thread=b dump=y\n");
  const fs::path old_dump = crash() / "dusklanterns-20260301-193000.dmp";
  const fs::path new_dump = crash() / "dusklanterns-20260301-211500.dmp";
  write(old_dump, "old");
  write(new_dump, "new");
  // Both dumps were written just now; without these times neither would be older than the session.
  set_written(old_dump, at("2026-03-01T19:30:00Z"));
  set_written(new_dump, at("2026-03-01T21:15:00Z"));
  WallTime asked_since{};
  testing::LogCapture logs_seen;
  // An empty answer means the system recorded no crash, and it brings in the closing sentence
  // about a kill, a power cut or a restart.
  install_crash_handler(logs(), env([&](WallTime since) -> Result<std::string, std::string> {
    asked_since = since;
    return std::string();
  }));
  const std::string expected =
      "Letzte Sitzung (pid 4242, v0.1.24, gestartet 2026-03-01T20:00:00+00:00) endete nicht "
      "sauber.\n"
      "Crash-Filter: 2026-03-01T21:15:00.5+00:00 v0.1.24 code=0x0000000B addr=0x2 module=? "
      "thread=b dump=y\n"
      "Minidump: " + new_dump.string() + "\n"
      "Kein systemd-coredump-Bericht: beendet per kill oder Systemmonitor, Stromausfall oder "
      "Neustart ohne Abmelden.\n";
  // The report is named after the start of the session that ended badly, not after this one.
  EXPECT_EQ(read(crash() / "last-session-20260301-200000.txt"), expected);
  EXPECT_EQ(asked_since, at("2026-03-01T20:00:00Z"));
  const auto records = logs_seen.records_of("dusklanterns::crash");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "CRASH in der letzten Sitzung\n" + expected);
  // The marker now belongs to this process.
  EXPECT_EQ(read(crash() / "session.running"), "777\n2026-03-02T08:00:00.250+00:00\n0.1.25\n");
}

TEST_F(CrashFolder, TheSystemLogsCrashEntriesOrItsFailureEndTheReport) {
  const PreviousSession previous{1, at("2026-03-01T20:00:00Z"), "?"};
  fs::create_directories(crash());
  // A failed query does not stop the report: its error text stands where the journal entries would
  // be.
  struct Case {
    Result<std::string, std::string> answer;
    std::string tail;
  } cases[] = {
      {std::string("2026-03-01T21:00:00+0000 host systemd-coredump[9]: Process 4242 (dusklanterns) dumped core.\n"),
       "systemd-coredump-Journal:\n2026-03-01T21:00:00+0000 host systemd-coredump[9]: Process "
       "4242 (dusklanterns) dumped core.\n"},
      {Err(std::string("journalctl: not found")),
       "systemd-coredump-Journal:\n(Ereignisprotokoll nicht lesbar: journalctl: not found)\n"},
  };
  for (const Case& c : cases) {
    const std::string report = previous_session_report(
        crash(), previous, [&](WallTime) { return c.answer; });
    EXPECT_TRUE(report.ends_with(c.tail)) << report;
    EXPECT_TRUE(report.starts_with("Letzte Sitzung (pid 1, v?, gestartet")) << report;
  }
}

// The system's query keeps the lines that name the program, whole, from a
// journalctl stand-in on PATH (long enough that the text is read in pieces).
TEST_F(CrashFolder, TheSystemQueryKeepsTheProgramsLinesWhole) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  std::string expected;
  std::string printed;
  for (int i = 0; i < 300; ++i) {
    // 10 + i % 50 stays within 10 to 59, so the seconds have two digits. Every third line names
    // the program, which leaves 100 of 300; every fifth ends in blanks that must be trimmed.
    const std::string line = "2026-03-01T21:00:" + std::to_string(10 + i % 50) +
                             "+0000 host systemd-coredump[" + std::to_string(i) + "]: Process " +
                             std::to_string(4000 + i) +
                             (i % 3 == 0 ? " (DuskLanterns) dumped core." : " (other) dumped core.");
    printed += line + (i % 5 == 0 ? " \t\n" : "\n");
    if (i % 3 == 0) expected += line + "\n";
  }
  // printf takes the text as its format, which works because it contains no percent sign,
  // backslash or quote.
  write(bin / "journalctl", "#!/bin/sh\nprintf '" + printed + "'\n");
  fs::permissions(bin / "journalctl", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  const Result<std::string, std::string> kept = system_crash_events()(at("2026-03-01T20:00:00Z"));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, expected);
}

TEST_F(CrashFolder, KeepsTheThreeNewestCrashTextsAndNothingElseIsDeleted) {
  fs::create_directories(crash());
  for (int i = 1; i <= 5; ++i) {
    const fs::path dump = crash() / ("dusklanterns-2026030" + std::to_string(i) + "-000000.dmp");
    write(dump, "x");
    // Write times rise with the dates in the names, 1 to 5 hours after midnight. Hours 5, 4 and 3
    // survive and are listed newest first.
    set_written(dump, at("2026-03-01T00:00:00Z") + hours(i));
  }
  write(crash() / "notes.txt", "keep");
  write(crash() / "old.dmp.bak", "keep");
  // A marker that does not parse is simply replaced.
  write(crash() / "session.running", "not a pid\n");
  testing::LogCapture logs_seen;
  // No query is passed: a marker that does not parse gives no session to report on.
  install_crash_handler(logs(), env());
  EXPECT_TRUE(logs_seen.records_of("dusklanterns::crash").empty());
  std::vector<std::string> names;
  for (const CrashDump& dump : list_crash_dumps(crash())) {
    names.push_back(dump.path.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dusklanterns-20260305-000000.dmp",
                                             "dusklanterns-20260304-000000.dmp",
                                             "dusklanterns-20260303-000000.dmp"}));
  EXPECT_TRUE(fs::exists(crash() / "notes.txt"));
  EXPECT_TRUE(fs::exists(crash() / "old.dmp.bak"));
}

}  // namespace
}  // namespace dl::lifecycle
