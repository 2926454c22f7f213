// The encode thread "recorder-encode": once per tick it composes the newest frame, encodes it
// and routes the packets into the pre-roll ring or the open recording's MP4.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "recorder/session/frame_account.hpp"
#include "recorder/session/metrics.hpp"
#include "recorder/session/record_gpu_session.hpp"
#include "recorder/threads/realtime_threads.hpp"

namespace dl::recorder::gpu_session {

namespace {

bool log_this_failure(std::uint64_t count) { return count == 1 || count % 300 == 0; }

std::string local_stamp(std::int64_t epoch_ms) {
  std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  if (epoch_ms < 0 && epoch_ms % 1000 != 0) --seconds;
  std::tm local{};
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
  return Subtype::H264;
}

void rebase(enc::EncodedPacket& packet, std::int64_t start) {
  packet.pts -= start;
  packet.dts -= start;
}

void add_gap(records::FrameAccount& account, const FrameGap& gap) {
  account.paced_out += gap.paced_out;
  account.mailbox_dropped += gap.mailbox_dropped;
  account.write_errors += gap.write_errors;
  account.capture_missed += gap.capture_missed;
}

// The gap before the frame at `time` among those the ring holds, if any.
std::optional<FrameGap> gap_of(const GpuEncodeState& state, std::int64_t time) {
  for (const FrameGap& gap : state.gaps) {
    if (gap.time == time) return gap;
  }
  return std::nullopt;
}

// Says that the session went down to the lower rate, once for every
// recording at it: when it does, or when a recording opens at it. An armed
// session without a recording records nothing, so it says nothing.
void report_lower_rate(GpuEncodeState& state) {
  if (!state.recording || state.recording->behind_reported) return;
  state.recording->behind_reported = true;
  report_encoder_rate_lowered(kTarget, state.mailbox_lost, state.paced_fps, state.app);
}

// Frames the mailbox cost before the frame of `gap`. When they persist, the
// session goes on at half the frame rate: the one encoder and its file keep
// their size, only the rate can give way. At 1 fps there is nothing to
// halve: a recording's first loss is said as it is.
void note_mailbox_losses(GpuEncodeState& state, const FrameGap& gap) {
  if (gap.mailbox_dropped == 0) return;
  state.mailbox_lost += gap.mailbox_dropped;
  if (state.fps == 1) {
    if (state.recording && !state.recording->behind_reported) {
      state.recording->behind_reported = true;
      report_encoder_behind(kTarget, state.mailbox_lost, state.app);
    }
    return;
  }
  if (state.paced_fps < state.fps) return;
  bool persistent = false;
  for (std::uint64_t lost = 0; lost < gap.mailbox_dropped; ++lost) {
    persistent = state.behind.note_loss(gap.time / kTicksPerSec) || persistent;
  }
  if (!persistent) return;
  state.paced_fps = state.fps / 2;
  state.paced_ticks = 0;
  report_lower_rate(state);
}

// Whether the lower rate leaves this tick out: of every `fps` ticks it keeps
// `paced_fps`, evenly spread.
bool paced_out_tick(GpuEncodeState& state) {
  if (state.paced_fps >= state.fps) return false;
  const std::uint64_t tick = state.paced_ticks++;
  return (tick + 1) * state.paced_fps / state.fps == tick * state.paced_fps / state.fps;
}

void write_audio_chunk(GpuEncodeState& state, const PrerollAudioChunk& chunk) {
  auto wrote =
      mux_write_audio_pcm(state.recording->mux, chunk.bytes.data(), chunk.bytes.size(), chunk.time);
  if (wrote) return;
  ++state.audio_errors;
  if (log_this_failure(state.audio_errors)) {
    DL_WARN(kTarget, "audio buffer (error #{}): {}", state.audio_errors, wrote.error().text());
  }
}

// Writes one rebased packet into the open recording. The first refused write
// is kept in write_refused: the step then ends the recording.
Result<void, std::string> write_video_packet(GpuEncodeState& state,
                                             const enc::EncodedPacket& packet) {
  OpenRecording& recording = *state.recording;
  auto wrote = mux_write_video_sample(recording.mux, packet);
  if (!wrote) {
    if (!state.write_refused) {
      state.write_refused =
          fmt::format("cannot write {}: {}", recording.path, wrote.error().message);
    }
    ++recording.account.write_errors;
    return Err(wrote.error().text());
  }
  ++recording.account.written;
  return Ok();
}

bool has_backlog(const OpenRecording& recording) {
  return !recording.video_backlog.empty() || !recording.audio_backlog.empty();
}

// The media time a step writes of the backlog: at 30 fps, 7.5 times what
// one tick adds, so an 11 s lead-in is in the file within about 1.7 s.
constexpr std::int64_t kBacklogSlice = kTicksPerSec / 4;

// Writes the backlog's oldest slice (all of it when `all`), video and audio
// in time order. Err: a video write failed (write_video_packet); the rest
// stays queued.
Result<void, std::string> write_backlog(GpuEncodeState& state, bool all) {
  OpenRecording& recording = *state.recording;
  std::optional<std::int64_t> horizon;
  while (has_backlog(recording)) {
    auto& video = recording.video_backlog;
    auto& audio = recording.audio_backlog;
    const bool video_next =
        !video.empty() && (audio.empty() || video.front().dts <= audio.front().time);
    const std::int64_t time = video_next ? video.front().dts : audio.front().time;
    if (!horizon) {
      horizon = time + kBacklogSlice;
    } else if (!all && time >= *horizon) {
      break;
    }
    if (video_next) {
      auto wrote = write_video_packet(state, video.front());
      video.pop_front();
      if (!wrote) return wrote;
    } else {
      write_audio_chunk(state, audio.front());
      audio.pop_front();
    }
  }
  return Ok();
}

// `trigger`: the encode time the start was asked at (frames up to it may
// still be in the encoder); the lead-in runs from `start` to it.
Result<StartedRecording, std::string> open_gpu_recording_file(GpuEncodeState& state,
                                                              const fs::path& folder,
                                                              std::int64_t start,
                                                              std::int64_t trigger) {
  if (!state.encoder) return Err(std::string("encoder not ready"));
  const std::int64_t wall_ms = state.session_epoch_ms + start / 10'000;
  const std::string name = "recording_" + local_stamp(wall_ms);
  const fs::path dir = folder / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("create recording folder: " + ec.message());
  const fs::path file = dir / (name + ".mp4");

  const enc::VideoSettings& video = state.encoder->settings();
  MediaType type;
  set_encoded_video_type(type, subtype_of(video.codec), video.width, video.height, video.fps,
                         video.bitrate);
  auto mux =
      open_passthrough_mux(file, type, state.encoder->codec_config(), state.has_audio, state.media);
  if (!mux) return Err(mux.error().message);

  OpenRecording recording{file.string(), std::move(*mux), start};
  auto taken = state.preroll.take_from(start);
  const std::uint64_t buffered = taken.video.size();
  for (auto& entry : taken.video) {
    // The gap before the file's first frame lies before the file.
    if (!recording.video_backlog.empty()) {
      if (auto gap = gap_of(state, entry.time)) add_gap(recording.account, *gap);
    }
    rebase(entry.sample, start);
    recording.video_backlog.push_back(std::move(entry.sample));
  }
  state.gaps.clear();
  if (recording.mux.has_audio) {
    for (PrerollAudioChunk& chunk : taken.audio) {
      chunk.time = std::max<std::int64_t>(chunk.time - start, 0);
      recording.audio_backlog.push_back(std::move(chunk));
    }
  }
  fs::path base = file;
  base.replace_extension();
  const std::int64_t audio_start = std::max<std::int64_t>(start + state.first_frame_offset, 0);
  set_audio_start_sample(*state.audio_mark, base,
                         static_cast<std::uint64_t>(audio_start) * 48'000 / kTicksPerSec);

  // The tick statistics go on: the session's cadence line covers the
  // lead-in as well.
  RecorderMetrics& metrics = *state.shared->metrics;
  metrics.first_frame_epoch_ms.store(wall_ms);
  metrics.frames_encoded.store(0);
  metrics.encode_errors.store(0);

  const std::uint64_t lead_in_ms =
      static_cast<std::uint64_t>(std::max({state.last_output_time, trigger, start}) - start) /
      10'000;
  state.recording = std::move(recording);
  state.shared->recording_active.store(true);
  DL_INFO(kTarget, "recording → {} (lead-in {:.2f} s from {} buffered frames)", file.string(),
          static_cast<double>(lead_in_ms) / 1000.0, buffered);
  if (state.paced_fps < state.fps) report_lower_rate(state);
  return StartedRecording{file.string(), lead_in_ms};
}

void drain_audio_into_mux(GpuEncodeState& state) {
  if (!state.has_audio) return;
  for (int taken = 0; taken < 8; ++taken) {
    MixBlock block;
    if (state.mix_rx.recv_for(std::chrono::milliseconds(0), block) !=
        ThreadChannel<MixBlock>::RecvStatus::Item) {
      return;
    }
    const std::int64_t t = block.start - state.first_frame_offset;
    if (t < 0) continue;
    // A recording waiting for its last frames takes no sound after its stop.
    if (state.pending_stop && t >= state.pending_stop->at) continue;
    if (state.recording) {
      const std::int64_t t2 = t - state.recording->start;
      if (t2 < 0 || !state.recording->mux.has_audio) continue;
      PrerollAudioChunk chunk{std::move(block.pcm), t2, block.duration};
      if (has_backlog(*state.recording)) {
        state.recording->audio_backlog.push_back(std::move(chunk));
      } else {
        write_audio_chunk(state, chunk);
      }
    } else if (state.lead_in > 0) {
      state.preroll.push_audio(PrerollAudioChunk{std::move(block.pcm), t, block.duration});
    }
  }
}

// `by_stop`: answers a stop command (else the copy goes to the finished slot).
// `end`: the encode time the recording ends at; `audio_end`: the one the
// sound ends at, if not at the close.
StopReply close_gpu_recording(GpuEncodeState& state, bool by_stop, std::int64_t end,
                              std::optional<std::int64_t> audio_end) {
  if (state.pending_start) {
    state.pending_start->reply.set_value(Err(std::string("recording stopped before it started")));
    state.pending_start.reset();
  }
  if (!state.recording) return Err(std::string("not recording"));
  // What still waits goes in; after a refused write it counts as failed.
  if (!state.write_refused) (void)write_backlog(state, true);
  state.recording->account.write_errors += state.recording->video_backlog.size();
  add_gap(state.recording->account, state.ledger.gap_until(end));
  OpenRecording recording = std::move(*state.recording);
  state.recording.reset();
  state.write_refused.reset();
  state.shared->recording_active.store(false);
  // The next recording tries the full rate again; it goes down only when its
  // own losses persist.
  state.paced_fps = state.fps;
  state.paced_ticks = 0;
  state.behind = BehindWatch(state.fps);
  state.mailbox_lost = 0;
  clear_audio_start_sample(*state.audio_mark);
  if (state.has_audio) {
    MixBlock block;
    while (state.mix_rx.recv_for(std::chrono::milliseconds(0), block) ==
           ThreadChannel<MixBlock>::RecvStatus::Item) {
      const std::int64_t t = block.start - (state.first_frame_offset + recording.start);
      if (audio_end && t + recording.start >= *audio_end) continue;
      if (t >= 0 && recording.mux.has_audio) {
        (void)mux_write_audio_pcm(recording.mux, block.pcm.data(), block.pcm.size(), t);
      }
    }
  }
  const auto began = std::chrono::steady_clock::now();
  auto finalized = finalize_passthrough_mux(std::move(recording.mux));
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count();
  // The saved line, then the frame summary (also after a failed finish).
  total_frame_account(recording.account);
  if (finalized) {
    DL_INFO(kTarget, "recording saved: {} frames → {} (finalize {} ms)", recording.account.written,
            recording.path, spent);
  }
  log_recording_summary(kTarget, recording.account,
                        fmt::format(" → {} (finalize {} ms)", recording.path, spent),
                        !finalized);
  if (!finalized) {
    const std::string failure = "mux finish: " + finalized.error().text();
    if (!keep_written_fragments(recording.path, failure)) {
      std::error_code ignored;
      fs::remove(recording.path, ignored);
      return Err(failure);
    }
  }
  records::RecordingTech tech =
      snapshot_recording_tech(*state.shared->metrics, state.quality, true);
  tech.frames = recording.account;
  FinishedRecording finished{recording.path, std::move(tech)};
  if (!by_stop) {
    std::lock_guard lock(state.shared->finished_mutex);
    state.shared->finished_slot = finished;
  }
  return finished;
}

// Closes the open recording at encode time `end` (at the latest at a waiting
// stop); a stop that waited for the encoder's frames gets the answer,
// whatever closed it.
StopReply finish_gpu_recording(GpuEncodeState& state, bool by_stop, std::int64_t end) {
  std::optional<PendingStop> stop = std::exchange(state.pending_stop, std::nullopt);
  if (stop) end = std::min(end, stop->at);
  StopReply reply = close_gpu_recording(state, by_stop || stop.has_value(), end,
                                        stop ? std::optional(stop->at) : std::nullopt);
  if (stop) stop->reply.set_value(reply);
  return reply;
}

// A tick's time on the frames' encode clock (0 before the first frame).
std::int64_t encode_time_of(const GpuEncodeState& state, std::int64_t tick_time) {
  return state.first_tick ? tick_time - *state.first_tick : 0;
}

void handle_commands(GpuEncodeState& state, std::int64_t tick_time) {
  const std::int64_t now = encode_time_of(state, tick_time);
  while (auto command = state.shared->control->try_recv()) {
    if (command->kind == EncodeCommand::Kind::Stop) {
      if (state.pending_stop) {
        command->stop_reply.set_value(Err(std::string("not recording")));
      } else if (state.recording && state.held_by_encoder > 0 && state.last_encoded) {
        // Frames from before the stop are still in the encoder: the
        // recording takes them first (route_packet closes it at the last).
        state.pending_stop = PendingStop{*state.last_encoded, now, state.clock->now(),
                                         std::move(command->stop_reply)};
      } else {
        command->stop_reply.set_value(finish_gpu_recording(state, true, now));
      }
      continue;
    }
    if (state.recording || state.pending_start) {
      command->start_reply.set_value(Err(std::string("already recording")));
      continue;
    }
    const std::int64_t target =
        now - static_cast<std::int64_t>(command->lead_in_secs) * kTicksPerSec;
    std::optional<std::int64_t> newest_before;
    std::optional<std::int64_t> oldest;
    for (const auto& entry : state.preroll.video()) {
      if (!entry.keyframe) continue;
      if (!oldest) oldest = entry.time;
      if (entry.time <= target) newest_before = entry.time;
    }
    const std::optional<std::int64_t> chosen = newest_before ? newest_before : oldest;
    if (chosen) {
      command->start_reply.set_value(open_gpu_recording_file(state, command->folder, *chosen, now));
      continue;
    }
    if (state.encoder) state.encoder->request_keyframe();
    state.pending_start = PendingStart{command->folder, command->lead_in_secs, state.clock->now(),
                                       std::move(command->start_reply)};
  }
}

// Routes one encoded packet; Err when writing it into the file failed.
Result<void, std::string> route_packet(GpuEncodeState& state, enc::EncodedPacket packet) {
  const bool keyframe = packet.keyframe;
  const std::int64_t time = packet.pts;
  state.last_output_time = time;
  const FrameGap gap = state.ledger.gap_before(time);
  note_mailbox_losses(state, gap);
  bool opened = false;
  if (keyframe && state.pending_start) {
    PendingStart pending = std::move(*state.pending_start);
    state.pending_start.reset();
    pending.reply.set_value(open_gpu_recording_file(state, pending.folder, time, time));
    opened = state.recording.has_value();
  }
  if (!state.recording) {
    if (state.lead_in <= 0) return Ok();
    const std::uint64_t size = packet.data.size();
    state.preroll.push_preroll_sample(std::move(packet), time, keyframe, size);
    state.gaps.push_back(gap);
    const auto& held = state.preroll.video();
    while (!state.gaps.empty() && (held.empty() || state.gaps.front().time < held.front().time)) {
      state.gaps.pop_front();
    }
    if (state.frames % 1800 == 0) {
      DL_DEBUG(kTarget, "pre-roll ring: {:.1f} MB, {} reset(s)",
               static_cast<double>(state.preroll.bytes()) / 1'000'000.0, state.preroll.resets());
    }
    if (state.preroll.keyframes() == 0 && !state.keyframe_warning_given && state.frames > 300) {
      state.keyframe_warning_given = true;
      DL_WARN(kTarget,
              "encoder marks no keyframes — pre-roll unavailable, recordings will start at the "
              "trigger");
    }
    ++state.frames;
    return Ok();
  }
  // The gap before the file's first frame lies before the file.
  if (!opened) add_gap(state.recording->account, gap);
  rebase(packet, state.recording->start);
  if (has_backlog(*state.recording)) {
    state.recording->video_backlog.push_back(std::move(packet));
  } else if (auto wrote = write_video_packet(state, packet); !wrote) {
    return wrote;
  }
  ++state.frames;
  // The last frame from before a waiting stop is in: the recording closes.
  if (state.pending_stop && time >= state.pending_stop->last) {
    (void)finish_gpu_recording(state, true, state.pending_stop->at);
  }
  return Ok();
}

void note_cadence(GpuEncodeState& state, std::int64_t relative) {
  RecorderMetrics& metrics = *state.shared->metrics;
  const std::int64_t previous = metrics.last_output_tick.exchange(relative);
  if (previous < 0 || relative - previous <= 0) return;
  const std::int64_t gap = relative - previous;
  // At the rate the frames are taken at: after falling behind, the lower one.
  const std::int64_t interval =
      std::max<std::int64_t>(kTicksPerSec / std::max<std::uint32_t>(state.paced_fps, 1), 1);
  if (gap * 4 <= interval * 5) {
    metrics.on_time_ticks.fetch_add(1);
  } else if (gap * 2 > interval * 3) {
    metrics.lost_frame_ticks.fetch_add(1);
  } else {
    metrics.late_ticks.fetch_add(1);
  }
  const auto gap_us = static_cast<std::uint64_t>(gap / 10);
  std::uint64_t worst = metrics.worst_gap_us.load();
  while (gap_us > worst && !metrics.worst_gap_us.compare_exchange_weak(worst, gap_us)) {
  }
}

Result<void, std::string> compose_and_encode(GpuEncodeState& state, const PoolFrame& frame,
                                             std::int64_t tick_time) {
  SourceFrame source{
      frame.pixels.data(), frame.width, frame.height, frame.pitch,
      frame.format == cap::PixelFormat::Bgra8 ? SourceFormat::Bgra8 : SourceFormat::Rgba16F};
  if (!state.first_tick) state.first_tick = tick_time;
  const std::int64_t relative = tick_time - *state.first_tick;
  const std::int64_t duration = state.previous_relative ? relative - *state.previous_relative : 0;
  state.previous_relative = relative;
  if (!state.encoder) return Err(std::string("enc_mft not ready"));
  const std::int64_t sample_duration =
      duration > 0 ? duration : kTicksPerSec / std::max<std::uint32_t>(state.fps, 1);
  // Composed into the encoder's own picture where it has one: no copy
  // between the compositor and the encoder.
  const std::optional<enc::Nv12Target> picture = state.encoder->picture();
  enc::Nv12Image image;
  if (picture) {
    auto composed = state.composer->compose_into(state.compositor, source, state.out_width,
                                                 state.out_height, relative, *picture);
    if (!composed) return composed;
  } else {
    auto planes = state.composer->compose(state.compositor, source, state.out_width,
                                          state.out_height, relative);
    if (!planes) return Err(std::move(planes).error());
    image = enc::Nv12Image{planes->y, planes->y_pitch, planes->uv, planes->uv_pitch};
  }
  const auto began = std::chrono::steady_clock::now();
  auto packets = picture ? state.encoder->encode_picture(relative, sample_duration)
                         : state.encoder->encode(image, relative, sample_duration);
  state.shared->metrics->encoder_wait_us.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - began)
                                     .count()));
  if (!packets) return Err(packets.error().text());
  state.last_encoded = relative;
  state.held_by_encoder = state.held_by_encoder + 1 -
                          std::min<std::uint64_t>(state.held_by_encoder + 1, packets->size());
  state.ledger.encoded(relative);
  const bool any = !packets->empty();
  for (std::size_t index = 0; index < packets->size(); ++index) {
    auto routed = route_packet(state, std::move((*packets)[index]));
    if (routed) continue;
    // The file refused a write: the packets behind it fail as well.
    while (state.recording && ++index < packets->size()) {
      const std::int64_t time = (*packets)[index].pts;
      state.last_output_time = time;
      add_gap(state.recording->account, state.ledger.gap_before(time));
      ++state.recording->account.write_errors;
    }
    return routed;
  }
  if (any) note_cadence(state, relative);
  return Ok();
}

