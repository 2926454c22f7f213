// New entries, stored file names, service answers, trigger states and the log
// file listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "json/read.hpp"
#include "records/entries.hpp"
#include "records/log_files.hpp"
#include "records/trigger_state.hpp"
#include "support/temp_dir.hpp"

namespace dl::records {
namespace {

TEST(RecordsEntries, NewEntriesHaveFreshVersion4Ids) {
  const NewRecordingEntry a = new_recording_entry(ContentType::Manual, "Manuelle Aufnahme");
  const NewRecordingEntry b = new_recording_entry_owned(ContentType::Arena,
                                                        std::string(default_arena_title));
  EXPECT_NE(a.id, b.id);
  for (const NewRecordingEntry* e : {&a, &b}) {
    ASSERT_EQ(e->id.size(), 36u);
    for (std::size_t pos : {8, 13, 18, 23}) EXPECT_EQ(e->id[pos], '-');
    EXPECT_EQ(e->id[14], '4');
    EXPECT_NE(std::string("89ab").find(e->id[19]), std::string::npos);
    EXPECT_EQ(e->id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(e->pull_number, 1);
    EXPECT_GT(e->started_at, 1'600'000'000'000);
  }
  EXPECT_EQ(b.title, "Arena");
  EXPECT_EQ(content_type_text(b.content_type), "arena");
  EXPECT_EQ(content_type_text(ContentType::MythicPlus), "mythic_plus");

  std::array<std::uint8_t, 16> ff{};
  ff.fill(0xFF);
  EXPECT_EQ(uuid_v4_from_bytes(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(RecordsEntries, StoredFileNamesStayInTheirFolder) {
  struct Case {
    std::string title;
    std::string name;
  };
  const Case cases[] = {
      {"Manuelle Aufnahme", "1700000000000-Manuelle_Aufnahme.mkv"},
      {"Kein_Leerzeichen", "1700000000000-Kein_Leerzeichen.mkv"},
      {"../../etc/passwd", "1700000000000-.._.._etc_passwd.mkv"},
      {"a\\b\nc\x7f", "1700000000000-a_b_c_.mkv"},
      {"Fyrakk – Mythisch", "1700000000000-Fyrakk_–_Mythisch.mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    NewRecordingEntry e;
    e.started_at = 1'700'000'000'000;
    e.title = c.title;
    EXPECT_EQ(stored_recording_file_name(e), c.name);
  }
}

TEST(RecordsEntries, ConflictAndExistsAnswers) {
  const auto details = [](const char* text) { return *json::parse(text); };
  struct Case {
    const char* what;
    std::string code;
    std::optional<json::Value> details;
    std::optional<std::string> conflict;
    std::optional<ExistsAnswer> exists;
  };
  const Case cases[] = {
      {"ready with id", "conflict", details(R"({"status":"ready","recording_id":"r1"})"), "r1",
       std::nullopt},
      {"processing without id", "conflict", details(R"({"status":"processing"})"), "fallback",
       std::nullopt},
      {"id a number", "conflict", details(R"({"status":"queued","recording_id":5})"), "fallback",
       std::nullopt},
      {"status in other case", "conflict", details(R"({"status":"Ready"})"), std::nullopt,
       std::nullopt},
      {"details not an object", "conflict", details(R"(["ready"])"), std::nullopt, std::nullopt},
      {"no details", "conflict", std::nullopt, std::nullopt, std::nullopt},
      {"exists with upload", "already_exists",
       details(R"({"recording_id":"r2","upload_id":"u"})"), std::nullopt,
       ExistsAnswer{"r2", "u"}},
      {"exists with null upload", "already_exists",
       details(R"({"recording_id":"r2","upload_id":null})"), std::nullopt,
       ExistsAnswer{"r2", std::nullopt}},
      {"exists without id", "already_exists", details(R"({"upload_id":"u"})"), std::nullopt,
       std::nullopt},
      {"other code", "not_found", details(R"({"status":"ready","recording_id":"r"})"),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ServiceErrorView error{c.code, c.details ? &*c.details : nullptr};
    EXPECT_EQ(read_conflict_answer(error, "fallback"), c.conflict);
    EXPECT_EQ(read_exists_answer(error), c.exists);
  }
}

TEST(RecordsTriggerState, ReadsNamesAndUnitObjects) {
  for (const char* text : {R"("success")", R"({"success":null})", R"({"success":{}})"}) {
    SCOPED_TRACE(text);
    auto r = read_cast_state(*json::parse(text));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, CastState::Success);
  }
  auto aura = read_aura_state(*json::parse(R"("removed")"));
  ASSERT_TRUE(aura);
  EXPECT_EQ(*aura, AuraState::Removed);
  EXPECT_EQ(cast_state_name(CastState::Start), "start");
  EXPECT_EQ(aura_state_name(AuraState::Applied), "applied");

  struct Case {
    bool aura;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {false, R"("Start")", "unknown variant `Start`, expected `start` or `success`"},
      {false, R"({"start":1})", "invalid type: integer `1`, expected unit"},
      {false, R"({"start":"x"})", "invalid type: string \"x\", expected unit"},
      {false, "{}", "invalid value: map, expected map with a single key"},
      {false, R"({"start":null,"success":null})",
       "invalid value: map, expected map with a single key"},
      {false, "0", "invalid type: integer `0`, expected string or map"},
      {false, "null", "invalid type: unit value, expected string or map"},
      {false, "[]", "invalid type: sequence, expected string or map"},
      {false, "true", "invalid type: boolean `true`, expected string or map"},
      {false, R"({"begin":1})", "unknown variant `begin`, expected `start` or `success`"},
      {true, R"("start")", "unknown variant `start`, expected `applied` or `removed`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const json::Value v = *json::parse(c.input);
    const std::string got = c.aura ? read_aura_state(v).error().text()
                                   : read_cast_state(v).error().text();
    EXPECT_EQ(got, c.error);
  }
}

// A scripted listing: names, with "" standing for an unreadable entry.
class ScriptedListing final : public FolderListing {
 public:
  explicit ScriptedListing(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::filesystem::path& folder() const override { return folder_; }
  bool next(std::optional<ListingEntry>& entry) override {
    if (pos_ == names_.size()) return false;
    const std::string& name = names_[pos_++];
    if (name.empty()) entry.reset();
    else entry = ListingEntry{name, pos_};
    return true;
  }

 private:
  std::filesystem::path folder_ = "/logs";
  std::vector<std::string> names_;
  std::size_t pos_ = 0;
};

TEST(RecordsLogFiles, ListsAppLogsInListingOrder) {
  ScriptedListing listing({"app.log", "crash.txt", "", "app.lo", "xapp.log", "APP.LOG.1",
                           "app.log.2026-12-14"});
  EXPECT_EQ(list_app_log_files(listing),
            (std::vector<AppLogFile>{{1, "/logs/app.log"}, {7, "/logs/app.log.2026-12-14"}}));
  ScriptedListing empty({});
  EXPECT_TRUE(list_app_log_files(empty).empty());
}

TEST(RecordsLogFiles, RealFolder) {
  const dl::test::TempDir tmp("dl-records-logs-test");
  const auto dir = tmp.path();
  for (const char* name : {"app.log", "app.log.1", "crash.txt"}) std::ofstream(dir / name) << "x";
  auto listing = open_folder_listing(dir);
  ASSERT_NE(listing, nullptr);
  auto files = list_app_log_files(*listing);
  ASSERT_EQ(files.size(), 2u);
  // A file written now lies after 2020 in file-time ticks.
  EXPECT_GT(files[0].last_write_ticks, 132'223'104'000'000'000ull);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app.log.1"}));
  EXPECT_EQ(open_folder_listing(dir / "missing"), nullptr);
}

}  // namespace
}  // namespace dl::records
