// The PulseAudio side of the audio system: one threaded main loop and context
// per capture, render or listing, so that a failure of one never touches
// another. Every call into libpulse holds the main loop's lock.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"
#include "platform/audio/proc_lookup.hpp"

namespace dl::platform::audio {
namespace {

// Capture times count in 100 ns units, so one second is 10,000,000 of them.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::uint32_t kCaptureRate = 48000;
constexpr auto kConnectTimeout = std::chrono::seconds(3);
// Limits each awaited operation on its own. Opening the default capture device waits for the
// connection, the server info, the source info and the stream start in turn, so it can come close
// to 12 s.
constexpr auto kCallTimeout = std::chrono::seconds(3);

// Uses steady_clock because CapturePacket::time is defined on it; the result is in 100 ns units.
std::int64_t steady_ticks_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

AudioError error_at(AudioStage stage, std::string message) {
  return AudioError{stage, std::move(message)};
}

std::string pa_text(int code) { return pa_strerror(code); }

// A threaded main loop with one context. The lock is held by Locked scopes.
class Connection {
 public:
  // The loop is stopped first, so its thread can run no more callbacks and the context can be
  // closed without the lock. The loop is freed last because the context was built on its API. The
  // lock must not be held here, since stopping waits for the thread. Null members come from an
  // open() that failed halfway.
  ~Connection() {
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Gives back a connection whose context is ready, or a Connect error. On an early return the
  // unique_ptr destroys whatever had been built so far.
  static Result<std::unique_ptr<Connection>, AudioError> open(const char* client_name) {
    auto connection = std::unique_ptr<Connection>(new Connection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) {
      return Err(error_at(AudioStage::Connect, "cannot create the main loop"));
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "DuskLanterns");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.dusklanterns.desktop");
    connection->context_ = pa_context_new_with_proplist(
        pa_threaded_mainloop_get_api(connection->loop_), client_name, props);
    // The context has its own copy of the properties by now.
    pa_proplist_free(props);
    if (connection->context_ == nullptr) {
      return Err(error_at(AudioStage::Connect, "cannot create the context"));
    }
    Connection* self = connection.get();
    // Set before connecting, so that no state change goes by without a signal to the waiting
    // thread.
    pa_context_set_state_callback(connection->context_, &Connection::on_state, self);
    // Only begins to connect; the outcome arrives through state changes. The flag keeps libpulse
    // from starting a server when none runs.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(error_at(AudioStage::Connect, pa_text(pa_context_errno(connection->context_))));
    }
    // Locking before the loop's thread starts keeps callbacks out until wait_for() gives up the
    // lock while it sleeps.
    pa_threaded_mainloop_lock(connection->loop_);
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      pa_threaded_mainloop_unlock(connection->loop_);
      return Err(error_at(AudioStage::Connect, "cannot start the main loop"));
    }
    bool ready = connection->wait_for(
        [self] {
          pa_context_state_t state = pa_context_get_state(self->context_);
          // A failed or terminated context ends the wait as well; otherwise a refused connection
          // would use up the whole time-out.
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        kConnectTimeout);
    pa_context_state_t state = pa_context_get_state(connection->context_);
    std::string failure;
    if (state != PA_CONTEXT_READY) {
      // `ready` is true here when the wait ended on a failed state, which has an error code to
      // report. False means that time ran out, and then there may be no code.
      failure = ready ? pa_text(pa_context_errno(connection->context_))
                      : std::string("connection timed out");
    }
    // Released before any return, because a failure destroys the connection and its destructor
    // stops the loop.
    pa_threaded_mainloop_unlock(connection->loop_);
    if (!failure.empty()) return Err(error_at(AudioStage::Connect, failure));
    return connection;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Needs the lock. Turns false once the server goes away, and the capture and render objects
  // report that as a Query error.
  bool good() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string last_error() const { return pa_text(pa_context_errno(context_)); }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }

  // Waits (lock held) until `done` holds or `timeout` passes; true when done.
  template <typename Pred>
  bool wait_for(Pred done, std::chrono::milliseconds timeout) {
    // Saves creating a timer when the condition holds already.
    if (done()) return true;
    // Lives on this stack frame, so the timer that points to it must be freed before the function
    // returns.
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop_};
    // Runs on the loop's thread. It sets the flag before signalling, so the woken waiter sees why
    // it was woken.
    auto ring = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
      auto* a = static_cast<Alarm*>(userdata);
      a->rang = true;
      pa_threaded_mainloop_signal(a->loop, 0);
    };
    // libpulse expects an absolute time in microseconds: a time-out of 3 s adds 3,000,000. The
    // waiting loop below tests both conditions after each wake-up, because other callbacks signal
    // the same loop.
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000, ring, &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Asks the condition again instead of looking at the alarm, so a result that arrived together
    // with the time-out still counts.
    return done();
  }

