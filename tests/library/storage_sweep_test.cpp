/*
 * Builds small trees of fake recordings, runs startup_sweep on them and checks what stays, what is
 * deleted and what moves to _quarantine. Files are grouped by recording stem: a known stem is
 * kept, and an unknown group is deleted or quarantined by the box layout of its video. The tree
 * must be complete before the call, because one sweep acts on whatever is on disk then.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "library/sweep.hpp"
#include "storage_fixture.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;
using storage_test::box;
using storage_test::full_box;

const std::string kFtyp = full_box("ftyp", 16);
const std::string kPlayable = kFtyp + full_box("mdat", 64) + full_box("moov", 32);

class StorageSweep : public storage_test::TempTree {
 protected:
  // True lets the sweep act; the empty-library test passes false and gets a skipped run. No start
  // time of the library is given, so a file's age does not protect its group.
  SweepReport sweep(std::vector<std::string> known) { return startup_sweep(root_, known, true); }
  fs::path quarantine() const { return root_ / "_quarantine"; }
  storage_test::LogCapture log_;
};

TEST_F(StorageSweep, KnownStemsAreKeptAnywhereInTheTree) {
  const std::string dir = "Raid/2025-03-01/recording_20250301_201500/";
  const auto video = write(dir + "recording_20250301_201500.mp4", kPlayable);
  const auto elsewhere = write("Other/recording_20250301_201500.mp4.clog.gz");
  // The _2 makes this a stem of its own, although it begins with the known one; matching by prefix
  // would keep it. An ftyp alone is not playable, so the file is deleted.
  const auto sibling = write(dir + "recording_20250301_201500_2.mp4", kFtyp);
  const auto foreign = write(dir + "notes.txt");
  EXPECT_EQ(sweep({video.string()}), (SweepReport{1, 0, false}));
  EXPECT_TRUE(fs::exists(video));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(log_.has("INFO swept unfinalized partial recording_20250301_201500_2"));
}

TEST_F(StorageSweep, DeleteOrQuarantineByTheBoxWalk) {
  // Used for a file of 257 boxes, none of them moov. substr(0, 0) is empty, so the file starts
  // with a free box. A walk this long counts as undecided, not as proof that moov is absent.
  std::string many;
  for (int i = 0; i < 256; ++i) many += full_box("free", 0);
  // Deletion needs a walk that ends without a moov. A size of zero passes, as in MP4 it means the
  // box runs to the end of the file. If moov is found or the walk breaks off, the group is
  // quarantined: a size of 5 is less than the 8-byte header, and a size of 1 announces a 64-bit
  // length of which only 2 bytes follow. Three stray bytes at the end do not change the verdict.
  struct Case {
    const char* name;
    std::optional<std::string> video;  // none: only sidecars
    bool quarantined;
  } cases[] = {
      {"sidecars only", std::nullopt, false},
      {"empty video", std::string(), false},
      {"ftyp and mdat", kFtyp + full_box("mdat", 100), false},
      {"moov at the end", kPlayable, true},
      {"fragmented, cut after moov", kFtyp + full_box("moov", 40) + box("moof", 500, 10), true},
      {"size zero", kFtyp + box("mdat", 0, 50), false},
      {"size below 8", kFtyp + box("mdat", 5, 50), true},
      {"header cut short", kFtyp + box("mdat", 1, 2), true},
      {"256 boxes without moov", kFtyp.substr(0, 0) + many + full_box("free", 4), true},
      {"trailing bytes after the last box", kFtyp + "abc", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stem per case, and wiping the quarantine after it, leave one unknown group for each
    // sweep, so both counts are 0 or 1.
    const std::string stem = "recording_case" + std::to_string(++n);
    const fs::path dir = "Raid/2025-03-01/" + stem;
    std::vector<fs::path> files;
    // The extension is in upper case and must still be taken for the video, or the playable cases
    // would be deleted as sidecars only.
    if (c.video) files.push_back(write(dir / (stem + ".MP4"), *c.video));
    files.push_back(write(dir / (stem + ".mp4.clog.gz")));
    files.push_back(write(dir / (stem + ".mp4.thumb.jpg")));
    files.push_back(write(dir / (stem + ".game.m4a")));
    const auto report = sweep({"/elsewhere/recording_known.mp4"});
    EXPECT_EQ(report.quarantined, c.quarantined ? 1u : 0u);
    // Counts recordings, not files: a video with three side files still adds 1.
    EXPECT_EQ(report.swept, c.quarantined ? 0u : 1u);
    for (const auto& f : files) {
      EXPECT_FALSE(fs::exists(f)) << f;
      EXPECT_EQ(fs::exists(quarantine() / f.filename()), c.quarantined) << f;
    }
    EXPECT_TRUE(fs::is_directory(root_ / dir));  // the recording folder stays
    fs::remove_all(quarantine());
  }
}

TEST_F(StorageSweep, QuarantineNeverReplacesAFile) {
  const auto older = write("_quarantine/recording_X.mp4", "old");
  write("Raid/recording_X/recording_X.mp4", kPlayable);
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_EQ(sweep({"/x/recording_known.mp4"}), (SweepReport{0, 1, false}));
  EXPECT_TRUE(
      log_.has("WARN playable recording recording_X is not in the library database — moved to "
               "_quarantine/ instead of deleting it"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(quarantine())) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 2u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names[0], "recording_X.mp4");
  ASSERT_EQ(names[1].rfind("recording_X.mp4.", 0), 0u);
  // "recording_X.mp4." has 16 characters; what follows is the time of the move in Unix seconds. It
  // may be later than before, as the clock was read ahead of the sweep.
  EXPECT_GE(std::stoll(names[1].substr(16)), before);
  std::ifstream in(older);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "old");

  // Twice in the same second: a third name, never a replacement.
  write("Raid/recording_X/recording_X.mp4", kPlayable);
  EXPECT_EQ(sweep({"/x/recording_known.mp4"}).quarantined, 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(quarantine()), fs::directory_iterator()), 3);
}

TEST_F(StorageSweep, FailedMoveLeavesTheFilesAndWarns) {
  const auto video = write("Raid/recording_Y/recording_Y.mp4", kPlayable);
  write("_quarantine");  // a file where the folder should be
  // A failed move is not counted, and it does not fall back to deleting.
  EXPECT_EQ(sweep({"/x/recording_known.mp4"}), (SweepReport{0, 0, false}));
  EXPECT_TRUE(fs::exists(video));
  bool warned = false;
  for (const auto& line : log_.lines()) {
    warned |= line.rfind("WARN could not quarantine recording_Y: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(StorageSweep, PrunesByAgeAndIgnoresNestedQuarantines) {
  const auto now = fs::file_time_type::clock::now();
  const auto expired = write("_quarantine/recording_A.mp4");
  const auto boundary = write("_quarantine/recording_B.mp4");
  const auto foreign = write("_quarantine/notes.txt");
  // Only the _quarantine at the root is pruned. A deeper folder of that name is not swept either,
  // or this ftyp-only file would be deleted.
  const auto nested = write("Raid/_quarantine/recording_C.mp4", kFtyp);
  // The limit is 30 days, 2'592'000 s. This file is 2 s past it; the next has 5 s in hand, so that
  // time spent before the sweep does not push it over.
  fs::last_write_time(expired, now - std::chrono::seconds(2'592'001 + 1));
  fs::last_write_time(boundary, now - std::chrono::seconds(2'592'000) + std::chrono::seconds(5));
  fs::last_write_time(foreign, now - std::chrono::hours(24 * 365));
  EXPECT_EQ(sweep({"/x/recording_known.mp4"}), SweepReport{});
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(boundary));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(log_.has("INFO pruned 2 quarantined file(s) older than 30 days"));

  fs::remove(boundary);
  EXPECT_EQ(sweep({"/x/recording_known.mp4"}), SweepReport{});
  EXPECT_FALSE(fs::exists(quarantine()));  // removed once empty
}

TEST_F(StorageSweep, GroupsWrittenBeforeTheLibraryBeganAreLeftAlone) {
  // A library set aside knew these; a new one began an hour ago.
  const auto began = std::chrono::system_clock::now() - std::chrono::hours(1);
  // The file clock and the system clock can have different epochs, so each time is taken from its
  // own clock.
  const auto before = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const auto playable = write("Raid/recording_A/recording_A.mp4", kPlayable);
  const auto partial = write("Raid/recording_B/recording_B.mp4", kFtyp);
  const auto slice = write("Raid/recording_B/recording_B.mp4.clog.gz");
  for (const auto& file : {playable, partial, slice}) fs::last_write_time(file, before);
  // One side file written since: the group counts as this library's.
  const auto mixed_old = write("Raid/recording_C/recording_C.mp4", kFtyp);
  fs::last_write_time(mixed_old, before);
  const auto mixed_new = write("Raid/recording_C/recording_C.mp4.clog.gz");
  const auto fresh = write("Raid/recording_D/recording_D.mp4", kFtyp);

  // C and D are swept. In A and B every file is older than began, so both stay, and even the
  // playable A is not quarantined.
  EXPECT_EQ(startup_sweep(root_, {"/elsewhere/recording_K.mp4"}, true, began),
            (SweepReport{2, 0, false}));
  EXPECT_TRUE(fs::exists(playable));
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(slice));
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_FALSE(fs::exists(mixed_old));
  EXPECT_FALSE(fs::exists(mixed_new));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(log_.has("INFO startup sweep: 2 unknown recording(s) in " + root_.string() +
                       " predate this library — left untouched"));
}

TEST_F(StorageSweep, EmptyLibraryTouchesNothing) {
  const auto video = write("Raid/recording_Z/recording_Z.mp4", kFtyp);
  const auto old = write("_quarantine/recording_Q.mp4");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
  EXPECT_EQ(startup_sweep(root_, {}, false), (SweepReport{0, 0, true}));
  EXPECT_TRUE(fs::exists(video));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(log_.has("WARN startup sweep skipped: the library database is empty but " +
                       root_.string() + " still holds recordings — leaving every file untouched"));

  // A file in _quarantine does not count as a recording, so now there is nothing to warn about.
  // log_ already holds the first warning, hence the new capture.
  fs::remove_all(root_ / "Raid");
  const auto quiet = storage_test::LogCapture();
  EXPECT_EQ(startup_sweep(root_, {}, false), SweepReport{});
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_TRUE(fs::exists(old));
}

}  // namespace
}  // namespace dl::library

namespace dl::library {
namespace {

class StorageSweepAge : public storage_test::TempTree {};

TEST_F(StorageSweepAge, QuarantineAgeCountsFromTheMove) {
  const auto video = write("Raid/recording_O/recording_O.mp4", kPlayable);
  // A rename keeps the write time. If that time counted as the age in quarantine, this file would
  // be past the 30-day limit on arrival.
  fs::last_write_time(video, fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
  EXPECT_EQ(startup_sweep(root_, {"/x/recording_known.mp4"}, true), (SweepReport{0, 1, false}));
  EXPECT_TRUE(fs::exists(root_ / "_quarantine/recording_O.mp4"));
}

}  // namespace
}  // namespace dl::library
