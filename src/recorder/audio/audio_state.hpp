// The state that one audio session's threads (source threads, the
// desktop-audio watcher, the mixer, the sidecar writer) share with the
// recorder: the session clock, the audio stop flag, the chunk channel, the
// per-source labels and gains and the sidecar target. Also the audio side's
// small vocabulary: sources, captured chunks and mixed blocks.
//
// Session clock: every audio position counts 48 kHz frames since the session
// origin, the monotonic instant taken when the capture session starts; times
// handed to the video side are position * 10,000,000 / 48,000 (100 ns units).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sync.hpp"

namespace dl::recorder {

constexpr std::uint32_t kAudioRate = 48000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Frames of the session clock in 100 ns units, truncated.
constexpr std::int64_t frames_to_ticks(std::uint64_t frames) {
  return static_cast<std::int64_t>(frames * kTicksPerSecond / kAudioRate);
}

// --- Sources, chunks, blocks ---

enum class AudioSourceKind { Process, Device };

// One source of a session: an application followed by its executable name
// (and, for desktop sources, the process found playing), or a capture device
// (none: the default one).
struct AudioSource {
  std::string label;
  AudioSourceKind kind = AudioSourceKind::Process;
  std::string exe;                       // Process
  std::optional<std::uint32_t> pid;      // Process
  std::optional<std::string> device_id;  // Device
  bool operator==(const AudioSource&) const = default;
};

// The label of an application source: `exe` without every trailing ".exe",
// then every trailing ".EXE", and with every character that is neither
// alphanumeric (any script) nor "-" replaced by "_".
std::string audio_source_label(std::string_view exe);
AudioSource process_audio_source(std::string_view exe, std::optional<std::uint32_t> pid);
// The microphone, labelled "mic".
AudioSource device_audio_source(std::optional<std::string> device_id);

// One captured piece of 48 kHz 16-bit stereo: interleaved samples (left
// first), the index of its source in the session, the session-clock frame of
// its first frame.
struct AudioChunk {
  std::vector<std::int16_t> samples;
  std::size_t source = 0;
  std::uint64_t position = 0;
  std::uint64_t frames() const { return samples.size() / 2; }
};

// One block of the master mix: 16-bit little-endian stereo PCM, its start and
// duration in 100 ns units on the session clock.
struct MixBlock {
  std::vector<std::uint8_t> pcm;
  std::int64_t start = 0;
  std::int64_t duration = 0;
};

// --- Channels between plain threads ---

enum class SendFailure { Full, Closed };

// A multi-producer, single-consumer queue for threads (not tasks): senders
// offer without waiting; the receiver waits with a time-out. `capacity` 0
// means unbounded. The stream ends once every sender is gone.
template <typename T>
class ThreadChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;  // guarded by mutex
    std::size_t capacity = 0;
    std::size_t senders = 1;     // guarded by mutex
    bool receiver_alive = true;  // guarded by mutex
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // Queues `value`; the failure when the queue is full or nobody receives.
    std::optional<SendFailure> try_send(T value) {
      if (!state_) return SendFailure::Closed;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return SendFailure::Closed;
        if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) {
          return SendFailure::Full;
        }
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return std::nullopt;
    }
    // Items queued and not yet taken.
    std::size_t queued() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->queue.size();
    }
    // Gives up this sender.
    void reset() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }

   private:
    friend class ThreadChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  enum class RecvStatus { Item, Timeout, Closed };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { close(); }

    // Waits up to `timeout` for the next item. Closed once every sender is
    // gone and nothing is queued.
    RecvStatus recv_for(std::chrono::milliseconds timeout, T& out) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, timeout,
                             [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return RecvStatus::Item;
      }
      return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
    }
    // Waits without a time-out; none once the stream has ended.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T item = std::move(state_->queue.front());
      state_->queue.pop_front();
      return item;
    }
    // Whether an item waits or no sender is left.
    bool ready_or_closed() {
      std::lock_guard lock(state_->mutex);
      return !state_->queue.empty() || state_->senders == 0;
    }
    // Drops the receiving end; later sends fail as Closed.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }

   private:
    friend class ThreadChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

using ChunkChannel = ThreadChannel<AudioChunk>;
using ChunkSender = ChunkChannel::Sender;
using ChunkReceiver = ChunkChannel::Receiver;
constexpr std::size_t kChunkChannelCapacity = 256;

// The block output of a GPU capture session: its bounded block channel (256
// blocks) and the dropped-block counter shared with the recorder.
struct GpuBlockOutput {
  ThreadChannel<MixBlock>::Sender blocks;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};
constexpr std::size_t kGpuBlockCapacity = 256;

// --- Shared session state ---

using AudioStopFlag = std::shared_ptr<std::atomic<bool>>;
using SessionOrigin = std::chrono::steady_clock::time_point;

// One label and one linear gain per source index; the watcher appends.
using SourceLabels = std::shared_ptr<runtime::PoisonableRwLock<std::vector<std::string>>>;
using SourceGains = std::shared_ptr<runtime::PoisonableRwLock<std::vector<float>>>;

// Where the current recording's video is and at which session-clock frame it
// starts. Generation starts at 0 and rises with every change.
struct SidecarTargetState {
  std::optional<std::filesystem::path> video;
  std::uint64_t start = 0;
  std::uint64_t generation = 0;
};
struct SidecarTarget {
  std::mutex mutex;
  SidecarTargetState state;  // guarded by mutex
  SidecarTargetState snapshot() {
    std::lock_guard lock(mutex);
    return state;
  }
};

// Replaces the path and the start and raises the generation.
void set_audio_start_sample(SidecarTarget& target, std::filesystem::path video,
                            std::uint64_t start);
// Removes the path and raises the generation; without a path, does nothing.
void clear_audio_start_sample(SidecarTarget& target);

}  // namespace dl::recorder