  // Waits (lock held) for `op` to complete; false on a time-out or a
  // cancelled operation. Always unrefs `op`.
  bool finish(pa_operation* op) {
    // libpulse returns null when a request could not be issued, so callers can pass the result of
    // a request straight in.
    if (op == nullptr) return false;
    // The lock is held since the call that made `op`: it cannot have ended yet.
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* userdata) { signal(userdata); }, this);
    // Any end of the operation stops the wait, including a cancellation, which the next step tells
    // apart from success.
    bool done =
        wait_for([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kCallTimeout);
    bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    // After cancelling, the operation's result callback is no longer called. Callers rely on this,
    // as they pass pointers to their own local variables as user data.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // Static, so that C callbacks can use it; `userdata` must be the Connection whose loop is to be
  // woken. It wakes waiters but does not pass on a result.
  static void signal(void* userdata) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(userdata)->loop_, 0);
  }

 private:
  Connection() = default;
  static void on_state(pa_context*, void* userdata) { signal(userdata); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Holds the main loop's lock for one scope. Declare it after the owner of the connection, or in an
// inner block, so that it is released before the connection can be destroyed. It cannot be copied,
// since a copy would unlock a second time.
class LockScope {
 public:
  explicit LockScope(Connection& c) : c_(c) { c_.lock(); }
  ~LockScope() { c_.unlock(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  Connection& c_;
};

// Stream formats the converters take; anything else is asked for as float.
StreamFormat format_of(const pa_sample_spec& spec, pa_sample_spec& request) {
  // Starts from the device's own rate, channels and layout; just the sample type may change. For a
  // 24-bit device at 44.1 kHz the request becomes 32-bit float at 44.1 kHz, and the server
  // converts.
  request = spec;
  StreamFormat format;
  format.rate = spec.rate;
  format.channels = spec.channels;
  switch (spec.format) {
    case PA_SAMPLE_S16LE:
      format.bits = 16;
      break;
    case PA_SAMPLE_S32LE:
      format.bits = 32;
      break;
    default:
      // Changes the request and then falls through, so that the returned format describes what
      // will really arrive.
      request.format = PA_SAMPLE_FLOAT32LE;
      [[fallthrough]];
    case PA_SAMPLE_FLOAT32LE:
      format.bits = 32;
      format.is_float = true;
      break;
  }
  return format;
}

void on_stream_state(pa_stream*, void* userdata) { Connection::signal(userdata); }

// Connects `stream` for recording (lock held) and waits until it runs.
Result<void, AudioError> connect_record(Connection& c, pa_stream* stream, const char* device,
                                        std::uint32_t buffer_bytes, std::uint32_t fragment_bytes,
                                        pa_stream_flags_t extra) {
  // Installed before connecting, so the wait below is woken by each state change. A failure leaves
  // the stream with the caller, who has to release it.
  pa_stream_set_state_callback(stream, &on_stream_state, &c);
  pa_buffer_attr attr{};
  // `maxlength` bounds what the server keeps for a slow reader, and `fragsize` sets how much it
  // sends at a time.
  attr.maxlength = buffer_bytes;
  attr.fragsize = fragment_bytes;
  // These fields concern playback; the maximum value leaves them to the server.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | extra);
  if (pa_stream_connect_record(stream, device, &attr, flags) < 0) {
    return Err(error_at(AudioStage::Initialize, c.last_error()));
  }
  // The result is not needed, because the state is read again below: a time-out and a failure both
  // leave the stream not ready.
  c.wait_for(
      [stream] {
        pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      kCallTimeout);
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return Err(error_at(AudioStage::Start, c.last_error()));
  }
  return Ok();
}

// Capture time of the next byte to read (lock held): now minus the stream's
// latency, or plus it for a monitor whose samples are still to be played;
// 0 when the stream has no timing yet.
std::int64_t next_capture_time(pa_stream* stream) {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) < 0) return 0;
  // Latency comes in microseconds, and ten units of 100 ns make one. A latency of 25,000 µs moves
  // the time back by 250,000 units, or 25 ms.
  std::int64_t ticks = static_cast<std::int64_t>(latency) * 10;
  return steady_ticks_now() + (negative ? ticks : -ticks);
}

// Requires the lock, and accepts null. The callback is removed first, so that disconnecting does
// not signal through a connection that may be on its way out.
void release_stream(pa_stream* stream) {
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  // A stream that failed or ended cannot be disconnected again, but its reference still has to be
  // given back.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// --- A device ---

class DeviceCapture final : public CaptureStream {
 public:
  DeviceCapture(std::unique_ptr<Connection> c, pa_stream* stream, StreamFormat format)
      : c_(std::move(c)), stream_(stream), format_(format) {}
  // The lock ends with this body, before c_ is destroyed and stops the loop. A fragment still held
  // is dropped first.
  ~DeviceCapture() override {
    LockScope lock(*c_);
    if (holding_) pa_stream_drop(stream_);
    release_stream(stream_);
  }

  const StreamFormat& format() const override { return format_; }

  // Peeks at the next fragment and keeps a copy of it. While that packet is held, further calls
  // return the same size without touching the stream, so polling twice loses nothing.
  Result<std::uint32_t, AudioError> next_packet_size() override {
    LockScope lock(*c_);
    if (!c_->good() || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return Err(error_at(AudioStage::Query, c_->last_error()));
    }
    if (!holding_) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Taken before the peek, so that it belongs to the first byte of the fragment about to be
      // read.
      std::int64_t time = next_capture_time(stream_);
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        return Err(error_at(AudioStage::Query, c_->last_error()));
      }
      // Zero bytes mean an empty buffer, and nothing may be dropped then. A null pointer with a
      // size above zero is a gap, which does have to be dropped.
      if (bytes == 0) return 0u;
      holding_ = true;
      packet_.data = nullptr;
      // Counts whole frames: 1920 bytes of 16-bit stereo are 480 frames.
      packet_.frames = static_cast<std::uint32_t>(bytes / format_.frame_bytes());
      packet_.time = time;
      packet_.timestamp_error = time == 0;
      copy_.clear();
      if (data != nullptr) {
        // With its own copy of the samples, the packet does not depend on libpulse's buffer, and
        // get_packet() can work without the lock.
        const auto* begin = static_cast<const std::uint8_t*>(data);
        copy_.assign(begin,
                     begin + static_cast<std::size_t>(packet_.frames) * format_.frame_bytes());
      }
      has_data_ = data != nullptr;
      // A fragment shorter than one frame is dropped at once; held, it would be announced as 0 and
      // block the stream for good.
      if (packet_.frames == 0) {
        pa_stream_drop(stream_);
        holding_ = false;
        return 0u;
      }
    }
    return packet_.frames;
  }

  Result<CapturePacket, AudioError> get_packet() override {
    // The data pointer is filled in here, after copy_ has its final storage. A gap keeps its frame
    // count but has no data.
    CapturePacket packet = packet_;
    packet.data = has_data_ ? copy_.data() : nullptr;
    return packet;
  }

  void release_packet() override {
    LockScope lock(*c_);
    // Dropping is what lets the next peek move on. The check makes a second release harmless to
    // the stream, since a drop needs a fragment that was peeked.
    if (holding_) pa_stream_drop(stream_);
    holding_ = false;
  }

 private:
  std::unique_ptr<Connection> c_;
  pa_stream* stream_;
  StreamFormat format_;
  // True between a successful peek and its drop; libpulse must see exactly one drop for each
  // fragment.
  bool holding_ = false;
  bool has_data_ = false;
  CapturePacket packet_;
  std::vector<std::uint8_t> copy_;
};

