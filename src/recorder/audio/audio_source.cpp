#include "recorder/audio/audio_source.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "recorder/audio/audio_convert.hpp"
#include "recorder/threads/realtime_threads.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr const char* kTarget = "dusklanterns::recorder::audio";
constexpr std::uint32_t kLoopbackBufferMs = 200;
constexpr std::uint32_t kDeviceBufferMs = 1000;
constexpr std::uint64_t kAppendWindow = 960;         // 20 ms
constexpr std::uint64_t kDeviceTimeWindow = 96'000;  // 2 s
constexpr int kFailuresBeforeReconnect = 200;

std::int64_t steady_ticks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

struct Opened {
  std::unique_ptr<pa::CaptureStream> stream;
  std::optional<std::uint32_t> pid;  // Process sources: checked every 2 s
};
struct NotRunning {};
using OpenOutcome = std::variant<Opened, NotRunning, std::string>;

OpenOutcome open_process_source(SourceThreadArgs& args) {
  pa::AudioSystem& system = *args.env.system;
  const AudioSource& source = args.source;
  std::optional<std::uint32_t> pid;
  if (source.pid) {
    auto name = process_exe_name(system, *source.pid);
    if (name && same_exe_ascii(*name, source.exe)) pid = source.pid;
  }
  if (!pid) pid = find_pids_by_exe(system, source.exe);
  if (!pid) {
    DL_DEBUG(kTarget, "audio source '{}': process '{}' not running", source.label, source.exe);
    return NotRunning{};
  }
  auto stream = system.open_process_capture(*pid, kLoopbackBufferMs);
  if (!stream) {
    const pa::AudioError& error = stream.error();
    switch (error.stage) {
      case pa::AudioStage::Initialize:
        return fmt::format("{} Initialize: {}", source.label, error.message);
      case pa::AudioStage::Start:
        return fmt::format("Start: {}", error.message);
      default:
        return fmt::format("{} process loopback: {}", source.label, error.message);
    }
  }
  DL_INFO(kTarget, "audio source '{}' = pid {} ({}) @ 48kHz 16-bit", source.label, *pid,
          source.exe);
  return Opened{std::move(*stream), pid};
}

OpenOutcome open_device_source(SourceThreadArgs& args) {
  const AudioSource& source = args.source;
  auto stream = open_capture_device(*args.env.system, source.device_id, kDeviceBufferMs);
  if (!stream) {
    const pa::AudioError& error = stream.error();
    switch (error.stage) {
      case pa::AudioStage::Connect:
        return fmt::format("MMDeviceEnumerator: {}", error.message);
      case pa::AudioStage::Endpoint:
        return fmt::format("{} endpoint: {}", source.label, error.message);
      case pa::AudioStage::MixFormat:
        return fmt::format("GetMixFormat: {}", error.message);
      case pa::AudioStage::Initialize:
        return fmt::format("{} Initialize: {}", source.label, error.message);
      default:
        return fmt::format("Start: {}", error.message);
    }
  }
  const pa::StreamFormat& format = (*stream)->format();
  DL_INFO(kTarget, "audio source '{}' {}Hz×{}ch float={}", source.label, format.rate,
          format.channels, format.is_float ? "true" : "false");
  return Opened{std::move(*stream), std::nullopt};
}

}  // namespace

AudioEnv default_audio_env() {
  return AudioEnv{&pa::default_audio_system(), default_media_platform()};
}

// --- Process lookups ---

std::optional<std::string> process_image_path_of(pa::AudioSystem& system, std::uint32_t pid) {
  return system.process_image_path(pid);
}

std::optional<std::string> process_exe_name(pa::AudioSystem& system, std::uint32_t pid) {
  auto path = process_image_path_of(system, pid);
  if (!path) return std::nullopt;
  std::size_t cut = path->find_last_of("\\/");
  return cut == std::string::npos ? *path : path->substr(cut + 1);
}

std::optional<std::uint32_t> find_pids_by_exe(pa::AudioSystem& system, std::string_view name) {
  const std::string wanted = utf8_lower(name);
  for (const auto& [pid, parent] : system.process_parents()) {
    auto exe = process_exe_name(system, pid);
    if (exe && utf8_lower(*exe) == wanted) return pid;
  }
  return std::nullopt;
}

bool same_exe_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// --- Connection pieces ---

