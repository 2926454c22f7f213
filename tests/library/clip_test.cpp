#include "library/clip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "clip_media.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

std::string file(const fs::path& p) { return "file:" + p.string(); }

TEST(ClipVolumeStage, UnityWithinTwoThousandths) {
  struct Case {
    float volume;
    const char* filter;  // null: none appended
    const char* label;
  } cases[] = {
      {1.0f, nullptr, "[1:a]"},
      {1.001f, nullptr, "[1:a]"},
      {0.999f, nullptr, "[1:a]"},
      {1.003f, "[1:a]volume=1.003[s1]", "[s1]"},
      {0.8f, "[1:a]volume=0.800[s1]", "[s1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    std::vector<std::string> filters;
    EXPECT_EQ(add_volume_stage("[1:a]", c.volume, "s1", filters), c.label);
    if (c.filter) {
      EXPECT_EQ(filters, std::vector<std::string>{c.filter});
    } else {
      EXPECT_TRUE(filters.empty());
    }
  }
}

class ClipFake : public storage_test::MediaTree {};

TEST_F(ClipFake, ArgumentListsByTrackList) {
  const auto exe = fake_ffmpeg(0);
  const fs::path src = root_ / "in.mp4", out = root_ / "out.mp4";
  const fs::path a = root_ / "a.m4a", b = root_ / "b.m4a";
  using Tracks = std::vector<AudioTrackInput>;
  const std::vector<std::string> head = {"-y", "-ss", "12.500", "-i", file(src)};
  const std::vector<std::string> tail = {"-avoid_negative_ts", "make_zero", "-movflags",
                                         "+faststart", file(out)};
  struct Case {
    const char* name;
    Tracks tracks;
    std::vector<std::string> middle;  // after the inputs and "-t"
  } cases[] = {
      {"no tracks", {}, {"-map", "0:v", "-an", "-c:v", "copy"}},
      {"own audio at unity", {{std::nullopt, 1.0f}}, {"-c", "copy"}},
      {"one sidecar at unity",
       {{a.string(), 1.0f}},
       {"-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "copy"}},
      {"one sidecar at 0.5",
       {{a.string(), 0.5f}},
       {"-filter_complex", "[1:a]volume=0.500[s1]", "-map", "0:v", "-map", "[s1]", "-c:v", "copy",
        "-c:a", "aac", "-b:a", "192k"}},
      {"two sidecars at unity",
       {{a.string(), 1.0f}, {b.string(), 1.0f}},
       {"-filter_complex", "[1:a][2:a]amix=inputs=2:normalize=0[aout]", "-map", "0:v", "-map",
        "[aout]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k"}},
      {"own audio at 0.8, a second own track ignored, one sidecar",
       {{std::nullopt, 0.8f}, {std::nullopt, 0.3f}, {a.string(), 1.0f}},
       {"-filter_complex", "[0:a]volume=0.800[va];[va][1:a]amix=inputs=2:normalize=0[aout]", "-map",
        "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cut_clip(src, out, 12.5, 20.25, c.tracks, exe).ok());
    std::vector<std::string> want = head;
    for (const auto& t : c.tracks) {
      if (t.path) want.insert(want.end(), {"-ss", "12.500", "-i", file(*t.path)});
    }
    want.insert(want.end(), {"-t", "7.750"});
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(fake_args(), want);
  }
}

TEST_F(ClipFake, ShortRangeAndRelativePathsAreSafe) {
  const auto exe = fake_ffmpeg(0);
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  const bool ok = cut_clip("-i.mp4", "out.mp4", 5, 5, {}, exe).ok();
  fs::current_path(cwd);
  ASSERT_TRUE(ok);
  const auto args = fake_args();
  EXPECT_EQ(args[4], file(root_ / "-i.mp4"));
  EXPECT_EQ(args[6], "0.100");
  EXPECT_EQ(args.back(), file(root_ / "out.mp4"));
}

TEST_F(ClipFake, ErrorTexts) {
  const fs::path src = root_ / "in.mp4", out = root_ / "out.mp4";
  auto failed = cut_clip(src, out, 0, 1, {}, fake_ffmpeg(1, "A\\nB\\r\\nC\\n\\nD\\nE\\n"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "backend: ffmpeg fehlgeschlagen: C |  | D | E");

  fs::remove(out);
  auto nothing = cut_clip(src, out, 0, 1, {}, fake_ffmpeg(0, "", nullptr));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message, "ffmpeg erzeugte keine Ausgabedatei");

  const fs::path missing = root_ / "no-ffmpeg";
  auto absent = cut_clip(src, out, 0, 1, {}, missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message, "ffmpeg nicht gefunden (" + missing.string() +
                                        "). Lege ffmpeg.exe neben die App oder in den PATH.");

  auto remix_absent = remix_audio_tracks(src, {}, missing);
  ASSERT_FALSE(remix_absent.ok());
  EXPECT_EQ(remix_absent.error().message.rfind("ffmpeg start: ", 0), 0u);
}

TEST_F(ClipFake, RemixArgumentLists) {
  const auto exe = fake_ffmpeg(0);
  const fs::path video = root_ / "recording_20250101_203000.mp4";
  const fs::path temp = root_ / "recording_20250101_203000.remix.tmp.mp4";
  const fs::path a = root_ / "a.m4a", b = root_ / "b.m4a";
  const std::vector<std::string> enc = {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k"};
  struct Case {
    const char* name;
    std::vector<MixTrack> tracks;
    std::vector<std::string> middle;
  } cases[] = {
      {"no tracks", {}, {"-map", "0:v", "-c:v", "copy", "-an"}},
      {"one at unity", {{a.string(), 1.0f}}, {"-map", "0:v", "-map", "1:a"}},
      {"one at 0.5",
       {{a.string(), 0.5f}},
       {"-filter_complex",
        "[1:a]volume=0.500[t0];[t0]amix=inputs=1:normalize=0:duration=longest[aout]", "-map", "0:v",
        "-map", "[aout]"}},
      {"two",
       {{a.string(), 1.0f}, {b.string(), 2.0f}},
       {"-filter_complex",
        "[2:a]volume=2.000[t1];[1:a][t1]amix=inputs=2:normalize=0:duration=longest[aout]", "-map",
        "0:v", "-map", "[aout]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(video.filename(), "old video");
    const auto size = remix_audio_tracks(video, c.tracks, exe);
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(*size, 4u);  // the fake's "data"
    EXPECT_FALSE(fs::exists(temp));
    std::vector<std::string> want = {"-y", "-i", file(video)};
    for (const auto& t : c.tracks) want.insert(want.end(), {"-i", file(t.path)});
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    if (!c.tracks.empty()) want.insert(want.end(), enc.begin(), enc.end());
    want.insert(want.end(), {"-movflags", "+faststart", file(temp)});
    EXPECT_EQ(fake_args(), want);
  }
}

TEST_F(ClipFake, FailedRemixLeavesTheVideoAndNoTemporaryFile) {
  const fs::path video = write("recording_1.mp4", "old video");
  const fs::path temp = root_ / "recording_1.remix.tmp.mp4";
  auto failed = remix_audio_tracks(video, {}, fake_ffmpeg(1, "x\\ny\\n"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "ffmpeg fehlgeschlagen: x | y");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(storage_test::read_lines(video), std::vector<std::string>{"old video"});

  // A video that cannot be replaced: ten attempts, then the temporary file goes.
  const fs::path locked = root_ / "recording_2.mp4";
  write("recording_2.mp4/inside");
  auto in_use = remix_audio_tracks(locked, {}, fake_ffmpeg(0));
  ASSERT_FALSE(in_use.ok());
  EXPECT_EQ(in_use.error().message.rfind("video in use: ", 0), 0u) << in_use.error().message;
  EXPECT_FALSE(fs::exists(root_ / "recording_2.remix.tmp.mp4"));
  EXPECT_TRUE(fs::exists(locked / "inside"));
}

class ClipReal : public storage_test::MediaTree {
 protected:
  void SetUp() override {
    MediaTree::SetUp();
    if (!find_ffmpeg().ok() || !find_ffprobe().ok()) GTEST_SKIP() << "ffmpeg is not installed";
    make_recording();
  }
  std::vector<std::string> streams(const fs::path& path) {
    return probe(path, "stream=codec_type,codec_name");
  }
};

TEST_F(ClipReal, CopiedClipKeepsVideoAndOwnAudio) {
  const fs::path out = root_ / "Clips/clip.mp4";
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(cut_clip(video_, out, 0.5, 2.5, {{std::nullopt, 1.0f}}).ok());
  EXPECT_EQ(streams(out), (std::vector<std::string>{"codec_name=h264", "codec_type=video",
                                                    "codec_name=aac", "codec_type=audio"}));
  EXPECT_NEAR(duration_of(out), 2.0, 0.6);
}

TEST_F(ClipReal, MixedClipHasOneAacTrack) {
  const fs::path out = root_ / "mix.mp4";
  ASSERT_TRUE(cut_clip(video_, out, 0, 2,
                       {{std::nullopt, 0.8f}, {game_.string(), 1.0f}, {mic_.string(), 0.5f}})
                  .ok());
  EXPECT_EQ(streams(out), (std::vector<std::string>{"codec_name=h264", "codec_type=video",
                                                    "codec_name=aac", "codec_type=audio"}));
  EXPECT_NEAR(duration_of(out), 2.0, 0.6);
}

// A copied cut begins at the keyframe at or before its start: the second of
// the source its first frame shows is found beforehand, and a moment of the
// source then lies that much earlier in the clip (the clip's flash read back
// with ffprobe's signalstats).
TEST_F(ClipReal, TheCutStartsAtTheKeyframeBeforeItsStart) {
  // 12 s, 10 fps, a keyframe every 3 s, white from 7.6 s to 7.9 s; the second
  // file's timestamps begin at 1.5 s.
  const fs::path plain = root_ / "gop3.mp4", offset = root_ / "gop3-offset.mp4";
  for (const auto& [path, extra] : {std::pair{plain, "0"}, std::pair{offset, "1.5"}}) {
    real_ffmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=160x90:r=10:d=12",
                 "-f", "lavfi", "-i", "sine=frequency=440:duration=12", "-vf",
                 "drawbox=c=white:t=fill:enable='between(t,7.6,7.95)'", "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-keyint_min", "30",
                 "-sc_threshold", "0", "-c:a", "aac", "-shortest", "-output_ts_offset", extra,
                 ffmpeg_file_arg(path)});
  }
  const auto flash_in = [&](const fs::path& clip) {
    const auto exe = find_ffprobe();
    auto run = run_process(*exe, {"-v", "error", "-f", "lavfi", "-i",
                                  "movie=" + clip.string() + ",signalstats", "-show_entries",
                                  "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of",
                                  "csv=p=0"});
    EXPECT_TRUE(run.ok() && run->exit_code == 0);
    std::istringstream in(run ? run->out : "");
    for (std::string line; std::getline(in, line);) {
      const auto comma = line.find(',');
      if (comma != std::string::npos && std::stod(line.substr(comma + 1)) > 128)
        return std::stod(line.substr(0, comma));
    }
    return -1.0;
  };
  struct Case {
    const fs::path* source;
    double start;
    double origin;
  } cases[] = {
      {&plain, -1, 0}, {&plain, 0, 0},      {&plain, 4.2, 3},   {&plain, 6, 6},
      {&plain, 7.5, 6}, {&plain, 2.99, 0}, {&offset, 4.2, 3}, {&offset, 7.5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source->filename().string() + " from " + std::to_string(c.start));
    const auto origin = cut_starts_at(*c.source, c.start);
    ASSERT_TRUE(origin.ok()) << origin.error().text();
    // Within one AAC frame: a file's start time is its earliest packet, audio's priming included.
    EXPECT_NEAR(*origin, c.origin, 0.03);
    const fs::path clip = root_ / "cut.mp4";
    ASSERT_TRUE(cut_clip(*c.source, clip, c.start, 10, {{std::nullopt, 1.0f}}).ok());
    EXPECT_NEAR(flash_in(clip), 7.6 - *origin, 0.051);
  }
  const auto missing = cut_starts_at(root_ / "missing.mp4", 4);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("ffprobe fehlgeschlagen"), std::string::npos)
      << missing.error().text();
}

TEST_F(ClipReal, RemixReplacesTheAudioInPlace) {
  const auto size = remix_audio_tracks(video_, {{game_.string(), 1.0f}, {mic_.string(), 0.7f}});
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_EQ(*size, fs::file_size(video_));
  EXPECT_EQ(streams(video_), (std::vector<std::string>{"codec_name=h264", "codec_type=video",
                                                       "codec_name=aac", "codec_type=audio"}));
  EXPECT_NEAR(duration_of(video_), 3.0, 0.5);

  ASSERT_TRUE(remix_audio_tracks(video_, {}).ok());
  EXPECT_EQ(streams(video_), (std::vector<std::string>{"codec_name=h264", "codec_type=video"}));
}

}  // namespace
}  // namespace dl::library