// --- An application: the monitors of its playback streams ---

class ProcessCapture final : public CaptureStream {
 public:
  // Opens no stream yet. Since dirty_ starts out true, the first poll looks for the process's
  // playback streams.
  ProcessCapture(std::unique_ptr<Connection> c, std::uint32_t pid, std::uint32_t buffer_ms)
      : c_(std::move(c)), pid_(pid), buffer_ms_(buffer_ms) {}
  // Events are switched off before the lanes go, because the callback holds a pointer to this
  // object. The lock is released at the end of the body, before c_ stops the loop.
  ~ProcessCapture() override {
    LockScope lock(*c_);
    pa_context_set_subscribe_callback(c_->context(), nullptr, nullptr);
    for (Lane& lane : lanes_) release_stream(lane.stream);
  }

  // Subscribes to playback-stream changes (lock held).
  Result<void, AudioError> start() {
    // The callback is set before subscribing, so that the first event already finds it.
    pa_context_set_subscribe_callback(c_->context(), &ProcessCapture::on_event, this);
    if (!c_->finish(pa_context_subscribe(c_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr,
                                         nullptr))) {
      return Err(error_at(AudioStage::Initialize, c_->last_error()));
    }
    return Ok();
  }

  const StreamFormat& format() const override { return format_; }

