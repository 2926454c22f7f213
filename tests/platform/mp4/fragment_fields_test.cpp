// Hand-built fragments behind a real fragment header: how the rewrite reads
// tfhd/trex defaults, first-sample flags, per-sample fields, data offsets,
// decode-time gaps and 64-bit box headers. Checked with ffprobe's packets
// and the new moov's sync table (the sample data is filler, nothing decodes).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "media.hpp"
#include "platform/mp4/fmp4.hpp"
#include "platform/mp4/fmp4_boxes.hpp"

namespace dl::recorder::fmp4_test {
namespace {

using platform::mp4::Bytes;
using platform::mp4::ByteView;
using platform::mp4::find_child_box;
using platform::mp4::make_box;
using platform::mp4::make_full_box;
using platform::mp4::parse_child_boxes;

constexpr std::uint32_t kNonSync = 0x10000;

Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (const auto value : values) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}
Bytes u64s(std::uint64_t value) {
  return u32s({static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value)});
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

struct SampleSpec {
  std::uint32_t duration = 0, size = 0, flags = 0;
  std::int32_t composition = 0;
};
struct RunSpec {
  std::uint32_t flags = 0;        // trun flags; 0x1 adds a data offset into the mdat
  std::uint32_t data_offset = 0;  // from the start of the mdat payload
  std::uint32_t first_flags = 0;
  std::uint32_t count = 0;  // for runs without per-sample fields
  std::vector<SampleSpec> samples;
};
struct TrafSpec {
  std::uint32_t track_id = 1;
  std::uint32_t flags = 0x020000;  // tfhd flags
  std::uint64_t base = 0;          // 0x1: from the start of the mdat payload
  std::uint32_t duration = 0, size = 0, sample_flags = 0;  // 0x8, 0x10, 0x20
  std::optional<std::uint64_t> decode_time;
  std::vector<RunSpec> runs;
};
struct FragmentSpec {
  std::vector<TrafSpec> trafs;
  std::uint32_t data_bytes = 0;
  bool wide_mdat = false;  // mdat with a 64-bit size header
};

// moof + mdat placed at file offset `at`.
Bytes build_fragment(std::uint64_t at, const FragmentSpec& spec) {
  const std::uint64_t mdat_header = spec.wide_mdat ? 16 : 8;
  std::uint64_t moof_size = 0;
  Bytes moof;
  for (int pass = 0; pass < 2; ++pass) {  // the first pass measures the moof
    const std::uint64_t payload_at = at + moof_size + mdat_header;
    Bytes body = make_full_box("mfhd", 0, 0, u32s({1}));
    for (const auto& traf : spec.trafs) {
      Bytes tfhd = u32s({traf.track_id});
      if (traf.flags & 0x1) append(tfhd, u64s(payload_at + traf.base));
      if (traf.flags & 0x8) append(tfhd, u32s({traf.duration}));
      if (traf.flags & 0x10) append(tfhd, u32s({traf.size}));
      if (traf.flags & 0x20) append(tfhd, u32s({traf.sample_flags}));
      Bytes traf_body = make_full_box("tfhd", 0, traf.flags, tfhd);
      if (traf.decode_time) append(traf_body, make_full_box("tfdt", 1, 0, u64s(*traf.decode_time)));
      for (const auto& run : traf.runs) {
        const std::uint32_t count =
            run.samples.empty() ? run.count : static_cast<std::uint32_t>(run.samples.size());
        Bytes trun = u32s({count});
        // Data offsets count from the moof start (default-base-is-moof) or
        // from the explicit base.
        const std::uint64_t base = (traf.flags & 0x1) ? payload_at + traf.base : at;
        if (run.flags & 0x1) {
          append(trun, u32s({static_cast<std::uint32_t>(payload_at + run.data_offset - base)}));
        }
        if (run.flags & 0x4) append(trun, u32s({run.first_flags}));
        for (const auto& sample : run.samples) {
          if (run.flags & 0x100) append(trun, u32s({sample.duration}));
          if (run.flags & 0x200) append(trun, u32s({sample.size}));
          if (run.flags & 0x400) append(trun, u32s({sample.flags}));
          if (run.flags & 0x800)
            append(trun, u32s({static_cast<std::uint32_t>(sample.composition)}));
        }
        append(traf_body, make_full_box("trun", 0, run.flags, trun));
      }
      append(body, make_box("traf", traf_body));
    }
    moof = make_box("moof", body);
    moof_size = moof.size();
  }
  Bytes out = moof;
  if (spec.wide_mdat) {
    append(out, u32s({1}));
    append(out, Bytes{'m', 'd', 'a', 't'});
    append(out, u64s(16 + spec.data_bytes));
  } else {
    append(out, u32s({8 + spec.data_bytes}));
    append(out, Bytes{'m', 'd', 'a', 't'});
  }
  for (std::uint32_t i = 0; i < spec.data_bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(i % 251));
  return out;
}

// An expected packet: decode time, size, position from the first fragment's
// mdat payload (plus the fragments before), keyframe.
struct Expected {
  std::int64_t dts;
  std::uint64_t size;
  std::uint64_t pos;
  bool key;
};

struct FieldCase {
  const char* name;
  std::vector<FragmentSpec> fragments;
  std::vector<Expected> packets;  // `pos` counts from the end of the header
  std::int64_t last_duration;
};

// trex of the header: duration 512, size 100, non-sync.
const FieldCase kFieldCases[] = {
    {"trex defaults",
     {{{{.runs = {{.flags = 0x1, .count = 3}}}}, 300}},
     {{0, 100, 0, false}, {512, 100, 100, false}, {1024, 100, 200, false}},
     512},
    {"tfhd defaults over trex",
     {{{{.flags = 0x020038,
         .duration = 1024,
         .size = 50,
         .sample_flags = 0,
         .runs = {{.flags = 0x1, .count = 2}}}},
       100}},
     {{0, 50, 0, true}, {1024, 50, 50, true}},
     1024},
    {"first sample flags",
     {{{{.runs = {{.flags = 0x5, .first_flags = 0, .count = 3}}}}, 300}},
     {{0, 100, 0, true}, {512, 100, 100, false}, {1024, 100, 200, false}},
     512},
    {"per-sample fields",
     {{{{.runs = {{.flags = 0xF01,
                   .samples = {{300, 10, 0, 0}, {600, 20, kNonSync, 0}, {900, 30, kNonSync, 0}}}}}},
       60}},
     {{0, 10, 0, true}, {300, 20, 10, false}, {900, 30, 30, false}},
     900},
    {"data offset into the mdat, second run continues",
     {{{{.runs = {{.flags = 0x1, .data_offset = 40, .count = 1}, {.flags = 0x0, .count = 1}}}},
       300}},
     {{0, 100, 40, false}, {512, 100, 140, false}},
     512},
    {"explicit base data offset",
     {{{{.flags = 0x000001, .base = 24, .runs = {{.flags = 0x0, .count = 2}}}}, 300}},
     {{0, 100, 24, false}, {512, 100, 124, false}},
     512},
    {"traf of another track is passed over",
     {{{{.track_id = 9, .runs = {{.flags = 0x1, .count = 1}}},
        {.runs = {{.flags = 0x1, .data_offset = 100, .count = 1}}}},
       200}},
     {{0, 100, 100, false}},
     512},
    {"later decode time lengthens the previous sample, earlier one is ignored",
     {{{{.decode_time = 0, .runs = {{.flags = 0x1, .count = 2}}}}, 200},
      {{{.decode_time = 5000, .runs = {{.flags = 0x1, .count = 1}}}}, 100},
      {{{.decode_time = 10, .runs = {{.flags = 0x1, .count = 1}}}}, 100}},
     {{0, 100, 0, false}, {512, 100, 100, false}, {5000, 100, 0, false}, {5512, 100, 0, false}},
     512},
    {"64-bit mdat header",
     {{{{.runs = {{.flags = 0x1, .count = 2}}}}, 200, true}},
     {{0, 100, 0, false}, {512, 100, 100, false}},
     512},
};

class FragmentFieldsTest : public TempDir, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FragmentFieldsTest, SamplesLandWhereTheFieldsSay) {
  const FieldCase& field = GetParam();
  // The header of a real recording, its mvex replaced by one with known defaults.
  const FileBytes source = read_bytes(make_fragmented_video("source.mp4", 1));
  const auto boxes = top_level_boxes(source);
  ASSERT_EQ(boxes[1].type, "moov");
  const ByteView moov_payload(source.data() + boxes[1].offset + 8, boxes[1].size - 8);
  Bytes header_body;
  for (const auto& child : parse_child_boxes(moov_payload)) {
    if (child.box_type != "mvex") append(header_body, make_box(child.box_type, child.payload));
  }
  append(header_body,
         make_box("mvex", make_full_box("trex", 0, 0, u32s({1, 1, 512, 100, kNonSync}))));
  FileBytes file_bytes(source.begin(), source.begin() + 24);  // ftyp
  append(file_bytes, make_box("moov", header_body));
  const std::uint64_t header_end = file_bytes.size();

