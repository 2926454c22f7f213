// Folding a rewritten file's fragments into one mdat, and the check for
// rewritten files with negative composition offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "media.hpp"
#include "platform/mp4/fmp4.hpp"

namespace dl::recorder::fmp4_test {
namespace {

using CoalesceTest = TempDir;

TEST_F(CoalesceTest, FoldsTheMiddleIntoOneMdatOnce) {
  const fs::path file = make_fragmented_video("video.mp4", 3);
  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  const Probe before = ffprobe(file, dir_, false);
  ASSERT_TRUE(before.ok) << before.error;

  auto folded = platform::mp4::coalesce_fmp4(file);
  ASSERT_TRUE(folded.ok()) << folded.error().text();
  EXPECT_TRUE(*folded);
  const FileBytes bytes = read_bytes(file);
  const auto boxes = top_level_boxes(bytes);
  ASSERT_EQ(box_types(boxes), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_EQ(be32(bytes, boxes[2].offset), 1u);  // 64-bit size header
  EXPECT_EQ(boxes[2].end(), boxes[3].offset);
  EXPECT_EQ(boxes[3].end(), bytes.size());

  const Probe after = ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.packets, before.packets);
  EXPECT_EQ(after.frames, 90u);
  EXPECT_EQ(decode_errors(file, dir_), "");
  EXPECT_FALSE(platform::mp4::probe_fmp4(file));

  auto again = platform::mp4::coalesce_fmp4(file);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_TRUE(read_bytes(file) == bytes);

  // The fragments now hide inside the mdat: nothing left to rewrite.
  auto defrag = platform::mp4::defragment_fmp4(file);
  ASSERT_FALSE(defrag.ok());
  EXPECT_EQ(defrag.error().message, "defragment: no samples on disk");
}

// The stop runs defragment_fmp4 then coalesce_fmp4; whichever write a crash
// cut off, running both again (as the start-up repair and merge do) gives the
// bytes of one clean run: ftyp, free, one mdat, moov, decoding as before.
TEST_F(CoalesceTest, AnInterruptedRewriteRepeatsToOneMdatAndTheIndex) {
  const fs::path file = make_fragmented_video("video.mp4", 4);
  const FileBytes original = read_bytes(file);
  const Probe source = ffprobe(file, dir_);
  ASSERT_TRUE(source.ok) << source.error;
  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  const FileBytes defragmented = read_bytes(file);
  ASSERT_TRUE(platform::mp4::coalesce_fmp4(file).ok());
  const FileBytes clean = read_bytes(file);
  ASSERT_EQ(box_types(top_level_boxes(clean)),
            (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));

  // `renamed` of the fragmented file's box headers already carry "free".
  const auto renamed_part = [&](std::size_t renamed) {
    FileBytes bytes = defragmented;
    std::size_t kept = 0;
    for (const auto& box : top_level_boxes(original)) {
      if (box.type != "moov" && box.type != "moof" && box.type != "mfra") continue;
      if (kept++ < renamed) continue;
      std::copy(original.begin() + box.offset, original.begin() + box.offset + 8,
                bytes.begin() + box.offset);
    }
    return bytes;
  };
  struct Case {
    const char* what;
    FileBytes state;
  };
  FileBytes torn_moov = original;
  torn_moov.insert(torn_moov.end(), clean.end() - 100, clean.end() - 40);
  const std::vector<Case> cases{
      {"while the new moov was written", torn_moov},
      {"before any box was renamed", renamed_part(0)},
      {"with half of the boxes renamed", renamed_part(3)},
      {"after the rewrite, before the fold", defragmented},
      {"after the fold", clean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file, c.state);
    if (platform::mp4::probe_fmp4(file)) {
      auto again = platform::mp4::defragment_fmp4(file);
      ASSERT_TRUE(again.ok()) << again.error().text();
    }
    auto folded = platform::mp4::coalesce_fmp4(file);
    ASSERT_TRUE(folded.ok()) << folded.error().text();
    EXPECT_TRUE(read_bytes(file) == clean);
    const Probe after = ffprobe(file, dir_);
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.frames, source.frames);
    EXPECT_EQ(decode_errors(file, dir_), "");
  }
}

TEST_F(CoalesceTest, LeavesFilesThatWereNotRewrittenAlone) {
  const fs::path fragmented = make_fragmented_video("fragmented.mp4", 1);
  const fs::path plain = dir_ / "plain.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264",
          plain.string()});
  for (const auto& file : {fragmented, plain}) {
    SCOPED_TRACE(file.filename().string());
    const FileBytes before = read_bytes(file);
    auto folded = platform::mp4::coalesce_fmp4(file);
    ASSERT_TRUE(folded.ok()) << folded.error().text();
    EXPECT_FALSE(*folded);
    EXPECT_TRUE(read_bytes(file) == before);
  }
  auto missing = platform::mp4::coalesce_fmp4(dir_ / "missing.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "defragment: open: No such file or directory");
}

// Offset in `bytes` of the first ctts box's type inside the box at `moov`.
std::size_t find_ctts(const FileBytes& bytes, const Box& moov) {
  constexpr std::string_view kType = "ctts";
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(moov.offset);
  const auto found = std::search(begin, bytes.end(), kType.begin(), kType.end());
  return found == bytes.end() ? 0 : static_cast<std::size_t>(found - bytes.begin());
}

TEST_F(CoalesceTest, MergedCheckLooksForNegativeOffsetsInRewrittenFiles) {
  const fs::path file = make_fragmented_video("video.mp4", 2);
  EXPECT_FALSE(platform::mp4::check_fragments_merged(file));  // still fragmented: no renamed header
  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  const FileBytes clean = read_bytes(file);
  EXPECT_FALSE(platform::mp4::check_fragments_merged(file));  // B-frames: offsets all positive

  const Box moov = top_level_boxes(clean).back();
  const std::size_t ctts = find_ctts(clean, moov);
  ASSERT_GT(ctts, 0u);
  // ctts payload: version/flags, entry count, then (count, offset) entries.
  const std::size_t first_offset = ctts + 4 + 8 + 4;
  struct Case {
    const char* name;
    std::function<void(FileBytes&)> edit;
    bool merged;
  };
  const Case cases[] = {
      {"negative first offset", [&](FileBytes& f) { f[first_offset] |= 0x80; }, true},
      {"negative offset beyond the entry count",
       [&](FileBytes& f) {
         f[first_offset] |= 0x80;
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(ctts + 8), 4, 0);
       },
       false},
      {"header never renamed",
       [&](FileBytes& f) {
         f[first_offset] |= 0x80;
         const Box header = top_level_boxes(f)[1];
         std::copy_n("moov", 4, f.begin() + static_cast<std::ptrdiff_t>(header.offset + 4));
       },
       false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    FileBytes edited = clean;
    test_case.edit(edited);
    write_bytes(file, edited);
    EXPECT_EQ(platform::mp4::check_fragments_merged(file), test_case.merged);
  }
  // Still found once the fragments are folded into one mdat.
  FileBytes negative = clean;
  negative[first_offset] |= 0x80;
  write_bytes(file, negative);
  ASSERT_TRUE(platform::mp4::coalesce_fmp4(file).ok());
  EXPECT_TRUE(platform::mp4::check_fragments_merged(file));
  EXPECT_FALSE(platform::mp4::check_fragments_merged(dir_ / "missing.mp4"));
}

}  // namespace
}  // namespace dl::recorder::fmp4_test
