#include "recorder/mux/packets.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace dl::recorder {

namespace detail {
struct CpuChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<CpuPacket> queue;  // guarded by mutex
  std::size_t senders = 1;      // guarded by mutex
  bool receiver_alive = true;   // guarded by mutex
};
}  // namespace detail

std::pair<CpuPacketSender, CpuPacketReceiver> cpu_packet_channel() {
  auto state = std::make_shared<detail::CpuChannelState>();
  return {CpuPacketSender(state), CpuPacketReceiver(state)};
}

CpuPacketSender::CpuPacketSender(std::shared_ptr<detail::CpuChannelState> state)
    : state_(std::move(state)) {}

CpuPacketSender::CpuPacketSender(const CpuPacketSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

CpuPacketSender& CpuPacketSender::operator=(const CpuPacketSender& other) {
  if (this != &other) {
    CpuPacketSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CpuPacketSender::CpuPacketSender(CpuPacketSender&& other) noexcept
    : state_(std::move(other.state_)) {}

CpuPacketSender& CpuPacketSender::operator=(CpuPacketSender&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

CpuPacketSender::~CpuPacketSender() { reset(); }

void CpuPacketSender::reset() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->ready.notify_all();
  state_.reset();
}

bool CpuPacketSender::send(CpuPacket packet) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(packet));
  }
  state_->ready.notify_one();
  return true;
}

CpuPacketReceiver::CpuPacketReceiver(std::shared_ptr<detail::CpuChannelState> state)
    : state_(std::move(state)) {}

CpuPacketReceiver::~CpuPacketReceiver() { (void)close(); }

std::uint64_t CpuPacketReceiver::close() {
  if (!state_) return 0;
  std::deque<CpuPacket> dropped;  // freed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  return static_cast<std::uint64_t>(std::count_if(
      dropped.begin(), dropped.end(),
      [](const CpuPacket& packet) { return std::holds_alternative<CpuVideoFrame>(packet); }));
}

// g++ 12 reports the moved-from variant's members as maybe uninitialised here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<CpuPacket> CpuPacketReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  std::optional<CpuPacket> packet(std::in_place, std::move(state_->queue.front()));
  state_->queue.pop_front();
  return packet;
}
#pragma GCC diagnostic pop

}  // namespace dl::recorder
