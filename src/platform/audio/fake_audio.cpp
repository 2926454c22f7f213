/*
 * Simulates an audio system in memory so that code using AudioSystem can be driven without a sound
 * server. Setup calls fill a shared State with devices, processes and requested failures; opens
 * and listings read it under its mutex. Each capture is a ToneCapture that holds its own
 * shared_ptr to that State, so it sees a process end or a query failure after it was opened and
 * may outlive the system object. Packets are paced by the steady clock from the moment of opening,
 * and release_packet() is the call that moves a capture on to its next packet.
 */
#include "platform/audio/fake_audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace dl::platform::audio {

// Shared by the system object and its open captures through shared_ptr. The atomics can be read
// without the mutex; the containers and the failure count cannot.
struct FakeAudioSystem::State {
  std::mutex mutex;
  std::vector<FakeDevice> devices;                 // guarded by mutex
  std::map<std::uint32_t, FakeProcess> processes;  // guarded by mutex
  // Kept apart from `processes`, so an ended process keeps its entry. Looking up an unknown pid
  // with [] inserts false, which counts as not ended.
  std::map<std::uint32_t, bool> ended;             // guarded by mutex
  int failing_opens = 0;                           // guarded by mutex
  AudioStage failing_stage = AudioStage::Initialize;
  std::atomic<bool> failing_queries{false};
  std::atomic<int> opens{0};
  std::atomic<std::uint32_t> own_pid{100};