  // Updates the lanes when something changed, moves waiting audio into their queues, and announces
  // as many frames as can be mixed now. The count is stored in pending_ for get_packet().
  Result<std::uint32_t, AudioError> next_packet_size() override {
    LockScope lock(*c_);
    if (!c_->good()) return Err(error_at(AudioStage::Query, c_->last_error()));
    if (dirty_) {
      // Cleared before reconciling. reconcile() gives up the lock while it waits for the server,
      // and an event arriving then must leave the flag set for the next poll.
      dirty_ = false;
      reconcile();
    }
    drain();
    auto now = std::chrono::steady_clock::now();
    std::size_t live_min = SIZE_MAX;
    std::size_t any_max = 0;
    for (const Lane& lane : lanes_) {
      std::size_t frames = lane.fifo.size() / 2;
      any_max = std::max(any_max, frames);
      // The live lane with the least audio sets the size, so that streams stay aligned in the mix.
      // Live lanes holding 480 and 960 frames give 480; a live lane that is empty gives 0 and
      // makes the others wait. A lane with no data for over 60 ms no longer holds them back.
      if (now - lane.last_data <= kLiveWindow) live_min = std::min(live_min, frames);
    }
    // With no live lane, the longest queue decides, so that what ended streams left behind is
    // still delivered.
    std::size_t n = live_min == SIZE_MAX ? any_max : live_min;
    n = std::min<std::size_t>(n, kMaxPacketFrames);
    pending_ = static_cast<std::uint32_t>(n);
    return pending_;
  }

  // Mixes pending_ frames and takes them out of the lanes at once. Call it one time for each
  // announcement, because a second call would take further audio. The data lies in mixed_ and
  // lasts until the next call.
  Result<CapturePacket, AudioError> get_packet() override {
    mixed_.assign(static_cast<std::size_t>(pending_) * 2, 0);
    CapturePacket packet;
    packet.frames = pending_;
    bool timed = false;
    auto now = std::chrono::steady_clock::now();
    // The time comes from the first live lane that holds data.
    for (int pass = 0; pass < 2 && !timed; ++pass) {
      for (const Lane& lane : lanes_) {
        if (lane.fifo.empty()) continue;
        if (pass == 0 && now - lane.last_data > kLiveWindow) continue;
        packet.time = lane.head_time();
        timed = true;
        break;
      }
    }
    packet.timestamp_error = !timed || packet.time == 0;
    // Summed in 32 bits, since two samples can already exceed 16: 30000 + 10000 makes 40000, which
    // the clamp below turns into 32767.
    std::vector<std::int32_t> sums(mixed_.size(), 0);
    for (Lane& lane : lanes_) {
      // A lane with fewer samples than the packet adds what it has and counts as silence for the
      // rest.
      std::size_t take = std::min(lane.fifo.size(), sums.size());
      for (std::size_t i = 0; i < take; ++i) sums[i] += lane.fifo[i];
      lane.fifo.erase(lane.fifo.begin(), lane.fifo.begin() + static_cast<std::ptrdiff_t>(take));
      // Counted in frames, two samples each, to match base_frames; head_time() depends on both
      // using the same unit.
      lane.consumed += take / 2;
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
      mixed_[i] = static_cast<std::int16_t>(std::clamp(sums[i], -32768, 32767));
    }
    packet.data = reinterpret_cast<const std::uint8_t*>(mixed_.data());
    return packet;
  }

  void release_packet() override { pending_ = 0; }

 private:
  // How long a lane may go without data and still hold back the mix. Fragments are requested at 10
  // ms, so this bridges several late ones.
  static constexpr auto kLiveWindow = std::chrono::milliseconds(60);
  // 4800 frames are 100 ms at 48 kHz. What exceeds this stays in the queues for the next polls.
  static constexpr std::size_t kMaxPacketFrames = 4800;

  // One monitored playback stream with its queue. base_time and base_frames form an anchor from
  // which the time of the queue's first frame is computed.
  struct Lane {
    std::uint32_t sink_input = PA_INVALID_INDEX;
    pa_stream* stream = nullptr;
    std::deque<std::int16_t> fifo;  // interleaved stereo
    std::int64_t base_time = 0;     // capture time of the frame `base_frames` in
    std::uint64_t base_frames = 0;  // ... the lane's frame count since it started
    std::uint64_t consumed = 0;     // frames taken out of the fifo
    std::chrono::steady_clock::time_point last_data{};
    bool seen = false;  // still listed by the server (reconcile)

    // Counts on from the anchor. With base_frames at 4800 and consumed at 5280, the head is 480
    // frames later, which adds 100,000 units or 10 ms. The difference is signed, and 0 stands for
    // an unknown time.
    std::int64_t head_time() const {
      if (base_time == 0) return 0;
      auto ahead = static_cast<std::int64_t>(consumed) - static_cast<std::int64_t>(base_frames);
      return base_time + ahead * kTicksPerSecond / kCaptureRate;
    }
  };

  // What the listing callback copies out of a playback stream's description, which is valid only
  // during the callback.
  struct Listed {
    std::uint32_t index;
    std::uint32_t sink;
    std::uint32_t pid;
  };

