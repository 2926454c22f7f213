// libavcodec encoders: libx264, libx265 and libsvtav1 for video, the native
// AAC encoder for audio.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "base/processors.hpp"
#include "log/log.hpp"
#include "platform/encoder/av_text.hpp"
#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {
namespace {

constexpr const char* kLogTarget = "dusklanterns::platform::encoder";
constexpr AVRational kTicks{1, 10'000'000};  // 100 ns

EncoderError av_error(std::string_view step, int code) {
  return EncoderError{fmt::format("{}: {}", step, av_text(code))};
}

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

void quiet_libav() {
  static const bool once = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)once;
}

// Takes every packet the context has ready. Packet times are in the
// context's time base (100 ns for video; 1/sample rate for audio).
Result<std::vector<EncodedPacket>, EncoderError> receive_all(AVCodecContext* context,
                                                             AVPacket* packet,
                                                             AVRational time_base) {
  std::vector<EncodedPacket> out;
  for (;;) {
    int rc = avcodec_receive_packet(context, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return Err(av_error("avcodec_receive_packet", rc));
    EncodedPacket encoded;
    encoded.data.assign(packet->data, packet->data + packet->size);
    std::int64_t pts = packet->pts == AV_NOPTS_VALUE ? packet->dts : packet->pts;
    std::int64_t dts = packet->dts == AV_NOPTS_VALUE ? pts : packet->dts;
    encoded.pts = av_rescale_q(pts, time_base, kTicks);
    encoded.dts = av_rescale_q(dts, time_base, kTicks);
    encoded.duration = av_rescale_q(packet->duration, time_base, kTicks);
    encoded.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    out.push_back(std::move(encoded));
    av_packet_unref(packet);
  }
  return out;
}

// Ends the stream and drops whatever the encoder still holds.
void end_stream(AVCodecContext* context, AVPacket* packet) {
  if (avcodec_send_frame(context, nullptr) < 0) return;
  while (avcodec_receive_packet(context, packet) >= 0) av_packet_unref(packet);
}

bool supports_nv12(const AVCodec* codec) {
  if (codec->pix_fmts == nullptr) return false;
  for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
    if (*format == AV_PIX_FMT_NV12) return true;
  }
  return false;
}

// libx264's frame threads: one and a half for every core this thread may
// run on, at most 4 (packets then come at most three frames late).
int x264_frame_threads() {
  const int count = int(usable_processors());
  return std::clamp(count + count / 2, 1, 4);
}

void set_option(AVCodecContext* context, const char* key, const std::string& value) {
  int rc = av_opt_set(context->priv_data, key, value.c_str(), 0);
  if (rc < 0) {
    DL_WARN(kLogTarget, "encoder option {}={} refused: {}", key, value, av_text(rc));
  }
}

