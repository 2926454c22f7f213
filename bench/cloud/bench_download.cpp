// A 2 GB recording fetched over loopback TLS from the fake service: the whole
// file in one run, a run cut at 1 GB and resumed, and curl fetching the same
// link as the yardstick. Run by hand: build/bench/cloud/bench_download
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "cloud/download/download.hpp"
#include "cloud/endpoint.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/fake_storage.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using dl::testing::FakeReply;
using dl::testing::FakeRequest;
constexpr std::uint64_t kSize = 2'000'000'000;

struct Rig {
  dl::testing::TestCa ca;
  dl::testing::FakeService service{ca};
  dl::testing::FakeStorage video{service, "/storage/bench.mp4", kSize, 42};
  std::unique_ptr<dl::runtime::Runtime> runtime;
  fs::path folder = fs::temp_directory_path() / "dl-bench-download";

  Rig() {
    dl::cloud::set_service_origin(service.origin());
    dl::net::set_http_settings({ca.ca_file(), false});
    service.route("GET", "/api/v1/recordings/bench/download", [this](const FakeRequest&) {
      return FakeReply::data(R"({"url":")" + video.url() + R"(","size_bytes":)" +
                             std::to_string(kSize) +
                             R"(,"content_type":"video/mp4","expires_at":"x"})");
    });
    runtime = std::move(*dl::runtime::Runtime::start({.worker_threads = 2}));
    fs::create_directories(folder);
  }
  ~Rig() {
    runtime->shutdown();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  dl::Result<dl::cloud::VideoFetchResult, dl::cloud::CloudError> fetch(
      const fs::path& target, dl::cloud::DownloadTuning tuning) {
    auto task = [](fs::path into, dl::cloud::DownloadTuning with)
        -> dl::runtime::Task<dl::Result<dl::cloud::VideoFetchResult, dl::cloud::CloudError>> {
      auto [control, watch] = dl::cloud::new_transfer_control();
      co_return co_await dl::cloud::fetch_recording_video(
          dl::cloud::new_cloud_client_with_token("bench"), with, watch, "bench", into, {});
    };
    return runtime->block_on(task(target, std::move(tuning)));
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

void BM_Download2GB(benchmark::State& state) {
  Rig& r = rig();
  const fs::path target = r.folder / "whole.mp4";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(dl::cloud::build_download_temp_name(target), ec);
    auto done = r.fetch(target, {});
    if (!done || done->kind != dl::cloud::VideoFetchResult::Kind::Done) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::error_code ec;
  fs::remove(dl::cloud::build_download_temp_name(target), ec);
}

void BM_ResumeAfterCutAt1GB(benchmark::State& state) {
  Rig& r = rig();
  const fs::path target = r.folder / "resumed.mp4";
  const fs::path part = dl::cloud::build_download_temp_name(target);
  std::uint64_t refetched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(part, ec);
    r.video.cut_next_after(kSize / 2);
    dl::cloud::DownloadTuning once;
    once.range_attempts = 1;
    auto cut = r.fetch(target, once);
    const std::uint64_t kept = fs::file_size(part, ec);
    state.ResumeTiming();
    if (!cut || cut->kind != dl::cloud::VideoFetchResult::Kind::Interrupted) {
      state.SkipWithError("the cut did not interrupt");
      return;
    }
    auto done = r.fetch(target, {});
    if (!done || done->kind != dl::cloud::VideoFetchResult::Kind::Done) {
      state.SkipWithError("resume failed");
      return;
    }
    const auto ranges = r.video.ranges();
    const std::string expected = "bytes=" + std::to_string(kept) + "-";
    if (ranges.empty() || ranges.back() != expected) refetched += kept;
    state.counters["kept_at_cut_MB"] = static_cast<double>(kept) / 1e6;
  }
  state.counters["refetched_bytes"] = static_cast<double>(refetched);
  std::error_code ec;
  fs::remove(part, ec);
}

void BM_CurlPeer2GB(benchmark::State& state) {
  Rig& r = rig();
  const fs::path out = r.folder / "curl.mp4";
  const std::string command = "curl -s --cacert '" + r.ca.ca_file().string() + "' -o '" +
                              out.string() + "' '" + r.video.url() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::error_code ec;
  fs::remove(out, ec);
}

BENCHMARK(BM_Download2GB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlPeer2GB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ResumeAfterCutAt1GB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
