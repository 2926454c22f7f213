// What the files of the hardware recording path share: the command channel, the session
// state, and the encode thread's state and body. The capture thread runs in
// record_gpu_capture.cpp, the encode thread in record_gpu_encode.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "recorder/capture/mailbox.hpp"
#include "recorder/compose/compositor.hpp"
#include "recorder/encode/preroll.hpp"
#include "recorder/mux/passthrough_mux.hpp"
#include "recorder/session/frame_account.hpp"
#include "recorder/session/record_gpu.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {

struct RecorderMetrics;

namespace gpu_session {

namespace fs = std::filesystem;
namespace enc = platform::encoder;
namespace cap = platform::capture;

constexpr const char* kTarget = "dusklanterns::recorder::record_gpu";
constexpr std::int64_t kTicksPerSec = 10'000'000;

// One captured frame at source size, tightly packed.
struct PoolFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;
  cap::PixelFormat format = cap::PixelFormat::Bgra8;
};
using Mailbox = FrameMailbox<PoolFrame>;

// --- Commands ---

struct EncodeCommand {
  enum class Kind { Start, Stop } kind = Kind::Stop;
  fs::path folder;
  std::uint32_t lead_in_secs = 0;
  std::promise<StartReply> start_reply;
  std::promise<StopReply> stop_reply;
};

// The unbounded control channel; the encode thread is its receiver.
struct ControlQueue {
  std::mutex mutex;
  std::deque<EncodeCommand> queue;  // guarded by mutex
  bool receiver_gone = false;       // guarded by mutex

  bool send(EncodeCommand command) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return false;
    queue.push_back(std::move(command));
    return true;
  }
  std::optional<EncodeCommand> try_recv() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    EncodeCommand command = std::move(queue.front());
    queue.pop_front();
    return command;
  }
  // The receiver goes away; queued commands are dropped, unanswered.
  void close() {
    std::deque<EncodeCommand> dropped;
    std::lock_guard lock(mutex);
    receiver_gone = true;
    dropped.swap(queue);
  }
};

using SessionResult = Result<std::uint64_t, std::string>;

// A one-message channel whose sender may be taken once.
template <typename T>
struct OneShot {
  std::mutex mutex;
  std::optional<std::promise<T>> sender;  // guarded by mutex
  std::future<T> receiver;

  OneShot() {
    sender.emplace();
    receiver = sender->get_future();
  }
  // True when this call sent it.
  bool send(T value) {
    std::lock_guard lock(mutex);
    if (!sender) return false;
    sender->set_value(std::move(value));
    sender.reset();
    return true;
  }
  // Closes the channel without a message.
  void drop() {
    std::lock_guard lock(mutex);
    sender.reset();
  }
  bool taken() {
    std::lock_guard lock(mutex);
    return !sender;
  }
};

// --- Composition ---

class FrameComposer {
 public:
  virtual ~FrameComposer() = default;
  // Takes the device on the calling thread; lets go of it there.
  virtual Result<void, std::string> bind() { return Ok(); }
  virtual void release_thread() {}
  virtual bool device_lost() const { return false; }
  virtual Result<Nv12Planes, std::string> compose(CompositorState& state, const SourceFrame& frame,
                                                  std::uint32_t out_w, std::uint32_t out_h,
                                                  std::int64_t time) = 0;
  // compose, the NV12 written into `target` (the encoder's own picture).
  virtual Result<void, std::string> compose_into(CompositorState& state, const SourceFrame& frame,
                                                 std::uint32_t out_w, std::uint32_t out_h,
                                                 std::int64_t time,
                                                 const enc::Nv12Target& target) = 0;
};

}  // namespace gpu_session

// --- Session state shared by the handle, the capture side and the encode thread ---

struct GpuSessionShared {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> metrics_stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> recording_active{false};
  std::mutex finished_mutex;
  std::optional<FinishedRecording> finished_slot;  // guarded by finished_mutex
  std::shared_ptr<gpu_session::ControlQueue> control =
      std::make_shared<gpu_session::ControlQueue>();
  gpu_session::OneShot<gpu_session::SessionResult> result;
  gpu_session::OneShot<Result<void, std::string>> ready;
  runtime::Thread capture_thread;
  std::atomic<bool> capture_done{false};
  runtime::Thread metrics_thread;
  std::shared_ptr<RecorderMetrics> metrics;
};

