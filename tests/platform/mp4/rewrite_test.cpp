// The in-place rewrite on fragmented files written by ffmpeg: complete, torn
// in every way a crash leaves them, with a timing gap, with audio, killed
// while recording, and interrupted half-way; every result read by ffprobe.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "media.hpp"
#include "platform/mp4/fmp4.hpp"

namespace dl::recorder::fmp4_test {
namespace {

constexpr int kFps = 30;
constexpr std::uint64_t kSecond = 10'000'000;  // 100-ns units

// A case's text as a test name.
std::string case_name(std::string name) {
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class RewriteTest : public TempDir {
 public:
  // 5 s of 320x240 H.264 at 30 fps with B-frames, a keyframe every second:
  // five fragments of 30 frames each, then an mfra. 24-byte ftyp.
  fs::path make_video(const std::string& name = "video.mp4") {
    return make_fragmented_video(name, 5);
  }

  // Checks what every rewritten file must be: plain brands, nothing but
  // ftyp/free/mdat boxes ahead of one moov that ends the file, no longer
  // fragmented, decodable without errors.
  void expect_plain(const fs::path& file) {
    const FileBytes bytes = read_bytes(file);
    const auto boxes = top_level_boxes(bytes);
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes.front().type, "ftyp");
    if (boxes.front().size == 24) {
      const FileBytes brands(bytes.begin() + 8, bytes.begin() + 24);
      const FileBytes plain{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '2'};
      EXPECT_EQ(brands, plain);
    }
    EXPECT_EQ(boxes.back().type, "moov");
    EXPECT_EQ(boxes.back().end(), bytes.size());
    for (std::size_t i = 1; i + 1 < boxes.size(); ++i) {
      EXPECT_TRUE(boxes[i].type == "free" || boxes[i].type == "mdat") << boxes[i].type;
    }
    EXPECT_FALSE(platform::mp4::probe_fmp4(file));
    EXPECT_EQ(decode_errors(file, dir_), "");
  }
};

struct TornCase {
  const char* name;
  // Damages the file; gets its bytes and its boxes (ftyp, moov, 5 x moof/mdat, mfra).
  std::function<void(FileBytes&, const std::vector<Box>&)> damage;
  std::size_t frames;
  std::uint64_t duration;
  // Where the new moov must start, from the boxes of the undamaged file.
  std::function<std::uint64_t(const std::vector<Box>&)> moov_at;
};

void cut(FileBytes& bytes, std::uint64_t length) { bytes.resize(length); }

const Box& last_moof(const std::vector<Box>& boxes) { return boxes[boxes.size() - 3]; }
const Box& last_mdat(const std::vector<Box>& boxes) { return boxes[boxes.size() - 2]; }

const TornCase kTornCases[] = {
    {"complete", [](FileBytes&, const std::vector<Box>&) {}, 150, 5 * kSecond,
     [](const std::vector<Box>& b) { return b.back().end(); }},
    {"cut inside the last mdat",
     [](FileBytes& f, const std::vector<Box>& b) {
       cut(f, last_mdat(b).offset + last_mdat(b).size / 2);
     },
     120, 4 * kSecond, [](const std::vector<Box>& b) { return last_moof(b).offset; }},
    {"cut one byte short of the end of the last mdat",
     [](FileBytes& f, const std::vector<Box>& b) { cut(f, last_mdat(b).end() - 1); }, 120,
     4 * kSecond, [](const std::vector<Box>& b) { return last_moof(b).offset; }},
    {"cut inside the last mdat's header",
     [](FileBytes& f, const std::vector<Box>& b) { cut(f, last_mdat(b).offset + 5); }, 120,
     4 * kSecond, [](const std::vector<Box>& b) { return last_moof(b).offset; }},
    {"cut inside the last moof's header",
     [](FileBytes& f, const std::vector<Box>& b) { cut(f, last_moof(b).offset + 3); }, 120,
     4 * kSecond, [](const std::vector<Box>& b) { return last_moof(b).offset; }},
    {"cut inside the last moof",
     [](FileBytes& f, const std::vector<Box>& b) { cut(f, last_moof(b).offset + 100); }, 120,
     4 * kSecond, [](const std::vector<Box>& b) { return last_moof(b).offset; }},
    {"cut inside the mfra",
     [](FileBytes& f, const std::vector<Box>& b) { cut(f, b.back().offset + 20); }, 150,
     5 * kSecond, [](const std::vector<Box>& b) { return b.back().offset; }},
    {"garbage after the last complete box",
     [](FileBytes& f, const std::vector<Box>& b) {
       f.resize(b.back().offset);  // drop the mfra
       for (const std::uint8_t byte : FileBytes{0, 0, 0x10, 0, 'm', 'o', 'o', 'f', 1, 2, 3})
         f.push_back(byte);
     },
     150, 5 * kSecond, [](const std::vector<Box>& b) { return b.back().offset; }},
};

class TornTest : public RewriteTest, public ::testing::WithParamInterface<TornCase> {};

TEST_P(TornTest, RewritesTheCompleteFragmentsAndDropsTheTornTail) {
  const TornCase& torn = GetParam();
  const fs::path file = make_video();
  FileBytes bytes = read_bytes(file);
  const auto original = top_level_boxes(bytes);
  ASSERT_EQ(box_types(original),
            (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof",
                                      "mdat", "moof", "mdat", "moof", "mdat", "mfra"}));
  const Probe before = ffprobe(file, dir_, false);
  ASSERT_TRUE(before.ok) << before.error;
  torn.damage(bytes, original);
  write_bytes(file, bytes);

  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  EXPECT_EQ(*duration, torn.duration);

