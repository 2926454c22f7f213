// The capture side of the hardware recording path: the capture thread and its sink, which
// builds the encode pipeline on the first frame and then hands frames to the encode thread.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "recorder/compose/gpu_compositor.hpp"
#include "recorder/session/metrics.hpp"
#include "recorder/session/record_gpu_session.hpp"

namespace dl::recorder {

namespace gpu_session {

namespace {

// The composers of the two compose routes.
class ShaderComposer final : public FrameComposer {
 public:
  explicit ShaderComposer(std::unique_ptr<GpuCompositor> gpu) : gpu_(std::move(gpu)) {}
  Result<void, std::string> bind() override { return gpu_->bind_thread(); }
  void release_thread() override { gpu_->release_thread(); }
  bool device_lost() const override { return gpu_->device_lost(); }
  Result<Nv12Planes, std::string> compose(CompositorState& state, const SourceFrame& frame,
                                          std::uint32_t out_w, std::uint32_t out_h,
                                          std::int64_t time) override {
    return gpu_->compose(state, frame, out_w, out_h, time);
  }
  Result<void, std::string> compose_into(CompositorState& state, const SourceFrame& frame,
                                         std::uint32_t out_w, std::uint32_t out_h,
                                         std::int64_t time,
                                         const enc::Nv12Target& target) override {
    return gpu_->compose_into(state, frame, out_w, out_h, time, target);
  }

 private:
  std::unique_ptr<GpuCompositor> gpu_;
};

class CpuComposer final : public FrameComposer {
 public:
  Result<Nv12Planes, std::string> compose(CompositorState& state, const SourceFrame& frame,
                                          std::uint32_t out_w, std::uint32_t out_h,
                                          std::int64_t time) override {
    return compose_frame(state, frame, out_w, out_h, time);
  }
  Result<void, std::string> compose_into(CompositorState& state, const SourceFrame& frame,
                                         std::uint32_t out_w, std::uint32_t out_h,
                                         std::int64_t time,
                                         const enc::Nv12Target& target) override {
    return compose_frame_into(state, frame, out_w, out_h, time, target);
  }
};

struct EncodeThreadHandle {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<std::atomic<std::uint64_t>> ticks;
  std::shared_ptr<std::atomic<bool>> done;
  runtime::Thread thread;
};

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
  bool in_use = false;

  std::optional<EncodeThreadHandle> encode;
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  std::uint64_t size_mismatch_frames = 0;
  bool finished = false;