  // Runs on the loop's thread, where waiting for a server reply is not possible, so it leaves the
  // work to the next poll. The kind of event does not matter, because reconcile() compares the
  // full list.
  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
    static_cast<ProcessCapture*>(userdata)->dirty_ = true;
  }

  // Opens a monitor for every playback stream of the process tree that has
  // none, and drops monitors whose stream went away (lock held).
  void reconcile() {
    std::vector<Listed> listed;
    auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
      if (eol != 0 || info == nullptr) return;
      // The pid is a text property set by the client, so it may be missing or not a number. Such
      // streams cannot be matched to a process and are left out.
      const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      if (pid_text == nullptr) return;
      char* end = nullptr;
      unsigned long pid = std::strtoul(pid_text, &end, 10);
      if (end == pid_text || *end != '\0') return;
      static_cast<std::vector<Listed>*>(userdata)->push_back(
          {info->index, info->sink, static_cast<std::uint32_t>(pid)});
    };
    // Without a complete list nothing is compared; a partial one would make running streams look
    // as if they had ended.
    if (!c_->finish(pa_context_get_sink_input_info_list(c_->context(), on_input, &listed))) {
      dirty_ = true;  // try again at the next poll
      return;
    }
    // Read after the stream list, so that a child process started shortly before its stream
    // appeared is already in it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tree = read_process_parents();
    // A monitor that failed (its stream moved to another output, for one) is
    // opened again on the stream's current output.
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(it->stream))) {
        ++it;
        continue;
      }
      release_stream(it->stream);
      it = lanes_.erase(it);
    }
    // Marks are cleared first and set again for each listed stream; a lane left unmarked belongs
    // to a stream that is gone.
    for (Lane& lane : lanes_) lane.seen = false;
    for (const Listed& input : listed) {
      if (!in_tree(input.pid, tree)) continue;
      auto found = std::find_if(lanes_.begin(), lanes_.end(),
                                [&](const Lane& lane) { return lane.sink_input == input.index; });
      // One lane per playback stream: a second monitor of the same stream would mix its sound in
      // twice.
      if (found != lanes_.end()) {
        found->seen = true;
        continue;
      }
      if (auto lane = open_lane(input)) {
        lane->seen = true;
        lanes_.push_back(std::move(*lane));
      }
    }
    // A stream that ended keeps its monitor until what it delivered is read.
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (!it->seen && it->fifo.empty()) {
        // Released before erasing, since Lane has no destructor that would give the stream back.
        release_stream(it->stream);
        it = lanes_.erase(it);
        continue;
      }
      if (!it->seen) dirty_ = true;  // look again once it is empty
      ++it;
    }
  }

  // Finds the monitor source of the output that the stream plays on, then records from it with the
  // recording narrowed to this one stream. Requires the lock. A stream or output that vanished in
  // the meantime gives none.
  std::optional<Lane> open_lane(const Listed& input) {
    // The marker stays in place when the output is not found, so it tells a missing monitor from a
    // real index.
    std::uint32_t monitor = PA_INVALID_INDEX;
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
      if (eol == 0 && info != nullptr)
        *static_cast<std::uint32_t*>(userdata) = info->monitor_source;
    };
    if (!c_->finish(
            pa_context_get_sink_info_by_index(c_->context(), input.sink, on_sink, &monitor)) ||
        monitor == PA_INVALID_INDEX) {
      return std::nullopt;
    }
    // A fixed format for all lanes, converted by the server, lets get_packet() add samples without
    // resampling.
    pa_sample_spec spec{PA_SAMPLE_S16LE, kCaptureRate, 2};
    pa_stream* stream = pa_stream_new(c_->context(), "capture", &spec, nullptr);
    if (stream == nullptr) return std::nullopt;
    // Has to come before connecting. Without it the lane would record everything the output plays,
    // other applications included.
    if (pa_stream_set_monitor_stream(stream, input.index) < 0) {
      pa_stream_unref(stream);
      return std::nullopt;
    }
    // The server accepts a source's index, written as a number, in place of its name.
    std::string device = std::to_string(monitor);
    // Two 16-bit samples make 4 bytes. A second is then 192,000 bytes, a 10 ms fragment 1920, and
    // a buffer of 200 ms 38,400.
    std::uint32_t frame = 4;
    auto connected =
        connect_record(*c_, stream, device.c_str(), kCaptureRate * frame * buffer_ms_ / 1000,
                       kCaptureRate * frame / 100, PA_STREAM_DONT_MOVE);
    if (!connected) {
      release_stream(stream);
      return std::nullopt;
    }
    Lane lane;
    lane.sink_input = input.index;
    lane.stream = stream;
    return lane;
  }

  // Reads every lane's waiting fragments into its fifo (lock held).
  void drain() {
    auto now = std::chrono::steady_clock::now();
    for (Lane& lane : lanes_) {
      if (pa_stream_get_state(lane.stream) != PA_STREAM_READY) continue;
      // Read once per lane, before its first fragment; later fragments in the same round are
      // placed by the frames already read.
      std::int64_t time = next_capture_time(lane.stream);
      std::uint64_t read = 0;
      for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(lane.stream, &data, &bytes) < 0 || bytes == 0) break;
        std::size_t frames = bytes / 4;
        // The anchor is set only while the queue is empty, because then the first frame of this
        // fragment becomes the head of the queue. With audio still queued, the earlier anchor goes
        // on counting.
        if (lane.fifo.empty() && time != 0) {
          // A new run: its time anchors the frames that follow.
          lane.base_time = time + static_cast<std::int64_t>(read) * kTicksPerSecond / kCaptureRate;
          lane.base_frames = lane.consumed;
        }
        if (data != nullptr) {
          const auto* samples = static_cast<const std::int16_t*>(data);
          lane.fifo.insert(lane.fifo.end(), samples, samples + frames * 2);
        } else {
          // A gap becomes silence of the same length; leaving it out would shift later samples
          // forward in time against the other lanes.
          lane.fifo.insert(lane.fifo.end(), frames * 2, 0);
        }
        read += frames;
        lane.last_data = now;
        // Each successful peek is followed by one drop, gaps included; without it the next peek
        // would return the same fragment.
        pa_stream_drop(lane.stream);
      }
      if (pa_stream_get_state(lane.stream) != PA_STREAM_READY) dirty_ = true;
    }
  }

  // Walks up from `pid` through its parents until it meets pid_. With pairs (50,1), (60,50) and
  // (70,60) and pid_ 50, process 70 leads to 60, then 50, and belongs to the tree.
  bool in_tree(std::uint32_t pid,
               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    // The walk ends at pid 1 or 0. The depth limit ends it too if the pairs form a circle, which
    // is possible as they are not read at one instant.
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      if (pid == pid_) return true;
      // Searching for (pid, 0) lands on the pid's own pair if there is one, because no parent is
      // below 0. This needs `pairs` in ascending order.
      auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(pid, 0u));
      if (it == pairs.end() || it->first != pid) return false;
      pid = it->second;
    }
    return false;
  }

  std::unique_ptr<Connection> c_;
  std::uint32_t pid_;
  std::uint32_t buffer_ms_;
  StreamFormat format_{kCaptureRate, 2, 16, false};
  bool dirty_ = true;  // written by the main loop's thread under the lock
  std::vector<Lane> lanes_;
  // Frames announced by the last poll; release_packet() sets it back to 0.
  std::uint32_t pending_ = 0;
  std::vector<std::int16_t> mixed_;
};

