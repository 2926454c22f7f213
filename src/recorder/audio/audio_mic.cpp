#include "recorder/audio/audio_mic.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <thread>

#include "base/ascii.hpp"
#include "json/write.hpp"
#include "recorder/audio/audio_convert.hpp"
#include "recorder/audio/audio_sources.hpp"

namespace dl::recorder {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kToolBufferMs = 1000;

// Every waiting packet as 48 kHz stereo, appended to `out`; false when a
// call failed.
bool drain(pa::CaptureStream& stream, std::vector<std::int16_t>& out) {
  const pa::StreamFormat& format = stream.format();
  for (;;) {
    auto size = stream.next_packet_size();
    if (!size) return false;
    if (*size == 0) return true;
    auto packet = stream.get_packet();
    if (!packet) return false;
    if (packet->frames > 0 && packet->data != nullptr) {
      auto pcm = convert_to_pcm16(packet->data, packet->frames, format.channels, format.bits,
                                  format.is_float);
      auto stereo = resample_to_48k(pcm, format.rate, std::min<std::uint32_t>(format.channels, 2));
      out.insert(out.end(), stereo.begin(), stereo.end());
    }
    stream.release_packet();
  }
}

std::string name_without_exe(std::string_view exe) {
  std::string_view name = trim_ascii(exe);
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace

float mic_level_dbfs(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return -96.0f;
  const auto rms = static_cast<float>(chunk_rms(samples));
  if (rms == 0.0f) return -96.0f;
  return std::max(20.0f * std::log10(rms), -96.0f);
}

void run_mic_level_meter(std::shared_ptr<std::atomic<bool>> stop,
                         std::optional<std::string> device_id, std::shared_ptr<AppHandle> app,
                         AudioEnv env) {
  auto stream = open_capture_device(*env.system, device_id, kToolBufferMs);
  if (!stream) return;
  Clock::time_point last_event = Clock::now();
  std::vector<std::int16_t> collected;
  while (!stop->load(std::memory_order_acquire)) {
    drain(**stream, collected);
    if (Clock::now() - last_event >= 80ms) {
      float level = mic_level_dbfs(collected);
      if (app) (void)app->emit("mic-level", json::format_f32(level));
      collected.clear();
      last_event = Clock::now();
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<std::uint8_t> monitor_render_bytes(const std::vector<std::int16_t>& samples,
                                               const pa::StreamFormat& out) {
  const std::size_t in_frames = samples.size() / 2;
  std::vector<std::uint8_t> bytes;
  if (in_frames == 0 || out.rate == 0 || out.channels == 0) return bytes;
  auto boosted = [](std::int16_t s) {
    int value = s * 3 / 2;
    return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
  };
  const std::size_t out_frames = in_frames * out.rate / kAudioRate;
  const std::size_t sample_bytes = out.is_float || out.bits == 32 ? 4 : 2;
  bytes.reserve(out_frames * out.channels * sample_bytes);
  auto put = [&](std::int16_t value) {
    if (out.is_float) {
      float f = static_cast<float>(value) / 32768.0f;
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&f);
      bytes.insert(bytes.end(), raw, raw + 4);
    } else if (out.bits == 32) {
      auto wide = static_cast<std::uint32_t>(static_cast<std::int32_t>(value) * 65536);
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(wide >> (8 * i)));
    } else {
      auto bits = static_cast<std::uint16_t>(value);
      bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
  };
  for (std::size_t i = 0; i < out_frames; ++i) {
    std::size_t source = std::min(i * kAudioRate / out.rate, in_frames - 1);
    std::int16_t left = boosted(samples[source * 2]);
    std::int16_t right = boosted(samples[source * 2 + 1]);
    for (std::uint32_t channel = 0; channel < out.channels; ++channel) {
      put(channel == 0 ? left : channel == 1 ? right : 0);
    }
  }
  return bytes;
}

void run_mic_monitor(std::shared_ptr<std::atomic<bool>> stop, float threshold,
                     std::optional<std::string> device_id, AudioEnv env) {
  auto capture = open_capture_device(*env.system, device_id, kToolBufferMs);
  if (!capture) return;
  auto render = env.system->open_default_render(kToolBufferMs);
  if (!render) return;
  const pa::StreamFormat out = (*render)->format();
  const std::size_t frame_bytes = std::max<std::size_t>(out.frame_bytes(), 1);
  const std::size_t queue_limit = std::size_t{out.rate} * 2 * frame_bytes;
  const pa::StreamFormat in = (*capture)->format();
  NoiseGate gate;
  std::deque<std::uint8_t> queue;
  bool first = true;
  for (;;) {
    if (!first) std::this_thread::sleep_for(5ms);
    first = false;
    if (stop->load(std::memory_order_acquire)) return;
    for (;;) {
      auto size = (*capture)->next_packet_size();
      if (!size || *size == 0) break;
      auto packet = (*capture)->get_packet();
      if (!packet) break;
      if (packet->frames > 0 && packet->data != nullptr) {
        auto pcm =
            convert_to_pcm16(packet->data, packet->frames, in.channels, in.bits, in.is_float);
        auto stereo = resample_to_48k(pcm, in.rate, std::min<std::uint32_t>(in.channels, 2));
        gate.apply(stereo, threshold, Clock::now());
        auto bytes = monitor_render_bytes(stereo, out);
        queue.insert(queue.end(), bytes.begin(), bytes.end());
        if (queue.size() > queue_limit) {
          std::size_t excess =
              (queue.size() - queue_limit + frame_bytes - 1) / frame_bytes * frame_bytes;
          queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(excess));
        }
      }
      (*capture)->release_packet();
    }
    if (queue.empty()) continue;
    auto padding = (*render)->padding_frames();
    std::uint32_t buffer = (*render)->buffer_frames();
    std::uint32_t free_frames = padding && *padding < buffer ? buffer - *padding : 0;
    std::size_t frames = std::min<std::size_t>(free_frames, queue.size() / frame_bytes);
    if (frames == 0) continue;
    std::vector<std::uint8_t> chunk(
        queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(frames * frame_bytes));
    if ((*render)->write(chunk.data(), chunk.size())) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(chunk.size()));
    }
  }
}

std::vector<records::MicDevice> list_capture_devices(pa::AudioSystem& system) {
  std::vector<records::MicDevice> devices;
  auto listed = system.list_capture_devices();
  if (!listed) return devices;
  for (pa::CaptureDevice& device : *listed) {
    if (device.id.empty()) continue;
    devices.push_back(
        {std::move(device.id), device.name.empty() ? "Mikrofon" : std::move(device.name)});
  }
  return devices;
}

AppIconLookup default_app_icons() {
  AppIconLookup icons;
  icons.from_file = [](const std::string& exe, const std::string&) {
    return std::pair<std::string, std::optional<std::string>>(name_without_exe(exe), std::nullopt);
  };
  icons.remembered = [](const std::string& exe) {
    return std::pair<std::string, std::optional<std::string>>(name_without_exe(exe), std::nullopt);
  };
  return icons;
}

std::vector<records::ProcessInfo> list_audio_apps_worker(const std::vector<std::string>& known,
                                                         pa::AudioSystem& system,
                                                         const AppIconLookup& icons) {
  std::vector<records::ProcessInfo> entries;
  auto listed = [&](std::string_view exe) {
    return std::any_of(entries.begin(), entries.end(), [&](const records::ProcessInfo& entry) {
      return same_exe_ascii(entry.exe, exe);
    });
  };
  for (const SessionProcess& process : list_audio_session_processes(system)) {
    if (listed(process.exe)) continue;
    auto path = process_image_path_of(system, process.pid);
    auto [name, icon] = path ? icons.from_file(process.exe, *path) : icons.remembered(process.exe);
    entries.push_back({process.exe, std::move(name), std::move(icon), true});
  }
  for (const std::string& entry : known) {
    std::string exe(trim_ascii(entry));
    if (exe.empty() || listed(exe)) continue;
    std::optional<std::string> path;
    if (auto pid = find_pids_by_exe(system, exe)) path = process_image_path_of(system, *pid);
    auto [name, icon] = path ? icons.from_file(exe, *path) : icons.remembered(exe);
    entries.push_back({exe, std::move(name), std::move(icon), path.has_value()});
  }
  return entries;
}

}  // namespace dl::recorder
