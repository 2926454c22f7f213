#include "recorder/audio/audio_mixer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log/log.hpp"
#include "recorder/audio/audio_sidecar.hpp"
#include "recorder/threads/realtime_threads.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kTarget = "dusklanterns::recorder::audio";
using namespace std::chrono_literals;

std::int32_t scaled(std::int16_t sample, float gain) {
  float product = static_cast<float>(sample) * gain;
  if (std::isnan(product)) return 0;
  if (product >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (product <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(product);
}

std::int32_t add_saturating(std::int32_t a, std::int32_t b) {
  std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void MixAccumulator::mix(const AudioChunk& chunk, float gain) {
  const std::uint64_t frames = chunk.frames();
  newest_ = std::max(newest_, chunk.position + frames);
  if (sums_.empty()) {
    base_ = chunk.position;
  } else if (chunk.position < base_) {
    return;
  }
  const std::uint64_t end = chunk.position + frames - base_;
  if (sums_.size() / 2 < end) sums_.resize(end * 2, 0);
  const std::size_t offset = (chunk.position - base_) * 2;
  for (std::size_t i = 0; i < frames * 2; ++i) {
    std::int32_t& sum = sums_[offset + i];
    sum = add_saturating(sum, scaled(chunk.samples[i], gain));
  }
}

std::optional<MixBlock> MixAccumulator::release(std::uint64_t target) {
  if (sums_.empty() || base_ >= target) return std::nullopt;
  const std::uint64_t n = std::min<std::uint64_t>(sums_.size() / 2, target - base_);
  MixBlock block;
  block.pcm.resize(n * 4);
  for (std::size_t i = 0; i < n * 2; ++i) {
    auto value = static_cast<std::int16_t>(std::clamp(sums_[i], -32768, 32767));
    auto bits = static_cast<std::uint16_t>(value);
    block.pcm[i * 2] = static_cast<std::uint8_t>(bits & 0xFF);
    block.pcm[i * 2 + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(n * 2));
  block.start = frames_to_ticks(base_);
  block.duration = frames_to_ticks(n);
  base_ += n;
  return block;
}

float source_gain(const SourceGains& gains, std::size_t index) {
  if (!gains) return 1.0f;
  auto guard = gains->read();
  if (!guard || index >= (*guard)->size()) return 1.0f;
  return (**guard)[index];
}

BlockDelivery gpu_block_delivery(GpuBlockOutput output) {
  return [output = std::move(output)](MixBlock block) mutable {
    if (!output.blocks.try_send(std::move(block))) return;
    std::uint64_t count = output.dropped->fetch_add(1, std::memory_order_acq_rel) + 1;
    if (count == 1 || count % 200 == 0) {
      DL_WARN(kTarget, "audio mix backlog full — dropped {} block(s)", count);
    }
  };
}

BlockDelivery cpu_block_delivery(CpuPacketSender sender) {
  return [sender = std::move(sender)](MixBlock block) mutable {
    sender.send(CpuAudioChunk{std::move(block.pcm), block.start, block.duration});
  };
}

void run_audio_mixer(MixerArgs args, BlockDelivery deliver) {
  auto [sidecar_tx, sidecar_rx] = ChunkChannel::make(kSidecarChannelCapacity);
  runtime::Thread sidecars;
  {
    auto shared = std::make_shared<SidecarWriterArgs>(SidecarWriterArgs{
        std::move(sidecar_rx), args.labels, args.target, args.preroll_frames, args.env});
    auto thread = runtime::spawn_thread({.name = "recorder-sidecars"},
                                        [shared] { run_sidecar_writer(std::move(*shared)); });
    if (thread) sidecars = std::move(*thread);
  }

  MixAccumulator mix;
  std::uint64_t sidecar_drops = 0;
  auto release = [&](std::uint64_t target) {
    if (auto block = mix.release(target)) deliver(std::move(*block));
  };
  for (;;) {
    AudioChunk chunk;
    auto status = args.chunks.recv_for(20ms, chunk);
    if (status == ChunkChannel::RecvStatus::Item) {
      mix.mix(chunk, source_gain(args.gains, chunk.source));
      if (sidecar_tx.try_send(std::move(chunk))) {
        ++sidecar_drops;
        if (sidecar_drops == 1 || sidecar_drops % 500 == 0) {
          DL_WARN(kTarget,
                  "sidecar writer behind — dropped {} chunk(s); the master mix is unaffected",
                  sidecar_drops);
        }
      }
    } else if (status == ChunkChannel::RecvStatus::Closed) {
      release(mix.newest());
      break;
    }
    release(mix.newest() > kMixHoldBack ? mix.newest() - kMixHoldBack : 0);
    if (args.stop->load(std::memory_order_acquire) && !args.chunks.ready_or_closed()) {
      release(mix.newest());
      break;
    }
    if (args.turns) args.turns->fetch_add(1, std::memory_order_release);
  }

  sidecar_tx.reset();
  if (sidecars.joinable()) (void)sidecars.join();
  if (sidecar_drops > 0) {
    DL_WARN(kTarget, "sidecar backup incomplete: {} chunk(s) dropped", sidecar_drops);
  }
}

void mixer_thread_main(MixerArgs args, GpuBlockOutput output) {
  MmcssRegistration registration = register_mmcss_thread(MmcssTask::ProAudio);
  run_audio_mixer(std::move(args), gpu_block_delivery(std::move(output)));
  revert_mmcss_thread(registration);
}

void mixer_thread_main_cpu(MixerArgs args, CpuPacketSender sender) {
  MmcssRegistration registration = register_mmcss_thread(MmcssTask::ProAudio);
  run_audio_mixer(std::move(args), cpu_block_delivery(std::move(sender)));
  revert_mmcss_thread(registration);
}

}  // namespace dl::recorder
