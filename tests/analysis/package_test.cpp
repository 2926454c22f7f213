// The package files: names, presence, version stamp, buildability, the atomic
// write and the advanced-logging flag of the side-table document.
#include "analysis/package.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "analysis/fixture.hpp"
#include "support/log_capture.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::PackageTest;
using testing::read_file;
using testing::write_file;

TEST(AnalysisPaths, AppendsToTheWholeFileName) {
  EXPECT_EQ(analysis_paths("/r/recording_20250101_201500.mp4"),
            (AnalysisPaths{"/r/recording_20250101_201500.mp4.events.parquet",
                           "/r/recording_20250101_201500.mp4.meta.json"}));
  EXPECT_EQ(analysis_paths("/r/noext"),
            (AnalysisPaths{"/r/noext.events.parquet", "/r/noext.meta.json"}));
  EXPECT_EQ(saved_slice_path("/r/a.mp4"), fs::path("/r/a.mp4.clog.gz"));
}

class PackageFiles : public PackageTest {};

TEST_F(PackageFiles, ExistOnlyWhenBothAreRegularFiles) {
  EXPECT_FALSE(analysis_files_exist(video()));
  write_file(events_path(), "x");
  EXPECT_FALSE(analysis_files_exist(video()));
  fs::create_directory(meta_path());
  EXPECT_FALSE(analysis_files_exist(video()));
  fs::remove(meta_path());
  write_meta("{}");
  EXPECT_TRUE(analysis_files_exist(video()));
  fs::remove(events_path());
  EXPECT_FALSE(analysis_files_exist(video()));
}

TEST_F(PackageFiles, VersionStampAndColumnSign) {
  struct Case {
    const char* stored;  // null: no entry
    std::uint32_t version;
  };
  const Case cases[] = {{"3", 3}, {" 3 ", 3}, {"+3", 3}, {"7", 7},          {"0", 1},
                        {"", 1},  {"-3", 1},  {"3a", 1}, {"4294967296", 1}, {nullptr, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    columnar::KeyValueList kv;
    if (c.stored) kv.push_back({"dusklanterns.package_version", c.stored});
    write_columns({{"t_ms", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {1})},
                   {"dest_marker", testing::column_of<std::uint8_t>(columnar::Type::UInt8, {2})}},
                  kv);
    EXPECT_EQ(read_package_version(video()), (PackageVersion{c.version, true}));
  }
  write_columns({{"t_ms", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {1})}},
                {{"dusklanterns.package_version", "3"}});
  EXPECT_EQ(read_package_version(video()), (PackageVersion{3, false}));
  EXPECT_FALSE(package_is_current(read_package_version(video())));
}

TEST_F(PackageFiles, VersionOfTheLibrarysOwnTableIsCurrent) {
  write_events({testing::event(0, "SPELL_DAMAGE", 1, 2)});
  EXPECT_EQ(read_package_version(video()), (PackageVersion{3, true}));
  EXPECT_TRUE(package_is_current(read_package_version(video())));
}

TEST_F(PackageFiles, UnreadableEventsFileHasNoVersion) {
  EXPECT_EQ(read_package_version(video()), std::nullopt);
  write_file(events_path(), "PAR1 not parquet at all PAR1");
  EXPECT_EQ(read_package_version(video()), std::nullopt);
  EXPECT_FALSE(package_is_current(std::nullopt));
}

TEST_F(PackageFiles, BuildableFromALongEnoughLogOrTheSavedSlice) {
  const fs::path log = dir_.path() / "WoWCombatLog.txt";
  write_file(log, std::string(100, 'x'));
  const LogSpan fits{log.string(), 10, 20, 100};
  const LogSpan too_long{log.string(), 10, 20, 101};
  const LogSpan gone{(dir_.path() / "gone.txt").string(), 0, 1, 2};

  EXPECT_FALSE(package_can_be_built(video(), fits)) << "no video";
  write_video();
  EXPECT_TRUE(package_can_be_built(video(), fits));
  EXPECT_FALSE(package_can_be_built(video(), too_long));
  EXPECT_FALSE(package_can_be_built(video(), gone));
  EXPECT_FALSE(package_can_be_built(video(), std::nullopt));

  write_file(saved_slice_path(video()), "slice");
  EXPECT_TRUE(package_can_be_built(video(), too_long));
  EXPECT_TRUE(package_can_be_built(video(), std::nullopt));
  EXPECT_TRUE(analysis_state(video(), gone));

  // A package that is there is never buildable, however old.
  write_file(events_path(), "old");
  write_meta("{}");
  EXPECT_FALSE(package_can_be_built(video(), fits));
  EXPECT_FALSE(analysis_state(video(), std::nullopt));
}

