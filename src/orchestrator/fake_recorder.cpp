#include "orchestrator/fake_recorder.hpp"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <system_error>

namespace dl::orchestrator {
namespace {

namespace fs = std::filesystem;

std::int64_t epoch_ms(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string local_stamp(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

// An ftyp box followed by an empty free box: a few bytes that identify the
// file as MP4 without any media in it.
constexpr unsigned char kPlaceholder[] = {
    0,   0,   0,   24,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
    'i', 's', 'o', 'm', 'm', 'p', '4', '1', 0,   0,   0,   8,   'f', 'r', 'e', 'e',
};

}  // namespace

FakeRecorder::FakeRecorder(fs::path recordings_dir, runtime::Clock& clock)
    : recordings_dir_(std::move(recordings_dir)), clock_(clock) {}

boost::asio::awaitable<Result<void, recorder::BackendError>> FakeRecorder::start_recording(
    std::optional<std::string> folder, std::uint32_t lead_in_secs) {
  std::lock_guard lock(mutex_);
  if (fail_starts_) co_return Err(recorder::BackendError{"start refused (scripted)"});
  if (running_) co_return Err(recorder::BackendError{"already recording"});
  write_failure_.reset();
  refused_start_ = false;
  const std::int64_t now = epoch_ms(clock_.wall_now());
  const fs::path dir = folder ? recordings_dir_ / *folder : recordings_dir_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // A folder that cannot be written refuses the recording's first write.
    write_failure_ = fmt::format("cannot write {}: {}", dir.string(), ec.message());
    refused_start_ = true;
    co_return Err(recorder::BackendError{*write_failure_});
  }
  const std::string stem = "recording_" + local_stamp(now);
  fs::path path = dir / (stem + ".mp4");
  for (int n = 2; fs::exists(path, ec); ++n) path = dir / fmt::format("{}_{}.mp4", stem, n);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(kPlaceholder), sizeof kPlaceholder);
  if (!out) co_return Err(recorder::BackendError{"cannot write " + path.string()});
  running_ = Running{path.string(), now, lead_in_secs, armed_};
  calls_.push_back("start " + path.string());
  co_return Ok();
}

boost::asio::awaitable<Result<recorder::FinishedRecording, recorder::BackendError>>
FakeRecorder::stop_recording() {
  co_return finish("stop");
}

boost::asio::awaitable<Result<recorder::FinishedRecording, recorder::BackendError>>
FakeRecorder::discard_recording() {
  co_return finish("discard");
}

Result<recorder::FinishedRecording, recorder::BackendError> FakeRecorder::finish(
    std::string_view call) {
  std::lock_guard lock(mutex_);
  if (!running_) return Err(recorder::BackendError{"nothing is recording"});
  const std::int64_t length = epoch_ms(clock_.wall_now()) - running_->started_ms;
  recorder::FinishedRecording done;
  done.file_path = running_->path;
  done.tech.fps = 60;
  done.tech.width = 1920;
  done.tech.height = 1080;
  done.tech.encoder = "placeholder";
  done.tech.path = "cpu";
  done.tech.quality = "high";
  done.tech.first_frame_epoch_ms = running_->started_ms - lead_of(*running_);
  calls_.push_back(fmt::format("{} {} {}", call, running_->path, length));
  running_.reset();
  return done;
}

std::optional<std::int64_t> FakeRecorder::video_lead_ms() {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return lead_of(*running_);
}

boost::asio::awaitable<bool> FakeRecorder::is_recording() {
  std::lock_guard lock(mutex_);
  co_return running_.has_value();
}

boost::asio::awaitable<Result<std::string, recorder::BackendError>> FakeRecorder::start_preview() {
  co_return Err(recorder::BackendError{"no preview without capture"});
}

boost::asio::awaitable<void> FakeRecorder::stop_preview() { co_return; }

void FakeRecorder::update_cover_slots(std::vector<config::CoverSlot>) {}

boost::asio::awaitable<void> FakeRecorder::set_armed(bool armed) {
  std::lock_guard lock(mutex_);
  if (!running_) armed_ = armed;
  calls_.push_back(fmt::format("armed {}", armed ? 1 : 0));
  co_return;
}

std::optional<std::string> FakeRecorder::status_text() {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->path;
}

std::optional<std::string> FakeRecorder::write_failure() {
  std::lock_guard lock(mutex_);
  if (!running_ && !refused_start_) return std::nullopt;
  return write_failure_;
}

void FakeRecorder::fail_writes(std::string reason) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(reason);
}

void FakeRecorder::fail_starts(bool fail) {
  std::lock_guard lock(mutex_);
  fail_starts_ = fail;
}

std::vector<std::string> FakeRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace dl::orchestrator