// The file refused a write: the recording ends here, said once; the session
// stays armed for the next one.
void end_refused_recording(GpuEncodeState& state) {
  const std::string reason = *state.write_refused;
  DL_ERROR(kTarget, "recording stopped at its first failed write: {}", reason);
  auto kept = finish_gpu_recording(state, false, state.last_output_time);
  if (!kept) DL_WARN(kTarget, "closing the open recording: {}", kept.error());
  if (state.write_failed) state.write_failed(reason);
}

// Composes and encodes a frame taken from the mailbox, and counts the outcome.
void encode_taken_frame(GpuEncodeState& state, const PoolFrame& frame, std::int64_t tick_time) {
  if (!state.first_frame_seen) {
    state.first_frame_offset = (state.clock->now() - state.audio_origin).count() / 100;
    state.first_frame_seen = true;
  }
  const auto step_began = std::chrono::steady_clock::now();
  auto outcome = compose_and_encode(state, frame, tick_time);
  RecorderMetrics& metrics = *state.shared->metrics;
  if (outcome) {
    metrics.frames_encoded.fetch_add(1);
    std::int64_t none = 0;
    metrics.first_frame_epoch_ms.compare_exchange_strong(none,
                                                         epoch_ms_of(state.clock->wall_now()));
    note_metrics_step(
        metrics, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - step_began)
                                                .count()));
    return;
  }
  if (state.write_refused && state.recording) {
    end_refused_recording(state);
    return;
  }
  ++state.video_errors;
  state.ledger.failed();
  metrics.encode_errors.fetch_add(1);
  if (log_this_failure(state.video_errors)) {
    DL_WARN(kTarget, "video frame (error #{}): {}", state.video_errors, outcome.error());
  }
  if (state.video_errors == 30 &&
      (state.device_lost ? state.device_lost() : state.composer->device_lost())) {
    DL_ERROR(kTarget,
             "GPU device lost (driver reset or GPU hang) — finalizing the recording and ending "
             "the capture session");
    if (state.recording) {
      // The failed frame's own interval is the recording's last.
      auto salvaged = finish_gpu_recording(
          state, false, encode_time_of(state, tick_time) + kTicksPerSec / state.fps);
      if (salvaged) {
        DL_INFO(kTarget, "salvaged {} after device loss", salvaged->file_path);
      } else {
        DL_WARN(kTarget, "could not salvage the recording: {}", salvaged.error());
      }
    }
    state.shared->stop->store(true);
  }
}