// --- Playback ---

class DefaultRender final : public RenderStream {
 public:
  DefaultRender(std::unique_ptr<Connection> c, pa_stream* stream, StreamFormat format,
                std::uint32_t buffer_frames)
      : c_(std::move(c)), stream_(stream), format_(format), buffer_frames_(buffer_frames) {}
  // As with the captures, the lock is gone before c_ is destroyed.
  ~DefaultRender() override {
    LockScope lock(*c_);
    release_stream(stream_);
  }
  const StreamFormat& format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_frames_; }
  // Works out the queued frames from the free space: with a buffer of 9600 frames and 7200 free,
  // 2400 are waiting.
  Result<std::uint32_t, AudioError> padding_frames() override {
    LockScope lock(*c_);
    if (!c_->good() || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return Err(error_at(AudioStage::Query, c_->last_error()));
    }
    std::size_t writable = pa_stream_writable_size(stream_);
    // This value is how libpulse reports an error, so it has to be caught before it is used as a
    // size.
    if (writable == static_cast<std::size_t>(-1)) {
      return Err(error_at(AudioStage::Query, c_->last_error()));
    }
    auto free_frames = static_cast<std::uint32_t>(writable / format_.frame_bytes());
    // The server may ask for more than the buffer holds; the unsigned difference would then wrap
    // round to a huge number.
    return free_frames >= buffer_frames_ ? 0u : buffer_frames_ - free_frames;
  }
  Result<void, AudioError> write(const std::uint8_t* bytes, std::size_t size) override {
    LockScope lock(*c_);
    // Without a free callback libpulse copies the bytes, so the caller may reuse its memory right
    // away. A relative seek of 0 appends to what is queued.
    if (pa_stream_write(stream_, bytes, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return Err(error_at(AudioStage::Query, c_->last_error()));
    }
    return Ok();
  }

 private:
  std::unique_ptr<Connection> c_;
  pa_stream* stream_;
  StreamFormat format_;
  std::uint32_t buffer_frames_;
};

// --- Server queries (lock held) ---

std::optional<std::string> default_name(Connection& c, bool source) {
  struct Names {
    std::string sink, source;
  } names;
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* n = static_cast<Names*>(userdata);
    if (info == nullptr) return;
    // The strings belong to libpulse and end with the callback, so they are copied here.
    if (info->default_sink_name != nullptr) n->sink = info->default_sink_name;
    if (info->default_source_name != nullptr) n->source = info->default_source_name;
  };
  if (!c.finish(pa_context_get_server_info(c.context(), on_info, &names))) return std::nullopt;
  std::string& name = source ? names.source : names.sink;
  if (name.empty()) return std::nullopt;
  return name;
}

