/*
 * Checks the file side of recordings: the folder a recording is put in, the stem that groups a
 * video with its sidecars, the deletion of such a group, and the test for a finished MP4. Folder
 * names depend on the local date, so those cases run under a time zone set for the process and put
 * back afterwards. Deletion works on real files in a temp tree, while the MP4 cases are built byte
 * by byte from box headers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "library/folder.hpp"
#include "storage_fixture.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

using storage_test::box;
using storage_test::full_box;

// Sets TZ for one scope. The variable belongs to the whole process, so nothing else may convert
// local times meanwhile.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(StorageFolder, RecordingFolderByContentTypeAndLocalDate) {
  // 2025-02-28 23:30 UTC
  constexpr std::int64_t kLateFeb = 1'740'785'400'000;
  // POSIX zone signs run backwards: CET-1 is one hour ahead of UTC, so 23:30 on 28 February
  // becomes 00:30 on 1 March, and EST5 is five hours behind, so time 0 falls on the last day of
  // 1969. At -1 ms the date must round down, not towards zero. Type names are matched by case, and
  // times beyond the calendar give unknown-date.
  struct Case {
    const char* tz;
    const char* type;
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {"UTC", "raid", kLateFeb, "Raid/2025-02-28"},
      {"CET-1", "raid", kLateFeb, "Raid/2025-03-01"},
      {"UTC", "mythic_plus", 0, "Mythic+/1970-01-01"},
      {"EST5", "arena", 0, "Arena/1969-12-31"},
      {"UTC", "battleground", -1, "Battleground/1969-12-31"},
      {"UTC", "clip", 0, "Clips/1970-01-01"},
      {"UTC", "manual", 0, "Manual/1970-01-01"},
      {"UTC", "Raid", 0, "Other/1970-01-01"},
      {"UTC", "", 0, "Other/1970-01-01"},
      {"UTC", "pvp", 0, "Other/1970-01-01"},
      {"UTC", "raid", INT64_MAX, "Raid/unknown-date"},
      {"UTC", "raid", INT64_MIN, "Raid/unknown-date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.type + " " + std::to_string(c.ms));
    ScopedTz tz(c.tz);
    EXPECT_EQ(recording_folder(c.type, c.ms), c.want);
  }
}

TEST(StorageFolder, StemAndScanNames) {
  // The stem ends at the first dot, so .mp4.clog.gz goes as a whole and a name starting with a dot
  // has an empty stem.
  EXPECT_EQ(recording_stem("recording_20250301_201500.mp4.clog.gz"), "recording_20250301_201500");
  EXPECT_EQ(recording_stem("recording_x"), "recording_x");
  EXPECT_EQ(recording_stem(".hidden"), "");
  EXPECT_TRUE(is_recording_file_name("recording_"));
  EXPECT_FALSE(is_recording_file_name("recording"));
  EXPECT_FALSE(is_recording_file_name("Recording_1.mp4"));
}

class StorageFolderDelete : public storage_test::TempTree {};

TEST_F(StorageFolderDelete, RemovesTheGroupAndTheEmptyRecordingFolderOnly) {
  const std::string dir = "Raid/2025-03-01/recording_20250301_201500/";
  const auto video = write(dir + "recording_20250301_201500.mp4");
  for (const char* name :
       {"recording_20250301_201500.mp4.clog.gz", "recording_20250301_201500.mp4.thumb.jpg",
        "recording_20250301_201500.mp4.events.parquet", "recording_20250301_201500.mp4.meta.json",
        "recording_20250301_201500.audiomix.json", "recording_20250301_201500.game.m4a",
        "recording_20250301_201500.mic.m4a"}) {
    write(dir + name);
  }
  EXPECT_TRUE(delete_recording_files(video.string()));
  EXPECT_FALSE(fs::exists(video.parent_path()));
  // Only the recording's own folder goes; the date folder above it stays although it is now empty.
  EXPECT_TRUE(fs::is_directory(root_ / "Raid/2025-03-01"));
}

TEST_F(StorageFolderDelete, MissingVideoStillClearsSidecarsAndKeepsStrangers) {
  const std::string dir = "Raid/2025-03-01/recording_20250301_201500/";
  const auto video = root_ / (dir + "recording_20250301_201500.mp4");
  const auto slice = write(dir + "recording_20250301_201500.mp4.clog.gz");
  const auto track = write(dir + "recording_20250301_201500.game.m4a");
  // Begins with the same characters but has another stem, so a plain prefix match would delete it.
  // Being left, it also keeps the folder from being removed.
  const auto stranger = write(dir + "recording_20250301_201500_2.game.m4a");
  EXPECT_TRUE(delete_recording_files(video.string()));
  EXPECT_FALSE(fs::exists(slice));
  EXPECT_FALSE(fs::exists(track));
  EXPECT_TRUE(fs::exists(stranger));
  EXPECT_TRUE(fs::is_directory(video.parent_path()));
}

TEST_F(StorageFolderDelete, UndeletableVideoAnswersFalse) {
  // A non-empty folder in the video's place cannot be removed as a file.
  const auto video = root_ / "recording_1/recording_1.mp4";
  write("recording_1/recording_1.mp4/inner");
  const auto slice = write("recording_1/recording_1.mp4.clog.gz");
  // The answer is about the video alone: the slice is gone even though the result is false.
  EXPECT_FALSE(delete_recording_files(video.string()));
  EXPECT_FALSE(fs::exists(slice));
  EXPECT_TRUE(fs::exists(video));
}

class StorageMp4Boxes : public storage_test::TempTree {};

TEST_F(StorageMp4Boxes, FinishedPlainFilesOnly) {
  const std::string ftyp = full_box("ftyp", 16);
  // A 32-bit size of 1 means the real size follows the type in 64 bits. Here it is 0x18 = 24: 8
  // bytes of header, 8 of size and 8 of payload. The explicit length of 8 keeps the leading zero
  // bytes in the string.
  const std::string large_mdat =
      box("mdat", 1) + std::string("\0\0\0\0\0\0\0\x18", 8) + std::string(8, '\0');
  // A file passes when its boxes fit its length exactly and it has a moov but no fragments. In the
  // fragmented case the moov size is 8 + 16, so the mvex box after it lies inside it.
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  } cases[] = {
      {"moov after mdat", ftyp + full_box("mdat", 100) + full_box("moov", 20), true},
      {"64-bit mdat size", ftyp + large_mdat + full_box("moov", 8), true},
      {"no moov", ftyp + full_box("mdat", 100), false},
      {"empty", "", false},
      {"size zero", ftyp + box("mdat", 0, 40) + full_box("moov", 8), false},
      {"size below 8", ftyp + box("mdat", 4, 40), false},
      {"box runs past end", ftyp + box("mdat", 1000, 10) + full_box("moov", 8), false},
      {"fragmented",
       ftyp + box("moov", 8 + 16) + full_box("mvex", 8) + full_box("moof", 8) + full_box("mdat", 8),
       false},
      {"fragments after moov", ftyp + full_box("moov", 8) + full_box("moof", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write(std::string(c.name) + ".mp4", c.bytes);
    EXPECT_EQ(check_mp4_boxes(file), c.want) << fs::file_size(file);
  }
  EXPECT_FALSE(check_mp4_boxes(root_ / "missing.mp4"));
}

}  // namespace
}  // namespace dl::library
