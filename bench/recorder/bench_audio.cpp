// The audio side's cost and timing:
//
//   BM_MixThreeSourcesTwoSidecars  one second of audio per iteration: three
//       sources in 10 ms chunks through the master mix, two of them also
//       written as AAC sidecar files (libavcodec). CPU time per second of
//       audio is the time per iteration.
//   BM_MixThreeSources  the same without the sidecars.
//   BM_AvDrift10Min/<ppm>  a 10-minute synthetic recording on a simulated
//       clock: a source whose clock runs <ppm> off the session clock delivers
//       10 ms packets late by a random 0-15 ms (and by 120 ms every 30 s),
//       placed on the session clock as the capture loop places them, mixed,
//       and written with 30 fps video into an MP4 by the CPU sink writer. A
//       click every minute is then found in the file's decoded audio and
//       compared with the session time at which it was captured; the video
//       frames' times are read from the file as well. Reports the largest
//       audio-video offset.
//
// Run by hand: taskset -c 0,1 bench_audio
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "recorder/audio/audio_mixer.hpp"
#include "recorder/audio/audio_sidecar.hpp"
#include "recorder/audio/audio_source.hpp"
#include "recorder/session/record_cpu.hpp"

namespace {

using dl::recorder::AudioChunk;
using dl::recorder::MixAccumulator;

std::filesystem::path temp_dir() {
  char name[] = "/tmp/dl_bench_audio_XXXXXX";
  return ::mkdtemp(name);
}

std::vector<std::int16_t> tone(double frequency, std::uint64_t first, std::size_t frames) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v =
        static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * frequency * (first + i) / 48000.0));
    samples[i * 2] = samples[i * 2 + 1] = v;
  }
  return samples;
}

// Three sources through the mix alone, per second of audio.
void BM_MixThreeSources(benchmark::State& state) {
  std::vector<std::vector<std::int16_t>> chunks;
  for (std::size_t source = 0; source < 3; ++source)
    chunks.push_back(tone(300.0 + 200 * source, 0, 480));
  MixAccumulator mix;
  std::uint64_t position = 0;
  for (auto _ : state) {
    for (std::uint64_t chunk = 0; chunk < 100; ++chunk, position += 480) {
      for (std::size_t source = 0; source < 3; ++source) {
        mix.mix(AudioChunk{chunks[source], source, position}, 0.8f);
      }
      const std::uint64_t newest = mix.newest();
      if (auto block = mix.release(newest > 4800 ? newest - 4800 : 0)) {
        benchmark::DoNotOptimize(block->pcm.data());
      }
    }
  }
}
BENCHMARK(BM_MixThreeSources)->Unit(benchmark::kMillisecond);

void BM_MixThreeSourcesTwoSidecars(benchmark::State& state) {
  const std::filesystem::path dir = temp_dir();
  const auto media = dl::recorder::default_media_platform();
  std::vector<std::vector<std::vector<std::int16_t>>> second(3);
  for (std::size_t source = 0; source < 3; ++source) {
    for (std::uint64_t chunk = 0; chunk < 100; ++chunk) {
      second[source].push_back(tone(300.0 + 200 * source, chunk * 480, 480));
    }
  }
  MixAccumulator mix;
  dl::recorder::SidecarSlot slots[2];
  std::uint64_t position = 0;
  std::uint64_t released = 0;
  for (auto _ : state) {
    for (std::uint64_t chunk = 0; chunk < 100; ++chunk, position += 480) {
      for (std::size_t source = 0; source < 3; ++source) {
        AudioChunk piece{second[source][chunk], source, position};
        mix.mix(piece, 0.8f);
        if (source < 2) {
          dl::recorder::write_sidecar_chunk(
              slots[source], dir / ("bench." + std::to_string(source) + ".m4a"), piece, 0, media);
        }
      }
      const std::uint64_t newest = mix.newest();
      if (auto block = mix.release(newest > 4800 ? newest - 4800 : 0)) {
        released += block->pcm.size() / 4;
        benchmark::DoNotOptimize(block->pcm.data());
      }
    }
  }
  for (auto& slot : slots) {
    if (slot.writer) (void)slot.writer->finalize();
  }
  state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()));
  state.counters["released_frames"] = static_cast<double>(released);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_MixThreeSourcesTwoSidecars)->Unit(benchmark::kMillisecond)->MinTime(3.0);

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

