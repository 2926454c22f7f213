// The cloud analysis cache's name maps and pruning, and the directory-entry
// predicates.
#include <gtest/gtest.h>

#include "analysis/cloud_cache.hpp"
#include "analysis/entry_filters.hpp"
#include "analysis/fixture.hpp"
#include "analysis/package.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(CloudCache, NameMapAgesAreStrictlyBelowTheLimit) {
  std::chrono::steady_clock::time_point now{};
  AnalysisNameMap map([&] { return now; });
  EXPECT_FALSE(analysis_seen_within(map, "a", std::nullopt));  // map not made yet
  remember_analysis_check(map, "a");
  const struct {
    int seconds_later;
    bool within;
  } cases[] = {{0, true}, {299, true}, {300, false}, {4000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds_later);
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(c.seconds_later);
    EXPECT_EQ(analysis_seen_within(map, "a", kAnalysisRecheckAge), c.within);
    EXPECT_TRUE(analysis_seen_within(map, "a", std::nullopt));
    EXPECT_FALSE(analysis_seen_within(map, "b", std::nullopt));
  }
  remember_analysis_check(map, "a");  // recording again starts the age anew
  EXPECT_TRUE(analysis_seen_within(map, "a", kAnalysisRecheckAge));
}

TEST(CloudCache, PruneKeepsTheNewestPackagesWithTheirMetaFiles) {
  TempDir dir;
  const auto base = fs::file_time_type::clock::now();
  for (int i = 0; i < 51; ++i) {
    const fs::path video = dir.path() / ("rec" + std::to_string(i) + ".mp4");
    write_file(analysis_paths(video).events, "e");
    write_file(analysis_paths(video).meta, "m");
    fs::last_write_time(analysis_paths(video).events, base - std::chrono::hours(100 - i));
  }
  write_file(dir.path() / "lonely.mp4.meta.json", "m");  // no events file: never pruned
  write_file(dir.path() / ".events.parquet", "e");       // 15 characters: counts, and is newest
  write_file(dir.path() / "x.parquet", "e");             // too short: ignored
  prune_analysis_cache(dir.path(), kAnalysisCacheLimit);
  EXPECT_FALSE(fs::exists(analysis_paths(dir.path() / "rec0.mp4").events));
  EXPECT_FALSE(fs::exists(analysis_paths(dir.path() / "rec0.mp4").meta));
  EXPECT_FALSE(fs::exists(analysis_paths(dir.path() / "rec1.mp4").events));
  EXPECT_TRUE(fs::exists(analysis_paths(dir.path() / "rec2.mp4").events));
  EXPECT_TRUE(fs::exists(analysis_paths(dir.path() / "rec50.mp4").meta));
  EXPECT_TRUE(fs::exists(dir.path() / "lonely.mp4.meta.json"));
  EXPECT_TRUE(fs::exists(dir.path() / ".events.parquet"));
  EXPECT_TRUE(fs::exists(dir.path() / "x.parquet"));

  // Touching makes the oldest kept package the newest.
  touch_analysis_package(dir.path() / "rec2.mp4");
  prune_analysis_cache(dir.path(), 1);
  EXPECT_TRUE(fs::exists(analysis_paths(dir.path() / "rec2.mp4").events));
  EXPECT_FALSE(fs::exists(analysis_paths(dir.path() / "rec50.mp4").events));
  prune_analysis_cache(dir.path() / "missing", 0);  // unreadable folder: nothing
}

ListingItem entry(const fs::path& folder, std::string name, std::int64_t t = 0) {
  return ListingEntry{folder, std::move(name), t};
}

TEST(EntryFilters, NameRulesOfEachPredicate) {
  TempDir dir;
  const fs::path d = dir.path();
  for (const char* folder : {"_", "__", "___", "_retail_", "_retailx"})
    fs::create_directory(d / folder);
  write_file(d / "_file_", "");
  fs::create_directory_symlink(d / "_retail_", d / "_link_");
  fs::create_directory_symlink(d / "gone", d / "_dangling_");
  fs::create_directory(d / "x.dmp");

  const struct {
    std::string name;
    bool flavour, dump, session;
    bool sidecar;  // with the prefix "rec."
  } cases[] = {
      {"_", false, false, false, false},
      {"__", false, false, false, false},
      {"___", true, false, false, false},
      {"_retail_", true, false, false, false},
      {"_retailx", false, false, false, false},
      {"_file_", false, false, false, false},
      {"_link_", true, false, false, false},
      {"_dangling_", false, false, false, false},
      {"x.dmp", false, true, false, false},
      {"a.b.dmp", false, true, false, false},
      {".dmp", false, false, false, false},
      {"x.DMP", false, false, false, false},
      {"x.dmp.gz", false, false, false, false},
      {"x.", false, false, false, false},
      {"last-session-", false, false, true, false},
      {"last-session-1.txt", false, false, true, false},
      {"last-session", false, false, false, false},
      {"Last-session-1", false, false, false, false},
      {"my-last-session-1", false, false, false, false},
      {"rec.m4a", false, false, false, true},
      {"rec.mic.m4a", false, false, false, true},
      {"rec.M4A", false, false, false, false},
      {"rec.m4a.bak", false, false, false, false},
      {"other.m4a", false, false, false, false},
      {"rec.\xff.m4a", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ListingItem item = entry(d, c.name, 7);
    EXPECT_EQ(keep_flavour_folder(item).has_value(), c.flavour);
    EXPECT_EQ(keep_crash_dump(item).has_value(), c.dump);
    if (c.dump) {
      EXPECT_EQ(*keep_crash_dump(item), std::make_pair(std::int64_t(7), d / c.name));
    }
    EXPECT_EQ(keep_last_session_file(item).has_value(), c.session);
    EXPECT_EQ(keep_sidecar_audio_path("rec.", item).has_value(), c.sidecar);
  }
  EXPECT_FALSE(keep_flavour_folder(std::nullopt));
  EXPECT_FALSE(keep_crash_dump(std::nullopt));
  EXPECT_FALSE(keep_last_session_file(std::nullopt));
  EXPECT_FALSE(keep_sidecar_audio_path("rec.", std::nullopt));
}

TEST(EntryFilters, NewestLogSearchCarriesItsBestAcrossErrors) {
  const fs::path d = "/logs";
  const std::vector<ListingItem> items = {
      entry(d, "other.txt", 99), entry(d, "app.log", 5), std::nullopt,
      entry(d, "app.log.2", 9),  entry(d, "app.lo", 50), entry(d, "app.log.1", 9),
      entry(d, "app.log.old", 3)};
  auto newest = newest_app_log(items);
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, (NewestLog{9, d / "app.log.1"}));  // equal times: the later one
  const std::vector<ListingItem> single = {entry(d, "app.log", -5)};
  EXPECT_EQ(newest_app_log(single), (std::optional<NewestLog>(NewestLog{-5, d / "app.log"})));
  const std::vector<ListingItem> none = {entry(d, "App.log", 1), std::nullopt};
  EXPECT_EQ(newest_app_log(none), std::nullopt);
}

}  // namespace
}  // namespace dl::analysis