  std::vector<std::uint64_t> payload_starts;
  for (const auto& fragment : field.fragments) {
    const Bytes built = build_fragment(file_bytes.size(), fragment);
    const auto fragment_boxes = top_level_boxes(built);
    payload_starts.push_back(file_bytes.size() + fragment_boxes[0].size +
                             (fragment.wide_mdat ? 16 : 8));
    append(file_bytes, built);
  }
  const fs::path file = dir_ / "synthetic.mp4";
  write_bytes(file, file_bytes);

  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  const auto after = top_level_boxes(read_bytes(file));
  EXPECT_EQ(after.back().type, "moov");
  EXPECT_EQ(after.back().offset, file_bytes.size());
  EXPECT_GT(after.back().offset, header_end);

  const Probe probe = ffprobe(file, dir_, false);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.packets.size(), field.packets.size());
  // Map each expected position to its fragment: positions restart per fragment
  // when the case has several.
  std::size_t fragment_idx = 0;
  for (std::size_t i = 0; i < field.packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const Expected& want = field.packets[i];
    if (i > 0 && field.fragments.size() > 1 && want.pos == 0) ++fragment_idx;
    EXPECT_EQ(probe.packets[i].dts, want.dts);
    EXPECT_EQ(probe.packets[i].size, want.size);
    EXPECT_EQ(probe.packets[i].pos, payload_starts[fragment_idx] + want.pos);
  }
  // ffmpeg's H.264 parser sets key flags from the (filler) data, so the sync
  // samples are read from the new moov: no stss means every sample.
  const FileBytes rewritten = read_bytes(file);
  std::optional<ByteView> stss =
      ByteView(rewritten.data() + after.back().offset + 8, after.back().size - 8);
  for (const char* type : {"trak", "mdia", "minf", "stbl", "stss"}) {
    stss = find_child_box(*stss, type);
    if (!stss) break;
  }
  std::vector<bool> keys(field.packets.size(), !stss.has_value());
  if (stss) {
    const FileBytes table(stss->begin(), stss->end());
    for (std::uint32_t k = 0; k < be32(table, 4); ++k) {
      const std::uint32_t number = be32(table, 8 + 4 * k);
      ASSERT_GE(number, 1u);
      ASSERT_LE(number, keys.size());
      keys[number - 1] = true;
    }
  }
  for (std::size_t i = 0; i < field.packets.size(); ++i) {
    EXPECT_EQ(keys[i], field.packets[i].key) << "packet " << i;
  }
  EXPECT_EQ(probe.packets.back().duration, field.last_duration);
}

