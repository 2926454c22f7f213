// The rewrite after a stop on a 40-minute recording: defragment_fmp4 then
// coalesce_fmp4 on a fragmented 160×90 10 fps H.264 file with a fragment per
// second (2,400 fragments, 24,000 samples). The rewrite reads box headers and
// fragment boxes only, never the media, so its cost follows the number of
// fragments and samples; the file is made once with the ffmpeg program and
// copied before each run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/mp4/fmp4.hpp"

namespace {

namespace fs = std::filesystem;

fs::path make_recording(const fs::path& dir) {
  const fs::path file = dir / "fragmented.mp4";
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x90:rate=10 -t 2400 "
      "-c:v libx264 -preset ultrafast -g 10 -movflags +frag_keyframe+empty_moov+default_base_moof "
      "-frag_duration 1000000 -f mp4 '" +
      file.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return file;
}

void BM_RewriteFortyMinutes(benchmark::State& state) {
  char pattern[] = "/tmp/dl-bench-rewrite-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  const fs::path source = make_recording(dir);
  if (source.empty()) {
    state.SkipWithError("ffmpeg could not make the recording");
    fs::remove_all(dir);
    return;
  }
  const fs::path file = dir / "rewritten.mp4";
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(source, file, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto duration = dl::platform::mp4::defragment_fmp4(file);
    auto folded = dl::platform::mp4::coalesce_fmp4(file);
    if (!duration || !folded || !*folded) {
      state.SkipWithError("the rewrite failed");
      break;
    }
    benchmark::DoNotOptimize(*duration);
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(source)) / 1e6;
  fs::remove_all(dir);
}
BENCHMARK(BM_RewriteFortyMinutes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
