#include "recorder/session/record_cpu.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "log/log.hpp"
#include "recorder/compose/compositor.hpp"
#include "recorder/compose/cover_slots.hpp"
#include "recorder/session/frame_account.hpp"
#include "recorder/session/metrics.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {

namespace {
constexpr const char* kTarget = "dusklanterns::recorder::record_cpu";

std::string local_stamp(runtime::WallTime now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

std::int64_t epoch_ms(runtime::WallTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

bool log_this_failure(std::uint64_t count) { return count == 1 || count % 300 == 0; }

}  // namespace

// --- Sink writer ---

Result<std::unique_ptr<SinkWriter>, BackendError> create_cpu_sink_writer(
    const std::filesystem::path& path, std::uint32_t capture_width, std::uint32_t capture_height,
    std::uint32_t encode_width, std::uint32_t encode_height, std::uint32_t fps,
    std::string_view quality, bool with_audio, bool fragmented, const MediaPlatform& media,
    Subtype subtype) {
  auto fail = [](const char* step, const MfError& error) {
    return Err(BackendError{fmt::format("{}: {}", step, error.message)});
  };
  SinkWriterAttributes attributes;
  attributes.disable_throttling = true;
  attributes.fragmented = fragmented;
  auto writer = create_sink_writer(path, attributes, media);
  if (!writer) return fail("MFCreateSinkWriterFromURL", writer.error());

  MediaType video_out;
  set_encoded_video_type(video_out, subtype, encode_width, encode_height, fps,
                         quality_bitrate(quality));
  auto video = (*writer)->add_stream(video_out);
  if (!video) return fail("AddStream video", video.error());
  MediaType video_in;
  set_rgb32_input_type(video_in, capture_width, capture_height, fps);
  if (auto set = (*writer)->set_input_media_type(*video, video_in); !set) {
    return fail("SetInput video", set.error());
  }
  tune_encoder_cbr(**writer);
  if (CodecApi* codec = (*writer)->codec_api(*video); codec != nullptr) {
    std::uint32_t gop = std::max<std::uint32_t>(fps, 1);
    if (auto set = codec->set_value(CodecProperty::GopSize, gop); !set) {
      DL_WARN(kTarget, "GOP size {} rejected by the encoder: {}", gop, set.error());
    }
  }

  if (with_audio) {
    MediaType audio_out;
    set_aac_audio_type(audio_out);
    auto audio = (*writer)->add_stream(audio_out);
    if (!audio) return fail("AddStream audio", audio.error());
    MediaType audio_in;
    set_pcm_audio_type(audio_in);
    if (auto set = (*writer)->set_input_media_type(*audio, audio_in); !set) {
      return fail("SetInput audio", set.error());
    }
  }

  if (auto begun = (*writer)->begin_writing(); !begun) return fail("BeginWriting", begun.error());
  return std::move(*writer);
}

// --- Session ---

namespace {

struct Session {
  Session(const config::RecorderConfig& settings_in, const CpuRecordingEnv& env_in,
          std::filesystem::path file_in, std::uint32_t fps_in, bool with_audio_in)
      : settings(settings_in),
        env(env_in),
        file(std::move(file_in)),
        fps(fps_in),
        with_audio(with_audio_in) {}

  const config::RecorderConfig& settings;
  const CpuRecordingEnv& env;
  std::filesystem::path file;
  std::uint32_t fps;
  bool with_audio = false;

  std::unique_ptr<SinkWriter> writer;
  std::vector<CpuAudioChunk> pending_audio;
  std::uint32_t first_width = 0;
  std::uint32_t first_height = 0;
  std::uint64_t frames_submitted = 0;
  std::uint64_t discarded = 0;  // taken from the queue and thrown away at an early end
  std::uint64_t video_errors = 0;
  std::uint64_t audio_errors = 0;
  bool closed_early = false;
  // The first refused write of the file, which ends the recording.
  std::optional<std::string> write_failure;
  CompositorState compositor;
  std::shared_ptr<RecorderMetrics> metrics;

  // A write the file refused ends the recording: said once, here and to
  // whoever the environment names.
  void file_refused(const MfError& error) {
    if (write_failure) return;
    write_failure = fmt::format("cannot write {}: {}", file.string(), error.detail);
    DL_ERROR(kTarget, "recording stopped at its first failed write: {}", *write_failure);
    if (env.write_failed) env.write_failed(*write_failure);
  }

  // False ends the packet loop.
  bool write_audio(const CpuAudioChunk& chunk) {
    auto written = write_pcm_sample(*writer, 1, chunk.pcm.data(), chunk.pcm.size(), chunk.time,
                                    chunk.duration);
    if (written) return true;
    if (written.error().file_write) {
      file_refused(written.error());
      return false;
    }
    ++audio_errors;
    if (log_this_failure(audio_errors)) {
      DL_WARN(kTarget, "audio WriteSample (error #{}): {}", audio_errors, written.error().text());
    }
    return true;
  }

  // The writer for the first frame's geometry; false when none can be made.
  bool set_up_writer(std::uint32_t w, std::uint32_t h) {
    EncodeSize size = cpu_encode_size(w, h, settings.output_width, settings.output_height);
    auto made = create_cpu_sink_writer(file, w, h, size.width, size.height, fps, settings.quality,
                                       with_audio, true, env.media, env.video_subtype);
    if (!made) {
      DL_INFO(kTarget, "fragmented mp4 unavailable ({}), writing a plain one", made.error().text());
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      made = create_cpu_sink_writer(file, w, h, size.width, size.height, fps, settings.quality,
                                    with_audio, false, env.media, env.video_subtype);
      if (!made) {
        DL_ERROR(kTarget, "create main writer: {}", made.error().text());
        return false;
      }
    }
    writer = std::move(*made);
    DL_INFO(kTarget, "recording (cpu) {}x{}→{}x{}, {} audio source(s) → {}", w, h, size.width,
            size.height, with_audio ? "with" : "no", file.string());
    std::string name = writer->encoder_name(0).value_or(
        std::string(platform::encoder::libav_encoder_name(platform::encoder::Codec::H264)));
    set_metrics_encoder(*metrics, "cpu→" + name);
    set_metrics_frame_size(*metrics, size.width, size.height);
    first_width = w;
    first_height = h;

    for (const CpuAudioChunk& chunk : pending_audio) {
      auto written = write_pcm_sample(*writer, 1, chunk.pcm.data(), chunk.pcm.size(), chunk.time,
                                      chunk.duration);
      if (!written && ++audio_errors == 1) {
        DL_WARN(kTarget, "audio WriteSample (pending): {}", written.error().text());
      }
    }
    pending_audio.clear();
    return true;
  }

  // False ends the packet loop.
  bool on_video(CpuVideoFrame& frame, CpuFrameCounters& counters) {
    counters.queued_frames.fetch_sub(1, std::memory_order_acq_rel);
    if (writer && (frame.width != first_width || frame.height != first_height)) {
      DL_WARN(kTarget, "capture geometry changed {}×{} → {}×{} — ending the cpu recording",
              first_width, first_height, frame.width, frame.height);
      closed_early = true;
      ++discarded;
      return false;
    }
    auto t0 = std::chrono::steady_clock::now();
    apply_cover_slots(compositor, frame.pixels, frame.width, frame.height, frame.time);
    // A frame no writer could be made for failed.
    ++frames_submitted;
    if (!writer && !set_up_writer(frame.width, frame.height)) return false;

    auto written = writer->write_sample(0, frame.pixels.data(), frame.pixels.size(), frame.time,
                                        frame.duration);
    if (written) {
      metrics->frames_encoded.fetch_add(1, std::memory_order_relaxed);
      note_first_frame(*metrics, epoch_ms(runtime::system_clock().wall_now()));
      auto spent = std::chrono::steady_clock::now() - t0;
      note_metrics_step(*metrics,
                        std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
    } else if (written.error().file_write) {
      file_refused(written.error());
      return false;
    } else {
      ++video_errors;
      metrics->encode_errors.fetch_add(1, std::memory_order_relaxed);
      if (log_this_failure(video_errors)) {
        DL_WARN(kTarget, "video WriteSample (error #{}): {}", video_errors, written.error().text());
      }
    }
    return true;
  }
};

}  // namespace

Result<FinishedRecording, BackendError> cpu_recording_session(
    std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& folder,
    const config::RecorderConfig& settings, std::shared_ptr<CurrentFileSlot> slot,
    const CpuRecordingEnv& env) {
  runtime::Clock& clock =
      env.capture.clock != nullptr ? *env.capture.clock : runtime::system_clock();
  std::uint32_t fps = std::max<std::uint32_t>(settings.fps, 1);

  // 1-2. Folder, file and the current-file slot.
  std::string stamp = local_stamp(runtime::system_clock().wall_now());
  std::filesystem::path dir = folder / ("recording_" + stamp);
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::filesystem::path file = dir / ("recording_" + stamp + ".mp4");
  if (slot) {
    if (auto guard = slot->lock(); guard) **guard = file.string();
  }

  // 3-6. Channel, audio, capture thread.
  runtime::SteadyTime start = clock.now();
  auto [sender, receiver] = cpu_packet_channel();
  auto counters = std::make_shared<CpuFrameCounters>();
  std::filesystem::path sidecar_base = file;
  sidecar_base.replace_extension();
  bool with_audio =
      env.start_audio ? env.start_audio(settings, sidecar_base, stop, start, sender) : false;
  // The capture thread says when it has let go of everything it used, so that
  // the session can wait for it (bounded) before it returns.
  auto capture_ended = std::make_shared<std::promise<void>>();
  std::future<void> capture_done = capture_ended->get_future();
  auto session_over = std::make_shared<std::atomic<bool>>(false);
  runtime::Thread capture_thread;
  {
    auto capture_job = [sender = sender, start, stop, counters, fps, setup = env.capture,
                        capture_ended, session_over]() mutable {
      run_cpu_capture_thread(std::move(sender), start, stop, counters, fps, std::move(setup),
                             session_over);
      capture_ended->set_value();
    };
    auto thread = runtime::spawn_thread({.name = ""}, std::move(capture_job));
    if (!thread) throw std::runtime_error("failed to spawn thread");
    capture_thread = std::move(*thread);
  }
  sender.reset();

  // 8-9. Compositor state and metrics.
  Session session(settings, env, file, fps, with_audio);
  session.compositor = new_compositor_state(settings.cover_slots);
  session.metrics = new_recorder_metrics(fps, "cpu");
  set_metrics_path(*session.metrics, "cpu");
  auto sampler_stop = std::make_shared<std::atomic<bool>>(false);
  runtime::Thread sampler;
  if (settings.metrics_logging) sampler = spawn_metrics_sampler(session.metrics, sampler_stop);

  // Packet loop.
  while (auto packet = receiver.recv()) {
    if (auto* chunk = std::get_if<CpuAudioChunk>(&*packet)) {
      if (session.writer) {
        if (!session.write_audio(*chunk)) break;
      } else {
        session.pending_audio.push_back(std::move(*chunk));
      }
      continue;
    }
    if (!session.on_video(std::get<CpuVideoFrame>(*packet), *counters)) break;
  }

  // End. The capture ends with the session, also after an early end.
  *session_over = true;
  *sampler_stop = true;
  if (sampler.joinable()) (void)sampler.join();
  if (capture_done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    (void)capture_thread.join();
  } else {
    DL_WARN(kTarget, "cpu capture thread did not end within 5 s; left running");
    capture_thread.detach();
  }
  // What an early end left in the queue is thrown away with the frame it
  // ended at: after a refused write they are frames the file could not take.
  const std::uint64_t thrown_away = receiver.close() + session.discarded;
  records::FrameAccount account;
  account.queue_dropped = counters->dropped_frames.load(std::memory_order_acquire);
  if (session.write_failure) {
    account.write_errors = thrown_away;
  } else {
    account.queue_dropped += thrown_away;
  }
  account.paced_out = counters->paced_out.load(std::memory_order_acquire);
  account.capture_missed = counters->capture_missed.load(std::memory_order_acquire);
  // The end of the recording in two lines, after a refused write as well:
  // the written frames and the errors, then the frame summary (last, which
  // the benchmarks read).
  const auto summarize = [&](bool failed) {
    total_frame_account(account);
    if (account.write_errors > 0 || session.audio_errors > 0) {
      DL_ERROR(kTarget,
               "recording finished with write errors: video {}/{} frames, audio {}, {} frames "
               "dropped (encoder backpressure)",
               account.write_errors, session.frames_submitted, session.audio_errors,
               account.queue_dropped);
    } else if (account.queue_dropped > 0) {
      DL_WARN(kTarget,
              "recording wrote {} video frames, dropped {} (software encoder couldn't keep up — "
              "capped queue to protect memory)",
              session.frames_submitted, account.queue_dropped);
    } else {
      DL_INFO(kTarget, "recording wrote {} video frames without errors", session.frames_submitted);
    }
    const std::string audio = session.audio_errors > 0
                                  ? fmt::format(", {} audio write error{}", session.audio_errors,
                                                session.audio_errors == 1 ? "" : "s")
                                  : std::string();
    log_recording_summary(kTarget, account, audio, failed || session.audio_errors > 0);
  };

  if (!session.writer) {
    account.write_errors += session.frames_submitted;
    summarize(true);
    return Err(BackendError{"recording produced no video frames — nothing was written"});
  }
  auto finalized = session.writer->finalize();
  // Written are the frames the file took, the ones the encoder still held
  // at the end included; every other submitted frame failed.
  account.written = std::min(session.writer->samples_written(0), session.frames_submitted);
  account.write_errors += session.frames_submitted - account.written;
  session.writer.reset();
  summarize(!finalized);
  if (!finalized) {
    std::string failure = fmt::format("Finalize: {}", finalized.error().message);
    if (!keep_written_fragments(file, failure)) return Err(BackendError{std::move(failure)});
  }
  if (session.closed_early) {
    DL_INFO(kTarget, "cpu recording closed early because the capture geometry changed");
  }
  records::RecordingTech tech = snapshot_recording_tech(*session.metrics, settings.quality, false);
  tech.frames = account;
  return FinishedRecording{file.string(), std::move(tech)};
}

}  // namespace dl::recorder