INSTANTIATE_TEST_SUITE_P(Fmp4, FragmentFieldsTest, ::testing::ValuesIn(kFieldCases),
                         [](const auto& param_info) {
                           std::string name = param_info.param.name;
                           for (auto& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Rebuilds `payload` with the child at `path` replaced by what `edit` gives
// (nullopt drops it); every other child is copied.
using BoxEdit = std::function<std::optional<Bytes>(ByteView)>;
Bytes edit_child(ByteView payload, const std::vector<std::string>& path, std::size_t depth,
                 const BoxEdit& edit) {
  Bytes out;
  bool done = false;
  for (const auto& child : parse_child_boxes(payload)) {
    if (done || child.box_type != path[depth]) {
      append(out, make_box(child.box_type, child.payload));
      continue;
    }
    done = true;
    if (depth + 1 < path.size()) {
      append(out, make_box(child.box_type, edit_child(child.payload, path, depth + 1, edit)));
    } else if (auto replaced = edit(child.payload)) {
      append(out, *replaced);
    }
  }
  return out;
}

struct HeaderCase {
  const char* name;
  std::vector<std::string> path;  // inside the moov
  BoxEdit edit;
  const char* error;
};

const BoxEdit kDrop = [](ByteView) { return std::nullopt; };

const HeaderCase kHeaderCases[] = {
    {"no trak", {"trak"}, kDrop, "defragment: no tracks"},
    {"no tkhd", {"trak", "tkhd"}, kDrop, "defragment: no tkhd"},
    {"no mdia", {"trak", "mdia"}, kDrop, "defragment: no mdhd"},
    {"no mdhd", {"trak", "mdia", "mdhd"}, kDrop, "defragment: no mdhd"},
    {"no stsd", {"trak", "mdia", "minf", "stbl", "stsd"}, kDrop, "defragment: bad trak"},
    {"tkhd cut before its duration",
     {"trak", "tkhd"},
     [](ByteView payload) { return make_box("tkhd", payload.first(20)); },
     "defragment: malformed tkhd"},
    {"empty mdhd",
     {"trak", "mdia", "mdhd"},
     [](ByteView) { return make_box("mdhd", {}); },
     "defragment: malformed mdhd"},
    // The children end at the broken mvhd, so no mvex is found either.
    {"mvhd longer than the header",
     {"mvhd"},
     [](ByteView payload) {
       Bytes box = make_box("mvhd", payload);
       box[2] = 0x7F;  // a size far beyond the enclosing payload
       return box;
     },
     "defragment: no fragment header"},
};

class HeaderDamageTest : public TempDir, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderDamageTest, FailsWithTheDetailBeforeAnyWrite) {
  const HeaderCase& header = GetParam();
  const FileBytes source = read_bytes(make_fragmented_video("source.mp4", 1));
  const auto boxes = top_level_boxes(source);
  ASSERT_EQ(box_types(boxes), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "mfra"}));
  const ByteView moov_payload(source.data() + boxes[1].offset + 8, boxes[1].size - 8);
  const Bytes header_box = make_box("moov", edit_child(moov_payload, header.path, 0, header.edit));
  // The header keeps its place in front of the fragment (same size or padded
  // behind with a free box), so the fragment's data offsets stay valid.
  FileBytes damaged(source.begin(), source.begin() + 24);
  append(damaged, header_box);
  ASSERT_LE(header_box.size(), boxes[1].size);
  const std::uint64_t gap = boxes[1].size - header_box.size();
  if (gap > 0) {
    ASSERT_GE(gap, 8u);
    append(damaged, make_box("free", Bytes(gap - 8, 0)));
  }
  damaged.insert(damaged.end(), source.begin() + static_cast<std::ptrdiff_t>(boxes[2].offset),
                 source.end());
  const fs::path file = dir_ / "damaged.mp4";
  write_bytes(file, damaged);

  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  auto result = platform::mp4::defragment_fmp4(file);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, header.error);
  EXPECT_TRUE(read_bytes(file) == damaged);
}

INSTANTIATE_TEST_SUITE_P(Fmp4, HeaderDamageTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& param_info) {
                           std::string name = param_info.param.name;
                           for (auto& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace dl::recorder::fmp4_test