void BM_AvDrift10Min(benchmark::State& state) {
  const double ppm = static_cast<double>(state.range(0));
  constexpr double kSeconds = 600;
  constexpr std::uint64_t kPacket = 480;
  const std::filesystem::path dir = temp_dir();
  const std::filesystem::path file = dir / "drift.mp4";
  double worst_ms = 0;
  double worst_video_ms = 0;
  for (auto _ : state) {
    auto writer = dl::recorder::create_cpu_sink_writer(file, 64, 64, 64, 64, 30, "low", true, false,
                                                       dl::recorder::default_media_platform());
    if (!writer) {
      state.SkipWithError(writer.error().text().c_str());
      return;
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<double> late(0.0, 0.015);
    dl::recorder::ChunkPlacer placer;
    MixAccumulator mix;
    std::vector<std::uint8_t> pixels(64 * 64 * 4, 40);
    std::uint64_t next_frame = 0;
    auto write_block = [&](dl::recorder::MixBlock block) {
      (void)dl::recorder::write_pcm_sample(**writer, 1, block.pcm.data(), block.pcm.size(),
                                           block.start, block.duration);
    };
    // Video frames due up to `session_s`, each stamped with its session time.
    auto write_frames = [&](double session_s) {
      for (; next_frame / 30.0 <= session_s; ++next_frame) {
        const std::int64_t time = static_cast<std::int64_t>(next_frame) * 10'000'000 / 30;
        (void)(*writer)->write_sample(0, pixels.data(), pixels.size(), time, 333'333);
      }
    };
    std::vector<double> clicks;  // session seconds of each captured click
    const std::uint64_t packets = static_cast<std::uint64_t>(kSeconds * 100);
    for (std::uint64_t k = 0; k < packets; ++k) {
      // Source frame k * 480 is captured at this session time.
      const double captured = (k * kPacket / 48000.0) / (1.0 + ppm / 1e6);
      double arrival = captured + 0.010 + late(random);
      if (k % 3000 == 2999) arrival += 0.120;  // a stall every 30 s
      std::vector<std::int16_t> samples(kPacket * 2, 0);
      // A 1 ms click at the start of every minute of source frames.
      const std::uint64_t first = k * kPacket;
      if (first % (48000 * 60) == 0 && first > 0) {
        for (std::size_t i = 0; i < 48; ++i) samples[i * 2] = samples[i * 2 + 1] = 30000;
        clicks.push_back(captured);
      }
      const auto now_frames = static_cast<std::uint64_t>(arrival * 48000);
      const auto device_frames = static_cast<std::uint64_t>(captured * 48000);
      AudioChunk chunk{std::move(samples), 0, 0};
      chunk.position = placer.place(kPacket, now_frames, device_frames);
      mix.mix(chunk, 1.0f);
      const std::uint64_t newest = mix.newest();
      if (auto block = mix.release(newest > 4800 ? newest - 4800 : 0))
        write_block(std::move(*block));
      write_frames(arrival);
    }
    if (auto block = mix.release(mix.newest())) write_block(std::move(*block));
    if (auto finished = (*writer)->finalize(); !finished) {
      state.SkipWithError(finished.error().text().c_str());
      return;
    }

    // The file's audio: where each click lies, from the stream's start time.
    const std::string quoted = "'" + file.string() + "'";
    const double audio_start = std::strtod(
        run("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 " +
            quoted)
            .c_str(),
        nullptr);
    const std::string raw =
        run("ffmpeg -v error -i " + quoted + " -map 0:a:0 -f s16le -ac 1 -ar 48000 - 2>/dev/null");
    std::vector<double> found;
    const std::size_t samples = raw.size() / 2;
    for (std::size_t i = 0; i < samples; ++i) {
      auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                             (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
      if (std::abs(value) > 15000) {
        found.push_back(audio_start + static_cast<double>(i) / 48000.0);
        i += 48000;  // one click a minute
      }
    }
    // The file's video: the frame at each click's session time.
    const std::string frames =
        run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
            "-of csv=p=0 " +
            quoted);
    std::vector<double> video;
    for (const char* p = frames.c_str(); *p != '\0';) {
      char* end = nullptr;
      double t = std::strtod(p, &end);
      if (end == p) break;
      video.push_back(t);
      p = end;
      while (*p == '\n' || *p == '\r') ++p;
    }
    if (found.size() != clicks.size() || video.empty()) {
      state.SkipWithError(
          ("clicks found " + std::to_string(found.size()) + " of " + std::to_string(clicks.size()))
              .c_str());
      return;
    }
    for (std::size_t i = 0; i < clicks.size(); ++i) {
      worst_ms = std::max(worst_ms, std::abs(found[i] - clicks[i]) * 1000);
      // The video frame written for that session time, as the file says.
      const auto index = static_cast<std::size_t>(std::floor(clicks[i] * 30));
      if (index < video.size()) {
        worst_video_ms = std::max(worst_video_ms, std::abs(video[index] - index / 30.0) * 1000);
      }
    }
  }
  state.counters["max_av_offset_ms"] = worst_ms;
  state.counters["max_video_offset_ms"] = worst_video_ms;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_AvDrift10Min)->Arg(0)->Arg(50)->Arg(-50)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
