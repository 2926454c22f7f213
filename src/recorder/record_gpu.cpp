/*
 * Runs a capture session that encodes continuously from its first captured frame and opens or
 * closes MP4 recordings on command while it runs. The capture callback copies frames into a
 * mailbox; the encode thread takes them out at a fixed cadence, composes and encodes them, and
 * routes the packets into the open file or, when a lead-in is configured, into a pre-roll ring.
 * Start and stop requests reach that thread as queued commands carrying promises, so encoder, ring
 * and muxer have a single user and need no lock. GpuSessionShared links the session handle, the
 * capture thread and the encode thread. A session is spawned first, then takes requests, and is
 * closed by await_capture_session_end, which joins the threads and logs the result.
 */
#include "recorder/record_gpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "recorder/compositor.hpp"
#include "recorder/gpu_compositor.hpp"
#include "recorder/gpu_encoder.hpp"
#include "recorder/mailbox.hpp"
#include "recorder/metrics.hpp"
#include "recorder/realtime_threads.hpp"
#include "recorder/preroll.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {

namespace fs = std::filesystem;
namespace enc = platform::encoder;
namespace cap = platform::capture;

namespace {

constexpr const char* kTarget = "dusklanterns::recorder::record_gpu";
constexpr std::int64_t kTicksPerSec = 10'000'000;

// Lets through failures 1, 300, 600 and so on, so a fault that repeats on each frame at 30 fps
// logs about once in ten seconds. Callers increment their counter before asking.
bool log_this_failure(std::uint64_t count) { return count == 1 || count % 300 == 0; }

std::string local_stamp(std::int64_t epoch_ms) {
  std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  // Integer division rounds toward zero, so times before 1970 need one step down to reach the
  // second they lie in: -1500 ms divides to -1 and becomes -2.
  if (epoch_ms < 0 && epoch_ms % 1000 != 0) --seconds;
  std::tm local{};
  // The reentrant form fills a local buffer; plain localtime would share one static result between
  // threads.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

std::int64_t epoch_ms_of(runtime::WallTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

Subtype subtype_of(enc::Codec codec) {
  switch (codec) {
    case enc::Codec::Hevc:
      return Subtype::Hevc;
    case enc::Codec::Av1:
      return Subtype::Av1;
    case enc::Codec::H264:
      break;
  }
  // H264 sits after the switch so that every path returns a value while the switch itself needs no
  // default label.
  return Subtype::H264;
}

// One captured frame at source size, tightly packed.
struct PoolFrame {
  // The slots are reused, so this buffer keeps its capacity from frame to frame.
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes per row without padding: on_frame strips the capture's own row pitch while copying.
  std::size_t pitch = 0;
  cap::PixelFormat format = cap::PixelFormat::Bgra8;
};
using Mailbox = FrameMailbox<PoolFrame>;

// --- Commands ---

struct EncodeCommand {
  // Selects which of the two promises below is answered; the other one stays unused.
  enum class Kind { Start, Stop } kind = Kind::Stop;
  fs::path folder;
  std::uint32_t lead_in_secs = 0;
  // If a command is destroyed unanswered, its promise breaks and the waiting future throws
  // std::future_error, which the requesting functions turn into an error text.
  std::promise<StartReply> start_reply;
  std::promise<StopReply> stop_reply;
};

// The unbounded control channel; the encode thread is its receiver.
struct ControlQueue {
  std::mutex mutex;
  std::deque<EncodeCommand> queue;  // guarded by mutex
  bool receiver_gone = false;       // guarded by mutex

  // The check and the push share one lock with close(), so a command is either queued before the
  // close and dropped by it, or refused here. Neither leaves a requester waiting for good.
  bool send(EncodeCommand command) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return false;
    queue.push_back(std::move(command));
    return true;
  }
  // Returns at once when the queue is empty, so polling for commands does not hold up the encode
  // cadence.
  std::optional<EncodeCommand> try_recv() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    EncodeCommand command = std::move(queue.front());
    queue.pop_front();
    return command;
  }
  // The receiver goes away; queued commands are dropped, unanswered.
  void close() {
    // Declared before the lock and therefore destroyed after it: the promises break, and wake
    // their waiters, once the mutex is free again.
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
    // The future is taken here once, because a promise hands out its future a single time; the
    // receiver then stays valid after the sender is gone.
    sender.emplace();
    receiver = sender->get_future();
  }
  // True when this call sent it.
  bool send(T value) {
    std::lock_guard lock(mutex);
    if (!sender) return false;
    // Resetting the sender after the value makes a later send return false instead of throwing for
    // a promise already satisfied. That lets several exit paths report while the first one wins.
    sender->set_value(std::move(value));
    sender.reset();
    return true;
  }
  // Closes the channel without a message.
  void drop() {
    // Destroying a promise without a value makes the receiver ready with a broken-promise error;
    // after a successful send this changes nothing.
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
  // Called once on the encode thread before the first compose. The default suits composers that
  // have no thread-bound context.
  virtual Result<void, std::string> bind() { return Ok(); }
  virtual bool device_lost() const { return false; }
  // The time is in 100-ns ticks counted from the first composed frame, the same value the encoder
  // then gets as the timestamp.
  virtual Result<Nv12Planes, std::string> compose(CompositorState& state, const SourceFrame& frame,
                                                  std::uint32_t out_w, std::uint32_t out_h,
                                                  std::int64_t time) = 0;
};

// Wraps a GPU compositor that is created on the capture thread, released there, and attached to
// the encode thread through bind(). Skipping either half would leave the context on the wrong
// thread.
class ShaderComposer final : public FrameComposer {
 public:
  explicit ShaderComposer(std::unique_ptr<GpuCompositor> gpu) : gpu_(std::move(gpu)) {}
  Result<void, std::string> bind() override { return gpu_->bind_thread(); }
  bool device_lost() const override { return gpu_->device_lost(); }
  Result<Nv12Planes, std::string> compose(CompositorState& state, const SourceFrame& frame,
                                          std::uint32_t out_w, std::uint32_t out_h,
                                          std::int64_t time) override {
    return gpu_->compose(state, frame, out_w, out_h, time);
  }

 private:
  std::unique_ptr<GpuCompositor> gpu_;
};

// Composes in main memory and inherits bind() and device_lost(), so it works on whichever thread
// calls it and reports no lost device by itself.
class CpuComposer final : public FrameComposer {
 public:
  Result<Nv12Planes, std::string> compose(CompositorState& state, const SourceFrame& frame,
                                          std::uint32_t out_w, std::uint32_t out_h,
                                          std::int64_t time) override {
    return compose_frame(state, frame, out_w, out_h, time);
  }
};

}  // namespace

// --- Session state shared by the handle, the capture side and the encode thread ---

struct GpuSessionShared {
  // Ends the whole session, not just a recording. The handle sets it, and so does the encode
  // thread after a device loss; it is a shared_ptr because the audio side and the capture thread
  // hold it on their own.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Separate from stop so that the metrics sampler can keep running until the capture thread has
  // been joined.
  std::shared_ptr<std::atomic<bool>> metrics_stop = std::make_shared<std::atomic<bool>>(false);
  // Mirrors whether the encode thread holds an open recording, for readers on other threads that
  // must not touch GpuEncodeState.
  std::atomic<bool> recording_active{false};
  std::mutex finished_mutex;
  // Holds a recording that was finalized without a stop command, until claim_finished_recording
  // takes it. A newer one replaces an unclaimed one.
  std::optional<FinishedRecording> finished_slot;  // guarded by finished_mutex
  std::shared_ptr<ControlQueue> control = std::make_shared<ControlQueue>();
  // The session's outcome: the frame count from the encode thread, or an error from the capture
  // sink when no encode thread exists.
  OneShot<SessionResult> result;
  // Answered once, either when the pipeline stands after the first frame or when the session ends
  // before that; spawn_gpu_capture waits on it.
  OneShot<Result<void, std::string>> ready;
  runtime::Thread capture_thread;
  // Needed next to the thread handle because a thread stays joinable after its function has
  // returned.
  std::atomic<bool> capture_done{false};
  runtime::Thread metrics_thread;
  std::shared_ptr<RecorderMetrics> metrics;
};

namespace {

struct OpenRecording {
  std::string path;
  PassthroughMux mux;
  // Session time in 100-ns ticks that becomes time zero in the file; it is the time of a keyframe.
  std::int64_t start = 0;
  // Starts at the number of pre-roll frames put into the file when it was opened.
  std::uint64_t frames_written = 0;
};

// A start that found no buffered keyframe and waits for the next one. It does not exist together
// with an open recording: handle_commands refuses a start while either is set, and route_packet
// clears this before opening the file.
struct PendingStart {
  fs::path folder;
  std::uint32_t lead_in_secs = 0;
  runtime::SteadyTime requested{};
  std::promise<StartReply> reply;
};

// What the encode thread owns.
struct GpuEncodeState {
  std::shared_ptr<GpuSessionShared> shared;
  // Borrowed, so the clock must outlive the encode thread.
  runtime::Clock* clock = nullptr;
  // When set, replaces the composer's own answer to whether the device is lost.
  std::function<bool()> device_lost;
  CompositorState compositor;
  std::unique_ptr<FrameComposer> composer;
  ThreadChannel<MixBlock>::Receiver mix_rx;
  std::string quality;
  std::string encoder_setting;
  PrerollRing<enc::EncodedPacket> preroll{0, 0};
  std::unique_ptr<enc::VideoEncoder> encoder;
  std::optional<OpenRecording> recording;
  std::optional<PendingStart> pending_start;
  // The steady time from which the audio blocks count their start.
  runtime::SteadyTime audio_origin{};
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<std::atomic<std::uint64_t>> ticks;
  std::shared_ptr<SidecarTarget> audio_mark;
  MediaPlatform media;
  std::int64_t session_epoch_ms = 0;
  // Lead-in in 100-ns ticks; with 0 the ring is not filled and packets outside a recording are
  // discarded.
  std::int64_t lead_in = 0;
  // Counts packets that went into the ring or a file; those discarded without a lead-in are left
  // out.
  std::uint64_t frames = 0;
  std::uint64_t video_errors = 0;
  std::uint64_t audio_errors = 0;
  // Ticks from audio_origin to the first frame taken. Subtracting it moves audio onto the video
  // timeline: with an offset of 4,000,000, a block starting at 5,000,000 belongs at 1,000,000,
  // which is 0.1 s into the video.
  std::int64_t first_frame_offset = 0;
  std::int64_t last_output_time = 0;
  std::optional<std::int64_t> first_tick;
  std::optional<std::int64_t> previous_relative;
  std::uint32_t fps = 1;
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
  bool has_audio = false;
  bool first_frame_seen = false;
  bool keyframe_warning_given = false;
};

// Shifts both stamps by the same amount, which keeps the distance between decoding and
// presentation. A packet at 90,000,000 in a file starting at 80,000,000 lands at 10,000,000, one
// second in.
void rebase(enc::EncodedPacket& packet, std::int64_t start) {
  packet.pts -= start;
  packet.dts -= start;
}

// Opens a file whose time zero is `start`, moves the buffered video and audio from there on into
// it, and makes it the current recording. An error return leaves no recording set, so the caller
// only has to pass the message on.
Result<StartedRecording, std::string> open_gpu_recording_file(GpuEncodeState& state,
                                                              const fs::path& folder,
                                                              std::int64_t start) {
  if (!state.encoder) return Err(std::string("encoder not ready"));
  // Names the file after its start rather than after the command, so a lead-in moves the name
  // back. A start of 50,000,000 ticks adds 5,000 ms to the session's epoch.
  const std::int64_t wall_ms = state.session_epoch_ms + start / 10'000;
  const std::string name = "recording_" + local_stamp(wall_ms);
  const fs::path dir = folder / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
  if (ec) return Err("create recording folder: " + ec.message());
  const fs::path file = dir / (name + ".mp4");

  // The format comes from the encoder that was opened, not from the user's setting: the libx264
  // fallback produces H.264 even when HEVC or AV1 was asked for.
  const enc::VideoSettings& video = state.encoder->settings();
  MediaType type;
  set_encoded_video_type(type, subtype_of(video.codec), video.width, video.height, video.fps,
                         video.bitrate);
  auto mux =
      open_passthrough_mux(file, type, state.encoder->codec_config(), state.has_audio, state.media);
  if (!mux) return Err(mux.error().message);

  // Taken only after the muxer has opened, so a folder or file error leaves the ring filled for
  // the next attempt.
  auto taken = state.preroll.take_from(start);
  std::uint64_t buffered = 0;
  for (auto& entry : taken.video) {
    rebase(entry.sample, start);
    (void)mux_write_video_sample(*mux, entry.sample);
    ++buffered;
  }
  if (mux->has_audio) {
    // A chunk can begin shortly before the chosen keyframe; its time is then clamped to 0, because
    // a file has no room before its start.
    for (const PrerollAudioChunk& chunk : taken.audio) {
      (void)mux_write_audio_pcm(*mux, chunk.bytes.data(), chunk.bytes.size(),
                                std::max<std::int64_t>(chunk.time - start, 0));
    }
  }
  fs::path base = file;
  base.replace_extension();
  // Goes back from the video to the audio timeline and converts ticks to samples at 48 kHz. With
  // start 20,000,000 and offset 4,000,000 the sum is 24,000,000, which gives sample 115,200.
  // Multiplying before dividing keeps the fraction of a second.
  const std::int64_t audio_start = std::max<std::int64_t>(start + state.first_frame_offset, 0);
  set_audio_start_sample(*state.audio_mark, base,
                         static_cast<std::uint64_t>(audio_start) * 48'000 / kTicksPerSec);

  // The counters restart with each file because finish_gpu_recording takes its report from them;
  // otherwise a recording would inherit the figures of the idle time before it.
  RecorderMetrics& metrics = *state.shared->metrics;
  metrics.first_frame_epoch_ms.store(wall_ms);
  metrics.frames_encoded.store(0);
  metrics.encode_errors.store(0);
  metrics.on_time_ticks.store(0);
  metrics.late_ticks.store(0);
  metrics.lost_frame_ticks.store(0);
  metrics.worst_gap_us.store(0);
  metrics.encoder_wait_us.store(0);
  // -1 means that no output has been seen, so note_cadence measures no gap across the opening of
  // the file.
  metrics.last_output_tick.store(-1);

  // The length of video that already lies behind the start: a last output of 95,000,000 and a
  // start of 80,000,000 give 1,500 ms. The max keeps the difference from going below zero before
  // the unsigned cast.
  const std::uint64_t lead_in_ms =
      static_cast<std::uint64_t>(std::max(state.last_output_time, start) - start) / 10'000;
  state.recording = OpenRecording{file.string(), std::move(*mux), start, buffered};
  state.shared->recording_active.store(true);
  DL_INFO(kTarget, "recording → {} (lead-in {:.2f} s from {} buffered frames)", file.string(),
          static_cast<double>(lead_in_ms) / 1000.0, buffered);
  return StartedRecording{file.string(), lead_in_ms};
}

// Moves waiting sound to where the video currently goes: into the file, into the ring, or nowhere.
// Blocks are taken off the bounded channel even when nobody wants them, which keeps it from
// filling up while the session idles.
void drain_audio_into_mux(GpuEncodeState& state) {
  if (!state.has_audio) return;
  // At most eight blocks per call, so that an audio backlog cannot hold up the next video tick.
  for (int taken = 0; taken < 8; ++taken) {
    MixBlock block;
    if (state.mix_rx.recv_for(std::chrono::milliseconds(0), block) !=
        ThreadChannel<MixBlock>::RecvStatus::Item) {
      return;
    }
    const std::int64_t t = block.start - state.first_frame_offset;
    // Sound from before the first video frame has no picture to go with and is dropped.
    if (t < 0) continue;
    if (state.recording) {
      const std::int64_t t2 = t - state.recording->start;
      // Skips blocks older than the file's start, and blocks for a file that was opened without an
      // audio track.
      if (t2 < 0 || !state.recording->mux.has_audio) continue;
      auto wrote =
          mux_write_audio_pcm(state.recording->mux, block.pcm.data(), block.pcm.size(), t2);
      if (!wrote) {
        ++state.audio_errors;
        if (log_this_failure(state.audio_errors)) {
          DL_WARN(kTarget, "audio buffer (error #{}): {}", state.audio_errors,
                  wrote.error().text());
        }
      }
    } else if (state.lead_in > 0) {
      // Stored under its video-timeline time, so that a later start can select audio and video
      // with one value.
      state.preroll.push_audio(PrerollAudioChunk{std::move(block.pcm), t, block.duration});
    }
  }
}

// `by_stop`: answers a stop command (else the copy goes to the finished slot).
StopReply finish_gpu_recording(GpuEncodeState& state, bool by_stop) {
  // A stop also cancels a start that is still waiting. Its requester gets an answer here, and the
  // stop itself then reports that nothing was recording.
  if (state.pending_start) {
    state.pending_start->reply.set_value(Err(std::string("recording stopped before it started")));
    state.pending_start.reset();
  }
  if (!state.recording) return Err(std::string("not recording"));
  // The recording leaves the state before the slow work begins, so a failed finish still leaves
  // the session idle and ready for another start.
  OpenRecording recording = std::move(*state.recording);
  state.recording.reset();
  state.shared->recording_active.store(false);
  clear_audio_start_sample(*state.audio_mark);
  if (state.has_audio) {
    MixBlock block;
    // Empties the channel without the limit of eight used during recording; sound left behind here
    // would be missing from the end of the file.
    while (state.mix_rx.recv_for(std::chrono::milliseconds(0), block) ==
           ThreadChannel<MixBlock>::RecvStatus::Item) {
      const std::int64_t t = block.start - (state.first_frame_offset + recording.start);
      if (t >= 0 && recording.mux.has_audio) {
        (void)mux_write_audio_pcm(recording.mux, block.pcm.data(), block.pcm.size(), t);
      }
    }
  }
  const auto began = std::chrono::steady_clock::now();
  auto finalized = finalize_passthrough_mux(std::move(recording.mux));
  if (!finalized) {
    std::error_code ignored;
    fs::remove(recording.path, ignored);
    return Err("mux finish: " + finalized.error().text());
  }
  // Read before control returns to the loop, where the next start would set these counters back to
  // zero.
  records::RecordingTech tech =
      snapshot_recording_tech(*state.shared->metrics, state.quality, true);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count();
  DL_INFO(kTarget, "recording saved: {} frames → {} (finalize {} ms)", recording.frames_written,
          recording.path, spent);
  FinishedRecording finished{recording.path, std::move(tech)};
  // With no requester waiting, the result is parked for a later claim. It is copied because the
  // caller gets it as well.
  if (!by_stop) {
    std::lock_guard lock(state.shared->finished_mutex);
    state.shared->finished_slot = finished;
  }
  return finished;
}

void handle_commands(GpuEncodeState& state, std::int64_t tick_time) {
  // Handles all queued commands in the order sent, so a stop followed by a start within one tick
  // closes one file and opens the next.
  while (auto command = state.shared->control->try_recv()) {
    if (command->kind == EncodeCommand::Kind::Stop) {
      command->stop_reply.set_value(finish_gpu_recording(state, true));
      continue;
    }
    if (state.recording || state.pending_start) {
      command->start_reply.set_value(Err(std::string("already recording")));
      continue;
    }
    // The wanted start lies lead_in_secs before this tick; a lead-in of 5 s subtracts 50,000,000
    // ticks.
    const std::int64_t target =
        tick_time - static_cast<std::int64_t>(command->lead_in_secs) * kTicksPerSec;
    std::optional<std::int64_t> newest_before;
    std::optional<std::int64_t> oldest;
    // Picks the newest keyframe at or before the target, since decoding can only begin at one.
    // With keyframes at 10, 11 and 12 s and a target of 11.5 s it chooses 11 s. When all of them
    // lie after the target, the oldest gives the longest lead-in available.
    for (const auto& entry : state.preroll.video()) {
      if (!entry.keyframe) continue;
      if (!oldest) oldest = entry.time;
      // Entries were pushed in encoding order, so the last match is also the latest.
      if (entry.time <= target) newest_before = entry.time;
    }
    const std::optional<std::int64_t> chosen = newest_before ? newest_before : oldest;
    if (chosen) {
      command->start_reply.set_value(open_gpu_recording_file(state, command->folder, *chosen));
      continue;
    }
    // Without a buffered keyframe the file has to wait for a new one. This is the usual way for
    // sessions without a lead-in, whose ring stays empty. The reply moves into pending_start and
    // is given by route_packet or by the time limit in gpu_encode_loop.
    if (state.encoder) state.encoder->request_keyframe();
    state.pending_start = PendingStart{command->folder, command->lead_in_secs, state.clock->now(),
                                       std::move(command->start_reply)};
  }
}

// Routes one encoded packet; Err when writing it into the file failed.
Result<void, std::string> route_packet(GpuEncodeState& state, enc::EncodedPacket packet) {
  // Keyframe flag and time are copied first because the packet may be moved into the ring below.
  const bool keyframe = packet.keyframe;
  const std::int64_t time = packet.pts;
  // Set before a pending start is served, so that a file opening at this very packet reports a
  // lead-in of 0 ms.
  state.last_output_time = time;
  // A waiting start opens its file exactly at a keyframe. The packet then continues below and
  // becomes the file's first sample at time 0; if opening failed, it is treated like any other
  // packet outside a recording.
  if (keyframe && state.pending_start) {
    PendingStart pending = std::move(*state.pending_start);
    state.pending_start.reset();
    pending.reply.set_value(open_gpu_recording_file(state, pending.folder, time));
  }
  if (!state.recording) {
    // Without a lead-in, idle packets are discarded; the encoder has still been kept running and
    // can serve a start quickly.
    if (state.lead_in <= 0) return Ok();
    const std::uint64_t size = packet.data.size();
    state.preroll.push_preroll_sample(std::move(packet), time, keyframe, size);
    // At 60 frames per second this logs about every 30 s.
    if (state.frames % 1800 == 0) {
      DL_DEBUG(kTarget, "pre-roll ring: {:.1f} MB, {} reset(s)",
               static_cast<double>(state.preroll.bytes()) / 1'000'000.0, state.preroll.resets());
    }
    // A ring without keyframes cannot provide a starting point. Waiting for more than 300 packets
    // keeps a slow first keyframe from raising the warning, and the flag limits it to one per
    // session.
    if (state.preroll.keyframes() == 0 && !state.keyframe_warning_given && state.frames > 300) {
      state.keyframe_warning_given = true;
      DL_WARN(kTarget,
              "encoder marks no keyframes — pre-roll unavailable, recordings will start at the "
              "trigger");
    }
    ++state.frames;
    return Ok();
  }
  rebase(packet, state.recording->start);
  auto wrote = mux_write_video_sample(state.recording->mux, packet);
  if (!wrote) return Err(wrote.error().text());
  ++state.recording->frames_written;
  ++state.frames;
  return Ok();
}

// Sorts the gap between two ticks that produced output into on time, late or lost. `relative`
// counts from the first composed frame.
void note_cadence(GpuEncodeState& state, std::int64_t relative) {
  RecorderMetrics& metrics = *state.shared->metrics;
  const std::int64_t previous = metrics.last_output_tick.exchange(relative);
  // No gap exists for the first output after a file was opened, and a repeated or earlier tick is
  // not measured.
  if (previous < 0 || relative - previous <= 0) return;
  const std::int64_t gap = relative - previous;
  const std::int64_t interval =
      std::max<std::int64_t>(kTicksPerSec / std::max<std::uint32_t>(metrics.target_fps, 1), 1);
  // Up to 1.25 intervals counts as on time, more than 1.5 as a lost frame, and the range between
  // as late; whole-number products avoid fractions. At 60 fps the interval is 166,666 ticks, so
  // gaps up to 208,332 are on time and those above 249,999 lost a frame.
  if (gap * 4 <= interval * 5) {
    metrics.on_time_ticks.fetch_add(1);
  } else if (gap * 2 > interval * 3) {
    metrics.lost_frame_ticks.fetch_add(1);
  } else {
    metrics.late_ticks.fetch_add(1);
  }
  const auto gap_us = static_cast<std::uint64_t>(gap / 10);
  std::uint64_t worst = metrics.worst_gap_us.load();
  // A failed exchange reloads `worst`, so the loop ends either when this gap is stored or when
  // another thread has stored one at least as large.
  while (gap_us > worst && !metrics.worst_gap_us.compare_exchange_weak(worst, gap_us)) {
  }
}

// Composes one frame, encodes it and routes whatever packets come back. An encoder may return none
// for a while and several later, so packets are not tied to the frame just passed in.
Result<void, std::string> compose_and_encode(GpuEncodeState& state, const PoolFrame& frame,
                                             std::int64_t tick_time) {
  SourceFrame source{
      frame.pixels.data(), frame.width, frame.height, frame.pitch,
      frame.format == cap::PixelFormat::Bgra8 ? SourceFormat::Bgra8 : SourceFormat::Rgba16F};
  // The first composed frame defines time zero for video; all packet and ring times count from it.
  if (!state.first_tick) state.first_tick = tick_time;
  const std::int64_t relative = tick_time - *state.first_tick;
  const std::int64_t duration = state.previous_relative ? relative - *state.previous_relative : 0;
  // Updated before composing, so a frame that fails still moves the timeline on and the next
  // duration covers only its own gap.
  state.previous_relative = relative;
  auto planes = state.composer->compose(state.compositor, source, state.out_width, state.out_height,
                                        relative);
  if (!planes) return Err(std::move(planes).error());
  if (!state.encoder) return Err(std::string("enc_mft not ready"));
  const auto began = std::chrono::steady_clock::now();
  // The image refers to the composed planes by pointer, so they have to stay untouched until
  // encode returns.
  const enc::Nv12Image image{planes->y, planes->y_pitch, planes->uv, planes->uv_pitch};
  // The first frame has no predecessor to measure from and gets the nominal length, 333,333 ticks
  // at 30 fps.
  const std::int64_t sample_duration =
      duration > 0 ? duration : kTicksPerSec / std::max<std::uint32_t>(state.fps, 1);
  auto packets = state.encoder->encode(image, relative, sample_duration);
  state.shared->metrics->encoder_wait_us.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - began)
                                     .count()));
  if (!packets) return Err(packets.error().text());
  const bool any = !packets->empty();
  for (enc::EncodedPacket& packet : *packets) {
    auto routed = route_packet(state, std::move(packet));
    if (!routed) return routed;
  }
  // Cadence counts only ticks at which the encoder gave something back.
  if (any) note_cadence(state, relative);
  return Ok();
}

