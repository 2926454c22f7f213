// libavcodec's hardware video encoders: VA-API and NVENC.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/encoder/av_text.hpp"
#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {
namespace {

namespace fs = std::filesystem;
constexpr AVRational kTicks{1, 10'000'000};  // 100 ns

EncoderError av_error(std::string_view step, int code) {
  return EncoderError{fmt::format("{}: {}", step, av_text(code))};
}

std::string base_name(Codec codec) {
  return codec == Codec::H264 ? "h264" : codec == Codec::Hevc ? "hevc" : "av1";
}

class HardwareVideoEncoder final : public VideoEncoder {
 public:
  ~HardwareVideoEncoder() override {
    if (context_ != nullptr && !flushed_) {
      if (avcodec_send_frame(context_, nullptr) >= 0) {
        while (avcodec_receive_packet(context_, packet_) >= 0) av_packet_unref(packet_);
      }
    }
    av_packet_free(&packet_);
    av_frame_free(&software_);
    av_frame_free(&surface_);
    avcodec_free_context(&context_);
    av_buffer_unref(&device_);
  }

  // Devices that do not answer make libav print its own lines: keep it quiet
  // meanwhile; the caller reports the failure.
  static Result<std::unique_ptr<VideoEncoder>, EncoderError> open(const VideoSettings& settings,
                                                                  const std::string& encoder,
                                                                  const std::string& label,
                                                                  std::optional<fs::path> node) {
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    auto opened = open_quietly(settings, encoder, label, std::move(node));
    av_log_set_level(level);
    return opened;
  }