// One tick. Returns the capture time of the frame it took when that frame
// was the only one since the previous take (the source delivers about a
// frame a tick, so the ticks should keep clear of its arrivals).
std::optional<MonoTime> gpu_encode_loop(GpuEncodeState& state, std::int64_t tick_time) {
  handle_commands(state, tick_time);
  if (state.pending_start &&
      state.clock->now() - state.pending_start->requested > std::chrono::seconds(3)) {
    state.pending_start->reply.set_value(Err(std::string("encoder produced no keyframe")));
    state.pending_start.reset();
  }
  // Frames an encoder keeps for want of new ones do not hold a stop up.
  if (state.pending_stop &&
      state.clock->now() - state.pending_stop->requested > std::chrono::seconds(1)) {
    (void)finish_gpu_recording(state, true, state.pending_stop->at);
  }
  std::optional<MonoTime> captured;
  const bool paced_out = paced_out_tick(state);
  if (auto taken = state.mailbox->take_frame()) {
    state.drop_times.clear();
    state.mailbox->take_dropped_times(state.drop_times);
    for (const std::int64_t time : state.drop_times) state.ledger.dropped(time);
    state.ledger.taken(taken->frame_time);
    const std::uint64_t dropped = state.dropped ? state.dropped->load() : 0;
    if (taken->frame_time != 0 && dropped == state.dropped_at_take) {
      captured = MonoTime(std::chrono::nanoseconds(taken->frame_time * 100));
    }
    state.dropped_at_take = dropped;
    // A tick the lower rate leaves out takes its frame all the same, so that
    // the next one finds a frame of its own, not a drop.
    if (!paced_out) encode_taken_frame(state, *taken->texture, tick_time);
    state.mailbox->release_frame(taken->index);
  }
  if (paced_out) state.ledger.paced_out();
  if (state.recording && !state.write_refused && has_backlog(*state.recording)) {
    if (!write_backlog(state, false)) end_refused_recording(state);
  }
  drain_audio_into_mux(state);
  state.last_tick = encode_time_of(state, tick_time);
  return captured;
}

}  // namespace

