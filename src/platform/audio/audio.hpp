// Sound capture and playback for the recorder's audio side, and the process
// lookups it needs. Stands in for WASAPI (shared-mode capture and render
// clients, per-process loopback, audio-session and endpoint enumeration) and
// for the process snapshot queries.
//
//   AudioSystem& sound = default_audio_system();          // PulseAudio
//   auto mic = sound.open_device_capture("alsa_input.usb-...");   // none: default source
//   while (running) {
//     auto frames = (*mic)->next_packet_size();           // 0: nothing waiting
//     if (frames && *frames > 0) {
//       auto packet = (*mic)->get_packet();               // valid until release_packet()
//       ...; (*mic)->release_packet();
//     }
//   }
//
// An application's sound is captured from the monitor of each playback stream
// (sink input) that the application or one of its child processes plays, with
// streams joining and leaving while the capture runs; several streams of one
// application are summed into one packet sequence. Device ids are the sound
// server's source names.
//
// Every object is used by one thread at a time; different objects may be used
// from different threads at once. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace dl::platform::audio {

// Where an open or a query failed, and the sound server's text.
enum class AudioStage {
  Connect,     // no connection to the sound server
  Endpoint,    // the named device does not exist
  MixFormat,   // the device's format could not be read
  Initialize,  // the stream was refused
  Start,       // the stream did not start
  Query,       // a running stream or connection failed
};

struct AudioError {
  AudioStage stage = AudioStage::Query;
  std::string message;
  const std::string& text() const { return message; }
};

// Interleaved samples: `bits` per sample, floating point (32-bit IEEE) or
// signed little-endian integers.
struct StreamFormat {
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bits = 16;
  bool is_float = false;
  std::uint32_t frame_bytes() const { return channels * bits / 8; }
  bool operator==(const StreamFormat&) const = default;
};

// One captured packet.
struct CapturePacket {
  const std::uint8_t* data = nullptr;  // null: a gap the server reported, no samples
  std::uint32_t frames = 0;
  // Capture time of the first frame on the monotonic clock (steady_clock), in
  // 100 ns units; 0 when unknown.
  std::int64_t time = 0;
  bool timestamp_error = false;  // `time` is not to be trusted
};

// A running capture stream.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual const StreamFormat& format() const = 0;
  // Frames of the next packet; 0 when none is waiting. Err (Query) when the
  // stream or the connection has failed.
  virtual Result<std::uint32_t, AudioError> next_packet_size() = 0;
  // The packet next_packet_size announced. REQUIRES: it announced one.
  virtual Result<CapturePacket, AudioError> get_packet() = 0;
  // Gives the packet back; its data is invalid afterwards.
  virtual void release_packet() = 0;
};

// A running playback stream on the default output device.
class RenderStream {
 public:
  virtual ~RenderStream() = default;
  virtual const StreamFormat& format() const = 0;
  // Size of the output buffer, in frames.
  virtual std::uint32_t buffer_frames() const = 0;
  // Frames queued and not yet played. Err (Query) when the stream failed.
  virtual Result<std::uint32_t, AudioError> padding_frames() = 0;
  // Queues whole frames. REQUIRES: at most buffer_frames() - padding_frames().
  virtual Result<void, AudioError> write(const std::uint8_t* bytes, std::size_t size) = 0;
};

struct CaptureDevice {
  std::string id;
  std::string name;  // the server's description; may be empty
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Captures what process `pid` and its descendants play, as 48 kHz 16-bit
  // stereo, through a buffer of `buffer_ms`. Opens also while the process
  // plays nothing (packets come once it does). Err: Connect.
  virtual Result<std::unique_ptr<CaptureStream>, AudioError> open_process_capture(
      std::uint32_t pid, std::uint32_t buffer_ms) = 0;
  // Captures a device (none: the default one) in its own format, through a
  // buffer of `buffer_ms`. Err: Connect, Endpoint (no such device),
  // MixFormat, Initialize, Start.
  virtual Result<std::unique_ptr<CaptureStream>, AudioError> open_device_capture(
      const std::optional<std::string>& device_id, std::uint32_t buffer_ms) = 0;
  // Plays to the default output device in its own format. Err: Connect,
  // Endpoint, MixFormat, Initialize, Start.
  virtual Result<std::unique_ptr<RenderStream>, AudioError> open_default_render(
      std::uint32_t buffer_ms) = 0;

  // The processes of the playback streams on the output devices, in the
  // server's order (a process with several streams comes several times).
  // Err: Connect or Query.
  virtual Result<std::vector<std::uint32_t>, AudioError> list_playback_processes() = 0;
  // The capture devices that are not monitors of an output, in the server's
  // order. Err: Connect or Query.
  virtual Result<std::vector<CaptureDevice>, AudioError> list_capture_devices() = 0;

  // --- Processes ---
  // The full path of the process's program; none when it cannot be read.
  // For a program run by Wine, the Windows path it was started with.
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  // Whether the process exists and has not ended (a zombie has ended).
  virtual bool process_running(std::uint32_t pid) = 0;
  // Every process as (pid, parent pid), in ascending pid order.
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> process_parents() = 0;
  // This program's own process id.
  virtual std::uint32_t own_pid() = 0;
};

// The PulseAudio client (the server named by PULSE_SERVER, else the
// session's) and the /proc process lookups. Lives for the whole process.
AudioSystem& default_audio_system();

}  // namespace dl::platform::audio