  expect_plain(file);
  const auto after_boxes = top_level_boxes(read_bytes(file));
  EXPECT_EQ(after_boxes.back().offset, torn.moov_at(original));

  const Probe after = ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.codecs, std::vector<std::string>{"h264"});
  EXPECT_EQ(after.frames, torn.frames);
  // The kept packets are the first ones of the fragmented file, unmoved.
  ASSERT_EQ(after.packets.size(), torn.frames);
  for (std::size_t i = 0; i < torn.frames; ++i) {
    EXPECT_EQ(after.packets[i], before.packets[i]) << "packet " << i;
  }
}

// What a failed write left: the torn tail goes, the file stays fragmented
// and plays up to its last complete fragment.
TEST_P(TornTest, TrimKeepsTheCompleteFragmentsOfAFragmentedFile) {
  const TornCase& torn = GetParam();
  const fs::path file = make_video();
  FileBytes bytes = read_bytes(file);
  const auto original = top_level_boxes(bytes);
  torn.damage(bytes, original);
  write_bytes(file, bytes);

  auto duration = platform::mp4::trim_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  EXPECT_EQ(*duration, torn.duration);
  EXPECT_EQ(fs::file_size(file), torn.moov_at(original));
  EXPECT_TRUE(platform::mp4::probe_fmp4(file));
  const Probe after = ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.frames, torn.frames);
  EXPECT_EQ(decode_errors(file, dir_), "");
}

INSTANTIATE_TEST_SUITE_P(Fmp4, TornTest, ::testing::ValuesIn(kTornCases),
                         [](const auto& param_info) { return case_name(param_info.param.name); });

TEST_F(RewriteTest, MissingFragmentLengthensTheSampleBeforeTheGap) {
  const fs::path file = make_video();
  const FileBytes bytes = read_bytes(file);
  const auto boxes = top_level_boxes(bytes);
  const Probe before = ffprobe(file, dir_, false);
  ASSERT_TRUE(before.ok) << before.error;
  // Leave out the third fragment (frames 60..89): boxes 6 and 7.
  FileBytes gapped(bytes.begin(), bytes.begin() + boxes[6].offset);
  gapped.insert(gapped.end(), bytes.begin() + boxes[8].offset, bytes.end());
  write_bytes(file, gapped);

  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  EXPECT_EQ(*duration, 5 * kSecond);  // the gap stays part of the timeline
  expect_plain(file);

  const Probe after = ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.frames, 120u);
  ASSERT_EQ(after.packets.size(), 120u);
  const std::int64_t frame = before.packets[1].dts - before.packets[0].dts;
  EXPECT_EQ(after.packets[60].dts - after.packets[59].dts, 31 * frame);
  // The frames behind the gap keep their time.
  for (std::size_t i = 60; i < 120; ++i) {
    EXPECT_EQ(after.packets[i].dts, before.packets[i + 30].dts) << i;
    EXPECT_EQ(after.packets[i].pts, before.packets[i + 30].pts) << i;
    EXPECT_EQ(after.packets[i].key, before.packets[i + 30].key) << i;
  }
}

