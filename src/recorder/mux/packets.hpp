// The packets of the CPU recording path and the unbounded channel that
// carries them from the capture and audio threads to the session, which
// draws, encodes and writes them. Any number of senders, one receiver.
//
//   auto [sender, receiver] = cpu_packet_channel();
//   sender.send(CpuVideoFrame{...});   // on any thread
//   while (auto packet = receiver.recv()) { ... }  // until every sender is gone
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace dl::recorder {

struct CpuVideoFrame {
  std::vector<std::uint8_t> pixels;  // packed BGRA, rows top-down, width × 4 bytes each
  std::int64_t time = 0;             // 100-ns ticks since the session's start
  std::int64_t duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct CpuAudioChunk {
  std::vector<std::uint8_t> pcm;  // 16-bit stereo PCM, 48 kHz
  std::int64_t time = 0;          // 100-ns ticks since the session's start
  std::int64_t duration = 0;
};
using CpuPacket = std::variant<CpuVideoFrame, CpuAudioChunk>;

namespace detail {
struct CpuChannelState;
}

// A sending end of the session's unbounded packet channel; copies are
// further senders. Thread-safe.
class CpuPacketSender {
 public:
  CpuPacketSender() = default;
  CpuPacketSender(const CpuPacketSender& other);
  CpuPacketSender& operator=(const CpuPacketSender& other);
  CpuPacketSender(CpuPacketSender&& other) noexcept;
  CpuPacketSender& operator=(CpuPacketSender&& other) noexcept;
  ~CpuPacketSender();

  // Queues the packet; false (the packet dropped) when the receiver is gone.
  bool send(CpuPacket packet);
  // Gives up this sender; the channel ends once every sender is gone.
  void reset();

 private:
  friend std::pair<CpuPacketSender, class CpuPacketReceiver> cpu_packet_channel();
  explicit CpuPacketSender(std::shared_ptr<detail::CpuChannelState> state);
  std::shared_ptr<detail::CpuChannelState> state_;
};

// The one receiving end. Dropping it makes every later send fail.
class CpuPacketReceiver {
 public:
  CpuPacketReceiver(CpuPacketReceiver&&) noexcept = default;
  CpuPacketReceiver& operator=(CpuPacketReceiver&&) noexcept = default;
  ~CpuPacketReceiver();
  // The next packet, waiting while none is queued; none once every sender is
  // gone and the queue is empty.
  std::optional<CpuPacket> recv();
  // Takes no more packets: what is queued is dropped and every later send
  // fails. Returns how many video frames were queued.
  std::uint64_t close();

 private:
  friend std::pair<CpuPacketSender, CpuPacketReceiver> cpu_packet_channel();
  explicit CpuPacketReceiver(std::shared_ptr<detail::CpuChannelState> state);
  std::shared_ptr<detail::CpuChannelState> state_;
};

std::pair<CpuPacketSender, CpuPacketReceiver> cpu_packet_channel();

}  // namespace dl::recorder