void gpu_encode_loop(GpuEncodeState& state, std::int64_t tick_time) {
  // Commands come before the frame, so a start in this tick can already use the packet this frame
  // produces.
  handle_commands(state, tick_time);
  // Gives up on a keyframe after three seconds. The test runs before the mailbox is read, so it
  // works even when no new frames arrive.
  if (state.pending_start &&
      state.clock->now() - state.pending_start->requested > std::chrono::seconds(3)) {
    state.pending_start->reply.set_value(Err(std::string("encoder produced no keyframe")));
    state.pending_start.reset();
  }
  auto taken = state.mailbox->take_frame();
  // With an unchanged screen there may be no new frame, but sound goes on and still has to be
  // drained.
  if (!taken) {
    drain_audio_into_mux(state);
    return;
  }
  if (!state.first_frame_seen) {
    // Measured once, when the first frame is taken, and left alone afterwards; changing it later
    // would shift sound against picture. Dividing the nanoseconds by 100 gives ticks.
    state.first_frame_offset = (state.clock->now() - state.audio_origin).count() / 100;
    state.first_frame_seen = true;
  }
  const auto step_began = std::chrono::steady_clock::now();
  auto outcome = compose_and_encode(state, *taken->texture, tick_time);
  // The slot goes back whether or not encoding worked, otherwise failed frames would use up the
  // small pool. It has to come after composing, which reads the slot's pixels.
  state.mailbox->release_frame(taken->index);
  RecorderMetrics& metrics = *state.shared->metrics;
  if (outcome) {
    metrics.frames_encoded.fetch_add(1);
    std::int64_t none = 0;
    // Stores the time only while the field still holds 0, so later frames leave it alone, as well
    // as the value set when a file was opened.
    metrics.first_frame_epoch_ms.compare_exchange_strong(none,
                                                         epoch_ms_of(state.clock->wall_now()));
    note_metrics_step(
        metrics, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - step_began)
                                                .count()));
  } else {
    ++state.video_errors;
    metrics.encode_errors.fetch_add(1);
    if (log_this_failure(state.video_errors)) {
      DL_WARN(kTarget, "video frame (error #{}): {}", state.video_errors, outcome.error());
    }
    // The device is queried at the thirtieth failed frame, counted over the whole session.
    if (state.video_errors == 30 &&
        (state.device_lost ? state.device_lost() : state.composer->device_lost())) {
      DL_ERROR(kTarget,
               "GPU device lost (driver reset or GPU hang) — finalizing the recording and ending "
               "the capture session");
      if (state.recording) {
        // No stop command is waiting, so the file goes to the finished slot for a later claim.
        auto salvaged = finish_gpu_recording(state, false);
        if (salvaged) {
          DL_INFO(kTarget, "salvaged {} after device loss", salvaged->file_path);
        } else {
          DL_WARN(kTarget, "could not salvage the recording: {}", salvaged.error());
        }
      }
      // Ends both the encode cadence and the capture loop; the owner then sees alive() turn false.
      state.shared->stop->store(true);
    }
  }
  drain_audio_into_mux(state);
}

