// bench_upload [--benchmark_filter=...]: uploads a sparse 2 GB video (set
// DL_BENCH_UPLOAD_BYTES to change the size) through the whole pipeline to the
// fake service over loopback TLS. Counters: MB/s (10^6 bytes per second) and,
// for the limited run, the deviation from the limit in percent. The peer is
// the curl tool's PUT of the same file to the same storage.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cloud/auth.hpp"
#include "cloud/endpoint.hpp"
#include "cloud/upload/upload_driver.hpp"
#include "commands/library_cell.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "net/http.hpp"
#include "platform/secret/fake_secret_store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/fake_uploads.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace dl;

std::uint64_t video_bytes() {
  if (const char* text = std::getenv("DL_BENCH_UPLOAD_BYTES")) return std::strtoull(text, nullptr, 10);
  return 2ull << 30;
}

struct World {
  testing::TestCa ca;
  testing::FakeService service{ca};
  testing::FakeUploads uploads{ca, service, {16ull << 20, true}};
  testing::TempDir dir{"dl-bench-upload"};
  std::unique_ptr<runtime::Runtime> rt;
  runtime::Locked<library::LibraryDb> db;
  std::filesystem::path video;
  int next = 0;

  World() {
    cloud::set_service_origin(service.origin());
    net::set_http_settings({ca.ca_file(), false});
    auto store = std::make_shared<platform::FakeSecretStore>();
    cloud::install_credential_store([store] {
      return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(store);
    });
    cloud::store_auth_token_cached("bench-token");
    service.route("GET", "/api/v1/me", [](const testing::FakeRequest&) {
      return testing::FakeReply::data(R"({"id":7,"name":"Ana"})");
    });
    video = dir.path() / "video.mp4";
    const int fd = ::open(video.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(video_bytes())) != 0) std::abort();
    ::close(fd);
    auto opened = commands::open_library_cell(dir.path() / "library.db");
    if (!opened) std::abort();
    db = std::move(*opened);
    rt = std::move(*runtime::Runtime::start({.worker_threads = 2}));
  }

  std::string add() {
    const std::string id = "bench-" + std::to_string(++next);
    auto guard = db->lock();
    library::ActiveRecording rec;
    rec.id = id;
    rec.content_type = "raid";
    rec.title = "bench";
    rec.started_at = 1'700'000'000'000;
    (void)library::insert_recording(**guard, rec);
    library::FinishArgs finish;
    finish.id = id;
    finish.file_path = video.string();
    finish.ended_at = rec.started_at + 1000;
    (void)library::finish_recording(**guard, finish);
    return id;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void run_upload(benchmark::State& state, std::uint32_t limit_kib) {
  World& w = world();
  for (auto _ : state) {
    const std::string id = w.add();
    cloud::UploadServices services;
    services.db = w.db;
    services.uploads = cloud::new_transfer_registry();
    services.upload_rate_limit = runtime::make_atomic<std::uint32_t>(limit_kib);
    services.start_tracks = [](std::string, std::string, std::uint64_t, std::uint8_t) {};
    const auto start = std::chrono::steady_clock::now();
    auto result = w.rt->block_on(cloud::run_cloud_upload(services, id, std::nullopt));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !std::holds_alternative<cloud::UploadOutcome::Processing>(result->value)) {
      state.SkipWithError("the upload did not finish");
      return;
    }
    state.SetIterationTime(secs);
    const double rate = static_cast<double>(video_bytes()) / secs;
    state.counters["MB/s"] = rate / 1e6;
    if (limit_kib != 0) {
      const double wanted = limit_kib * 1024.0;
      state.counters["limit_MB/s"] = wanted / 1e6;
      state.counters["off_limit_%"] = (rate - wanted) / wanted * 100.0;
    }
  }
}

void BM_UploadUnlimited(benchmark::State& state) { run_upload(state, 0); }
void BM_UploadLimited100MiB(benchmark::State& state) { run_upload(state, 100 * 1024); }

// The peer: curl's PUT of the same file as one object to the same storage.
void BM_PeerCurlPut(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int code = testing::run_command(
        {"curl", "-s", "-o", "/dev/null", "--cacert", w.ca.ca_file().string(), "-T",
         w.video.string(), w.uploads.storage_origin() + "/store/peer/1"});
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(secs);
    state.counters["MB/s"] = static_cast<double>(video_bytes()) / secs / 1e6;
  }
}

BENCHMARK(BM_UploadUnlimited)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PeerCurlPut)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadLimited100MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