namespace gpu_session {

struct OpenRecording {
  std::string path;
  PassthroughMux mux;
  std::int64_t start = 0;
  records::FrameAccount account;  // `expected` filled at the finish
  bool behind_reported = false;   // falling behind was said for this recording
  // What waits for the file, oldest first, times relative to start: the
  // buffered lead-in, then what was encoded and mixed while it went in. A
  // step writes a slice of it, so that the lead-in holds up no tick.
  std::deque<enc::EncodedPacket> video_backlog;
  std::deque<PrerollAudioChunk> audio_backlog;
};

struct PendingStart {
  fs::path folder;
  std::uint32_t lead_in_secs = 0;
  runtime::SteadyTime requested{};
  std::promise<StartReply> reply;
};

// A stop that waits for the frames the encoder still held when it came.
struct PendingStop {
  std::int64_t last = 0;  // encode time of the last frame the recording takes
  std::int64_t at = 0;    // encode time of the stop: the audio ends there
  runtime::SteadyTime requested{};
  std::promise<StopReply> reply;
};

// What the encode thread owns.
struct GpuEncodeState {
  std::shared_ptr<GpuSessionShared> shared;
  runtime::Clock* clock = nullptr;
  std::function<bool()> device_lost;
  CompositorState compositor;
  std::unique_ptr<FrameComposer> composer;
  ThreadChannel<MixBlock>::Receiver mix_rx;
  std::string quality;
  std::string encoder_setting;
  PrerollRing<enc::EncodedPacket> preroll{0, 0};
  std::unique_ptr<enc::VideoEncoder> encoder;
  std::function<void(const std::string&)> write_failed;
  // The first write the open recording's file refused.
  std::optional<std::string> write_refused;
  std::optional<OpenRecording> recording;
  std::optional<PendingStart> pending_start;
  std::optional<PendingStop> pending_stop;
  runtime::SteadyTime audio_origin{};
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<std::atomic<std::uint64_t>> ticks;
  std::shared_ptr<SidecarTarget> audio_mark;
  MediaPlatform media;
  std::int64_t session_epoch_ms = 0;
  std::int64_t lead_in = 0;
  std::uint64_t frames = 0;
  std::uint64_t held_by_encoder = 0;  // frames encoded whose packets have not come out
  std::uint64_t video_errors = 0;
  std::uint64_t audio_errors = 0;
  std::int64_t first_frame_offset = 0;
  std::int64_t last_output_time = 0;
  std::optional<std::int64_t> first_tick;
  std::optional<std::int64_t> previous_relative;
  std::optional<std::int64_t> last_encoded;  // encode time of the last frame the encoder took
  std::int64_t last_tick = 0;                // encode time of the last tick
  std::uint32_t fps = 1;
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
  bool has_audio = false;
  bool first_frame_seen = false;
  bool keyframe_warning_given = false;
  // The gaps before the encoded frames the ring holds (oldest first), and
  // the reasons of the empty intervals.
  std::deque<FrameGap> gaps;
  FrameGapLedger ledger{1};           // set up with the frame rate
  std::uint64_t dropped_at_take = 0;  // the mailbox's count at the last frame taken
  std::vector<std::int64_t> drop_times;  // reused at each take
  // Frames the mailbox cost, by second of the encode clock. When they
  // persist the session goes on at `paced_fps`, half the frame rate, until
  // a recording ends: ticks are left out evenly (paced_ticks counts them
  // since the switch).
  BehindWatch behind{1};
  std::uint64_t mailbox_lost = 0;
  std::uint32_t paced_fps = 1;
  std::uint64_t paced_ticks = 0;
  AppHandle* app = nullptr;  // the "recorder-behind" event
};

// The body of "recorder-encode"; the capture side starts it on the first frame.
void encoder_mailbox_thread(GpuEncodeState state);

}  // namespace gpu_session

}  // namespace dl::recorder