// The body of "recorder-encode".
void encoder_mailbox_thread(GpuEncodeState state) {
  const MmcssRegistration scheduling = register_mmcss_thread(MmcssTask::Playback);
  // The thread goes on after a failed bind, so commands still get their answers.
  if (auto bound = state.composer->bind(); !bound) {
    DL_ERROR(kTarget, "gpu device unavailable on the encode thread: {}", bound.error());
  }
  runtime::Clock& clock = *state.clock;
  FrameCadence cadence = new_frame_cadence(state.fps, clock.now());
  // Read right beside the start of the cadence, because file names are formed by adding ticks to
  // this wall time.
  state.session_epoch_ms = epoch_ms_of(clock.wall_now());
  run_encode_cadence(
      cadence, *state.mailbox, *state.shared->stop, *state.ticks,
      [&state](std::int64_t tick_time) { gpu_encode_loop(state, tick_time); }, clock);

  if (state.video_errors != 0 || state.audio_errors != 0) {
    DL_ERROR(kTarget, "gpu recording: video errors {}/{} frames, audio errors {}",
             state.video_errors, state.frames, state.audio_errors);
  }
  SessionResult result = Err(std::string("no frames arrived"));
  if (state.encoder) {
    // The encoder may still hold frames. They have to be flushed into the file before it is
    // finalized, or the recording would lose its end.
    auto rest = state.encoder->flush();
    if (state.recording) {
      if (rest) {
        for (enc::EncodedPacket& packet : *rest) {
          rebase(packet, state.recording->start);
          if (mux_write_video_sample(state.recording->mux, packet)) {
            ++state.recording->frames_written;
            ++state.frames;
          }
        }
      }
      auto finished = finish_gpu_recording(state, false);
      if (!finished) DL_WARN(kTarget, "closing the open recording: {}", finished.error());
    }
    // Released here, after the last packet is out and before the result tells others that the
    // session is over.
    state.encoder.reset();
    result = state.frames;
  }
  if (state.pending_start) {
    state.pending_start->reply.set_value(Err(std::string("recording stopped before it started")));
    state.pending_start.reset();
  }
  // From here on new requests are refused at once, and those still queued fail with a broken
  // promise instead of waiting.
  state.shared->control->close();
  RecorderMetrics& metrics = *state.shared->metrics;
  DL_INFO(kTarget,
          "cadence: {} on time, {} late, {} with a lost frame, worst gap {:.1f} ms, mailbox "
          "dropped {}, encoder wait {:.0f} ms total",
          metrics.on_time_ticks.load(), metrics.late_ticks.load(), metrics.lost_frame_ticks.load(),
          static_cast<double>(metrics.worst_gap_us.load()) / 1000.0, state.dropped->load(),
          static_cast<double>(metrics.encoder_wait_us.load()) / 1000.0);
  // Destroyed on the thread it was bound to.
  state.composer.reset();
  // Sent after the file, encoder and composer are closed, so whoever waits for the result finds
  // them released.
  state.shared->result.send(std::move(result));
  revert_mmcss_thread(scheduling);
}

