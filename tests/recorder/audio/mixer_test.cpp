// The master mix: the accumulator's arithmetic and the mixer loop's release
// rules, outputs and drops.
#include <gtest/gtest.h>

#include <thread>

#include "recorder/audio/audio_mixer.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;

AudioChunk chunk_of(std::size_t source, std::uint64_t position, std::size_t frames,
                    std::int16_t value) {
  return AudioChunk{std::vector<std::int16_t>(frames * 2, value), source, position};
}

std::int16_t sample_at(const MixBlock& block, std::size_t index) {
  return static_cast<std::int16_t>(block.pcm[index * 2] | (block.pcm[index * 2 + 1] << 8));
}

TEST(MixAccumulator, SumsScalesClampsAndPlacesOnTheSessionClock) {
  MixAccumulator mix;
  // Two sources on the same 10 ms: the sum, clamped to 16 bits.
  mix.mix(chunk_of(0, 4800, 480, 32767), 1.0f);
  mix.mix(chunk_of(1, 4800, 480, 32767), 1.0f);
  // Scaled by its gain, truncated toward zero.
  mix.mix(chunk_of(2, 5280, 480, -3), 1.5f);
  // Past the end: the gap is silence.
  mix.mix(chunk_of(0, 6240, 480, 1000), 0.5f);
  EXPECT_EQ(mix.newest(), 6720u);
  auto block = mix.release(6720);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->pcm.size(), 1920u * 4);
  EXPECT_EQ(sample_at(*block, 0), 32767);
  EXPECT_EQ(sample_at(*block, 959), 32767);
  EXPECT_EQ(sample_at(*block, 960), -4);
  EXPECT_EQ(sample_at(*block, 1920), 0);
  EXPECT_EQ(sample_at(*block, 2880), 500);
  EXPECT_EQ(block->start, 1'000'000);  // frame 4800 = 0.1 s
  EXPECT_EQ(block->duration, 400'000);
  EXPECT_FALSE(mix.release(6720));
}

TEST(MixAccumulator, ReleaseTakesOnlyWhatLiesBeforeTheTargetAndLateChunksAreLeftOut) {
  MixAccumulator mix;
  mix.mix(chunk_of(0, 1000, 100, 10), 1.0f);
  EXPECT_FALSE(mix.release(1000));  // nothing before the first frame
  auto first = mix.release(1050);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pcm.size(), 50u * 4);
  EXPECT_EQ(mix.base(), 1050u);
  // One frame before base: left out whole, though most of it lies after.
  mix.mix(chunk_of(1, 1049, 40, 99), 1.0f);
  auto rest = mix.release(5000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->pcm.size(), 50u * 4);
  EXPECT_EQ(sample_at(*rest, 0), 10);
  // Start times come from positions: 1 frame at 48 kHz is 208.33 ticks.
  EXPECT_EQ(rest->start, 1050 * 10'000'000LL / 48000);
  // An empty chunk moves `newest` and adds nothing.
  mix.mix(AudioChunk{{}, 0, 9000}, 1.0f);
  EXPECT_EQ(mix.newest(), 9000u);
  EXPECT_EQ(mix.held_frames(), 0u);
}

TEST(MixAccumulator, SaturatesInsteadOfWrappingWithHugeGains) {
  MixAccumulator mix;
  for (int i = 0; i < 3; ++i) mix.mix(chunk_of(0, 0, 1, 32767), 100000.0f);
  mix.mix(chunk_of(1, 0, 1, 5), std::numeric_limits<float>::quiet_NaN());
  auto block = mix.release(1);
  ASSERT_TRUE(block);
  EXPECT_EQ(sample_at(*block, 0), 32767);
}