// The body of "recorder-encode".
void encoder_mailbox_thread(GpuEncodeState state) {
  const MmcssRegistration scheduling = register_mmcss_thread(MmcssTask::Playback);
  if (auto bound = state.composer->bind(); !bound) {
    DL_ERROR(kTarget, "gpu device unavailable on the encode thread: {}", bound.error());
  }
  runtime::Clock& clock = *state.clock;
  FrameCadence cadence = new_frame_cadence(state.fps, clock.now());
  state.session_epoch_ms = epoch_ms_of(clock.wall_now());
  run_encode_cadence(
      cadence, *state.mailbox, *state.shared->stop, *state.ticks,
      [&state](std::int64_t tick_time) { return gpu_encode_loop(state, tick_time); }, clock);

  if (state.video_errors != 0 || state.audio_errors != 0) {
    DL_ERROR(kTarget, "gpu recording: video errors {}/{} frames, audio errors {}",
             state.video_errors, state.frames, state.audio_errors);
  }
  SessionResult result = Err(std::string("no frames arrived"));
  if (state.encoder) {
    auto rest = state.encoder->flush();
    if (state.recording) {
      // What the encoder still held and the file did not take failed: it is
      // counted as failed frames, never as written ones.
      const auto failed = [&state](std::uint64_t count, const std::string& why) {
        if (count == 0) return;
        state.video_errors += count;
        state.shared->metrics->encode_errors.fetch_add(count);
        DL_WARN(kTarget, "video frame (error #{}): {}", state.video_errors, why);
      };
      if (!rest) {
        // The close counts them, each in its interval (gap_until).
        failed(state.held_by_encoder, rest.error().text());
      } else {
        // Behind whatever still waits for the file.
        for (enc::EncodedPacket& packet : *rest) {
          add_gap(state.recording->account, state.ledger.gap_before(packet.pts));
          rebase(packet, state.recording->start);
          state.recording->video_backlog.push_back(std::move(packet));
        }
        OpenRecording& recording = *state.recording;
        const std::uint64_t written = recording.account.written;
        const std::uint64_t refused = recording.account.write_errors;
        if (!state.write_refused) (void)write_backlog(state, true);
        // The frame the file refused and those behind it: failed, counted once.
        recording.account.write_errors += recording.video_backlog.size();
        recording.video_backlog.clear();
        const std::uint64_t lost = recording.account.write_errors - refused;
        state.frames += recording.account.written - written;
        failed(lost, state.write_refused.value_or(""));
      }
      // Up to the last tick, the frame it took included.
      auto finished = finish_gpu_recording(state, false, state.last_tick + 1);
      if (!finished) DL_WARN(kTarget, "closing the open recording: {}", finished.error());
    }
    state.encoder.reset();
    result = state.frames;
  }
  if (state.pending_start) {
    state.pending_start->reply.set_value(Err(std::string("recording stopped before it started")));
    state.pending_start.reset();
  }
  state.shared->control->close();
  RecorderMetrics& metrics = *state.shared->metrics;
  DL_INFO(kTarget,
          "cadence: {} on time, {} late, {} with a lost frame, worst gap {:.1f} ms, mailbox "
          "dropped {}, encoder wait {:.0f} ms total",
          metrics.on_time_ticks.load(), metrics.late_ticks.load(), metrics.lost_frame_ticks.load(),
          static_cast<double>(metrics.worst_gap_us.load()) / 1000.0, state.dropped->load(),
          static_cast<double>(metrics.encoder_wait_us.load()) / 1000.0);
  state.composer.reset();
  state.shared->result.send(std::move(result));
  revert_mmcss_thread(scheduling);
}

}  // namespace dl::recorder::gpu_session