struct EncodeThreadHandle {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<std::atomic<std::uint64_t>> ticks;
  // Set when the thread's body ends. It is polled in place of a join, because the wait has a time
  // limit.
  std::shared_ptr<std::atomic<bool>> done;
  runtime::Thread thread;
};

// Tries the candidates in order and returns the first that opens. `name` is written only on
// success; when all fail, the last one's error goes into the message, and an empty list reports
// that there was nothing to try.
Result<std::unique_ptr<enc::VideoEncoder>, std::string> open_session_encoder(
    const std::vector<VideoEncoderCandidate>& candidates, const std::string& setting,
    const enc::VideoSettings& settings, std::string* name) {
  std::string last = "no encoder to try";
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const VideoEncoderCandidate& candidate = candidates[index];
    auto opened = candidate.open(settings);
    if (opened) {
      *name = candidate.name;
      DL_INFO(kTarget, "video encoder ready ({}→{}): {}×{}", setting, candidate.name,
              (*opened)->settings().width, (*opened)->settings().height);
      return std::move(*opened);
    }
    last = opened.error().text();
    DL_INFO(kTarget, "encoder [{}] #{}: '{}' did not open: {}", setting, index, candidate.name,
            last);
  }
  return Err("no video encoder opened: " + last);
}

}  // namespace

