/*
 * Builds small logs in memory, runs the window scan over them and checks the fights it reports:
 * byte offsets, times of day in milliseconds, encounter fields and how a fight closes. Expected
 * offsets are sums of line lengths, which is why the logs are joined from separately built lines.
 * The window cases lie on either side of a 20-second lead-in before the start line. The last test
 * instead unpacks real logs and runs both the parser and the scan on them.
 */
#include "wcl-parser/scan.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/log_stamp_cases.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"
#include "support/real_logs.hpp"

namespace dl::wcl {
namespace {

// The newline and the two spaces after the stamp are part of the result, so its size() is the
// line's full length in the log and can be added up to offsets.
std::string at(const char* clock, const std::string& text) {
  return std::string("1/1 ") + clock + "  " + text + "\n";
}

// A failed scan is recorded and gives an empty WclLogScan, so callers ASSERT the number of fights
// before they index them.
WclLogScan scan(const std::string& text) {
  std::istringstream in(text);
  auto r = wcl_scan_log_window(in);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : WclLogScan{};
}

TEST(WclScan, HeaderWindowAndEnds) {
  const std::string header = at("12:00:00.000", "COMBAT_LOG_VERSION,20,A,1,B,10.2.0");
  const std::string old_line = at("12:00:04.999", "SPELL_CAST_START,x");
  // The start line is at 12:00:25.000, so this line is exactly 20.000 s before it and inside the
  // window; old_line, at 20.001 s, is outside.
  const std::string edge = at("12:00:05.000", "SPELL_CAST_START,y");
  const std::string mid = at("12:00:20.000", "\xff\xfe broken");
  const std::string start = at("12:00:25.000", "ENCOUNTER_START,2820,\"Gnarlroot\",16,20");
  const std::string end = at("12:01:00.000", "ENCOUNTER_END,2820,\"Gnarlroot\",16,20,1");
  // The header comes again after the end line: the scan has to report the first one, at offset 0,
  // and the fight has to stop before the second.
  const std::string text = header + old_line + edge + mid + start + end + header;
  WclLogScan s = scan(text);
  ASSERT_TRUE(s.header);
  EXPECT_EQ(*s.header, (std::pair<uint64_t, uint64_t>{0, header.size()}));
  ASSERT_EQ(s.fights.size(), 1u);
  const WclScanFight& f = s.fights[0];
  const uint64_t start_at = header.size() + old_line.size() + edge.size() + mid.size();
  EXPECT_EQ(f.start_offset, start_at);  // the invalid line still counts
  EXPECT_EQ(f.window_offset, header.size() + old_line.size());
  EXPECT_EQ(f.end_offset, start_at + start.size() + end.size());
  EXPECT_EQ(f.end_ms, *f.start_ms + 35'000);
  EXPECT_EQ(f.encounter_id, 2820u);
  EXPECT_EQ(f.difficulty, 16u);
  EXPECT_EQ(f.name, "Gnarlroot");
  EXPECT_EQ(fight_byte_range(f, 9999).first, f.window_offset);
}

TEST(WclScan, MidnightRunsAndOpenFights) {
  // Eight lines give four fights: the encounter inside the CHALLENGE_MODE run does not get one of
  // its own.
  const std::string text = at("23:59:55.000", "SPELL_CAST_START,x") +
                           at("00:00:10.000", "ENCOUNTER_START,1") +
                           at("00:00:30.000", "ENCOUNTER_START,notanumber,\"B\",16") +
                           at("00:01:00.000", "CHALLENGE_MODE_START,\"Dawn\",2579,463") +
                           at("00:02:00.000", "ENCOUNTER_START,2,\"Boss\",8") +
                           at("00:03:00.000", "ENCOUNTER_END,2,\"Boss\",8,5,1") +
                           at("00:30:00.000", "CHALLENGE_MODE_END,2579,1,10,1800000") +
                           at("01:00:00.000", "ENCOUNTER_START,3,\"C\",16");
  WclLogScan s = scan(text);
  ASSERT_EQ(s.fights.size(), 4u);
  EXPECT_EQ(s.fights[0].window_offset, 0u);  // 23:59:55 is 15 s before 00:00:10
  EXPECT_EQ(s.fights[0].encounter_id, 1u);
  EXPECT_FALSE(s.fights[0].name);
  // Fight 0 has no end line; the next start, at 00:00:30, closes it.
  EXPECT_EQ(s.fights[0].end_ms, s.fights[1].start_ms);
  EXPECT_FALSE(s.fights[1].encounter_id);
  EXPECT_EQ(s.fights[2].kind, 1);
  EXPECT_EQ(s.fights[2].name, "Dawn");
  EXPECT_FALSE(s.fights[2].keystone_level);
  // Times after midnight count from zero again: 00:30:00 is 1,800,000 ms, with no day added.
  EXPECT_EQ(s.fights[2].end_ms, 30 * 60'000);
  EXPECT_EQ(s.fights[3].fight_number, 4u);
  EXPECT_FALSE(s.fights[3].end_offset);
  EXPECT_EQ(fight_byte_range(s.fights[3], text.size()).second, text.size());
}

TEST(WclScan, LaterStampCountsAsFar) {
  // B steps back 1 ms from A. Taken as a midnight wrap that is 86,399,999 ms, far over 20 s, so A
  // drops out of the window although its stamp equals the start's.
  const std::string text = at("12:00:10.000", "A,1") + at("12:00:09.999", "B,1") +
                           at("12:00:10.000", "ENCOUNTER_START,1");
  WclLogScan s = scan(text);
  ASSERT_EQ(s.fights.size(), 1u);
  EXPECT_EQ(s.fights[0].window_offset, at("12:00:10.000", "A,1").size());
}

TEST(WclScan, StampsEveryReaderReadsAlike) {
  for (const auto& c : test::kLogStampCases) {
    SCOPED_TRACE(c.stamp);
    WclLogScan s = scan(std::string(c.stamp) + "  ENCOUNTER_START,1,\"B\",16,20\n");
    ASSERT_EQ(s.fights.size(), 1u);
    EXPECT_EQ(s.fights[0].start_ms, c.ms);
  }
}

TEST(WclScan, WindowOfTodaysStamps) {
  auto line = [](const char* clock, const char* text) {
    return std::string("12/17/2026 ") + clock + "-4  " + text + "\n";
  };
  const std::string early = line("19:29:56.398", "SPELL_CAST_START,x");
  const std::string text = early + line("19:29:56.399", "SPELL_CAST_START,y") +
                           line("19:30:16.399", "ENCOUNTER_START,2820,\"Gnarlroot\",16,20") +
                           line("19:30:41.000", "ENCOUNTER_END,2820,\"Gnarlroot\",16,20,1");
  WclLogScan s = scan(text);
  ASSERT_EQ(s.fights.size(), 1u);
  // 19:30:16.399 is 68,400,000 + 1,800,000 + 16,399 ms; the "-4" suffix does not shift it.
  EXPECT_EQ(s.fights[0].start_ms, 70'216'399);
  EXPECT_EQ(s.fights[0].end_ms, 70'241'000);
  EXPECT_EQ(s.fights[0].window_offset, early.size());  // 20 s of lead-in, not more
}

// The real logs (old formats, no encounters) parse without failing and give
// a table and a document.
TEST(WclRealLogs, ParseEveryFile) {
  namespace fs = std::filesystem;
  DL_REAL_LOG(dir, "");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".gz") continue;
    gzFile f = gzopen(entry.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string bytes;
    char buf[1 << 16];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    gzclose(f);
    SCOPED_TRACE(entry.path().filename().string());
    WclParser p = wcl_event_record_writer(bytes, "");
    std::vector<uint32_t> ids;
    for (const WclFight& fight : p.fights) ids.push_back(fight.fight_id);
    auto out = parse_log_slice(p, ids);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->second.substr(0, 8), "{\"meta\":");
    std::istringstream in(bytes);
    EXPECT_TRUE(wcl_scan_log_window(in).ok());
    if (entry.path().filename().string().starts_with("torghast")) {
      EXPECT_EQ(p.meta.format_version, 17u);
    }
    ++files;
  }
  // Without this check a folder with no .gz files would pass with nothing parsed.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace dl::wcl