TEST_F(RewriteTest, VideoWithAudioKeepsBothTracksUnmoved) {
  const fs::path raw = dir_ / "raw.mp4";
  std::vector<std::string> args{
      "-f",       "lavfi",    "-i",   "testsrc2=size=320x240:rate=30",
      "-f",       "lavfi",    "-i",   "sine=frequency=440:sample_rate=48000",
      "-t",       "3",        "-c:v", "libx264",
      "-preset",  "veryfast", "-g",   "30",
      "-pix_fmt", "yuv420p",  "-c:a", "aac",
      "-ac",      "2"};
  const auto frag = fragmented_options();
  args.insert(args.end(), frag.begin(), frag.end());
  args.push_back(raw.string());
  ffmpeg(args);
  const fs::path file = dir_ / "av.mp4";
  write_bytes(file, with_short_ftyp(read_bytes(raw)));
  const Probe before = ffprobe(file, dir_, false);
  ASSERT_TRUE(before.ok) << before.error;

  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  expect_plain(file);
  const Probe after = ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(after.stream(0), before.stream(0));
  // Audio: the same samples at the same places (the old edit list is not kept).
  const auto audio_before = before.stream(1);
  const auto audio_after = after.stream(1);
  ASSERT_EQ(audio_after.size(), audio_before.size());
  for (std::size_t i = 0; i < audio_after.size(); ++i) {
    EXPECT_EQ(audio_after[i].pos, audio_before[i].pos) << i;
    EXPECT_EQ(audio_after[i].size, audio_before[i].size) << i;
  }
  EXPECT_GE(*duration, 3 * kSecond);
  EXPECT_LT(*duration, 3 * kSecond + kSecond / 10);
}

TEST_F(RewriteTest, AudioSidecarTakesTheSamePath) {
  const fs::path file = dir_ / "recording.game.m4a";
  std::vector<std::string> args{"-f",  "lavfi", "-i",   "sine=frequency=660:sample_rate=48000",
                                "-t",  "2",     "-c:a", "aac",
                                "-ac", "2"};
  const auto frag = fragmented_options();
  args.insert(args.end(), frag.begin(), frag.end());
  args.push_back(file.string());
  ffmpeg(args);
  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  const Probe before = ffprobe(file, dir_, false);
  ASSERT_TRUE(before.ok) << before.error;

  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  expect_plain(file);
  const Probe after = ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.codecs, std::vector<std::string>{"aac"});
  ASSERT_EQ(after.packets.size(), before.packets.size());
  for (std::size_t i = 0; i < after.packets.size(); ++i) {
    EXPECT_EQ(after.packets[i].pos, before.packets[i].pos) << i;
  }
}

TEST_F(RewriteTest, RecordingKilledMidWriteBecomesPlayable) {
  const fs::path file = dir_ / "killed.mp4";
  std::vector<std::string> args{
      "ffmpeg",   "-nostdin", "-v",    "error",    "-y",
      "-re",      "-f",       "lavfi", "-i",       "testsrc2=size=320x240:rate=30",
      "-t",       "30",       "-c:v",  "libx264",  "-preset",
      "veryfast", "-g",       "30",    "-pix_fmt", "yuv420p"};
  const auto frag = fragmented_options();
  args.insert(args.end(), frag.begin(), frag.end());
  args.push_back(file.string());
  const pid_t pid = spawn(args, dir_ / "ffmpeg.out", dir_ / "ffmpeg.err");
  ASSERT_GT(pid, 0);
  // ffmpeg writes through a 32 KiB buffer, so the kill lands inside a
  // fragment: wait until at least two fragments' worth has reached the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(file, ec) || fs::file_size(file, ec) < 100'000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  ASSERT_GE(fs::file_size(file), 100'000u) << slurp(dir_ / "ffmpeg.err");

  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  expect_plain(file);
  const Probe after = ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  // Only whole one-second fragments survive.
  EXPECT_GE(after.frames, 30u);
  EXPECT_EQ(after.frames % 30, 0u);
  EXPECT_EQ(after.frames, *duration * kFps / kSecond);
  EXPECT_EQ(after.packets.size(), after.frames);
}

// A disk that fills before the new moov is written: the fragmented file is
// left byte for byte as it was, with no piece of moov behind it.
TEST_F(RewriteTest, FullDiskDuringTheRewriteLeavesTheFragmentedFileAsItWas) {
  const fs::path file = make_video();
  const FileBytes before = read_bytes(file);
  {
    FileSizeLimit full(before.size() + 64);
    auto rewritten = platform::mp4::defragment_fmp4(file);
    full.lift();
    ASSERT_FALSE(rewritten.ok());
    EXPECT_NE(rewritten.error().text().find("write moov"), std::string::npos)
        << rewritten.error().text();
  }
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_TRUE(platform::mp4::probe_fmp4(file));
  EXPECT_EQ(decode_errors(file, dir_), "");
  // With room again, the rewrite goes through.
  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  expect_plain(file);
}