// --- Capture side ---

class GpuCaptureSink final : public cap::CaptureSink {
 public:
  std::shared_ptr<GpuSessionShared> shared;
  // Receiver and compositor state are handed over to the encode thread during setup, so these two
  // are empty afterwards.
  std::optional<ThreadChannel<MixBlock>::Receiver> mix_rx;
  std::optional<CompositorState> compositor;
  config::RecorderConfig settings;
  GpuSessionEnv env;
  runtime::SteadyTime audio_origin{};
  std::shared_ptr<SidecarTarget> audio_mark;
  std::uint32_t fps = 1;
  std::uint32_t lead_in_secs = 0;
  bool has_audio = false;
  bool blur_covers = false;
  // Set just before capture starts; it tells the destructor whether someone may be waiting for an
  // outcome or the sink was merely discarded.
  bool in_use = false;

  // Empty until the first frame has arrived and its setup succeeded, and empty again once the
  // session ends.
  std::optional<EncodeThreadHandle> encode;
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  // Counts consecutive frames of the wrong size; one frame of the right size sets it back.
  std::uint64_t size_mismatch_frames = 0;
  bool finished = false;

  ~GpuCaptureSink() override {
    // Covers the path on which capture failed to start: the waiting spawn_gpu_capture still gets
    // its error.
    if (in_use) {
      finish_encode_thread(std::nullopt);
    } else {
      // Never taken into use: the channels close without a message.
      shared->ready.drop();
      shared->result.drop();
    }
  }

  Result<void, cap::CaptureError> on_frame(const cap::CapturedFrame& frame,
                                           cap::CaptureControl& control) override {
    if (shared->stop->load()) {
      finish_encode_thread(std::nullopt);
      control.halt();
      return Ok();
    }
    // The first frame only supplies the size from which the pipeline is built; its pixels are not
    // recorded, and encoding begins with the next one.
    if (!encode) {
      if (finished) {
        control.halt();
        return Ok();
      }
      auto built = gpu_recording_setup(frame);
      if (!built) {
        DL_ERROR(kTarget, "gpu init failed: {}", built.error().text());
        finish_encode_thread("init: " + built.error().text());
        control.halt();
      }
      return Ok();
    }
    if (frame.width == src_width && frame.height == src_height) {
      size_mismatch_frames = 0;
      auto slot = encode->mailbox->acquire_write_slot();
      PoolFrame& pool = *slot.texture;
      const std::size_t row =
          static_cast<std::size_t>(frame.width) * cap::bytes_per_pixel(frame.format);
      pool.pixels.resize(row * frame.height);
      // Copies row by row because captured rows may carry padding. A BGRA row of 1366 pixels is
      // 5,464 bytes even if the source's rows lie further apart.
      for (std::uint32_t y = 0; y < frame.height; ++y) {
        std::memcpy(pool.pixels.data() + y * row, frame.data + y * frame.row_pitch, row);
      }
      pool.width = frame.width;
      pool.height = frame.height;
      pool.pitch = row;
      pool.format = frame.format;
      encode->mailbox->publish_frame(slot.index, frame.time.time_since_epoch().count() / 100);
      return Ok();
    }
    ++size_mismatch_frames;
    if (size_mismatch_frames == 1) {
      DL_WARN(kTarget, "frame size changed {}×{} → {}×{}", src_width, src_height, frame.width,
              frame.height);
    }
    // Four frames of another size are skipped; the fifth in a row ends the session. A short
    // flicker thus passes, while a lasting change needs a new encoder size and so a new session.
    if (size_mismatch_frames > 4) {
      DL_WARN(kTarget,
              "capture geometry changed for {} frames — ending the session so it can be rebuilt "
              "at {}×{}",
              size_mismatch_frames, frame.width, frame.height);
      finish_encode_thread(std::nullopt);
      control.halt();
    }
    return Ok();
  }