struct DeviceInfo {
  bool found = false;
  pa_sample_spec spec{};
};

// A missing device and an unanswered query both leave `found` false, and the callers report either
// as an Endpoint error.
DeviceInfo source_info(Connection& c, const std::string& name) {
  DeviceInfo info;
  auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
    // List callbacks are called once more at the end, or on an error, with `eol` set and no entry
    // to read.
    if (eol != 0 || i == nullptr) return;
    auto* out = static_cast<DeviceInfo*>(userdata);
    out->found = true;
    out->spec = i->sample_spec;
  };
  c.finish(pa_context_get_source_info_by_name(c.context(), name.c_str(), on_source, &info));
  return info;
}

DeviceInfo sink_info(Connection& c, const std::string& name) {
  DeviceInfo info;
  auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    if (eol != 0 || i == nullptr) return;
    auto* out = static_cast<DeviceInfo*>(userdata);
    out->found = true;
    out->spec = i->sample_spec;
  };
  c.finish(pa_context_get_sink_info_by_name(c.context(), name.c_str(), on_sink, &info));
  return info;
}

// Holds no state of its own: an open or a listing makes its own Connection, and the process
// queries go to the process table. Calls from different threads therefore share nothing here.
class PulseSystem final : public AudioSystem {
 public:
  Result<std::unique_ptr<CaptureStream>, AudioError> open_process_capture(
      std::uint32_t pid, std::uint32_t buffer_ms) override {
    auto c = Connection::open("DuskLanterns capture");
    if (!c) return Err(std::move(c).error());
    // Stays valid after the pointer is moved into the capture, because the Connection object
    // itself stays where it is.
    Connection& connection = **c;
    auto capture = std::make_unique<ProcessCapture>(std::move(*c), pid, buffer_ms);
    {
      // The inner block ends the lock before `capture` can be destroyed on a failure; its
      // destructor takes the lock itself and then stops the loop.
      LockScope lock(connection);
      auto started = capture->start();
      if (!started) return Err(std::move(started).error());
    }
    return std::unique_ptr<CaptureStream>(std::move(capture));
  }

  Result<std::unique_ptr<CaptureStream>, AudioError> open_device_capture(
      const std::optional<std::string>& device_id, std::uint32_t buffer_ms) override {
    auto c = Connection::open("DuskLanterns capture");
    if (!c) return Err(std::move(c).error());
    Connection& connection = **c;
    pa_stream* stream = nullptr;
    // Declared outside the locked block because the stream object is built after the lock has been
    // released.
    StreamFormat format;
    {
      LockScope lock(connection);
      std::optional<std::string> name = device_id;
      if (!name) name = default_name(connection, true);
      if (!name) return Err(error_at(AudioStage::Endpoint, "no default capture device"));
      DeviceInfo info = source_info(connection, *name);
      if (!info.found) {
        return Err(error_at(AudioStage::Endpoint, "no capture device '" + *name + "'"));
      }
      pa_sample_spec request{};
      // `format` describes the samples as they will arrive, `request` is the same in libpulse's
      // terms.
      format = format_of(info.spec, request);
      if (!pa_sample_spec_valid(&request)) {
        return Err(error_at(AudioStage::MixFormat, "unusable sample format"));
      }
      stream = pa_stream_new(connection.context(), "capture", &request, nullptr);
      if (stream == nullptr) return Err(error_at(AudioStage::Initialize, connection.last_error()));
      // For 48 kHz stereo float this is 384,000 bytes, so a 200 ms buffer takes 76,800. The
      // product with buffer_ms is formed in 64 bits, as 32 would overflow from about 11.2 s.
      std::uint32_t bytes_per_second = format.rate * format.frame_bytes();
      auto connected = connect_record(
          connection, stream, name->c_str(),
          static_cast<std::uint32_t>(std::uint64_t{bytes_per_second} * buffer_ms / 1000),
          bytes_per_second / 100 / format.frame_bytes() * format.frame_bytes(),
          static_cast<pa_stream_flags_t>(0));
      if (!connected) {
        // connect_record() leaves a failed stream to its caller, and it has to be released while
        // the lock is still held.
        release_stream(stream);
        return Err(std::move(connected).error());
      }
    }
    return std::unique_ptr<CaptureStream>(
        std::make_unique<DeviceCapture>(std::move(*c), stream, format));
  }

