// The plain movie box built from collected sample tables: timing (edit list,
// composition shift, durations), chunking and the optional tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mp4/fmp4_boxes.hpp"

namespace dl::platform::mp4 {
namespace {

// Reads big-endian, as MP4 box fields are stored. The range is not checked here, so `at + 4` must
// not exceed the view's size.
std::uint32_t u32(ByteView bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}
std::uint64_t u64(ByteView bytes, std::size_t at) {
  return (std::uint64_t{u32(bytes, at)} << 32) | u32(bytes, at + 4);
}

// Returns a byte string rather than appending to one, so that fields, fillers and finished boxes
// can be nested freely inside `concat`.
Bytes be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Version 0 headers: times 1 and 2, then the timescale (or track id +
// reserved), then the old duration 77, then a tail that must survive.
Bytes mvhd_v0(std::uint32_t timescale) {
  // In these 24 bytes the timescale sits at 12 and the duration at 16 to 19. The cuts to 19 and 20
  // bytes in the malformed-header test depend on that layout.
  return concat({be32(0), be32(1), be32(2), be32(timescale), be32(77), be32(0xABCDEF01)});
}
Bytes tkhd_v0(std::uint32_t track_id) {
  // The track id and the reserved word after it push the duration to bytes 20 to 23, four later
  // than in mvhd. The leading 7 puts flags under a zero version byte, to show that the flags
  // outlive the change to version 1.
  return concat({be32(7), be32(1), be32(2), be32(track_id), be32(0), be32(77), be32(0x11223344)});
}

// A trak with tkhd, an old edts, and mdia(mdhd, hdlr, minf(vmhd, stbl(stsd, stts))).
Bytes trak_payload(std::uint32_t track_id, std::uint32_t timescale, bool with_stsd = true) {
  // The stts is an empty placeholder: the tests expect the rewrite to put its own table there,
  // built from the track's durations.
  Bytes stbl = make_full_box("stts", 0, 0, be32(0));
  // stsd goes in front of stts. It is the sample table child the builder cannot do without, so
  // leaving it out gives the failing trak.
  if (with_stsd) stbl = concat({make_full_box("stsd", 0, 0, be32(0)), stbl});
  const Bytes minf = concat({make_full_box("vmhd", 0, 1, Bytes(8, 0)), make_box("stbl", stbl)});
  const Bytes mdia = concat({make_box("mdhd", concat({be32(0), be32(1), be32(2), be32(timescale),
                                                      be32(77), be32(0x55C40000)})),
                             make_box("hdlr", Bytes(25, 'h')), make_box("minf", minf)});
  return concat(
      {make_box("tkhd", tkhd_v0(track_id)), make_box("edts", Bytes(4, 0)), make_box("mdia", mdia)});
}

// `durations`, `sizes`, `offsets` and `composition` are parallel, one entry per sample, and must
// have equal lengths. `syncs` holds sample numbers counted from 1. Offsets are file positions that
// come back unchanged in co64.
FragmentTrack track_of(std::uint32_t timescale, std::vector<std::uint32_t> durations,
                       std::vector<std::uint32_t> sizes, std::vector<std::uint64_t> offsets,
                       std::vector<std::int32_t> composition, std::vector<std::uint32_t> syncs,
                       std::optional<std::uint64_t> first_decode) {
  FragmentTrack track;
  // The id is stored here and again in the tkhd inside `trak_payload`. A test that wants another
  // id has to replace both.
  track.track_id = 1;
  track.timescale = timescale;
  track.trak_payload = trak_payload(1, timescale);
  track.durations = std::move(durations);
  track.sizes = std::move(sizes);
  track.offsets = std::move(offsets);
  track.composition_offsets = std::move(composition);
  track.sync_samples = std::move(syncs);
  track.first_decode_time = first_decode;
  return track;
}

// The payload at a path of child types, e.g. {"trak", "mdia", "mdhd"}.
std::optional<ByteView> at_path(ByteView moov_payload, std::initializer_list<const char*> path) {
  std::optional<ByteView> current = moov_payload;
  for (const char* type : path) {
    current = find_child_box(*current, type);
    if (!current) return std::nullopt;
  }
  return current;
}

std::vector<std::string> child_types(ByteView payload) {
  std::vector<std::string> types;
  for (const auto& child : parse_child_boxes(payload)) types.push_back(child.box_type);
  return types;
}

// The (count, value) entries of an stts/ctts/stsc-like table.
std::vector<std::vector<std::uint32_t>> entries(ByteView table, std::size_t width) {
  std::vector<std::vector<std::uint32_t>> out;
  const std::uint32_t count = u32(table, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<std::uint32_t> entry;
    for (std::size_t k = 0; k < width; ++k) entry.push_back(u32(table, 8 + (i * width + k) * 4));
    out.push_back(entry);
  }
  return out;
}

Bytes moov_payload(const std::vector<FragmentTrack>& tracks, std::uint32_t movie_timescale) {
  auto moov = build_plain_moov(mvhd_v0(movie_timescale), movie_timescale, tracks);
  // EXPECT and an early return are used because gtest's ASSERT macros need a function returning
  // void.
  EXPECT_TRUE(moov.ok()) << (moov.ok() ? "" : moov.error());
  if (!moov) return {};
  // The builder returns a whole box. Its size field must cover all the bytes, and the 8-byte
  // header is then cut off so that the result can be parsed as a list of children.
  EXPECT_EQ(u32(*moov, 0), moov->size());
  EXPECT_EQ(std::string(moov->begin() + 4, moov->begin() + 8), "moov");
  return Bytes(moov->begin() + 8, moov->end());
}

// The offsets are contiguous: 100 + 10 = 110 and 110 + 20 = 130. With decode time starting at
// zero, no composition offsets and every sample sync, the optional tables have nothing to say and
// must be absent.
TEST(PlainMoov, TrackFromZeroWithoutOffsetsHasNoEditListNoCttsNoStss) {
  // 90 kHz video, 3 frames of 3000, all sync; movie timescale 1000.
  const auto track =
      track_of(90000, {3000, 3000, 3000}, {10, 20, 30}, {100, 110, 130}, {0, 0, 0}, {1, 2, 3}, 0);
  const Bytes moov = moov_payload({track}, 1000);
  EXPECT_EQ(child_types(moov), (std::vector<std::string>{"mvhd", "trak"}));
  const auto trak = at_path(moov, {"trak"});
  ASSERT_TRUE(trak);
  EXPECT_EQ(child_types(*trak), (std::vector<std::string>{"tkhd", "mdia"}));  // old edts dropped
  const auto stbl = at_path(moov, {"trak", "mdia", "minf", "stbl"});
  ASSERT_TRUE(stbl);
  EXPECT_EQ(child_types(*stbl), (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64"}));

  // Version 1 headers: durations in place, the other fields kept.
  const auto mvhd = *at_path(moov, {"mvhd"});
  // Version 1 stores the two times and the duration in 64 bits: times at 4 and 12, timescale at
  // 20, duration at 24 and the kept tail at 32. mdhd follows the same layout. In tkhd the extra
  // reserved word moves the duration to 28 and the tail to 36.
  EXPECT_EQ(mvhd[0], 1);
  EXPECT_EQ(u64(mvhd, 4), 1u);
  EXPECT_EQ(u64(mvhd, 12), 2u);
  EXPECT_EQ(u32(mvhd, 20), 1000u);
  EXPECT_EQ(u64(mvhd, 24), 100u);  // 9000 / 90000 s in ms
  EXPECT_EQ(u32(mvhd, 32), 0xABCDEF01u);
  const auto tkhd = *at_path(moov, {"trak", "tkhd"});
  EXPECT_EQ(u32(tkhd, 0), 0x01000007u);  // version 1, old flags
  EXPECT_EQ(u32(tkhd, 20), 1u);          // track id
  EXPECT_EQ(u64(tkhd, 28), 100u);
  EXPECT_EQ(u32(tkhd, 36), 0x11223344u);
  const auto mdhd = *at_path(moov, {"trak", "mdia", "mdhd"});
  EXPECT_EQ(u32(mdhd, 20), 90000u);
  EXPECT_EQ(u64(mdhd, 24), 9000u);
  EXPECT_EQ(u32(mdhd, 32), 0x55C40000u);
  EXPECT_EQ(child_types(*at_path(moov, {"trak", "mdia"})),
            (std::vector<std::string>{"mdhd", "hdlr", "minf"}));

  // Constant durations: one stts run; back-to-back data: one chunk.
  EXPECT_EQ(entries(*at_path(*stbl, {"stts"}), 2),
            (std::vector<std::vector<std::uint32_t>>{{3, 3000}}));
  // The fields are first chunk, samples per chunk and sample description index.
  EXPECT_EQ(entries(*at_path(*stbl, {"stsc"}), 3),
            (std::vector<std::vector<std::uint32_t>>{{1, 3, 1}}));
  const auto stsz = *at_path(*stbl, {"stsz"});
  // A zero here means there is no common sample size, so the count at 8 is followed by one size
  // per sample from byte 12.
  EXPECT_EQ(u32(stsz, 4), 0u);
  EXPECT_EQ(u32(stsz, 8), 3u);
  EXPECT_EQ(u32(stsz, 12), 10u);
  EXPECT_EQ(u32(stsz, 20), 30u);
  const auto co64 = *at_path(*stbl, {"co64"});
  EXPECT_EQ(u32(co64, 4), 1u);
  EXPECT_EQ(u64(co64, 8), 100u);
}

TEST(PlainMoov, LateAudioStartGetsAnEmptyEdit) {
  // First decode time 4800 at 48 kHz: the track starts 100 ms into the movie.
  const auto track = track_of(48000, {1024, 1024, 1024, 1024}, {4, 4, 4, 4}, {0, 4, 8, 12},
                              {0, 0, 0, 0}, {1, 2, 3, 4}, 4800);
  const Bytes moov = moov_payload({track}, 1000);
  EXPECT_EQ(child_types(*at_path(moov, {"trak"})),
            (std::vector<std::string>{"tkhd", "edts", "mdia"}));
  // Version 1 entries take 20 bytes: a 64-bit duration, a 64-bit media time and a 32-bit rate. The
  // first starts at byte 8 and the second at 28.
  const auto elst = *at_path(moov, {"trak", "edts", "elst"});
  EXPECT_EQ(u32(elst, 0), 0x01000000u);
  EXPECT_EQ(u32(elst, 4), 2u);
  EXPECT_EQ(u64(elst, 8), 100u);                   // empty edit
  EXPECT_EQ(u64(elst, 16), ~std::uint64_t{0});     // media time -1
  EXPECT_EQ(u32(elst, 24), 0x00010000u);           // rate 1.0
  EXPECT_EQ(u64(elst, 28), 4096u * 1000 / 48000);  // the media
  EXPECT_EQ(u64(elst, 36), 0u);
  EXPECT_EQ(u32(elst, 44), 0x00010000u);
  // The track header includes the empty edit: (4096 + 4800) * 1000 / 48000 = 185 after truncation.
  // The mdhd duration below counts the media alone, in the track's own timescale.
  EXPECT_EQ(u64(*at_path(moov, {"trak", "tkhd"}), 28), (4096u + 4800) * 1000 / 48000);
  EXPECT_EQ(u64(*at_path(moov, {"trak", "mdia", "mdhd"}), 24), 4096u);
  EXPECT_FALSE(at_path(moov, {"trak", "mdia", "minf", "stbl", "ctts"}));
}

// Decode times 0, 1000, 2000 and 3000 plus the offsets give 0, -2000, 2000 and 3000. Adding 2000
// to each offset brings the earliest presentation time to zero, so no edit list is needed. The
// shift follows that earliest time, not the smallest offset, -3000.
TEST(PlainMoov, NegativeFirstOffsetShiftsCompositionWithoutEditList) {
  const auto track = track_of(1000, {1000, 1000, 1000, 1000}, {1, 1, 1, 1}, {0, 1, 2, 3},
                              {0, -3000, 0, 0}, {1}, 0);
  const Bytes moov = moov_payload({track}, 1000);
  EXPECT_FALSE(at_path(moov, {"trak", "edts"}));
  const auto ctts = *at_path(moov, {"trak", "mdia", "minf", "stbl", "ctts"});
  EXPECT_EQ(ctts[0], 1);  // version 1: signed offsets
  // The second offset stays negative after the shift, -3000 + 2000 = -1000, and is compared as its
  // 32-bit pattern. The last two samples share one run.
  EXPECT_EQ(entries(ctts, 2), (std::vector<std::vector<std::uint32_t>>{
                                  {1, 2000}, {1, static_cast<std::uint32_t>(-1000)}, {2, 2000}}));
  // Not all samples are sync samples: stss lists the one there is.
  const auto stss = *at_path(moov, {"trak", "mdia", "minf", "stbl", "stss"});
  EXPECT_EQ(u32(stss, 4), 1u);
  EXPECT_EQ(u32(stss, 8), 1u);
  // The sum of the sample durations; the composition shift does not lengthen the track.
  EXPECT_EQ(u64(*at_path(moov, {"trak", "tkhd"}), 28), 4000u);
}

TEST(PlainMoov, ChunksBreakWhereDataIsNotBackToBack) {
  // Two video samples, a gap (a fragment box), three more, then audio and
  // video interleaved sample by sample.
  auto video =
      track_of(90000, {3000, 3000, 3000, 3000, 3000, 3000, 3000}, {10, 10, 10, 10, 10, 10, 10},
               {100, 110, 500, 510, 520, 600, 620}, std::vector<std::int32_t>(7, 0), {1, 3, 6}, 0);
  auto audio = track_of(48000, {1024, 1024}, {10, 10}, {610, 630}, {0, 0}, {1, 2}, 0);
  // `track_of` gave this track id 1 in both places, so both are changed to keep the two tracks
  // apart.
  audio.track_id = 2;
  audio.trak_payload = trak_payload(2, 48000);
  const Bytes moov = moov_payload({video, audio}, 1000);
  const auto traks = parse_child_boxes(moov);
  // mvhd comes first, which puts the video trak at index 1 and the audio trak at index 2.
  ASSERT_EQ(traks.size(), 3u);
  const auto video_stbl = *at_path(traks[1].payload, {"mdia", "minf", "stbl"});
  // Chunks 3 and 4 both hold one sample, so the entry starting at chunk 3 covers them both, while
  // co64 still lists four positions. The video sample at 600 ends at 610, where audio begins, so
  // the one at 620 needs a new chunk.
  EXPECT_EQ(entries(*at_path(video_stbl, {"stsc"}), 3),
            (std::vector<std::vector<std::uint32_t>>{{1, 2, 1}, {2, 3, 1}, {3, 1, 1}}));
  const auto co64 = *at_path(video_stbl, {"co64"});
  ASSERT_EQ(u32(co64, 4), 4u);
  EXPECT_EQ(u64(co64, 8), 100u);
  EXPECT_EQ(u64(co64, 16), 500u);
  EXPECT_EQ(u64(co64, 24), 600u);
  EXPECT_EQ(u64(co64, 32), 620u);
  const auto audio_stbl = *at_path(traks[2].payload, {"mdia", "minf", "stbl"});
  EXPECT_EQ(entries(*at_path(audio_stbl, {"stsc"}), 3),
            (std::vector<std::vector<std::uint32_t>>{{1, 1, 1}}));
  EXPECT_FALSE(at_path(audio_stbl, {"stss"}));
  // The movie lasts as long as its longest track.
  EXPECT_EQ(u64(*at_path(moov, {"mvhd"}), 24), 21000u * 1000 / 90000);
  EXPECT_EQ(movie_duration({video, audio}, 1000), 21000u * 1000 / 90000);
}

// Runs join neighbouring samples only. The last 10 gets an entry of its own because the 20
// separates it from the first two.
TEST(PlainMoov, VaryingDurationsGiveOneSttsRunEach) {
  const auto track =
      track_of(1000, {10, 10, 20, 10}, {1, 1, 1, 1}, {0, 1, 2, 3}, {0, 0, 0, 0}, {1, 2, 3, 4}, 0);
  const Bytes moov = moov_payload({track}, 1000);
  EXPECT_EQ(entries(*at_path(moov, {"trak", "mdia", "minf", "stbl", "stts"}), 2),
            (std::vector<std::vector<std::uint32_t>>{{2, 10}, {1, 20}, {1, 10}}));
}

TEST(PlainMoov, SampleTableWithoutStsdIsABadTrak) {
  auto track = track_of(1000, {10}, {1}, {0}, {0}, {1}, 0);
  track.trak_payload = trak_payload(1, 1000, /*with_stsd=*/false);
  auto moov = build_plain_moov(mvhd_v0(1000), 1000, {track});
  ASSERT_FALSE(moov.ok());
  EXPECT_EQ(moov.error(), "bad trak");
}

struct HeaderCase {
  const char* type;
  // Without the 8-byte box header; the first byte is the version, which decides how long the
  // payload has to be.
  Bytes payload;
  const char* error;  // nullptr: rewritten
};

TEST(RewriteHeaderDuration, ShortOrEmptyHeadersAreMalformed) {
  const Bytes mvhd = mvhd_v0(1000);
  // 4 + 8 + 8 + 4 + 8 = 32 bytes, ending exactly with the duration, so dropping one byte makes it
  // malformed. Nothing is required after the duration, as the 20-byte version 0 case also shows.
  Bytes mvhd_v1 = concat({be32(0x01000000), Bytes(8, 0), Bytes(8, 0), be32(1000), Bytes(8, 0)});
  const HeaderCase cases[] = {
      {"mvhd", {}, "malformed mvhd"},
      {"mvhd", Bytes(mvhd.begin(), mvhd.begin() + 19), "malformed mvhd"},
      {"mvhd", Bytes(mvhd.begin(), mvhd.begin() + 20), nullptr},
      {"mvhd", Bytes(mvhd_v1.begin(), mvhd_v1.end() - 1), "malformed mvhd"},
      {"mvhd", mvhd_v1, nullptr},
      {"tkhd", Bytes(20, 0), "malformed tkhd"},  // v0 duration ends at 24
      {"tkhd", Bytes(24, 0), nullptr},
      {"mdhd", {0}, "malformed mdhd"},
  };
  for (const auto& header : cases) {
    SCOPED_TRACE(std::string(header.type) + " of " + std::to_string(header.payload.size()));
    auto rewritten = rewrite_header_duration(header.type, header.payload, 5);
    if (header.error) {
      ASSERT_FALSE(rewritten.ok());
      EXPECT_EQ(rewritten.error(), header.error);
    } else {
      ASSERT_TRUE(rewritten.ok());
      // Version 0 times and duration widen from 32 to 64 bits.
      const std::size_t grown = header.payload[0] == 1 ? 0 : 12;
      // The 8 is the box header that the result includes. The 20-byte version 0 mvhd gives 8 + 20
      // + 12 = 40, the same as the 32-byte version 1 payload with no growth.
      EXPECT_EQ(rewritten->size(), 8 + header.payload.size() + grown);
    }
  }
}

}  // namespace
}  // namespace dl::platform::mp4
