// PassthroughMux: the MP4 writer of the hardware path. Video samples arrive
// compressed and are stored unchanged; the optional audio stream takes
// 16-bit stereo 48 kHz PCM and stores AAC. Fragmented MP4 when the platform
// offers it (so a crash leaves complete fragments that defragment_fmp4 can
// finish), plain MP4 otherwise.
//
//   auto mux = open_passthrough_mux(path, video_type, sequence_header, true, platform);
//   mux_write_video_sample(*mux, packet);         // times in 100-ns units
//   mux_write_audio_pcm(*mux, pcm, bytes, time);
//   finalize_passthrough_mux(std::move(*mux));
//
// Log lines use the target "dusklanterns::recorder::gpu_encoder". A mux has
// no lock: one thread at a time, handed on between owners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "platform/encoder/encoder.hpp"
#include "platform/mp4/mp4_writer.hpp"
#include "recorder/mux/sink_writer.hpp"

namespace dl::recorder {

struct PassthroughMux {
  std::unique_ptr<platform::mp4::Mp4Writer> writer;  // released by finalize or drop
  std::uint32_t video_stream = 0;
  std::uint32_t audio_stream = 0;  // 0 without audio
  bool has_audio = false;
  std::unique_ptr<platform::encoder::AudioEncoder> audio_encoder;  // with audio only
};

// One attempt at a mux on `path` (created or truncated). `video_type` is the
// encoder's output type (H264, Hevc or Av1 with frame size, frame rate and
// bit rate); `sequence_header` the encoder's codec configuration for the
// sample description. Errors name the step: "AddStream video: ..." (a type
// that is not compressed video), "AddStream audio: ..." (no AAC encoder),
// "MFCreateSinkWriterFromURL: ..." (the file or its layout was refused).
// On success logs "PassthroughMux ready → {path} (fragmented: {})".
Result<PassthroughMux, MfError> create_passthrough_mux(
    const std::filesystem::path& path, const MediaType& video_type,
    std::span<const std::uint8_t> sequence_header, bool has_audio, bool fragmented,
    const MediaPlatform& platform);

// Fragmented first; when that fails, logs "fragmented mp4 unavailable ({}),
// writing a plain one", deletes the file (ignoring failure) and returns the
// plain attempt's result (the first error is dropped).
Result<PassthroughMux, MfError> open_passthrough_mux(const std::filesystem::path& path,
                                                     const MediaType& video_type,
                                                     std::span<const std::uint8_t> sequence_header,
                                                     bool has_audio, const MediaPlatform& platform);

// Stores one compressed video sample as it is. Error "WriteSample video: ...";
// the mux stays usable.
Result<void, MfError> mux_write_video_sample(PassthroughMux& mux,
                                             const platform::encoder::EncodedPacket& sample);

// Encodes a chunk of PCM (whole 4-byte frames) starting at `time` (100 ns;
// the first chunk anchors the stream) and stores the AAC packets it
// completes. Error "WriteSample audio: ..." (also for a mux without audio).
Result<void, MfError> mux_write_audio_pcm(PassthroughMux& mux, const std::uint8_t* pcm,
                                          std::size_t bytes, std::int64_t time);

// Completes the file: drains the audio encoder and writes the file's end.
// Error "PassthroughMux Finalize: ..."; the writer is released either way.
Result<void, MfError> finalize_passthrough_mux(PassthroughMux mux);

}  // namespace dl::recorder
