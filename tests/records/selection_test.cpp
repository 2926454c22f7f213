// Selection steps: crash-log lines, event-log entries, cleanup file lookup.
#include "records/selection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/restore.hpp"

namespace dl::records {
namespace {

TEST(Selection, CrashLogLines) {
  const std::int64_t cutoff = *parse_rfc3339_ms("2026-12-15T05:00:00.000Z");
  struct Case {
    const char* line;
    std::int64_t cutoff;
    bool kept;
  };
  const Case cases[] = {
      {"2026-12-15T05:00:00Z panic in capture", cutoff, true},
      {"2026-12-15T05:00:00Z panic in capture", cutoff + 1, false},
      {"2026-12-15T06:00:00+01:00 same instant", cutoff, true},
      {"  \t2026-12-15T05:00:01Z after blanks", cutoff, true},
      {"\xe2\x80\x83"
       "2026-12-15T05:00:01Z after an em space",
       cutoff, true},
      {"panic 2026-12-15T05:00:01Z", cutoff, false},
      {"", cutoff, false},
      {"   ", cutoff, false},
      {"2026-12-14T23:59:59Z old", cutoff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(keep_crash_log_line(c.line, c.cutoff), c.kept);
  }
}

TEST(Selection, EventLogEntriesAndCleanupFiles) {
  EXPECT_TRUE(keep_event_log_entry("Faulting application name: DuskLanterns.exe"));
  EXPECT_TRUE(keep_event_log_entry("path C:\\\\Apps\\\\DUSKLANTERNS\\\\x"));
  EXPECT_FALSE(keep_event_log_entry("Faulting application name: other.exe"));

  const std::map<std::string, std::int64_t, std::less<>> by_stem = {{"rec_1", 7}, {"plain", 9}};
  EXPECT_EQ(lookup_cleanup_file(std::filesystem::path("/v/rec_1.meta.json"), by_stem), 7);
  EXPECT_EQ(lookup_cleanup_file(std::filesystem::path("/v/plain"), by_stem), 9);
  EXPECT_EQ(lookup_cleanup_file(std::filesystem::path("/v/rec_2.mp4"), by_stem), std::nullopt);
  EXPECT_EQ(lookup_cleanup_file(std::nullopt, by_stem), std::nullopt);
  EXPECT_EQ(lookup_cleanup_file(std::filesystem::path("/v/rec_1\xff.mp4"), by_stem), std::nullopt);
}

}  // namespace
}  // namespace dl::records