  // Requires the mutex. Uses up one requested failure per call: after fail_opens(2, stage) the
  // next two opens fail, whether capture or render, and the third goes through.
  std::optional<AudioError> take_open_failure() {
    if (failing_opens == 0) return std::nullopt;
    --failing_opens;
    return AudioError{failing_stage, "scripted failure"};
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds divided by 100 give the 100 ns units of CapturePacket::time.
std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

// Delivers the tone in 10 ms packets as real time passes.
class ToneCapture final : public CaptureStream {
 public:
  ToneCapture(std::shared_ptr<FakeAudioSystem::State> state, StreamFormat format, FakeTone tone,
              std::optional<std::uint32_t> pid)
      : state_(std::move(state)), format_(format), tone_(tone), pid_(pid), opened_(Clock::now()) {}

  const StreamFormat& format() const override { return format_; }

  // Announces one 10 ms packet once that much time has passed beyond what was released. At 48 kHz,
  // 25 ms after opening, 1200 frames are due: with 480 delivered the next 480 are announced, with
  // 960 delivered the answer is 0. A late reader gets the backlog packet by packet, as nothing is
  // skipped.
  Result<std::uint32_t, AudioError> next_packet_size() override {
    if (state_->failing_queries.load())
      return Err(AudioError{AudioStage::Query, "scripted query failure"});
    if (pid_) {
      std::lock_guard lock(state_->mutex);
      if (state_->ended[*pid_]) return 0u;
    }
    const std::uint64_t packet = format_.rate / 100;
    auto due = static_cast<std::uint64_t>(
        std::chrono::duration<double>(Clock::now() - opened_).count() * format_.rate);
    return due >= delivered_ + packet ? static_cast<std::uint32_t>(packet) : 0u;
  }

  // Builds the packet from delivered_ alone, so calling it again before release_packet() gives the
  // same samples and time. The data points into bytes_ and lasts until the next call.
  Result<CapturePacket, AudioError> get_packet() override {
    const std::uint32_t frames = format_.rate / 100;
    const std::uint32_t sample_bytes = format_.bits / 8;
    bytes_.assign(std::size_t{frames} * format_.channels * sample_bytes, 0);
    for (std::uint32_t f = 0; f < frames; ++f) {
      // Time counts from the start of the stream, not of the packet, so the sine runs on without a
      // jump at packet borders.
      double t = static_cast<double>(delivered_ + f) / format_.rate;
      double value = tone_.amplitude * std::sin(2.0 * M_PI * tone_.frequency * t);
      for (std::uint32_t c = 0; c < format_.channels; ++c) {
        std::uint8_t* at = bytes_.data() + (std::size_t{f} * format_.channels + c) * sample_bytes;
        if (format_.is_float) {
          float v = static_cast<float>(value);
          std::memcpy(at, &v, 4);
        } else if (format_.bits == 16) {
          // Truncates toward zero: a value of 0.5 becomes 16383. The amplitude must not exceed
          // 1.0, or the product leaves the 16-bit range.
          auto v = static_cast<std::int16_t>(value * 32767.0);
          std::memcpy(at, &v, 2);
        } else {
          auto v = static_cast<std::int32_t>(value * 2147483647.0);
          std::memcpy(at, &v, 4);
        }
      }
    }
    CapturePacket packet;
    packet.data = bytes_.data();
    packet.frames = frames;
    // Derived from the frame count rather than the current time, so stamps are exactly one packet
    // apart: 480 frames at 48 kHz add 100,000 units, which is 10 ms.
    packet.time =
        ticks(opened_) + static_cast<std::int64_t>(delivered_ * 10'000'000 / format_.rate);
    return packet;
  }

  // Moves the stream position on; without this call the same packet is announced again.
  void release_packet() override { delivered_ += format_.rate / 100; }

 private:
  std::shared_ptr<FakeAudioSystem::State> state_;
  StreamFormat format_;
  FakeTone tone_;
  std::optional<std::uint32_t> pid_;
  Clock::time_point opened_;
  std::uint64_t delivered_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Takes whatever is written; the buffer drains as real time passes.
class SilentRender final : public RenderStream {
 public:
  // The size is in frames at 48 kHz: 200 ms gives 9600.
  explicit SilentRender(std::uint32_t buffer_ms) : buffer_(48000 * buffer_ms / 1000) {}
  const StreamFormat& format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_; }
  // The queue counts as empty at any moment, so a caller may write a full buffer each time.
  Result<std::uint32_t, AudioError> padding_frames() override { return 0u; }
  Result<void, AudioError> write(const std::uint8_t*, std::size_t) override { return Ok(); }

 private:
  StreamFormat format_{48000, 2, 16, false};
  std::uint32_t buffer_;
};

}  // namespace

FakeAudioSystem::FakeAudioSystem() : state_(std::make_shared<State>()) {}
FakeAudioSystem::~FakeAudioSystem() = default;

void FakeAudioSystem::add_device(FakeDevice device) {
  std::lock_guard lock(state_->mutex);
  state_->devices.push_back(std::move(device));
}

// Adding a pid again replaces its entry and marks it as running. Captures already open keep the
// tone they copied when they were opened.
void FakeAudioSystem::add_process(FakeProcess process) {
  std::lock_guard lock(state_->mutex);
  state_->ended[process.pid] = false;
  state_->processes[process.pid] = std::move(process);
}

void FakeAudioSystem::end_process(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->ended[pid] = true;
}

// Replaces what is left of an earlier request instead of adding to it; a count of 0 cancels it.
void FakeAudioSystem::fail_opens(int count, AudioStage stage) {
  std::lock_guard lock(state_->mutex);
  state_->failing_opens = count;
  state_->failing_stage = stage;
}

void FakeAudioSystem::fail_queries(bool failing) { state_->failing_queries = failing; }

int FakeAudioSystem::capture_opens() const { return state_->opens.load(); }

// Opens for an unknown pid too, which then plays the default tone. The failure check comes first,
// so a failed open is not counted.
Result<std::unique_ptr<CaptureStream>, AudioError> FakeAudioSystem::open_process_capture(
    std::uint32_t pid, std::uint32_t) {
  std::lock_guard lock(state_->mutex);
  if (auto failure = state_->take_open_failure()) return Err(*failure);
  auto found = state_->processes.find(pid);
  FakeTone tone = found != state_->processes.end() ? found->second.tone : FakeTone{};
  ++state_->opens;
  return std::unique_ptr<CaptureStream>(
      std::make_unique<ToneCapture>(state_, StreamFormat{48000, 2, 16, false}, tone, pid));
}

// Without an id the first device added is used. An unknown id, or an empty device list, gives an
// Endpoint error.
Result<std::unique_ptr<CaptureStream>, AudioError> FakeAudioSystem::open_device_capture(
    const std::optional<std::string>& device_id, std::uint32_t) {
  std::lock_guard lock(state_->mutex);
  if (auto failure = state_->take_open_failure()) return Err(*failure);
  if (state_->devices.empty()) return Err(AudioError{AudioStage::Endpoint, "no capture device"});
  const FakeDevice* device = &state_->devices.front();
  if (device_id) {
    auto found = std::find_if(state_->devices.begin(), state_->devices.end(),
                              [&](const FakeDevice& d) { return d.id == *device_id; });
    if (found == state_->devices.end()) {
      return Err(AudioError{AudioStage::Endpoint, "no capture device '" + *device_id + "'"});
    }
    device = &*found;
  }
  ++state_->opens;
  return std::unique_ptr<CaptureStream>(
      std::make_unique<ToneCapture>(state_, device->format, device->tone, std::nullopt));
}

// Uses up a requested failure like the captures do, but does not add to `opens`, which counts
// captures alone.
Result<std::unique_ptr<RenderStream>, AudioError> FakeAudioSystem::open_default_render(
    std::uint32_t buffer_ms) {
  std::lock_guard lock(state_->mutex);
  if (auto failure = state_->take_open_failure()) return Err(*failure);
  return std::unique_ptr<RenderStream>(std::make_unique<SilentRender>(buffer_ms));
}

// Lists a playing process once, in ascending pid order because the map is sorted by pid.
Result<std::vector<std::uint32_t>, AudioError> FakeAudioSystem::list_playback_processes() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, process] : state_->processes) {
    if (process.plays && !state_->ended[pid]) pids.push_back(pid);
  }
  return pids;
}

Result<std::vector<CaptureDevice>, AudioError> FakeAudioSystem::list_capture_devices() {
  std::lock_guard lock(state_->mutex);
  std::vector<CaptureDevice> devices;
  for (const FakeDevice& device : state_->devices) devices.push_back({device.id, device.name});
  return devices;
}

// An ended process has no path even though its entry remains, as if its process table entry were
// gone.
std::optional<std::string> FakeAudioSystem::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->processes.find(pid);
  if (found == state_->processes.end() || state_->ended[pid]) return std::nullopt;
  return found->second.image_path;
}

bool FakeAudioSystem::process_running(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  return state_->processes.count(pid) != 0 && !state_->ended[pid];
}

// Map order provides the ascending pid order that the interface promises.
std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeAudioSystem::process_parents() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& [pid, process] : state_->processes) {
    if (!state_->ended[pid]) pairs.emplace_back(pid, process.parent);
  }
  return pairs;
}

std::uint32_t FakeAudioSystem::own_pid() { return state_->own_pid.load(); }

void FakeAudioSystem::set_own_pid(std::uint32_t pid) { state_->own_pid = pid; }

}  // namespace dl::platform::audio
