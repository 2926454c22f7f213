// The master mix: one thread per capture session that records sound. It takes
// every chunk of every source from the chunk channel, scales each source by
// its gain, sums the sources frame by frame on the session clock and releases
// the sum about 100 ms (4800 frames) behind the newest audio as MixBlocks to
// the video side; each chunk also goes, unscaled, to the sidecar writer
// ("recorder-sidecars"), which the mixer starts and, at its end, waits for.
// The mixer never waits on its outputs: what does not fit is dropped and
// counted.
//
// Log target "dusklanterns::recorder::audio".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "recorder/audio/audio_source.hpp"
#include "recorder/audio/audio_state.hpp"
#include "recorder/mux/packets.hpp"

namespace dl::recorder {

// The accumulator: a run of frames (left and right sums) from `base` on.
class MixAccumulator {
 public:
  // Adds the chunk scaled by `gain` (products truncated toward zero and
  // saturated, sums saturating). A chunk starting before `base` is left out
  // whole; a chunk past the end extends the run with silence first.
  void mix(const AudioChunk& chunk, float gain);
  // The frames before `target` as one block; none when nothing lies there.
  std::optional<MixBlock> release(std::uint64_t target);

  std::uint64_t base() const { return base_; }
  std::uint64_t newest() const { return newest_; }
  std::size_t held_frames() const { return sums_.size() / 2; }

 private:
  std::deque<std::int32_t> sums_;  // left, right, left, right ...
  std::uint64_t base_ = 0;
  std::uint64_t newest_ = 0;
};

constexpr std::uint64_t kMixHoldBack = 4800;
constexpr std::size_t kSidecarChannelCapacity = 128;

// The gain of source `index`: 1.0 past the list's end or when its lock is
// poisoned.
float source_gain(const SourceGains& gains, std::size_t index);

// Where released blocks go.
using BlockDelivery = std::function<void(MixBlock block)>;

// The GPU delivery: offered to the bounded block channel; a block that does
// not fit counts in the shared counter, logged WARN "audio mix backlog full —
// dropped {N} block(s)" at N = 1 and every 200th.
BlockDelivery gpu_block_delivery(GpuBlockOutput output);
// The CPU delivery: an audio message on the session's channel; a block the
// session no longer takes is dropped silently.
BlockDelivery cpu_block_delivery(CpuPacketSender sender);

struct MixerArgs {
  ChunkReceiver chunks;
  SourceLabels labels;
  std::shared_ptr<SidecarTarget> target;
  std::uint64_t preroll_frames = 0;
  SourceGains gains;
  AudioStopFlag stop;
  AudioEnv env;
  // When set, counts the loop's finished turns (a chunk or a time-out each):
  // lets a watcher tell "nothing released yet" from "not looked yet".
  std::shared_ptr<std::atomic<std::uint64_t>> turns;
};

// The mixer loop: runs until the stop flag is set with nothing waiting, or
// every sender of the chunk channel has gone; both release everything held
// as a final block. Closes the sidecar channel, waits for the sidecar writer
// and logs WARN "sidecar backup incomplete: {N} chunk(s) dropped" if any.
void run_audio_mixer(MixerArgs args, BlockDelivery deliver);

// Thread bodies: "Pro Audio" registration around run_audio_mixer.
void mixer_thread_main(MixerArgs args, GpuBlockOutput output);
void mixer_thread_main_cpu(MixerArgs args, CpuPacketSender sender);

}  // namespace dl::recorder