// An opened libavcodec context for `settings`: constant bit rate, no
// B-frames, global headers, BT.709 limited range.
Result<ContextPtr, EncoderError> open_video_context(const VideoSettings& settings) {
  const std::string name(libav_encoder_name(settings.codec));
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 != 0 ||
      settings.height % 2 != 0 || settings.fps == 0) {
    return Err(EncoderError{fmt::format("encoder {}: invalid size {}x{} at {} fps", name,
                                        settings.width, settings.height, settings.fps)});
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) return Err(EncoderError{fmt::format("encoder {} not available", name)});
  ContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return Err(EncoderError{"avcodec_alloc_context3: out of memory"});

  context->width = static_cast<int>(settings.width);
  context->height = static_cast<int>(settings.height);
  context->pix_fmt = supports_nv12(codec) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  context->time_base = kTicks;
  context->framerate = AVRational{static_cast<int>(settings.fps), 1};
  context->bit_rate = settings.bitrate;
  context->max_b_frames = 0;
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  context->colorspace = AVCOL_SPC_BT709;
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  context->color_range = AVCOL_RANGE_MPEG;
  context->thread_count = static_cast<int>(settings.threads);
  if (settings.keyframe_interval > 0) {
    context->gop_size = static_cast<int>(settings.keyframe_interval);
  }

  switch (settings.codec) {
    case Codec::H264: {
      // CBR: a one-second buffer at the target rate, HRD signalled.
      context->rc_max_rate = settings.bitrate;
      context->rc_min_rate = settings.bitrate;
      context->rc_buffer_size = static_cast<int>(settings.bitrate);
      set_option(context.get(), "preset", std::string(x264_preset(settings)));
      set_option(context.get(), "tune", "zerolatency");
      set_option(context.get(), "forced-idr", "1");
      set_option(context.get(), "nal-hrd", "cbr");
      if (settings.pipelined) {
        // Frame threads instead of zerolatency's sliced ones: encode() hands
        // the picture on and returns once an earlier frame is done. The
        // packets come up to three frames later (flush() returns the last).
        set_option(context.get(), "x264-params", "scenecut=0:bframes=0:sliced-threads=0");
        if (settings.threads == 0) context->thread_count = x264_frame_threads();
      } else {
        set_option(context.get(), "x264-params", "scenecut=0:bframes=0");
      }
      break;
    }
    case Codec::Hevc: {
      context->rc_max_rate = settings.bitrate;
      context->rc_buffer_size = static_cast<int>(settings.bitrate);
      set_option(context.get(), "preset", "ultrafast");
      set_option(context.get(), "tune", "zerolatency");
      set_option(context.get(), "forced-idr", "1");
      std::string params = "bframes=0:scenecut=0:log-level=error";
      if (settings.keyframe_interval > 0) {
        params += fmt::format(":min-keyint={}", settings.keyframe_interval);
      }
      set_option(context.get(), "x265-params", params);
      break;
    }
    case Codec::Av1: {
      // SVT-AV1 prints its configuration unless told otherwise (errors only).
      ::setenv("SVT_LOG", "1", 0);
      // Constant bit rate needs the low-delay prediction structure.
      set_option(context.get(), "preset", "12");
      set_option(context.get(), "svtav1-params", "rc=2:pred-struct=1");
      break;
    }
  }

  int rc = avcodec_open2(context.get(), codec, nullptr);
  if (rc < 0) return Err(av_error(fmt::format("avcodec_open2 {}", name), rc));

  return context;
}

class LibavVideoEncoder final : public VideoEncoder {
 public:
  LibavVideoEncoder(VideoSettings settings, ContextPtr context, FramePtr frame, PacketPtr packet)
      : settings_(settings),
        context_(std::move(context)),
        frame_(std::move(frame)),
        packet_(std::move(packet)) {
    if (context_->extradata != nullptr && context_->extradata_size > 0) {
      config_.assign(context_->extradata, context_->extradata + context_->extradata_size);
    }
  }
  ~LibavVideoEncoder() override {
    // libsvtav1 hangs in its teardown unless the stream was ended: end it.
    if (!flushed_) {
      prime_empty_stream();
      end_stream(context_.get(), packet_.get());
    }
  }

  const VideoSettings& settings() const override { return settings_; }
  std::string name() const override { return std::string(libav_encoder_name(settings_.codec)); }
  const std::vector<std::uint8_t>& codec_config() const override { return config_; }
  void request_keyframe() override { keyframe_requested_ = true; }

  Result<std::vector<EncodedPacket>, EncoderError> encode(const Nv12Image& image, std::int64_t time,
                                                          std::int64_t duration) override {
    if (flushed_) return Err(EncoderError{"encode: the stream has ended"});
    int rc = av_frame_make_writable(frame_.get());
    if (rc < 0) return Err(av_error("av_frame_make_writable", rc));
    copy_picture(image);
    return send_frame(time, duration);
  }

  std::optional<Nv12Target> picture() override {
    if (flushed_ || frame_->format != AV_PIX_FMT_NV12) return std::nullopt;
    // A frame the library still holds is replaced by a fresh buffer here,
    // never written under it.
    if (av_frame_make_writable(frame_.get()) < 0) return std::nullopt;
    picture_ready_ = true;
    return Nv12Target{frame_->data[0], static_cast<std::size_t>(frame_->linesize[0]),
                      frame_->data[1], static_cast<std::size_t>(frame_->linesize[1])};
  }

  Result<std::vector<EncodedPacket>, EncoderError> encode_picture(std::int64_t time,
                                                                  std::int64_t duration) override {
    if (flushed_) return Err(EncoderError{"encode: the stream has ended"});
    if (!picture_ready_) return Err(EncoderError{"encode_picture: no picture was taken"});
    return send_frame(time, duration);
  }