TEST(SourceGains, MissingIndexOrPoisonedLockGivesUnity) {
  auto gains = std::make_shared<runtime::PoisonableRwLock<std::vector<float>>>(
      std::vector<float>{0.25f, 2.0f});
  EXPECT_EQ(source_gain(gains, 1), 2.0f);
  EXPECT_EQ(source_gain(gains, 2), 1.0f);
  try {
    auto guard = gains->write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(source_gain(gains, 0), 1.0f);
}

// A mixer loop fed by the test, with its blocks collected.
struct MixerRun {
  MixerRun() {
    auto [tx, rx] = ChunkChannel::make(kChunkChannelCapacity);
    sender = std::move(tx);
    MixerArgs args;
    args.chunks = std::move(rx);
    args.labels = std::make_shared<runtime::PoisonableRwLock<std::vector<std::string>>>(
        std::vector<std::string>{"a", "b"});
    args.target = std::make_shared<SidecarTarget>();
    args.gains = std::make_shared<runtime::PoisonableRwLock<std::vector<float>>>(
        std::vector<float>{1.0f, 1.0f});
    args.stop = stop;
    args.env.media = {nullptr, nullptr};
    args.turns = turns;
    thread = std::thread([this, args = std::move(args)]() mutable {
      run_audio_mixer(std::move(args), [this](MixBlock block) {
        std::lock_guard lock(mutex);
        blocks.push_back(std::move(block));
      });
      done = true;
    });
  }
  ~MixerRun() {
    *stop = true;
    sender.reset();
    if (thread.joinable()) thread.join();
  }
  std::uint64_t released_frames() {
    std::lock_guard lock(mutex);
    std::uint64_t frames = 0;
    for (const auto& b : blocks) frames += b.pcm.size() / 4;
    return frames;
  }
  // Past this, every chunk sent before the call has been mixed and followed
  // by at least one time-out turn.
  bool wait_for_idle_turns() {
    const std::uint64_t from = turns->load(std::memory_order_acquire);
    return dl::testing::wait_until(
        [&] { return turns->load(std::memory_order_acquire) >= from + 3; });
  }

  AudioStopFlag stop = std::make_shared<std::atomic<bool>>(false);
  ChunkSender sender;
  std::mutex mutex;
  std::vector<MixBlock> blocks;
  std::atomic<bool> done{false};
  std::shared_ptr<std::atomic<std::uint64_t>> turns =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread thread;
};

TEST(MixerLoop, HoldsTheLast100MsUntilTheStopAndThenReleasesEverything) {
  MixerRun run;
  // The first 100 ms of the session clock: nothing is released.
  ASSERT_FALSE(run.sender.try_send(chunk_of(0, 0, 2400, 1)));
  ASSERT_TRUE(run.wait_for_idle_turns());
  EXPECT_EQ(run.released_frames(), 0u);
  // Up to 10,000 frames: all but the newest 4800 are released, and stay so
  // while only time-outs follow.
  ASSERT_FALSE(run.sender.try_send(chunk_of(1, 2400, 7600, 2)));
  ASSERT_TRUE(run.wait_for_idle_turns());
  EXPECT_EQ(run.released_frames(), 5200u);
  // The stop: the final block carries every frame held.
  *run.stop = true;
  ASSERT_TRUE(dl::testing::wait_until([&] { return run.done.load(); }));
  EXPECT_EQ(run.released_frames(), 10'000u);
  // Blocks follow each other without a gap.
  std::lock_guard lock(run.mutex);
  for (std::size_t i = 1; i < run.blocks.size(); ++i) {
    const MixBlock& before = run.blocks[i - 1];
    EXPECT_NEAR(run.blocks[i].start, before.start + before.duration, 1);
  }
}

TEST(MixerLoop, EndsWhenEverySenderHasGone) {
  MixerRun run;
  ASSERT_FALSE(run.sender.try_send(chunk_of(0, 100, 480, 3)));
  run.sender.reset();
  ASSERT_TRUE(dl::testing::wait_until([&] { return run.done.load(); }));
  EXPECT_EQ(run.released_frames(), 480u);
}

TEST(GpuDelivery, AFullChannelDropsBlocksCountsAndLogsTheFirstAndEvery200th) {
  testing::LogCapture logs;
  auto [blocks, receiver] = ThreadChannel<MixBlock>::make(1);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  BlockDelivery deliver = gpu_block_delivery(GpuBlockOutput{blocks, dropped});
  for (int i = 0; i < 401; ++i) deliver(MixBlock{{0, 0, 0, 0}, i, 208});
  EXPECT_EQ(dropped->load(), 400u);
  EXPECT_EQ(logs.messages_of("dusklanterns::recorder::audio"),
            (std::vector<std::string>{"audio mix backlog full — dropped 1 block(s)",
                                      "audio mix backlog full — dropped 200 block(s)",
                                      "audio mix backlog full — dropped 400 block(s)"}));
  MixBlock first;
  EXPECT_EQ(receiver.recv_for(0ms, first), ThreadChannel<MixBlock>::RecvStatus::Item);
  EXPECT_EQ(first.start, 0);
}

}  // namespace
}  // namespace dl::recorder
