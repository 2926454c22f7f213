#include "library/clip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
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

namespace {

// What ffprobe tells of `source` read from `target` seconds: the file's start
// time and the time of the first video packet it reads there.
struct SeekProbe {
  double start_time = 0;
  std::optional<double> first_packet;
};

std::optional<double> seconds_of(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Result<SeekProbe, BackendError> probe_seek(const fs::path& exe, const fs::path& source,
                                           double target) {
  auto run = run_process(exe, {"-v", "error", "-select_streams", "v:0", "-read_intervals",
                               ffmpeg_seconds(target) + "%+#1", "-show_entries",
                               "packet=pts_time:format=start_time", "-of",
                               "default=noprint_wrappers=1", ffmpeg_file_arg(source)});
  if (!run) return Err(BackendError::backend("ffprobe start: " + run.error().message()));
  if (run->signaled || run->exit_code != 0) {
    return Err(BackendError::backend("ffprobe fehlgeschlagen: " +
                                     stderr_digest(run->err, 4, DigestOrder::Written)));
  }
  SeekProbe probe;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "pts_time" && !probe.first_packet) {
      probe.first_packet = seconds_of(value);
    } else if (key == "start_time") {
      probe.start_time = seconds_of(value).value_or(0);
    }
  }
  return probe;
}

}  // namespace

Result<double, BackendError> cut_starts_at(const fs::path& source, double start_s,
                                           const fs::path& ffprobe) {
  if (!(start_s > 0)) return 0.0;
  auto exe = ffprobe.empty() ? find_ffprobe() : Result<fs::path, BackendError>(ffprobe);
  if (!exe) return Err(std::move(exe).error());
  auto probe = probe_seek(*exe, source, start_s);
  if (!probe) return Err(std::move(probe).error());
  // ffmpeg seeks to the start plus the file's start time: read again from
  // there when the file does not start at 0.
  const double target = std::max(0.0, start_s + probe->start_time);
  if (std::fabs(target - start_s) >= 0.0005) {
    probe = probe_seek(*exe, source, target);
    if (!probe) return Err(std::move(probe).error());
  }
  if (!probe->first_packet) {
    return Err(BackendError::backend("ffprobe fand kein Videobild ab " + ffmpeg_seconds(start_s)));
  }
  return std::max(0.0, *probe->first_packet - probe->start_time);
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