  Result<std::vector<EncodedPacket>, EncoderError> flush() override {
    if (flushed_) return Err(EncoderError{"flush: the stream has ended"});
    flushed_ = true;
    if (prime_empty_stream()) {
      end_stream(context_.get(), packet_.get());
      return std::vector<EncodedPacket>{};
    }
    int rc = avcodec_send_frame(context_.get(), nullptr);
    if (rc < 0) return Err(av_error("avcodec_send_frame", rc));
    return with_durations(receive_all(context_.get(), packet_.get(), kTicks));
  }

 private:
  // Sends frame_, filled with the picture, and takes the packets ready.
  Result<std::vector<EncodedPacket>, EncoderError> send_frame(std::int64_t time,
                                                              std::int64_t duration) {
    picture_ready_ = false;
    frame_->pts = time;
    frame_->pkt_duration = duration;
    frame_->pict_type = keyframe_requested_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    std::vector<EncodedPacket> drained;
    if (keyframe_requested_ && settings_.codec == Codec::Av1 && sent_since_open_ > 0) {
      // This libsvtav1 wrapper ignores picture types: a fresh encoder starts
      // with a keyframe (same sequence header, so the stream continues).
      auto restarted = restart();
      if (!restarted) return Err(restarted.error());
      drained = std::move(*restarted);
    }
    keyframe_requested_ = false;
    int rc = avcodec_send_frame(context_.get(), frame_.get());
    if (rc < 0) return Err(av_error("avcodec_send_frame", rc));
    in_flight_.emplace_back(time, duration);
    ++sent_since_open_;
    auto packets = with_durations(receive_all(context_.get(), packet_.get(), kTicks));
    if (!packets || drained.empty()) return packets;
    drained.insert(drained.end(), std::make_move_iterator(packets->begin()),
                   std::make_move_iterator(packets->end()));
    return drained;
  }

  // Drains the current encoder and opens a new one with the same settings.
  Result<std::vector<EncodedPacket>, EncoderError> restart() {
    int rc = avcodec_send_frame(context_.get(), nullptr);
    if (rc < 0) return Err(av_error("avcodec_send_frame", rc));
    auto drained = with_durations(receive_all(context_.get(), packet_.get(), kTicks));
    if (!drained) {
      end_stream(context_.get(), packet_.get());
      return drained;
    }
    auto context = open_video_context(settings_);
    if (!context) return Err(context.error());
    context_ = std::move(*context);
    sent_since_open_ = 0;
    return drained;
  }

  // libsvtav1 waits forever for the end of a stream that holds no frame:
  // give such a stream one throw-away frame. True when it did.
  bool prime_empty_stream() {
    if (settings_.codec != Codec::Av1 || sent_since_open_ > 0) return false;
    if (av_frame_make_writable(frame_.get()) < 0) return false;
    frame_->pts = 0;
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_.get(), frame_.get()) < 0) return false;
    ++sent_since_open_;
    return true;
  }

  // Encoders do not all pass frame durations on: packets take the duration
  // given with the frame of the same time (frames come out in input order).
  Result<std::vector<EncodedPacket>, EncoderError> with_durations(
      Result<std::vector<EncodedPacket>, EncoderError> packets) {
    if (!packets) return packets;
    for (EncodedPacket& packet : *packets) {
      while (!in_flight_.empty() && in_flight_.front().first < packet.pts) in_flight_.pop_front();
      if (!in_flight_.empty() && in_flight_.front().first == packet.pts) {
        packet.duration = in_flight_.front().second;
        in_flight_.pop_front();
      }
    }
    return packets;
  }

  void copy_picture(const Nv12Image& image) {
    const std::size_t width = settings_.width;
    const std::size_t rows = settings_.height;
    for (std::size_t row = 0; row < rows; ++row) {
      std::memcpy(frame_->data[0] + row * frame_->linesize[0], image.y + row * image.y_pitch,
                  width);
    }
    if (frame_->format == AV_PIX_FMT_NV12) {
      for (std::size_t row = 0; row < rows / 2; ++row) {
        std::memcpy(frame_->data[1] + row * frame_->linesize[1], image.uv + row * image.uv_pitch,
                    width);
      }
      return;
    }
    // Planar 4:2:0: split the interleaved UV pairs.
    for (std::size_t row = 0; row < rows / 2; ++row) {
      const std::uint8_t* uv = image.uv + row * image.uv_pitch;
      std::uint8_t* u = frame_->data[1] + row * frame_->linesize[1];
      std::uint8_t* v = frame_->data[2] + row * frame_->linesize[2];
      for (std::size_t col = 0; col < width / 2; ++col) {
        u[col] = uv[2 * col];
        v[col] = uv[2 * col + 1];
      }
    }
  }

  VideoSettings settings_;
  ContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<std::uint8_t> config_;
  std::deque<std::pair<std::int64_t, std::int64_t>> in_flight_;  // (time, duration)
  std::uint64_t sent_since_open_ = 0;  // frames given to the current context
  bool keyframe_requested_ = false;
  bool picture_ready_ = false;  // picture() handed out frame_ for filling
  bool flushed_ = false;
};