  static Result<std::unique_ptr<VideoEncoder>, EncoderError> open_quietly(
      const VideoSettings& settings, const std::string& encoder, const std::string& label,
      std::optional<fs::path> node) {
    if (settings.width < 2 || settings.height < 2 || settings.fps == 0) {
      return Err(EncoderError{fmt::format("encoder {}: invalid size {}x{} at {} fps", encoder,
                                          settings.width, settings.height, settings.fps)});
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
    if (codec == nullptr)
      return Err(EncoderError{fmt::format("encoder {} not available", encoder)});
    std::unique_ptr<HardwareVideoEncoder> self(new HardwareVideoEncoder());
    self->settings_ = settings;
    self->label_ = label;
    self->context_ = avcodec_alloc_context3(codec);
    self->packet_ = av_packet_alloc();
    self->software_ = av_frame_alloc();
    if (self->context_ == nullptr || self->packet_ == nullptr || self->software_ == nullptr) {
      return Err(EncoderError{"avcodec_alloc_context3: out of memory"});
    }
    AVCodecContext* context = self->context_;
    context->width = static_cast<int>(settings.width);
    context->height = static_cast<int>(settings.height);
    context->time_base = kTicks;
    context->framerate = AVRational{static_cast<int>(settings.fps), 1};
    context->bit_rate = settings.bitrate;
    context->rc_max_rate = settings.bitrate;
    context->rc_buffer_size = static_cast<int>(settings.bitrate);
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    if (settings.keyframe_interval > 0)
      context->gop_size = static_cast<int>(settings.keyframe_interval);

    if (node) {
      int rc =
          av_hwdevice_ctx_create(&self->device_, AV_HWDEVICE_TYPE_VAAPI, node->c_str(), nullptr, 0);
      if (rc < 0) return Err(av_error(fmt::format("VA-API device {}", node->string()), rc));
      AVBufferRef* frames = av_hwframe_ctx_alloc(self->device_);
      if (frames == nullptr) return Err(EncoderError{"av_hwframe_ctx_alloc: out of memory"});
      auto* info = reinterpret_cast<AVHWFramesContext*>(frames->data);
      info->format = AV_PIX_FMT_VAAPI;
      info->sw_format = AV_PIX_FMT_NV12;
      info->width = context->width;
      info->height = context->height;
      info->initial_pool_size = 8;
      rc = av_hwframe_ctx_init(frames);
      if (rc < 0) {
        av_buffer_unref(&frames);
        return Err(av_error("av_hwframe_ctx_init", rc));
      }
      context->hw_frames_ctx = frames;
      context->pix_fmt = AV_PIX_FMT_VAAPI;
      av_opt_set(context->priv_data, "rc_mode", "CBR", 0);
      self->surface_ = av_frame_alloc();
      if (self->surface_ == nullptr) return Err(EncoderError{"av_frame_alloc: out of memory"});
    } else {
      context->pix_fmt = AV_PIX_FMT_NV12;
      av_opt_set(context->priv_data, "rc", "cbr", 0);
      av_opt_set(context->priv_data, "zerolatency", "1", 0);
      av_opt_set(context->priv_data, "forced-idr", "1", 0);
    }
    int rc = avcodec_open2(context, codec, nullptr);
    if (rc < 0) return Err(av_error(fmt::format("avcodec_open2 {}", encoder), rc));
    if (context->extradata != nullptr && context->extradata_size > 0) {
      self->config_.assign(context->extradata, context->extradata + context->extradata_size);
    }
    self->software_->format = AV_PIX_FMT_NV12;
    self->software_->width = context->width;
    self->software_->height = context->height;
    rc = av_frame_get_buffer(self->software_, 0);
    if (rc < 0) return Err(av_error("av_frame_get_buffer", rc));
    return std::unique_ptr<VideoEncoder>(std::move(self));
  }

  const VideoSettings& settings() const override { return settings_; }
  std::string name() const override { return label_; }
  const std::vector<std::uint8_t>& codec_config() const override { return config_; }
  void request_keyframe() override { keyframe_requested_ = true; }

  Result<std::vector<EncodedPacket>, EncoderError> encode(const Nv12Image& image, std::int64_t time,
                                                          std::int64_t duration) override {
    if (flushed_) return Err(EncoderError{"encode: the stream has ended"});
    int rc = av_frame_make_writable(software_);
    if (rc < 0) return Err(av_error("av_frame_make_writable", rc));
    for (std::uint32_t row = 0; row < settings_.height; ++row) {
      std::memcpy(software_->data[0] + row * software_->linesize[0], image.y + row * image.y_pitch,
                  settings_.width);
    }
    for (std::uint32_t row = 0; row < settings_.height / 2; ++row) {
      std::memcpy(software_->data[1] + row * software_->linesize[1],
                  image.uv + row * image.uv_pitch, settings_.width);
    }
    AVFrame* input = software_;
    if (surface_ != nullptr) {
      av_frame_unref(surface_);
      rc = av_hwframe_get_buffer(context_->hw_frames_ctx, surface_, 0);
      if (rc < 0) return Err(av_error("av_hwframe_get_buffer", rc));
      rc = av_hwframe_transfer_data(surface_, software_, 0);
      if (rc < 0) return Err(av_error("av_hwframe_transfer_data", rc));
      input = surface_;
    }
    input->pts = time;
    input->pict_type = keyframe_requested_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    keyframe_requested_ = false;
    rc = avcodec_send_frame(context_, input);
    if (rc < 0) return Err(av_error("avcodec_send_frame", rc));
    in_flight_.emplace_back(time, duration);
    return receive();
  }

  Result<std::vector<EncodedPacket>, EncoderError> flush() override {
    if (flushed_) return Err(EncoderError{"flush: the stream has ended"});
    flushed_ = true;
    int rc = avcodec_send_frame(context_, nullptr);
    if (rc < 0) return Err(av_error("avcodec_send_frame", rc));
    return receive();
  }

 private:
  HardwareVideoEncoder() = default;

  Result<std::vector<EncodedPacket>, EncoderError> receive() {
    std::vector<EncodedPacket> out;
    for (;;) {
      int rc = avcodec_receive_packet(context_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return Err(av_error("avcodec_receive_packet", rc));
      EncodedPacket encoded;
      encoded.data.assign(packet_->data, packet_->data + packet_->size);
      encoded.pts = packet_->pts == AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
      encoded.dts = packet_->dts == AV_NOPTS_VALUE ? encoded.pts : packet_->dts;
      encoded.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      // Frames come out in input order: the duration is the one given with it.
      while (!in_flight_.empty() && in_flight_.front().first < encoded.pts) in_flight_.pop_front();
      if (!in_flight_.empty() && in_flight_.front().first == encoded.pts) {
        encoded.duration = in_flight_.front().second;
        in_flight_.pop_front();
      }
      out.push_back(std::move(encoded));
      av_packet_unref(packet_);
    }
    return out;
  }

  VideoSettings settings_;
  std::string label_;
  AVCodecContext* context_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVFrame* software_ = nullptr;
  AVFrame* surface_ = nullptr;  // VA-API only
  AVPacket* packet_ = nullptr;
  std::vector<std::uint8_t> config_;
  std::deque<std::pair<std::int64_t, std::int64_t>> in_flight_;
  bool keyframe_requested_ = false;
  bool flushed_ = false;
};

}  // namespace

std::vector<HardwareEncoderOption> hardware_video_encoders(Codec codec) {
  std::vector<HardwareEncoderOption> options;
  const std::string vaapi = base_name(codec) + "_vaapi";
  if (avcodec_find_encoder_by_name(vaapi.c_str()) != nullptr) {
    std::vector<fs::path> nodes;
    std::error_code ec;
    for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path());
    }
    std::sort(nodes.begin(), nodes.end());
    for (const fs::path& node : nodes) {
      const std::string label = fmt::format("VA-API {} on {}", vaapi, node.filename().string());
      options.push_back({label, [vaapi, label, node](const VideoSettings& settings) {
                           return HardwareVideoEncoder::open(settings, vaapi, label, node);
                         }});
    }
  }
  const std::string nvenc = base_name(codec) + "_nvenc";
  if (avcodec_find_encoder_by_name(nvenc.c_str()) != nullptr) {
    const std::string label = "NVENC " + nvenc;
    options.push_back({label, [nvenc, label](const VideoSettings& settings) {
                         return HardwareVideoEncoder::open(settings, nvenc, label, std::nullopt);
                       }});
  }
  return options;
}

}  // namespace dl::platform::encoder
