/*
 * Checks which recordings the storage cleanup deletes, in what order and when it stops, using
 * in-memory rows over real sparse files. A test fills rows_ and perhaps sets the free space in
 * volumes_, then run() hands both to the cleanup with a fixed clock. The results are read back
 * from the returned outcome, the ids in rows_.deleted, the files on disk, the captured log lines
 * and the events sent to app_. A policy is written as cap in GB, minimum free GB and whether
 * recordings not yet uploaded are protected. The last tests cover the folder scan and the system's
 * own volume probes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "library/cleanup.hpp"
#include "library/storage.hpp"
#include "storage_fixture.hpp"
#include "support/sent_events.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;
using platform::storage::FakeVolumes;
using platform::storage::FreeSpace;

// Decimal gigabytes, the unit the policy limits are counted in: a file of exactly this size meets
// a cap of 1, and one more byte breaks it.
constexpr std::uint64_t kGb = 1'000'000'000;
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Rows held in memory, with a switch to make the query fail. A deletion is noted in deleted, in
// call order, but the row is not taken out of rows, so a test that runs the cleanup again has to
// set up both lists itself.
struct FakeRows : CleanupRows {
  std::vector<CleanupCandidate> rows;
  bool fail_query = false;
  bool fail_delete = false;
  std::vector<std::string> deleted;
  std::uint64_t revision = 1;

  Result<std::vector<CleanupCandidate>, std::string> cleanup_candidates() override {
    if (fail_query) return Err(std::string("database is locked"));
    return rows;
  }
  bool delete_recording_row(const std::string& id) override {
    if (fail_delete) return false;
    deleted.push_back(id);
    ++revision;
    return true;
  }
};

class StorageCleanup : public storage_test::TempTree {
 protected:
  // A recording of `bytes` (sparse) with a slice beside it; returns its row.
  CleanupCandidate recording(std::int64_t id, std::uint64_t bytes, std::int64_t age_ms) {
    const std::string stem = "recording_2025030" + std::to_string(id);
    const fs::path video = sparse("Raid/2025-03-01/" + stem + "/" + stem + ".mp4", bytes);
    // The slice is empty, so it adds nothing to usage and the sizes in the tests stay exactly
    // `bytes`.
    write("Raid/2025-03-01/" + stem + "/" + stem + ".mp4.clog.gz", "");
    CleanupCandidate c;
    c.id = std::to_string(id);
    c.file_path = video.string();
    // A negative age puts the time after kNow, which one protection case below uses.
    c.kept_since = kNow - age_ms;
    return c;
  }
  // The clock is the same kNow that recording() subtracts ages from, so age limits can be tested
  // to the millisecond.
  CleanupOutcome run(const CleanupPolicy& policy) {
    CleanupEnv env;
    env.volumes = &volumes_;
    env.now_ms = kNow;
    env.app = &app_;
    return cleanup_storage(rows_, root_, policy, env);
  }
  // Needs a row that still has its path; do not call it after file_path was reset.
  bool exists(const CleanupCandidate& c) const { return fs::exists(*c.file_path); }

  FakeRows rows_;
  FakeVolumes volumes_;
  dl::test::SentEvents app_;
  storage_test::LogCapture log_;
};

TEST_F(StorageCleanup, NoLimitsMeansNoProbeNoWork) {
  rows_.rows = {recording(1, 5 * kGb, 100 * kHour)};
  // Zero switches a limit off. With both off, not even a 5 GB recording of 100 hours goes, and the
  // volume is not asked for its free space.
  EXPECT_EQ(run({0, 0, false}), CleanupOutcome{});
  EXPECT_EQ(volumes_.free_space_calls, 0);
  EXPECT_TRUE(rows_.deleted.empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(StorageCleanup, ProtectedRecordingsSurviveAnyCap) {
  // The ages sit on both sides of each limit: at 3,600,000 ms a recording may go, one millisecond
  // younger it may not. With protect_unuploaded the wait grows to 24 hours, unless a cloud record
  // exists, which brings it back to one hour.
  struct Case {
    const char* name;
    bool permanent, has_upload, has_cloud, no_path;
    std::int64_t age;
    bool protect_unuploaded;
    bool deleted;
  } cases[] = {
      {"permanent", true, false, false, false, 100 * kHour, false, false},
      {"upload queued", false, true, false, false, 100 * kHour, false, false},
      {"just finished", false, false, false, false, kHour - 1, false, false},
      {"one hour old", false, false, false, false, kHour, false, true},
      {"kept_since in the future", false, false, false, false, -1, false, false},
      {"unuploaded, 24 h less 1 ms", false, false, false, false, 86'399'999, true, false},
      {"unuploaded, 24 h", false, false, false, false, 86'400'000, true, true},
      {"uploaded, one hour", false, false, true, false, kHour, true, true},
      {"no file path", false, false, false, true, 100 * kHour, false, false},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rows_.deleted.clear();
    // 2 GB against a cap of 1 GB: the cleanup wants this row gone in each case, so only its
    // protection can save it.
    auto row = recording(++id, 2 * kGb, c.age);
    row.permanent = c.permanent;
    row.has_upload = c.has_upload;
    row.has_cloud_record = c.has_cloud;
    if (c.no_path) row.file_path.reset();
    rows_.rows = {row};
    const auto out = run({1, 0, c.protect_unuploaded});
    EXPECT_EQ(out.deleted, c.deleted ? 1u : 0u);
    EXPECT_EQ(rows_.deleted.size(), c.deleted ? 1u : 0u);
    // Files of a protected row are still there and would count towards the next case's usage.
    fs::remove_all(root_ / "Raid");
  }
}

TEST_F(StorageCleanup, DeletesOldestUntilTheCapHolds) {
  const auto oldest = recording(1, kGb / 2, 30 * kHour);
  const auto middle = recording(2, kGb / 2 + 1, 20 * kHour);
  const auto newest = recording(3, kGb / 2, 10 * kHour);
  rows_.rows = {oldest, middle, newest};
  // 1.5 GB + 1 byte used, cap 1 GB: one deletion leaves 1 GB + 1, so two go.
  const auto out = run({1, 0, false});
  EXPECT_EQ(out.deleted, 2u);
  // 500,000,000 + 500,000,001 bytes; the log line gives the same sum in whole megabytes, the event
  // gives it exactly.
  EXPECT_EQ(out.freed_bytes, kGb + 1);
  EXPECT_EQ(rows_.deleted, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(exists(oldest));
  EXPECT_TRUE(exists(newest));
  EXPECT_TRUE(log_.has(
      "INFO storage cleanup: removed 2 oldest unprotected recording(s) (cap 1 GB, min free 0 GB, "
      "freed 1000 MB)"));
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].first, "storage-cleaned");
  EXPECT_EQ(app_.events()[0].second,
            R"({"capGb":1,"deleted":2,"freeSpaceUnreachable":false,"freedBytes":1000000001,)"
            R"("minFreeGb":0})");
}

TEST_F(StorageCleanup, UsageExactlyAtTheCapOrFreeAtTheFloorNeedsNothing) {
  rows_.rows = {recording(1, kGb, 30 * kHour)};
  // 1 GB used under a cap of 1 and 5 GB free over a floor of 5: both limits count as met when
  // equal.
  volumes_.space = FreeSpace{5 * kGb, 100 * kGb};
  EXPECT_EQ(run({1, 5, false}), CleanupOutcome{});
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(StorageCleanup, OverByOneByteDeletesExactlyTheOldest) {
  const auto big = recording(1, 3 * kGb, 30 * kHour);
  const auto next = recording(2, kGb, 20 * kHour);
  rows_.rows = {big, next};
  // used = 4 GB, cap = 4 GB - ... make it 1 byte over: extra file of the same stem.
  write("Raid/2025-03-01/recording_20250301/recording_20250301.mp4.thumb.jpg", "x");
  const auto out = run({4, 0, false});
  EXPECT_EQ(out.deleted, 1u);
  // The thumbnail shares the video's stem, so its one byte counts both in the usage and in what
  // the deletion frees.
  EXPECT_EQ(out.freed_bytes, 3 * kGb + 1);
  EXPECT_TRUE(exists(next));
}

TEST_F(StorageCleanup, RowWithoutFilesIsDeletedWithSizeZeroAndTheRunGoesOn) {
  auto gone = recording(1, kGb, 30 * kHour);
  // The row keeps its path while its folder is gone. Its deletion frees 0 bytes, so the 2 GB in
  // use still break the cap and the second recording has to go too.
  fs::remove_all(fs::path(*gone.file_path).parent_path());
  const auto present = recording(2, 2 * kGb, 20 * kHour);
  rows_.rows = {gone, present};
  const auto out = run({1, 0, false});
  EXPECT_EQ(out.deleted, 2u);
  EXPECT_EQ(out.freed_bytes, 2 * kGb);
  EXPECT_EQ(rows_.deleted, (std::vector<std::string>{"1", "2"}));
}

TEST_F(StorageCleanup, UnreachableFloorDeletesNothingForIt) {
  rows_.rows = {recording(1, 2 * kGb, 30 * kHour), recording(2, 2 * kGb, 20 * kHour)};
  // 5 GB free plus the 4 GB that could be deleted makes 9 GB, short of 15, so deleting would cost
  // recordings without reaching the floor.
  volumes_.space = FreeSpace{5 * kGb, 100 * kGb};
  const auto out = run({0, 15, false});
  EXPECT_EQ(out, (CleanupOutcome{0, 0, true}));
  EXPECT_TRUE(rows_.deleted.empty());
  EXPECT_TRUE(log_.has(
      "WARN recordings volume is below 15 GB free and deleting every eligible recording (4000 "
      "MB) would not reach it — keeping them; free space elsewhere on the drive"));
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].second,
            R"({"capGb":0,"deleted":0,"freeSpaceUnreachable":true,"freedBytes":0,"minFreeGb":15})");
}

TEST_F(StorageCleanup, CapStillHoldsUnderAnUnreachableFloor) {
  rows_.rows = {recording(1, 2 * kGb, 30 * kHour), recording(2, 2 * kGb, 20 * kHour)};
  // The two limits are judged apart. The floor is out of reach, as 1 + 4 GB is less than 50, but
  // the cap of 3 GB still takes one recording, bringing 4 GB down to 2.
  volumes_.space = FreeSpace{kGb, 100 * kGb};
  const auto out = run({3, 50, false});
  EXPECT_EQ(out, (CleanupOutcome{2 * kGb, 1, true}));
}

TEST_F(StorageCleanup, ReachableFloorDeletesUntilEnoughIsFree) {
  rows_.rows = {recording(1, kGb, 30 * kHour), recording(2, kGb, 20 * kHour),
                recording(3, kGb, 10 * kHour)};
  // The fake's free space does not grow: the run counts what it freed.
  volumes_.space = FreeSpace{8 * kGb, 100 * kGb};
  // All three would give 11 GB, so the floor of 10 can be reached; 8 + 2 GB already meets it and
  // the newest stays.
  const auto out = run({0, 10, false});
  EXPECT_EQ(out, (CleanupOutcome{2 * kGb, 2, false}));
}

TEST_F(StorageCleanup, UnknownFreeSpaceDisablesTheFloor) {
  rows_.rows = {recording(1, kGb, 30 * kHour)};
  // The probe is asked once and has no answer; without a known figure nothing is deleted for the
  // floor.
  volumes_.space.reset();
  EXPECT_EQ(run({0, 10, false}), CleanupOutcome{});
  EXPECT_EQ(volumes_.free_space_calls, 1);
}

TEST_F(StorageCleanup, FailuresAreLoggedAndNothingIsDeletedWrongly) {
  rows_.rows = {recording(1, 2 * kGb, 30 * kHour)};
  rows_.fail_query = true;
  EXPECT_EQ(run({1, 0, false}), CleanupOutcome{});
  EXPECT_TRUE(log_.has("WARN storage cleanup: cleanup_candidates failed: database is locked"));

  // A folder in the video's place cannot be deleted: the row stays, the next goes.
  rows_.fail_query = false;
  // A copy of the row with another id and path. It comes first in the list, so the run has to get
  // past its failure to reach recording 1.
  auto stuck = rows_.rows[0];
  stuck.file_path = (root_ / "Other/recording_20250399/recording_20250399.mp4").string();
  write("Other/recording_20250399/recording_20250399.mp4/inner", "x");
  stuck.id = "9";
  rows_.rows = {stuck, rows_.rows[0]};
  const auto out = run({1, 0, false});
  EXPECT_EQ(out.deleted, 1u);
  EXPECT_EQ(rows_.deleted, (std::vector<std::string>{"1"}));
  EXPECT_TRUE(log_.has("WARN storage cleanup: could not delete " + *stuck.file_path +
                       ", keeping its library entry"));
}

TEST_F(StorageCleanup, ScanSkipsQuarantineAndForeignNames) {
  sparse("Raid/recording_1/recording_1.mp4", 100);
  sparse("Raid/recording_1/recording_1.game.m4a", 20);
  sparse("Raid/other.mp4", 1000);
  sparse("Raid/_quarantine/recording_2.mp4", 1000);
  sparse("_quarantine/recording_3.mp4", 1000);
  // Sizes are summed by stem: 100 for the video and 20 for its audio track give 120. Names without
  // the recording prefix are left out, and so is a _quarantine folder, at the top or further down.
  const auto usage = scan_recordings_dir(root_);
  EXPECT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage.at("recording_1"), 120u);
  EXPECT_EQ(recordings_dir_usage(root_ / "missing"), 0u);
}

TEST(StorageVolumes, SystemProbesAnswerForExistingAndMissingFolders) {
  // None of these subfolders needs to exist: the probe has to answer for a folder that is still to
  // be created. The pair holds free bytes, then total bytes.
  const auto here = disk_free_space(fs::temp_directory_path() / "not" / "yet" / "there");
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(here->second, 0u);
  EXPECT_LE(here->first, here->second);
  EXPECT_FALSE(disk_free_space("relative-missing").has_value());
  EXPECT_EQ(volume_media_type("/proc"), 2);  // not on a block device
  const int tmp = volume_media_type(fs::temp_directory_path());
  EXPECT_TRUE(tmp >= 0 && tmp <= 2);
}

}  // namespace
}  // namespace dl::library