class LibavAudioEncoder final : public AudioEncoder {
 public:
  LibavAudioEncoder(AudioSettings settings, ContextPtr context, FramePtr frame, PacketPtr packet)
      : settings_(settings),
        context_(std::move(context)),
        frame_(std::move(frame)),
        packet_(std::move(packet)) {
    if (context_->extradata != nullptr && context_->extradata_size > 0) {
      config_.assign(context_->extradata, context_->extradata + context_->extradata_size);
    }
  }

  const AudioSettings& settings() const override { return settings_; }
  const std::vector<std::uint8_t>& codec_config() const override { return config_; }

  Result<std::vector<EncodedPacket>, EncoderError> encode(const std::uint8_t* pcm,
                                                          std::size_t bytes,
                                                          std::int64_t time) override {
    if (flushed_) return Err(EncoderError{"encode: the stream has ended"});
    if (!anchored_) {
      anchor_ = av_rescale_q(time, kTicks, context_->time_base);
      anchored_ = true;
    }
    const std::size_t frame_bytes = 2 * settings_.channels;
    const std::size_t frames = bytes / frame_bytes;
    std::vector<EncodedPacket> out;
    for (std::size_t index = 0; index < frames; ++index) {
      const std::uint8_t* sample = pcm + index * frame_bytes;
      for (std::uint32_t channel = 0; channel < settings_.channels; ++channel) {
        auto value =
            static_cast<std::int16_t>(sample[2 * channel] | (sample[2 * channel + 1] << 8));
        pending_[channel].push_back(static_cast<float>(value) / 32768.0f);
      }
      if (pending_[0].size() == static_cast<std::size_t>(context_->frame_size)) {
        auto packets = send_pending();
        if (!packets) return Err(packets.error());
        out.insert(out.end(), std::make_move_iterator(packets->begin()),
                   std::make_move_iterator(packets->end()));
      }
    }
    return out;
  }

  Result<std::vector<EncodedPacket>, EncoderError> flush() override {
    if (flushed_) return Err(EncoderError{"flush: the stream has ended"});
    std::vector<EncodedPacket> out;
    if (!pending_[0].empty()) {
      for (auto& channel : pending_) channel.resize(context_->frame_size, 0.0f);
      auto packets = send_pending();
      if (!packets) return Err(packets.error());
      out = std::move(*packets);
    }
    flushed_ = true;
    int rc = avcodec_send_frame(context_.get(), nullptr);
    if (rc < 0) return Err(av_error("avcodec_send_frame", rc));
    auto rest = receive_all(context_.get(), packet_.get(), context_->time_base);
    if (!rest) return Err(rest.error());
    out.insert(out.end(), std::make_move_iterator(rest->begin()),
               std::make_move_iterator(rest->end()));
    return out;
  }