  ~GpuCaptureSink() override {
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

  Result<void, BackendError> gpu_recording_setup(const cap::CapturedFrame& frame) {
    RecorderMetrics& metrics = *shared->metrics;
    const EncodeSize size =
        gpu_output_size(frame.width, frame.height, settings.output_width, settings.output_height);
    set_metrics_frame_size(metrics, size.width, size.height);

    CompositorState composition = compositor ? std::move(*compositor) : new_compositor_state({});
    compositor.reset();
    std::unique_ptr<FrameComposer> composer;
    if (env.compose == ComposeRoute::Shader) {
      auto gpu = GpuCompositor::create();
      if (!gpu) return Err(BackendError{gpu.error()});
      composer = std::make_unique<ShaderComposer>(std::move(*gpu));
    } else {
      composer = std::make_unique<CpuComposer>();
    }
    // The first frame builds the composer's per-size state here (with it the
    // shaders' first draws), not in the encode thread's first ticks.
    const SourceFrame first{
        frame.data, frame.width, frame.height, frame.row_pitch,
        frame.format == cap::PixelFormat::Bgra8 ? SourceFormat::Bgra8 : SourceFormat::Rgba16F};
    (void)composer->compose(composition, first, size.width, size.height, 0);
    composer->release_thread();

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
    video.keyframe_interval = lead_in_secs > 0 ? fps : 0;
    // The encode step composes the next frame while this one is encoded; a
    // stop waits for the frames the encoder still holds.
    video.pipelined = true;
    const auto candidates = env.encoders ? env.encoders(codec) : default_video_encoders(codec);
    std::string encoder_name;
    auto encoder = open_session_encoder(candidates, settings.encoder, video, &encoder_name);
    if (!encoder) return Err(BackendError{encoder.error()});
    set_metrics_encoder(metrics, settings.encoder + "→" + encoder_name);

    std::vector<std::shared_ptr<PoolFrame>> pool;
    for (int i = 0; i < 3; ++i) pool.push_back(std::make_shared<PoolFrame>());
    auto [mailbox, dropped] = new_frame_mailbox(std::move(pool));
    auto ticks = std::make_shared<std::atomic<std::uint64_t>>(0);

    GpuEncodeState state;
    state.shared = shared;
    state.clock = env.clock;
    state.device_lost = env.device_lost;
    state.write_failed = env.write_failed;
    state.compositor = std::move(composition);
    state.composer = std::move(composer);
    if (mix_rx) state.mix_rx = std::move(*mix_rx);
    mix_rx.reset();
    state.quality = settings.quality;
    state.encoder_setting = settings.encoder;
    const std::uint64_t budget = preroll_budget(lead_in_secs, settings.quality);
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
    state.app = env.app;
    state.lead_in = static_cast<std::int64_t>(lead_in_secs) * kTicksPerSec;
    state.fps = fps;
    state.paced_fps = fps;
    state.behind = BehindWatch(fps);
    state.ledger = FrameGapLedger(fps);
    state.out_width = size.width;
    state.out_height = size.height;
    state.has_audio = has_audio;

    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = [state = std::make_shared<GpuEncodeState>(std::move(state)), done]() mutable {
      try {
        encoder_mailbox_thread(std::move(*state));
      } catch (...) {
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
    shared->ready.send(Ok());
    return Ok();
  }

  void finish_encode_thread(std::optional<std::string> reason) {
    if (finished) return;
    finished = true;
    shared->ready.send(Err(reason.value_or("capture ended")));
    if (size_mismatch_frames != 0) {
      DL_WARN(kTarget, "gpu recording: {} frames skipped on size change", size_mismatch_frames);
    }
    if (encode) {
      EncodeThreadHandle handle = std::move(*encode);
      encode.reset();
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
  sink->in_use = true;
  auto session = source->start(request, sink);
  if (!session) {
    DL_WARN(kTarget, "gpu capture failed to start: {}", session.error().text());
    return;
  }
  while (!stop->load() && !(*session)->finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)(*session)->stop();
  std::lock_guard lock((*session)->sink_mutex());
  sink->finish_encode_thread(std::nullopt);
}

}  // namespace

}  // namespace gpu_session

Result<std::unique_ptr<GpuCaptureSession>, BackendError> spawn_gpu_capture(
    const config::RecorderConfig& settings, std::uint32_t lead_in_secs, const GpuSessionEnv& env) {
  GpuSessionEnv session_env = env;
  if (session_env.clock == nullptr) session_env.clock = &runtime::system_clock();
  if (session_env.media.files == nullptr) session_env.media = default_media_platform();
  runtime::Clock& clock = *session_env.clock;
  const std::uint32_t fps = std::max<std::uint32_t>(settings.fps, 1);

  auto shared = std::make_shared<GpuSessionShared>();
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
  mix_tx.reset();

  shared->metrics = new_recorder_metrics(fps, settings.encoder);
  if (settings.metrics_logging) {
    shared->metrics_thread = spawn_metrics_sampler(shared->metrics, shared->metrics_stop);
  }

  auto sink = std::make_shared<gpu_session::GpuCaptureSink>();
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
      gpu_session::run_gpu_capture_thread(std::move(sink), stop);
    } catch (...) {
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
  if (answer && *answer) return session;
  await_capture_session_end(std::move(session));
  if (answer) return Err(BackendError{"gpu capture: " + answer->error()});
  return Err(BackendError{"gpu capture did not deliver a frame"});
}

}  // namespace dl::recorder