  // Builds composer, encoder, mailbox and encode thread from the first frame's size. It runs on
  // the capture side, and anything that fails here reaches the caller of spawn_gpu_capture through
  // `ready`.
  Result<void, BackendError> gpu_recording_setup(const cap::CapturedFrame& frame) {
    RecorderMetrics& metrics = *shared->metrics;
    const EncodeSize size =
        gpu_output_size(frame.width, frame.height, settings.output_width, settings.output_height);
    set_metrics_frame_size(metrics, size.width, size.height);

    std::unique_ptr<FrameComposer> composer;
    if (env.compose == ComposeRoute::Shader) {
      // Creating the compositor here reports a missing GPU before any thread starts. The context
      // is then released from this thread so that the encode thread can bind it.
      auto gpu = GpuCompositor::create();
      if (!gpu) return Err(BackendError{gpu.error()});
      (*gpu)->release_thread();
      composer = std::make_unique<ShaderComposer>(std::move(*gpu));
    } else {
      composer = std::make_unique<CpuComposer>();
    }

    const char* path_label = env.compose == ComposeRoute::Cpu ? "gpu-cpu-compose"
                             : blur_covers                    ? "gpu-blur-bgra"
                                                              : "gpu-dxgi";
    set_metrics_path(metrics, path_label);
    const std::string lead_label =
        lead_in_secs > 0 ? fmt::format("armed, {} s lead-in", lead_in_secs) : "no lead-in";
    DL_INFO(kTarget, "capture (gpu/{}) {}×{}→{}×{}, {} audio, {}", path_label, frame.width,
            frame.height, size.width, size.height, has_audio ? "with" : "no", lead_label);

    const enc::Codec codec = gpu_codec_of(settings.encoder);
    enc::VideoSettings video;
    video.codec = codec;
    video.width = size.width;
    video.height = size.height;
    video.fps = fps;
    video.bitrate = quality_bitrate(settings.quality);
    // With a lead-in there is one keyframe per second, so a buffered start lies at most about a
    // second before the wanted time. Without one, each start requests its own keyframe.
    video.keyframe_interval = lead_in_secs > 0 ? fps : 0;
    const auto candidates = env.encoders ? env.encoders(codec) : default_video_encoders(codec);
    std::string encoder_name;
    auto encoder = open_session_encoder(candidates, settings.encoder, video, &encoder_name);
    if (!encoder) return Err(BackendError{encoder.error()});
    set_metrics_encoder(metrics, settings.encoder + "→" + encoder_name);

    std::vector<std::shared_ptr<PoolFrame>> pool;
    // Three slots allow one frame to be written, one to wait and one to be encoded at the same
    // time.
    for (int i = 0; i < 3; ++i) pool.push_back(std::make_shared<PoolFrame>());
    auto [mailbox, dropped] = new_frame_mailbox(std::move(pool));
    auto ticks = std::make_shared<std::atomic<std::uint64_t>>(0);

    GpuEncodeState state;
    state.shared = shared;
    state.clock = env.clock;
    state.device_lost = env.device_lost;
    state.compositor = compositor ? std::move(*compositor) : new_compositor_state({});
    compositor.reset();
    state.composer = std::move(composer);
    if (mix_rx) state.mix_rx = std::move(*mix_rx);
    mix_rx.reset();
    state.quality = settings.quality;
    state.encoder_setting = settings.encoder;
    const std::uint64_t budget = preroll_budget(lead_in_secs, settings.quality);
    // The ring is limited both by time and by a byte budget that depends on the quality.
    state.preroll = PrerollRing<enc::EncodedPacket>(preroll_window(lead_in_secs), budget);
    if (lead_in_secs > 0) {
      DL_INFO(kTarget, "pre-roll ring: {} s, up to {} MB", lead_in_secs, budget / 1'000'000);
    }
    state.encoder = std::move(*encoder);
    state.audio_origin = audio_origin;
    state.mailbox = mailbox;
    state.dropped = dropped;
    state.ticks = ticks;
    state.audio_mark = audio_mark;
    state.media = env.media;
    state.lead_in = static_cast<std::int64_t>(lead_in_secs) * kTicksPerSec;
    state.fps = fps;
    state.out_width = size.width;
    state.out_height = size.height;
    state.has_audio = has_audio;

    auto done = std::make_shared<std::atomic<bool>>(false);
    // The state is move-only; holding it through a shared_ptr keeps the lambda copyable for
    // holders that require it.
    auto body = [state = std::make_shared<GpuEncodeState>(std::move(state)), done]() mutable {
      try {
        encoder_mailbox_thread(std::move(*state));
      } catch (...) {
        // Set on the error path too, otherwise finish_encode_thread would wait its full 20 s for a
        // thread that has ended.
        done->store(true);
        throw;
      }
      done->store(true);
    };
    auto thread = runtime::spawn_thread({.name = "recorder-encode"}, std::move(body));
    if (!thread) return Err(BackendError{"spawn encode thread: " + thread.error().text()});
    encode = EncodeThreadHandle{mailbox, ticks, done, std::move(*thread)};
    src_width = frame.width;
    src_height = frame.height;
    // Sent last, when the next frame can be accepted, because the waiting caller may send a start
    // right away.
    shared->ready.send(Ok());
    return Ok();
  }

  // Ends the session once, whichever of the callback, the capture thread or the destructor comes
  // first; later calls return at once.
  void finish_encode_thread(std::optional<std::string> reason) {
    if (finished) return;
    finished = true;
    // Has no effect when setup already reported success; otherwise it releases the waiting caller
    // with the reason.
    shared->ready.send(Err(reason.value_or("capture ended")));
    if (size_mismatch_frames != 0) {
      DL_WARN(kTarget, "gpu recording: {} frames skipped on size change", size_mismatch_frames);
    }
    if (encode) {
      EncodeThreadHandle handle = std::move(*encode);
      encode.reset();
      // Closing the mailbox is the signal for the encode cadence to end, so it has to come before
      // the wait.
      handle.mailbox->close_mailbox();
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!handle.done->load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (handle.done->load()) {
        (void)handle.thread.join();
      } else {
        DL_ERROR(kTarget, "encode thread did not finish in 20 s — abandoning it");
        handle.thread.detach();
      }
      // The encode thread reports the result itself; the line below is for sessions that had no
      // such thread.
      return;
    }
    shared->result.send(Err(reason.value_or("no frames arrived")));
  }
};

namespace {

void run_gpu_capture_thread(std::shared_ptr<GpuCaptureSink> sink,
                            std::shared_ptr<std::atomic<bool>> stop) {
  std::shared_ptr<cap::CaptureSource> source = sink->env.source;
  if (!source) return;  // nothing to capture: the sink is discarded
  cap::CaptureRequest request;
  request.target = sink->env.target ? sink->env.target() : cap::CaptureTarget{cap::ScreenTarget{}};
  request.cursor = cap::CursorCapture::Off;
  request.border = cap::BorderOption::NotRequired;
  request.format = cap::PixelFormat::Bgra8;
  // Set before start() because frames may arrive while that call is still running.
  sink->in_use = true;
  auto session = source->start(request, sink);
  if (!session) {
    DL_WARN(kTarget, "gpu capture failed to start: {}", session.error().text());
    return;
  }
  // Looks at the flag every 100 ms, and also leaves when the capture ended by itself, for instance
  // after halt().
  while (!stop->load() && !(*session)->finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)(*session)->stop();
  // The mutex keeps this call from overlapping a frame callback that is still at work on the same
  // sink.
  std::lock_guard lock((*session)->sink_mutex());
  sink->finish_encode_thread(std::nullopt);
}

}  // namespace