 private:
  Result<std::vector<EncodedPacket>, EncoderError> send_pending() {
    int rc = av_frame_make_writable(frame_.get());
    if (rc < 0) return Err(av_error("av_frame_make_writable", rc));
    for (std::uint32_t channel = 0; channel < settings_.channels; ++channel) {
      std::memcpy(frame_->data[channel], pending_[channel].data(),
                  pending_[channel].size() * sizeof(float));
      pending_[channel].clear();
    }
    frame_->pts = anchor_ + samples_sent_;
    samples_sent_ += context_->frame_size;
    rc = avcodec_send_frame(context_.get(), frame_.get());
    if (rc < 0) return Err(av_error("avcodec_send_frame", rc));
    return receive_all(context_.get(), packet_.get(), context_->time_base);
  }

  AudioSettings settings_;
  ContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<std::uint8_t> config_;
  std::vector<std::vector<float>> pending_{std::vector<float>{}, std::vector<float>{}};
  bool anchored_ = false;
  std::int64_t anchor_ = 0;  // in 1/sample rate
  std::int64_t samples_sent_ = 0;
  bool flushed_ = false;
};

class LibavFactory final : public EncoderFactory {
 public:
  Result<std::unique_ptr<VideoEncoder>, EncoderError> open_video(
      const VideoSettings& settings) override {
    quiet_libav();
    auto context = open_video_context(settings);
    if (!context) return Err(context.error());
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) return Err(EncoderError{"av_frame_alloc: out of memory"});
    frame->format = (*context)->pix_fmt;
    frame->width = (*context)->width;
    frame->height = (*context)->height;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->colorspace = AVCOL_SPC_BT709;
    int rc = av_frame_get_buffer(frame.get(), 0);
    if (rc < 0) return Err(av_error("av_frame_get_buffer", rc));
    return std::unique_ptr<VideoEncoder>(std::make_unique<LibavVideoEncoder>(
        settings, std::move(*context), std::move(frame), std::move(packet)));
  }

  Result<std::unique_ptr<AudioEncoder>, EncoderError> open_audio(
      const AudioSettings& settings) override {
    quiet_libav();
    if (settings.channels != 2 || settings.sample_rate == 0) {
      return Err(EncoderError{fmt::format("encoder aac: unsupported layout {} ch at {} Hz",
                                          settings.channels, settings.sample_rate)});
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return Err(EncoderError{"encoder aac not available"});
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return Err(EncoderError{"avcodec_alloc_context3: out of memory"});
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(settings.sample_rate);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(settings.channels));
    context->bit_rate = settings.bitrate;
    context->time_base = AVRational{1, static_cast<int>(settings.sample_rate)};
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(context.get(), codec, nullptr);
    if (rc < 0) return Err(av_error("avcodec_open2 aac", rc));

    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) return Err(EncoderError{"av_frame_alloc: out of memory"});
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = context->frame_size;
    frame->sample_rate = context->sample_rate;
    rc = av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    if (rc < 0) return Err(av_error("av_channel_layout_copy", rc));
    rc = av_frame_get_buffer(frame.get(), 0);
    if (rc < 0) return Err(av_error("av_frame_get_buffer", rc));
    return std::unique_ptr<AudioEncoder>(std::make_unique<LibavAudioEncoder>(
        settings, std::move(context), std::move(frame), std::move(packet)));
  }
};

}  // namespace

std::string_view codec_name(Codec codec) noexcept {
  switch (codec) {
    case Codec::H264:
      return "h264";
    case Codec::Hevc:
      return "hevc";
    case Codec::Av1:
      return "av1";
  }
  return "h264";
}

std::string_view x264_preset(const VideoSettings& settings) noexcept {
  // Measured on two cores: above 1280x720 at 30 fps only ultrafast keeps up
  // while the capture and the composition share the cores.
  const std::uint64_t pixel_rate =
      std::uint64_t{settings.width} * settings.height * std::max<std::uint32_t>(settings.fps, 1);
  return pixel_rate > std::uint64_t{1280} * 720 * 30 ? "ultrafast" : "superfast";
}

std::string_view libav_encoder_name(Codec codec) noexcept {
  switch (codec) {
    case Codec::H264:
      return "libx264";
    case Codec::Hevc:
      return "libx265";
    case Codec::Av1:
      return "libsvtav1";
  }
  return "libx264";
}

bool libav_encoder_available(Codec codec) noexcept {
  std::string name(libav_encoder_name(codec));
  return avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

EncoderFactory& libav_factory() {
  static LibavFactory factory;
  return factory;
}

}  // namespace dl::platform::encoder