TEST_F(PackageFiles, WriteReplacesBothFiles) {
  const AnalysisPaths paths = analysis_paths(video());
  ASSERT_TRUE(write_analysis_package(paths, "events-1", "meta-1"));
  ASSERT_TRUE(write_analysis_package(paths, "events-2", "meta-2"));
  EXPECT_EQ(read_file(paths.events), "events-2");
  EXPECT_EQ(read_file(paths.meta), "meta-2");
  EXPECT_FALSE(fs::exists(paths.events.string() + ".part"));
  EXPECT_FALSE(fs::exists(paths.meta.string() + ".part"));
}

TEST_F(PackageFiles, FailedMetaWriteNamesTheMetaPathAndKeepsTheOldPackage) {
  const AnalysisPaths paths = analysis_paths(video());
  ASSERT_TRUE(write_analysis_package(paths, "old events", "old meta"));
  fs::create_directory(paths.meta.string() + ".part");  // the part file cannot be created
  auto written = write_analysis_package(paths, "new events", "new meta");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind(paths.meta.string() + ": ", 0), 0u) << written.error();
  EXPECT_EQ(read_file(paths.events), "old events");
  EXPECT_EQ(read_file(paths.meta), "old meta");
}

// A drive that fills in the middle of either file: the write fails, the old
// package stays, and no part file is left behind. The process's file-size
// limit stands in for the full drive (the write fails as there, part-way).
TEST_F(PackageFiles, AWriteCutShortLeavesNoPartFile) {
  const AnalysisPaths paths = analysis_paths(video());
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string events;
    std::string meta;
    const fs::path& named;
  };
  for (const Case& c : {Case{"events cut short", big, "meta", paths.events},
                        Case{"meta cut short", "events", big, paths.meta}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_analysis_package(paths, "old events", "old meta"));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_analysis_package(paths, c.events, c.meta);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind(c.named.string() + ": ", 0), 0u) << written.error();
    EXPECT_EQ(read_file(paths.events), "old events");
    EXPECT_EQ(read_file(paths.meta), "old meta");
    EXPECT_FALSE(fs::exists(paths.events.string() + ".part"));
    EXPECT_FALSE(fs::exists(paths.meta.string() + ".part"));
  }
}

TEST(MetaAdvancedLogging, SetsTheFlagInsideMetaOnly) {
  dl::testing::LogCapture logs;
  struct Case {
    const char* name;
    std::string in;
    std::optional<bool> flag;
    std::string out;
  };
  const Case cases[] = {
      {"set and sorted", R"({"zeta":1,"meta":{"x":2},"actors":[]})", true,
       R"({"actors":[],"meta":{"advanced_logging":true,"x":2},"zeta":1})"},
      {"replaced", R"({"meta":{"advanced_logging":true}})", false,
       R"({"meta":{"advanced_logging":false}})"},
      {"flag absent", "not json", std::nullopt, "not json"},
      {"no meta", R"({"actors": []})", true, R"({"actors": []})"},
      {"meta no object", R"({"meta": 3})", true, R"({"meta": 3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_meta_advanced_logging(c.in, c.flag), c.out);
  }
  EXPECT_TRUE(logs.messages_of(kAnalysisTarget).empty());
  EXPECT_EQ(set_meta_advanced_logging("{broken", true), "{broken");
  EXPECT_EQ(logs.messages_of(kAnalysisTarget),
            std::vector<std::string>{"analysis: meta.json unreadable — leaving it untouched"});
}

}  // namespace
}  // namespace dl::analysis