// --- Session handle ---

GpuCaptureSession::GpuCaptureSession(std::shared_ptr<GpuSessionShared> s) : shared(std::move(s)) {}

// Signals the threads and lets them go without waiting. await_capture_session_end takes `shared`
// out first, so for sessions ended that way nothing happens here.
GpuCaptureSession::~GpuCaptureSession() {
  if (!shared) return;
  shared->stop->store(true);
  shared->metrics_stop->store(true);
  if (shared->capture_thread.joinable()) shared->capture_thread.detach();
  if (shared->metrics_thread.joinable()) shared->metrics_thread.detach();
}

bool GpuCaptureSession::alive() const {
  return shared && shared->capture_thread.joinable() && !shared->capture_done.load();
}

bool GpuCaptureSession::recording_active() const {
  return shared && shared->recording_active.load();
}

// Matches exact, lower-case settings; any other text, including an empty one, selects H.264.
enc::Codec gpu_codec_of(std::string_view encoder_setting) {
  if (encoder_setting == "av1") return enc::Codec::Av1;
  if (encoder_setting == "hevc" || encoder_setting == "h265") return enc::Codec::Hevc;
  return enc::Codec::H264;
}

// Fits the source into the wanted box, keeping its shape and not enlarging it. For 3440×1440 in
// 1920×1080 the factors are about 0.558 and 0.75; the smaller wins and gives 1920×804.
EncodeSize gpu_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t out_w,
                           std::uint32_t out_h) {
  double scale = static_cast<double>(out_w) / w;
  const double other = static_cast<double>(out_h) / h;
  // A width of 0 over 0 gives NaN, which would fail every comparison, so the height's factor takes
  // over.
  if (std::isnan(scale) || other < scale) scale = other;
  // Written as a negation so that NaN ends up at 1.0 together with factors of one or more.
  if (!(scale < 1.0)) scale = 1.0;
  // NV12 stores colour at half resolution, so both sides have to be even: 803 becomes 802, and
  // anything below 3 becomes 2. Clamping comes before the cast because converting an out-of-range
  // double to an integer is undefined.
  auto side = [scale](std::uint32_t v) {
    const double rounded = std::round(v * scale);
    const double clamped =
        std::clamp(rounded, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    auto value = static_cast<std::uint32_t>(clamped);
    return value < 3 ? 2u : value & ~1u;
  };
  return EncodeSize{side(w), side(h)};
}

std::vector<VideoEncoderCandidate> default_video_encoders(enc::Codec codec) {
  std::vector<VideoEncoderCandidate> list;
  for (enc::HardwareEncoderOption& option : enc::hardware_video_encoders(codec)) {
    list.push_back(VideoEncoderCandidate{option.name, std::move(option.open)});
  }
  list.push_back(VideoEncoderCandidate{"libx264", [](const enc::VideoSettings& settings) {
                                         // The last resort works on a copy with the codec changed
                                         // to H.264, so a request for HEVC or AV1 can still end in
                                         // a usable encoder.
                                         enc::VideoSettings software = settings;
                                         software.codec = enc::Codec::H264;
                                         return enc::libav_factory().open_video(software);
                                       }});
  return list;
}

// Starts audio, metrics and the capture thread, then waits for the first frame to set up the
// pipeline. Success means that recordings can be requested; on failure the threads are ended
// before the error is returned.
Result<std::unique_ptr<GpuCaptureSession>, BackendError> spawn_gpu_capture(
    const config::RecorderConfig& settings, std::uint32_t lead_in_secs, const GpuSessionEnv& env) {
  GpuSessionEnv session_env = env;
  if (session_env.clock == nullptr) session_env.clock = &runtime::system_clock();
  if (session_env.media.files == nullptr) session_env.media = default_media_platform();
  runtime::Clock& clock = *session_env.clock;
  const std::uint32_t fps = std::max<std::uint32_t>(settings.fps, 1);

  auto shared = std::make_shared<GpuSessionShared>();
  // Taken before audio starts, so that sound and the first video frame are measured from one
  // common origin.
  const runtime::SteadyTime audio_origin = clock.now();
  auto [mix_tx, mix_rx] = ThreadChannel<MixBlock>::make(kGpuBlockCapacity);
  auto audio_mark = std::make_shared<SidecarTarget>();
  bool has_audio = false;
  if (session_env.start_audio) {
    GpuBlockOutput output{mix_tx, std::make_shared<std::atomic<std::uint64_t>>(0)};
    has_audio = session_env.start_audio(
        settings, audio_mark, static_cast<std::uint64_t>(lead_in_secs) * 48'000, shared->stop,
        SessionOrigin(
            std::chrono::duration_cast<SessionOrigin::duration>(audio_origin.time_since_epoch())),
        std::move(output));
  }
  // Drops this function's own sender, leaving only the audio side's copy to keep the channel open.
  mix_tx.reset();

  shared->metrics = new_recorder_metrics(fps, settings.encoder);
  if (settings.metrics_logging) {
    shared->metrics_thread = spawn_metrics_sampler(shared->metrics, shared->metrics_stop);
  }

  auto sink = std::make_shared<GpuCaptureSink>();
  sink->shared = shared;
  if (has_audio) sink->mix_rx = std::move(mix_rx);
  sink->compositor = new_compositor_state(settings.cover_slots);
  sink->settings = settings;
  sink->env = session_env;
  sink->audio_origin = audio_origin;
  sink->audio_mark = audio_mark;
  sink->fps = fps;
  sink->lead_in_secs = lead_in_secs;
  sink->has_audio = has_audio;
  sink->blur_covers = needs_blur_route(settings.cover_slots);

  auto capture_body = [sink = std::move(sink), stop = shared->stop,
                       weak = std::weak_ptr(shared)]() mutable {
    try {
      run_gpu_capture_thread(std::move(sink), stop);
    } catch (...) {
      // A weak reference is enough: once the session state is gone, nobody is left to read the
      // flag.
      if (auto held = weak.lock()) held->capture_done.store(true);
      throw;
    }
    if (auto held = weak.lock()) held->capture_done.store(true);
  };
  auto thread = runtime::spawn_thread({.name = "recorder-capture"}, std::move(capture_body));
  if (!thread) {
    shared->stop->store(true);
    shared->metrics_stop->store(true);
    return Err(BackendError{"spawn capture thread: " + thread.error().text()});
  }
  shared->capture_thread = std::move(*thread);
  auto session = std::make_unique<GpuCaptureSession>(shared);

  std::future<Result<void, std::string>>& ready = shared->ready.receiver;
  std::optional<Result<void, std::string>> answer;
  if (ready.wait_for(session_env.first_frame_limit) == std::future_status::ready) {
    try {
      answer = ready.get();
    } catch (const std::future_error&) {
    }
  }
  // Two tests: whether an answer came at all, and whether it was a success.
  if (answer && *answer) return session;
  await_capture_session_end(std::move(session));
  if (answer) return Err(BackendError{"gpu capture: " + answer->error()});
  return Err(BackendError{"gpu capture did not deliver a frame"});
}

// Only queues the command; the future is filled by the encode thread on a later tick, or after a
// keyframe has arrived. The lead-in can reach back no further than what the session's ring holds.
Result<std::future<StartReply>, BackendError> request_start_recording(GpuCaptureSession& session,
                                                                      const fs::path& folder,
                                                                      std::uint32_t lead_in_secs) {
  EncodeCommand command;
  command.kind = EncodeCommand::Kind::Start;
  command.folder = folder;
  command.lead_in_secs = lead_in_secs;
  // The future has to be taken before the command, and the promise in it, is moved into the queue.
  std::future<StartReply> reply = command.start_reply.get_future();
  if (!session.shared->control->send(std::move(command))) {
    return Err(BackendError{"encode thread is gone"});
  }
  return reply;
}

Result<std::future<StopReply>, BackendError> request_stop_recording(GpuCaptureSession& session) {
  EncodeCommand command;
  command.kind = EncodeCommand::Kind::Stop;
  std::future<StopReply> reply = command.stop_reply.get_future();
  if (!session.shared->control->send(std::move(command))) {
    return Err(BackendError{"encode thread is gone"});
  }
  return reply;
}

std::optional<FinishedRecording> claim_finished_recording(GpuCaptureSession& session) {
  std::optional<FinishedRecording> taken;
  {
    std::lock_guard lock(session.shared->finished_mutex);
    // The exchange empties the slot; moving from an optional would leave it engaged and a second
    // claim would see a hollow entry.
    taken = std::exchange(session.shared->finished_slot, std::nullopt);
  }
  if (taken) DL_INFO(kTarget, "claimed a recording the capture session finalized on its own");
  return taken;
}

void await_capture_session_end(std::unique_ptr<GpuCaptureSession> session) {
  if (!session || !session->shared) return;
  // Taking the state out first keeps the handle's destructor from detaching the threads that are
  // joined below.
  std::shared_ptr<GpuSessionShared> shared = std::move(session->shared);
  session.reset();
  if (shared->recording_active.load()) {
    DL_WARN(kTarget, "capture session shut down with a recording still open");
  }
  shared->stop->store(true);
  if (shared->capture_thread.joinable()) (void)shared->capture_thread.join();
  shared->metrics_stop->store(true);
  if (shared->metrics_thread.joinable()) (void)shared->metrics_thread.join();
  std::future<SessionResult>& result = shared->result.receiver;
  std::optional<SessionResult> answer;
  // The capture thread gives up on a stuck encode thread after 20 s, so the result may be missing
  // even after the join; this wait is therefore limited as well.
  if (result.valid() && result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    try {
      answer = result.get();
    } catch (const std::future_error&) {
    }
  }
  if (!answer) {
    DL_WARN(kTarget, "capture session did not report a result");
  } else if (*answer) {
    DL_INFO(kTarget, "capture session ended after {} frames", **answer);
  } else {
    DL_WARN(kTarget, "capture session ended: {}", answer->error());
  }
}

// Records one file in a session of its own, from the first frame until `stop_request` is set or
// the session ends, and blocks the calling thread for that long.
Result<FinishedRecording, BackendError> run_gpu_recording(
    std::shared_ptr<std::atomic<bool>> stop_request, const fs::path& folder,
    const config::RecorderConfig& settings, std::shared_ptr<CurrentFileSlot> current_file,
    const GpuSessionEnv& env) {
  auto spawned = spawn_gpu_capture(settings, 0, env);
  if (!spawned) return Err(spawned.error());
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);

  auto requested = request_start_recording(*session, folder, 0);
  std::optional<BackendError> failure;
  if (!requested) {
    failure = requested.error();
  } else {
    try {
      // Ends without a timeout of its own, because the encode loop answers a waiting start after
      // three seconds and drops unanswered ones when it closes.
      StartReply reply = requested->get();
      if (reply) {
        if (current_file) {
          if (auto guard = current_file->lock()) **guard = utf8_lossy(reply->file_path);
        }
      } else {
        failure = BackendError{"start recording: " + reply.error()};
      }
    } catch (const std::future_error&) {
      failure = BackendError{"recording did not start"};
    }
  }
  if (failure) {
    await_capture_session_end(std::move(session));
    return Err(std::move(*failure));
  }

  while (!stop_request->load() && session->alive()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Stays in place when the stop request is refused because the queue is already closed.
  Result<FinishedRecording, BackendError> outcome = Err(BackendError{"encode thread is gone"});
  auto stopping = request_stop_recording(*session);
  if (stopping) {
    try {
      StopReply reply = stopping->get();
      if (reply) {
        outcome = std::move(*reply);
      } else {
        outcome = Err(BackendError{"stop recording: " + reply.error()});
      }
    } catch (const std::future_error&) {
      outcome = Err(BackendError{"recording did not finish"});
    }
  }
  // A session that ended by itself has already finalized its file, so the stop fails although a
  // recording exists. The claim turns that into a success, and it has to come before the session
  // is given away below.
  if (!outcome) {
    if (auto claimed = claim_finished_recording(*session)) outcome = std::move(*claimed);
  }
  await_capture_session_end(std::move(session));
  return outcome;
}

namespace {

// Adapts a capture session to the ArmedSession interface, with time limits on the replies. After
// end() the session pointer is empty, so start, stop and claim_finished may only be called before
// it.
class GpuArmedSession final : public ArmedSession {
 public:
  explicit GpuArmedSession(std::unique_ptr<GpuCaptureSession> session)
      : session_(std::move(session)) {}
  ~GpuArmedSession() override {
    if (session_) await_capture_session_end(std::move(session_));
  }

  bool alive() const override { return session_ && session_->alive(); }

  Result<ArmedStart, std::string> start(const fs::path& folder, std::uint32_t lead_in_secs,
                                        std::chrono::milliseconds limit) override {
    auto requested = request_start_recording(*session_, folder, lead_in_secs);
    if (!requested) return Err(requested.error().message);
    // Running out of time ends only the waiting; the command itself remains with the encode
    // thread.
    if (requested->wait_for(limit) != std::future_status::ready) {
      return Err(std::string("recording did not start"));
    }
    try {
      StartReply reply = requested->get();
      if (!reply) return Err("start recording: " + reply.error());
      return ArmedStart{reply->file_path, reply->lead_in_ms};
    } catch (const std::future_error&) {
      return Err(std::string("recording did not start"));
    }
  }

  Result<ArmedStopReply, std::string> stop(std::chrono::milliseconds limit) override {
    auto requested = request_stop_recording(*session_);
    if (!requested) return Err(requested.error().message);
    ArmedStopReply answer;
    // On a timeout, and likewise on a broken promise, the reply goes back as constructed, neither
    // Finished nor Failed.
    if (requested->wait_for(limit) != std::future_status::ready) return answer;
    try {
      StopReply reply = requested->get();
      if (reply) {
        answer.kind = ArmedStopReply::Kind::Finished;
        answer.finished = std::move(*reply);
      } else {
        answer.kind = ArmedStopReply::Kind::Failed;
        answer.error = reply.error();
      }
    } catch (const std::future_error&) {
    }
    return answer;
  }

  std::optional<FinishedRecording> claim_finished() override {
    return claim_finished_recording(*session_);
  }

  void end() override { await_capture_session_end(std::move(session_)); }

 private:
  std::unique_ptr<GpuCaptureSession> session_;
};

}  // namespace

// The environment is kept inside the returned function, so each call starts a new session from the
// same settings source, and the pointers in it have to stay valid as long as the function is used.
ArmedSessionStarter gpu_armed_session_starter(GpuSessionEnv env) {
  return [env = std::move(env)](
             const config::RecorderConfig& settings,
             std::uint32_t lead_in_secs) -> Result<std::unique_ptr<ArmedSession>, std::string> {
    auto session = spawn_gpu_capture(settings, lead_in_secs, env);
    if (!session) return Err(session.error().message);
    return std::unique_ptr<ArmedSession>(std::make_unique<GpuArmedSession>(std::move(*session)));
  };
}

}  // namespace dl::recorder
