// Real media made with ffmpeg's lavfi sources, a scripted fake ffmpeg, and
// ffprobe reads for the clip, remix and thumbnail tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library/ffmpeg.hpp"
#include "storage_fixture.hpp"

namespace dl::library::storage_test {

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MediaTree : public TempTree {
 protected:
  // A fake ffmpeg: records its arguments one a line in args.txt, prints
  // `stderr_lines` on standard error, creates the last argument's file (minus
  // "file:") with `output` unless `output` is null, and exits with `code`.
  fs::path fake_ffmpeg(int code, const std::string& stderr_text = "", const char* output = "data") {
    const fs::path script = root_ / "fake-ffmpeg";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (root_ / "args.txt").string()
        << "'\n";
    if (!stderr_text.empty()) out << "printf '" << stderr_text << "' >&2\n";
    if (output) {
      out << "for last; do :; done\n"
          << "printf '" << output << "' > \"${last#file:}\"\n";
    }
    out << "exit " << code << "\n";
    out.close();
    ::chmod(script.c_str(), 0755);
    return script;
  }
  std::vector<std::string> fake_args() const { return read_lines(root_ / "args.txt"); }

  // Runs the real ffmpeg; fails the test when it does not succeed.
  void real_ffmpeg(const std::vector<std::string>& args) {
    const auto exe = find_ffmpeg();
    ASSERT_TRUE(exe.ok()) << exe.error().text();
    auto run = run_process(*exe, args);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->exit_code, 0) << run->err;
  }

  // A 3 s test video (H.264, AAC master audio) and two 3 s AAC sidecars.
  void make_recording(const std::string& size = "320x240") {
    video_ = root_ / "recording_20250101_203000.mp4";
    game_ = root_ / "recording_20250101_203000.game.m4a";
    mic_ = root_ / "recording_20250101_203000.mic.m4a";
    real_ffmpeg({"-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=duration=3:size=" + size + ":rate=10",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:duration=3",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 "-g",
                 "5",
                 "-pix_fmt",
                 "yuv420p",
                 "-c:a",
                 "aac",
                 "-shortest",
                 ffmpeg_file_arg(video_)});
    for (const auto& [path, freq] : {std::pair{game_, "660"}, std::pair{mic_, "880"}}) {
      real_ffmpeg({"-v", "error", "-y", "-f", "lavfi", "-i",
                   std::string("sine=frequency=") + freq + ":duration=3", "-c:a", "aac", "-b:a",
                   "128k", "-ar", "48000", "-ac", "2", ffmpeg_file_arg(path)});
    }
  }

  // ffprobe's "key=value" lines for the streams and format of `path`.
  std::vector<std::string> probe(const fs::path& path, const std::string& entries) {
    const auto exe = find_ffprobe();
    EXPECT_TRUE(exe.ok());
    if (!exe) return {};
    auto run = run_process(*exe, {"-v", "error", "-show_entries", entries, "-of",
                                  "default=noprint_wrappers=1", ffmpeg_file_arg(path)});
    EXPECT_TRUE(run.ok());
    if (!run) return {};
    EXPECT_EQ(run->exit_code, 0) << run->err;
    std::vector<std::string> lines;
    std::istringstream in(run->out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  double duration_of(const fs::path& path) {
    for (const auto& line : probe(path, "format=duration"))
      if (line.rfind("duration=", 0) == 0) return std::stod(line.substr(9));
    return -1;
  }

  fs::path video_, game_, mic_;
};

}  // namespace dl::library::storage_test
