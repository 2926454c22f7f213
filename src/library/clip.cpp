#include "library/clip.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "library/ffmpeg.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

bool is_unity(float volume) { return std::fabs(static_cast<double>(volume) - 1.0) <= 0.002; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Result<fs::path, BackendError> resolve(const fs::path& ffmpeg) {
  if (!ffmpeg.empty()) return ffmpeg;
  return find_ffmpeg();
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::string add_volume_stage(std::string_view input, float volume, std::string_view stage,
                             std::vector<std::string>& filters) {
  if (is_unity(volume)) return std::string(input);
  filters.push_back(fmt::format("{}volume={:.3f}[{}]", input, volume, stage));
  return fmt::format("[{}]", stage);
}

Result<void, BackendError> cut_clip(const fs::path& source, const fs::path& output, double start_s,
                                    double end_s, const std::vector<AudioTrackInput>& tracks,
                                    const fs::path& ffmpeg) {
  auto exe = resolve(ffmpeg);
  if (!exe) return Err(std::move(exe).error());
  const double duration = end_s - start_s > 0.1 ? end_s - start_s : 0.1;
  const std::string start = ffmpeg_seconds(start_s);

  std::vector<const AudioTrackInput*> sidecars;
  const AudioTrackInput* main_track = nullptr;
  for (const auto& track : tracks) {
    if (track.path) {
      sidecars.push_back(&track);
    } else if (!main_track) {
      main_track = &track;
    }
  }

  std::vector<std::string> args = {"-y", "-ss", start, "-i", ffmpeg_file_arg(source)};
  for (const auto* track : sidecars) {
    args.insert(args.end(), {"-ss", start, "-i", ffmpeg_file_arg(*track->path)});
  }
  args.insert(args.end(), {"-t", ffmpeg_seconds(duration)});

  if (tracks.empty()) {
    args.insert(args.end(), {"-map", "0:v", "-an", "-c:v", "copy"});
  } else if (tracks.size() == 1 && !tracks[0].path && is_unity(tracks[0].volume)) {
    args.insert(args.end(), {"-c", "copy"});
  } else if (tracks.size() == 1 && tracks[0].path && is_unity(tracks[0].volume)) {
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "copy"});
  } else {
    std::vector<std::string> filters;
    std::vector<std::string> labels;
    if (main_track) labels.push_back(add_volume_stage("[0:a]", main_track->volume, "va", filters));
    for (std::size_t n = 1; n <= sidecars.size(); ++n) {
      labels.push_back(add_volume_stage(fmt::format("[{}:a]", n), sidecars[n - 1]->volume,
                                        fmt::format("s{}", n), filters));
    }
    std::string mix;
    if (labels.size() == 1) {
      mix = labels[0];
    } else {
      filters.push_back(
          fmt::format("{}amix=inputs={}:normalize=0[aout]", join(labels, ""), labels.size()));
      mix = "[aout]";
    }
    args.insert(args.end(), {"-filter_complex", join(filters, ";"), "-map", "0:v", "-map", mix,
                             "-c:v", "copy", "-c:a", "aac", "-b:a", "192k"});
  }
  args.insert(args.end(), {"-avoid_negative_ts", "make_zero", "-movflags", "+faststart",
                           ffmpeg_file_arg(output)});

  auto run = run_process(*exe, args);
  if (!run) {
    if (run.error() == std::errc::no_such_file_or_directory) {
      return Err(BackendError::backend(
          fmt::format("ffmpeg nicht gefunden ({}). Lege ffmpeg.exe neben die App oder in den PATH.",
                      exe->string())));
    }
    return Err(BackendError::backend("ffmpeg start: " + run.error().message()));
  }
  if (run->signaled || run->exit_code != 0) {
    return Err(BackendError::backend("ffmpeg fehlgeschlagen: " +
                                     stderr_digest(run->err, 4, DigestOrder::Written)));
  }
  if (!file_exists(output)) return Err(BackendError::backend("ffmpeg erzeugte keine Ausgabedatei"));
  return Ok();
}

Result<std::uint64_t, BackendError> remix_audio_tracks(const fs::path& video,
                                                       const std::vector<MixTrack>& tracks,
                                                       const fs::path& ffmpeg) {
  auto exe = resolve(ffmpeg);
  if (!exe) return Err(std::move(exe).error());
  fs::path temp = video;
  temp.replace_extension("remix.tmp.mp4");

  std::vector<std::string> args = {"-y", "-i", ffmpeg_file_arg(video)};
  for (const auto& track : tracks) args.insert(args.end(), {"-i", ffmpeg_file_arg(track.path)});
  if (tracks.empty()) {
    args.insert(args.end(), {"-map", "0:v", "-c:v", "copy", "-an"});
  } else {
    std::vector<std::string> filters;
    std::vector<std::string> labels;
    for (std::size_t n = 1; n <= tracks.size(); ++n) {
      labels.push_back(add_volume_stage(fmt::format("[{}:a]", n), tracks[n - 1].volume,
                                        fmt::format("t{}", n - 1), filters));
    }
    std::string mix;
    if (tracks.size() == 1 && filters.empty()) {
      mix = "1:a";
    } else {
      filters.push_back(fmt::format("{}amix=inputs={}:normalize=0:duration=longest[aout]",
                                    join(labels, ""), tracks.size()));
      mix = "[aout]";
    }
    if (!filters.empty()) args.insert(args.end(), {"-filter_complex", join(filters, ";")});
    args.insert(args.end(),
                {"-map", "0:v", "-map", mix, "-c:v", "copy", "-c:a", "aac", "-b:a", "192k"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", ffmpeg_file_arg(temp)});

  auto run = run_process(*exe, args);
  if (!run) return Err(BackendError::backend("ffmpeg start: " + run.error().message()));
  std::error_code ec;
  if (run->signaled || run->exit_code != 0 || !file_exists(temp)) {
    fs::remove(temp, ec);
    return Err(BackendError::backend("ffmpeg fehlgeschlagen: " +
                                     stderr_digest(run->err, 4, DigestOrder::Written)));
  }
  std::error_code rename_ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    fs::rename(temp, video, rename_ec);
    if (!rename_ec) {
      const auto size = fs::file_size(video, ec);
      return ec ? std::uint64_t{0} : size;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  fs::remove(temp, ec);
  return Err(BackendError::backend("video in use: " + rename_ec.message()));
}

}  // namespace dl::library
