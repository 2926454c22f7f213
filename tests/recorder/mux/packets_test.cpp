// The CPU packet channel: what closing the receiver drops, and when it ends.
#include "recorder/mux/packets.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dl::recorder {
namespace {

// Closing the receiver drops what is queued, says how many video frames
// that was, and fails every later send.
TEST(CpuPacketChannel, CloseCountsTheQueuedVideoFrames) {
  auto [tx, rx] = cpu_packet_channel();
  EXPECT_TRUE(tx.send(CpuVideoFrame{}));
  EXPECT_TRUE(tx.send(CpuAudioChunk{{1, 2}, 7, 1}));
  EXPECT_TRUE(tx.send(CpuVideoFrame{}));
  EXPECT_EQ(rx.close(), 2u);
  EXPECT_FALSE(tx.send(CpuVideoFrame{}));
  EXPECT_EQ(rx.close(), 0u);
}

TEST(CpuPacketChannel, EndsOnlyWhenEverySenderIsGone) {
  auto [tx, rx] = cpu_packet_channel();
  CpuPacketSender second = tx;
  tx.reset();
  // Sent while the receiver waits or just before it does: either way the
  // packet comes and the channel ends only after it.
  std::thread late([s = std::move(second)]() mutable { s.send(CpuAudioChunk{{1, 2}, 7, 1}); });
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CpuAudioChunk>(*first).time, 7);
  late.join();
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace dl::recorder
