#include "library/thumbnail.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "clip_media.hpp"
#include "support/wait.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

TEST(ThumbnailGrabTime, AimsEightSecondsIntoThePull) {
  // The lead-in is in milliseconds, the duration in seconds: 10'000 ms and 8 s give 18.0. A 5 s
  // video is too short for 3 + 8, so the time drops to 3.5. The floor is 0.5, which also catches
  // -20 + 8.
  struct Case {
    std::optional<std::int64_t> lead_in;
    std::optional<std::uint64_t> duration;
    double want;
  } cases[] = {
      {3'000, 5, 3.5},        {std::nullopt, std::nullopt, 8.0},
      {std::nullopt, 1, 0.5}, {std::nullopt, 0, 0.5},
      {10'000, 60, 18.0},     {-20'000, std::nullopt, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(thumbnail_grab_time(c.lead_in, c.duration), c.want);
  }
}

class ThumbnailFake : public storage_test::MediaTree {};

TEST_F(ThumbnailFake, ArgumentsAndRetry) {
  const auto video = write("recording_1.mp4", "v");
  const auto thumb = root_ / "recording_1.mp4.thumb.jpg";
  auto made = thumbnail_at_time(video.string(), 10'000, 60, fake_ffmpeg(0));
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(*made, thumb);
  EXPECT_EQ(fake_args(),
            (std::vector<std::string>{"-y", "-ss", "18.000", "-i", "file:" + video.string(),
                                      "-frames:v", "1", "-q:v", "3", "-vf",
                                      "scale='min(1280,iw)':-2", "file:" + thumb.string()}));

  // A failing grab at 18 s is retried once at 0.5 s; both fail here.
  auto failed = thumbnail_at_time(video.string(), 10'000, 60, fake_ffmpeg(1, "A\\nB\\nC\\nD\\n"));
  ASSERT_FALSE(failed.ok());
  // The last three lines of ffmpeg's output are joined, newest first, so A is dropped.
  EXPECT_EQ(failed.error().text(), "backend: ffmpeg exit exit code: 1: D | C | B");
  // fake_args() holds the latest run, so the value after -ss is that of the retry.
  EXPECT_EQ(fake_args()[2], "0.500");
}

TEST_F(ThumbnailFake, NoRetryAtOrBelowOneSecondAndErrorTexts) {
  const auto video = write("recording_1.mp4", "v");
  auto failed = thumbnail_at_time(video.string(), std::nullopt, 1, fake_ffmpeg(2, "x\\n"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "ffmpeg exit exit code: 2: x");

  // Exit code 0 is not enough: an empty output file is an error, and it is removed.
  auto empty = thumbnail_at_time(video.string(), std::nullopt, 1, fake_ffmpeg(0, "", ""));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "ffmpeg wrote an empty thumbnail");
  EXPECT_FALSE(fs::exists(root_ / "recording_1.mp4.thumb.jpg"));

  // With nullptr the fake writes no file at all.
  auto none = make_thumbnail(video, root_ / "t.jpg", 1, fake_ffmpeg(0, "", nullptr));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "ffmpeg produced no output file");

  auto missing = thumbnail_at_time((root_ / "gone\".mp4").string(), {}, {}, fake_ffmpeg(0));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no video at \"" + root_.string() + "/gone\\\".mp4\"");
}

TEST_F(ThumbnailFake, WorkerLogsFailures) {
  storage_test::LogCapture log;
  const std::string video = (root_ / "missing.mp4").string();
  // The worker hands back no result, so its failure is read from the log, which has to be polled.
  spawn_thumbnail_worker(video, std::nullopt, std::nullopt);
  const std::string want = "WARN thumbnail generation failed (non-fatal) for \"" + video +
                           "\": backend: no video at \"" + video + "\"";
  EXPECT_TRUE(dl::testing::wait_until([&] { return log.has(want); }));
}

class ThumbnailReal : public storage_test::MediaTree {};

TEST_F(ThumbnailReal, WideVideoGivesA1280PixelJpeg) {
  if (!find_ffmpeg().ok() || !find_ffprobe().ok()) GTEST_SKIP() << "ffmpeg is not installed";
  make_recording("1920x1080");
  auto made = thumbnail_at_time(video_.string(), std::nullopt, 3);
  ASSERT_TRUE(made.ok()) << made.error().text();
  // min(1280,iw) limits the width, and -2 picks an even height that keeps the ratio: 1080 * 1280 /
  // 1920 = 720.
  EXPECT_EQ(probe(*made, "stream=codec_name,width,height"),
            (std::vector<std::string>{"codec_name=mjpeg", "width=1280", "height=720"}));
}

}  // namespace
}  // namespace dl::library