double chunk_rms(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (std::int16_t s : samples) {
    double v = s / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

bool NoiseGate::apply(std::vector<std::int16_t>& samples, float threshold, Clock::time_point now) {
  const auto rms = static_cast<float>(chunk_rms(samples));
  if (rms >= threshold) {
    open_ = true;
    hold_until_.reset();
    return true;
  }
  if (open_) {
    if (!hold_until_) hold_until_ = now + 200ms;
    if (now < *hold_until_) return true;
    open_ = false;
    hold_until_.reset();
  }
  std::fill(samples.begin(), samples.end(), 0);
  return false;
}

std::uint64_t ChunkPlacer::place(std::uint64_t frames, std::uint64_t now_frames,
                                 std::optional<std::uint64_t> device_frames) {
  std::uint64_t candidate = now_frames > frames ? now_frames - frames : 0;
  if (device_frames && *device_frames <= now_frames &&
      now_frames - *device_frames <= kDeviceTimeWindow) {
    candidate = *device_frames;
  }
  std::uint64_t position = candidate;
  if (expected_ && candidate <= *expected_ + kAppendWindow) position = *expected_;
  expected_ = position + frames;
  return position;
}

std::uint64_t frames_since(SessionOrigin origin, std::chrono::steady_clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - origin).count();
  double frames = seconds * kAudioRate;
  if (!(frames > 0)) return 0;
  if (frames >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

// --- Threads ---

void spawn_audio_source_thread(SourceThreadArgs args) {
  std::string label = args.source.label;
  auto shared = std::make_shared<SourceThreadArgs>(std::move(args));
  auto thread = runtime::spawn_thread({.name = ""},
                                      [shared] { audio_source_thread_main(std::move(*shared)); });
  if (!thread) {
    DL_WARN(kTarget, "audio source '{}' not started: {}", label, thread.error().text());
    return;
  }
  thread->detach();
}

void audio_source_thread_main(SourceThreadArgs args) {
  MmcssRegistration registration = register_mmcss_thread(MmcssTask::ProAudio);
  if (auto error = audio_process_loopback(args)) {
    DL_WARN(kTarget, "audio source ended: {}", *error);
  }
  revert_mmcss_thread(registration);
}

std::optional<std::string> audio_process_loopback(SourceThreadArgs& args) {
  bool waited = false;
  for (;;) {
    if (args.stop->load(std::memory_order_acquire)) return std::nullopt;
    OpenOutcome outcome = args.source.kind == AudioSourceKind::Process ? open_process_source(args)
                                                                       : open_device_source(args);
    if (auto* opened = std::get_if<Opened>(&outcome)) {
      bool reconnect = run_audio_source_loop(*opened->stream, args, opened->pid);
      opened->stream.reset();
      if (!reconnect) return std::nullopt;
    } else if (auto* error = std::get_if<std::string>(&outcome)) {
      if (!waited) return *error;
    }
    for (int pause = 0; pause < 20; ++pause) {
      if (args.stop->load(std::memory_order_acquire)) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    waited = true;
    DL_INFO(kTarget, "audio '{}': reconnecting", args.source.label);
  }
}

bool run_audio_source_loop(pa::CaptureStream& stream, SourceThreadArgs& args,
                           std::optional<std::uint32_t> pid) {
  using Clock = std::chrono::steady_clock;
  const pa::StreamFormat format = stream.format();
  const std::string& label = args.source.label;
  // Packet times plus this offset are times since the session origin.
  const Clock::time_point setup = Clock::now();
  const std::int64_t offset =
      std::chrono::duration_cast<std::chrono::nanoseconds>(setup - args.origin).count() / 100 -
      steady_ticks(setup);
  Clock::time_point last_check = setup;
  const std::uint32_t in_channels = std::min<std::uint32_t>(format.channels, 2);
  NoiseGate gate;
  ChunkPlacer placer;
  std::uint64_t dropped = 0;
  int failures = 0;

  for (;;) {
    if (args.stop->load(std::memory_order_acquire)) return false;
    if (pid && Clock::now() - last_check >= 2s) {
      last_check = Clock::now();
      if (!args.env.system->process_running(*pid)) {
        DL_INFO(kTarget, "audio '{}': process {} exited", label, *pid);
        return true;
      }
    }
    auto size = stream.next_packet_size();
    if (!size) {
      if (++failures >= kFailuresBeforeReconnect) {
        DL_WARN(kTarget, "audio '{}': device stopped responding ({}), reconnecting", label,
                size.error().message);
        return true;
      }
      std::this_thread::sleep_for(5ms);
      continue;
    }
    while (*size > 0) {
      auto packet = stream.get_packet();
      if (!packet) break;
      if (packet->frames > 0 && packet->data != nullptr) {
        std::vector<std::int16_t> pcm16 = convert_to_pcm16(
            packet->data, packet->frames, format.channels, format.bits, format.is_float);
        AudioChunk chunk;
        chunk.source = args.index;
        chunk.samples = resample_to_48k(pcm16, format.rate, in_channels);
        Clock::time_point now = Clock::now();
        if (args.gate_enabled) gate.apply(chunk.samples, args.gate_threshold, now);
        std::optional<std::uint64_t> device_frames;
        if (packet->time != 0 && !packet->timestamp_error && packet->time + offset >= 0) {
          device_frames = static_cast<std::uint64_t>(packet->time + offset) * kAudioRate /
                          static_cast<std::uint64_t>(kTicksPerSecond);
        }
        chunk.position =
            placer.place(chunk.frames(), frames_since(args.origin, now), device_frames);
        if (args.sender.try_send(std::move(chunk))) {
          ++dropped;
          if (dropped == 1 || dropped % 500 == 0) {
            DL_WARN(kTarget, "audio '{}': mixer behind, dropped {} chunk(s)", label, dropped);
          }
        }
      }
      stream.release_packet();
      size = stream.next_packet_size();
      if (!size) break;
    }
    std::this_thread::sleep_for(5ms);
    failures = 0;
  }
}

Result<std::unique_ptr<pa::CaptureStream>, pa::AudioError> open_capture_device(
    pa::AudioSystem& system, const std::optional<std::string>& device_id, std::uint32_t buffer_ms) {
  if (device_id && !device_id->empty()) {
    auto named = system.open_device_capture(device_id, buffer_ms);
    if (named || named.error().stage != pa::AudioStage::Endpoint) return named;
    DL_WARN(kTarget, "mic device '{}' unavailable ({}); using default", *device_id,
            named.error().message);
  }
  return system.open_device_capture(std::nullopt, buffer_ms);
}

}  // namespace dl::recorder