  Result<std::unique_ptr<RenderStream>, AudioError> open_default_render(
      std::uint32_t buffer_ms) override {
    auto c = Connection::open("DuskLanterns playback");
    if (!c) return Err(std::move(c).error());
    Connection& connection = **c;
    pa_stream* stream = nullptr;
    StreamFormat format;
    std::uint32_t buffer_frames = 0;
    {
      LockScope lock(connection);
      auto name = default_name(connection, false);
      if (!name) return Err(error_at(AudioStage::Endpoint, "no default output device"));
      DeviceInfo info = sink_info(connection, *name);
      if (!info.found)
        return Err(error_at(AudioStage::Endpoint, "no output device '" + *name + "'"));
      pa_sample_spec request{};
      format = format_of(info.spec, request);
      if (!pa_sample_spec_valid(&request)) {
        return Err(error_at(AudioStage::MixFormat, "unusable sample format"));
      }
      stream = pa_stream_new(connection.context(), "monitor", &request, nullptr);
      if (stream == nullptr) return Err(error_at(AudioStage::Initialize, connection.last_error()));
      pa_stream_set_state_callback(stream, &on_stream_state, &connection);
      // The requested size in frames, 9600 for 200 ms at 48 kHz; the size the server grants
      // replaces it further down.
      buffer_frames = static_cast<std::uint32_t>(std::uint64_t{format.rate} * buffer_ms / 1000);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = buffer_frames * format.frame_bytes();
      // Playback starts once 20 ms are queued, not when the buffer is full.
      attr.prebuf = std::max<std::uint32_t>(format.rate / 50, 1) * format.frame_bytes();
      attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(-1);
      if (pa_stream_connect_playback(stream, name->c_str(), &attr, PA_STREAM_NOFLAGS, nullptr,
                                     nullptr) < 0) {
        // Read before the stream is released, so that the text belongs to the failed call and not
        // to the clean-up.
        std::string error = connection.last_error();
        release_stream(stream);
        return Err(error_at(AudioStage::Initialize, error));
      }
      connection.wait_for(
          [stream] {
            pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
          },
          kCallTimeout);
      if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        std::string error = connection.last_error();
        release_stream(stream);
        return Err(error_at(AudioStage::Start, error));
      }
      // padding_frames() compares the free space with this size, so it has to be the granted one.
      // At least 1 keeps the buffer from being reported as empty of room.
      if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
        buffer_frames = std::max<std::uint32_t>(granted->tlength / format.frame_bytes(), 1);
      }
    }
    return std::unique_ptr<RenderStream>(
        std::make_unique<DefaultRender>(std::move(*c), stream, format, buffer_frames));
  }

  Result<std::vector<std::uint32_t>, AudioError> list_playback_processes() override {
    auto c = Connection::open("DuskLanterns list");
    if (!c) return Err(std::move(c).error());
    std::vector<std::uint32_t> pids;
    auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
      if (eol != 0 || info == nullptr) return;
      const char* text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      if (text == nullptr) return;
      char* end = nullptr;
      unsigned long pid = std::strtoul(text, &end, 10);
      // Rejects empty text, trailing characters and numbers that a 32-bit pid cannot hold, so that
      // no stream is listed under a wrong process.
      if (end == text || *end != '\0' || pid > UINT32_MAX) return;
      static_cast<std::vector<std::uint32_t>*>(userdata)->push_back(
          static_cast<std::uint32_t>(pid));
    };
    // Declared after `c`, so it is released first and the connection's destructor runs without the
    // lock.
    LockScope lock(**c);
    if (!(*c)->finish(pa_context_get_sink_input_info_list((*c)->context(), on_input, &pids))) {
      return Err(error_at(AudioStage::Query, (*c)->last_error()));
    }
    return pids;
  }

  Result<std::vector<CaptureDevice>, AudioError> list_capture_devices() override {
    auto c = Connection::open("DuskLanterns list");
    if (!c) return Err(std::move(c).error());
    std::vector<CaptureDevice> devices;
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
      // A source that monitors an output carries the index of that sink; a real input has the
      // invalid index there and is kept.
      if (eol != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
      CaptureDevice device;
      if (info->name != nullptr) device.id = info->name;
      if (info->description != nullptr) device.name = info->description;
      static_cast<std::vector<CaptureDevice>*>(userdata)->push_back(std::move(device));
    };
    LockScope lock(**c);
    if (!(*c)->finish(pa_context_get_source_info_list((*c)->context(), on_source, &devices))) {
      return Err(error_at(AudioStage::Query, (*c)->last_error()));
    }
    return devices;
  }

  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    return read_process_image_path(pid);
  }
  bool process_running(std::uint32_t pid) override { return read_process_running(pid); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> process_parents() override {
    return read_process_parents();
  }
  std::uint32_t own_pid() override { return read_own_pid(); }
};

}  // namespace

AudioSystem& default_audio_system() {
  // Built at the first call, which the language makes thread-safe, and kept until the program
  // exits.
  static PulseSystem system;
  return system;
}

}  // namespace dl::platform::audio
