// BGRA to NV12 through libswscale.
#include <fmt/format.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {
namespace {

class SwsConverter final : public Nv12Converter {
 public:
  SwsConverter(SwsContext* context, std::uint32_t in_width, std::uint32_t in_height,
               std::uint32_t out_width, std::uint32_t out_height)
      : context_(context),
        in_width_(in_width),
        in_height_(in_height),
        out_width_(out_width),
        y_(static_cast<std::size_t>(out_width) * out_height),
        uv_(static_cast<std::size_t>(out_width) * out_height / 2) {}
  ~SwsConverter() override { sws_freeContext(context_); }

  Result<Nv12Image, EncoderError> convert(const std::uint8_t* bgra, std::size_t pitch) override {
    if (pitch < static_cast<std::size_t>(in_width_) * 4) {
      return Err(EncoderError{fmt::format("convert: row pitch {} below {}", pitch, in_width_ * 4)});
    }
    const std::uint8_t* source[4] = {bgra, nullptr, nullptr, nullptr};
    const int source_pitch[4] = {static_cast<int>(pitch), 0, 0, 0};
    std::uint8_t* target[4] = {y_.data(), uv_.data(), nullptr, nullptr};
    const int target_pitch[4] = {static_cast<int>(out_width_), static_cast<int>(out_width_), 0, 0};
    int rows = sws_scale(context_, source, source_pitch, 0, static_cast<int>(in_height_), target,
                         target_pitch);
    if (rows <= 0) return Err(EncoderError{"convert: sws_scale failed"});
    return Nv12Image{y_.data(), out_width_, uv_.data(), out_width_};
  }

 private:
  SwsContext* context_;
  std::uint32_t in_width_;
  std::uint32_t in_height_;
  std::uint32_t out_width_;
  std::vector<std::uint8_t> y_;
  std::vector<std::uint8_t> uv_;
};

}  // namespace

Result<std::unique_ptr<Nv12Converter>, EncoderError> make_nv12_converter(std::uint32_t in_width,
                                                                         std::uint32_t in_height,
                                                                         std::uint32_t out_width,
                                                                         std::uint32_t out_height) {
  if (in_width < 2 || in_height < 2 || out_width < 2 || out_height < 2 || out_width % 2 != 0 ||
      out_height % 2 != 0) {
    return Err(EncoderError{fmt::format("convert: invalid sizes {}x{} -> {}x{}", in_width,
                                        in_height, out_width, out_height)});
  }
  SwsContext* context = sws_getContext(
      static_cast<int>(in_width), static_cast<int>(in_height), AV_PIX_FMT_BGRA,
      static_cast<int>(out_width), static_cast<int>(out_height), AV_PIX_FMT_NV12,
      SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (context == nullptr) return Err(EncoderError{"convert: sws_getContext failed"});
  // Full-range RGB in, BT.709 limited range out.
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_ITU709), 1,
                           sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  return std::unique_ptr<Nv12Converter>(
      std::make_unique<SwsConverter>(context, in_width, in_height, out_width, out_height));
}

}  // namespace dl::platform::encoder