// The state a crash between writing the new moov and renaming the fragment
// boxes leaves: a second run must give the same bytes as one clean run.
TEST_F(RewriteTest, RewriteInterruptedBeforeRenamingRepeatsToTheSameFile) {
  const fs::path file = make_video();
  const FileBytes original = read_bytes(file);
  const auto boxes = top_level_boxes(original);
  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  const FileBytes clean = read_bytes(file);

  FileBytes interrupted = clean;
  for (const auto& box : boxes) {
    if (box.type == "ftyp" || box.type == "moov" || box.type == "moof" || box.type == "mfra") {
      std::copy(original.begin() + box.offset, original.begin() + box.offset + 8,
                interrupted.begin() + box.offset);
    }
  }
  std::copy(original.begin(), original.begin() + 24, interrupted.begin());
  write_bytes(file, interrupted);
  ASSERT_TRUE(platform::mp4::probe_fmp4(file));

  auto again = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, 5 * kSecond);
  EXPECT_TRUE(read_bytes(file) == clean);

  // Only some fragments renamed: the same again.
  FileBytes half = clean;
  for (std::size_t i = 4; i < boxes.size(); ++i) {
    if (boxes[i].type == "moof")
      std::copy_n(original.begin() + boxes[i].offset + 4, 4, half.begin() + boxes[i].offset + 4);
  }
  write_bytes(file, half);
  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  EXPECT_TRUE(read_bytes(file) == clean);
}

TEST_F(RewriteTest, FtypOfAnotherSizeIsKept) {
  const fs::path raw = dir_ / "raw.mp4";
  std::vector<std::string> args{"-f", "lavfi", "-i",   "testsrc2=size=160x120:rate=30",
                                "-t", "1",     "-c:v", "libx264",
                                "-g", "30"};
  const auto frag = fragmented_options();
  args.insert(args.end(), frag.begin(), frag.end());
  args.push_back(raw.string());
  ffmpeg(args);
  const FileBytes before = read_bytes(raw);
  ASSERT_EQ(top_level_boxes(before).front().size, 28u);
  ASSERT_TRUE(platform::mp4::defragment_fmp4(raw).ok());
  const FileBytes after = read_bytes(raw);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 28, after.begin()));
  expect_plain(raw);
}

struct FailureCase {
  const char* name;
  // Writes the file (or nothing) at the path.
  std::function<void(RewriteTest&, const fs::path&)> make;
  bool fragmented;  // what probe_fmp4 says
  const char* error;
};

const FailureCase kFailureCases[] = {
    {"missing file", [](RewriteTest&, const fs::path&) {}, false,
     "defragment: open: No such file or directory"},
    {"empty file", [](RewriteTest&, const fs::path& p) { write_bytes(p, {}); }, false,
     "defragment: no fragment header"},
    {"plain mp4",
     [](RewriteTest& t, const fs::path& p) {
       t.ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264",
                 p.string()});
     },
     false, "defragment: no fragment header"},
    {"stopped before the first fragment",
     [](RewriteTest& t, const fs::path& p) {
       const fs::path video = t.make_video("full.mp4");
       FileBytes bytes = read_bytes(video);
       bytes.resize(top_level_boxes(bytes)[2].offset);
       write_bytes(p, bytes);
     },
     true, "defragment: no samples on disk"},
    {"cut inside the first mdat",
     [](RewriteTest& t, const fs::path& p) {
       const fs::path video = t.make_video("full.mp4");
       FileBytes bytes = read_bytes(video);
       bytes.resize(top_level_boxes(bytes)[3].offset + 100);
       write_bytes(p, bytes);
     },
     true, "defragment: no samples on disk"},
};

class RewriteFailureTest : public RewriteTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RewriteFailureTest, ReportsTheReasonAndLeavesPlainFilesAlone) {
  const FailureCase& failure = GetParam();
  const fs::path file = dir_ / "case.mp4";
  failure.make(*this, file);
  const FileBytes before = fs::exists(file) ? read_bytes(file) : FileBytes{};

  EXPECT_EQ(platform::mp4::probe_fmp4(file), failure.fragmented);
  auto result = platform::mp4::defragment_fmp4(file);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, failure.error);
  EXPECT_EQ(result.error().text(), std::string("backend: ") + failure.error);
  if (fs::exists(file)) {
    EXPECT_TRUE(read_bytes(file) == before);  // failed before any write
  }
}

INSTANTIATE_TEST_SUITE_P(Fmp4, RewriteFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& param_info) { return case_name(param_info.param.name); });

TEST(DefragmentError, PrefixesTheMessage) {
  EXPECT_EQ(platform::mp4::defragment_error("not fragmented").message, "defragment: not fragmented");
  EXPECT_EQ(platform::mp4::defragment_error("not fragmented").text(), "backend: defragment: not fragmented");
}

}  // namespace
}  // namespace dl::recorder::fmp4_test
