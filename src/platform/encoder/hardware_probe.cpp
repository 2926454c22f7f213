#include "platform/encoder/hardware_probe.hpp"

#include <algorithm>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include "platform/drm/drm.hpp"

namespace dl::platform::encoder {
namespace {

namespace fs = std::filesystem;
constexpr int kProbeSize = 256;

const char* codec_label(Codec codec) {
  switch (codec) {
    case Codec::H264:
      return "H.264";
    case Codec::Hevc:
      return "HEVC";
    case Codec::Av1:
      return "AV1";
  }
  return "";
}

std::string vendor_name(std::optional<std::uint16_t> vendor) {
  if (vendor == 0x8086) return "Intel";
  if (vendor == 0x1002) return "AMD";
  if (vendor == 0x10de) return "NVIDIA";
  return "GPU";
}

// Opens `name` once with a small picture; the hardware device when given.
bool opens(const char* name, AVPixelFormat format, AVBufferRef* device) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return false;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return false;
  context->width = kProbeSize;
  context->height = kProbeSize;
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  context->pix_fmt = format;
  bool ok = true;
  if (device != nullptr) {
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    ok = frames != nullptr;
    if (ok) {
      auto* info = reinterpret_cast<AVHWFramesContext*>(frames->data);
      info->format = AV_PIX_FMT_VAAPI;
      info->sw_format = AV_PIX_FMT_NV12;
      info->width = kProbeSize;
      info->height = kProbeSize;
      info->initial_pool_size = 4;
      ok = av_hwframe_ctx_init(frames) >= 0;
      if (ok) context->hw_frames_ctx = av_buffer_ref(frames);
      av_buffer_unref(&frames);
    }
  }
  ok = ok && avcodec_open2(context, codec, nullptr) >= 0;
  avcodec_free_context(&context);
  return ok;
}

}  // namespace

std::vector<HardwareEncoderProbe> probe_hardware_encoders(Codec codec) {
  const std::string base = codec == Codec::H264 ? "h264" : codec == Codec::Hevc ? "hevc" : "av1";
  std::vector<HardwareEncoderProbe> found;
  // Probing failures are expected on most machines; keep libav quiet meanwhile.
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path());
  }
  std::sort(nodes.begin(), nodes.end());
  const std::string vaapi = base + "_vaapi";
  for (const fs::path& node : nodes) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0) {
      continue;
    }
    if (opens(vaapi.c_str(), AV_PIX_FMT_VAAPI, device)) {
      const auto vendor = drm::drm_device_vendor(fs::path("/sys/class/drm") / node.filename());
      found.push_back({vendor_name(vendor) + " VA-API " + codec_label(codec) + " encoder", vendor});
    }
    av_buffer_unref(&device);
  }
  const std::string nvenc = base + "_nvenc";
  if (opens(nvenc.c_str(), AV_PIX_FMT_NV12, nullptr)) {
    const AVCodec* codec_info = avcodec_find_encoder_by_name(nvenc.c_str());
    found.push_back({codec_info && codec_info->long_name ? codec_info->long_name : nvenc,
                     std::uint16_t{0x10de}});
  }
  av_log_set_level(level);
  return found;
}

}  // namespace dl::platform::encoder
