// BGRA to NV12 through libswscale.
#include <fmt/format.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/encoder/bt709.hpp"
#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {
namespace {

using namespace bt709;

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(
      (kYR * p[2] + kYG * p[1] + kYB * p[0] + (16 << 16) + 32768) >> 16);
}

// Sums of four pixels: two more bits of scale.
inline void chroma(std::int32_t b, std::int32_t g, std::int32_t r, std::uint8_t* uv) {
  uv[0] =
      static_cast<std::uint8_t>((kCbR * r + kCbG * g + kCbB * b + (128 << 18) + (1 << 17)) >> 18);
  uv[1] =
      static_cast<std::uint8_t>((kCrR * r + kCrG * g + kCrB * b + (128 << 18) + (1 << 17)) >> 18);
}

// Two source rows (the same one for an odd last row) into their Y rows and one UV row.
void convert_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                      std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv) {
  const std::uint32_t pairs = width / 2;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint8_t* p00 = top + i * 8;
    const std::uint8_t* p10 = bottom + i * 8;
    y_top[2 * i] = luma(p00);
    y_top[2 * i + 1] = luma(p00 + 4);
    if (y_bottom != nullptr) {
      y_bottom[2 * i] = luma(p10);
      y_bottom[2 * i + 1] = luma(p10 + 4);
    }
    chroma(p00[0] + p00[4] + p10[0] + p10[4], p00[1] + p00[5] + p10[1] + p10[5],
           p00[2] + p00[6] + p10[2] + p10[6], uv + 2 * i);
  }
  if (width % 2 != 0) {
    const std::uint8_t* p00 = top + pairs * 8;
    const std::uint8_t* p10 = bottom + pairs * 8;
    y_top[2 * pairs] = luma(p00);
    if (y_bottom != nullptr) y_bottom[2 * pairs] = luma(p10);
    chroma(2 * (p00[0] + p10[0]), 2 * (p00[1] + p10[1]), 2 * (p00[2] + p10[2]), uv + 2 * pairs);
  }
}

// Same size in and out: no scaling, our own conversion.
class DirectConverter final : public Nv12Converter {
 public:
  DirectConverter(std::uint32_t width, std::uint32_t height)
      : width_(width),
        height_(height),
        y_(static_cast<std::size_t>(width) * height),
        uv_(static_cast<std::size_t>(width) * height / 2) {}

  Result<Nv12Image, EncoderError> convert(const std::uint8_t* bgra, std::size_t pitch) override {
    auto done = convert_into(bgra, pitch, {y_.data(), width_, uv_.data(), width_});
    if (!done) return Err(done.error());
    return Nv12Image{y_.data(), width_, uv_.data(), width_};
  }

  Result<void, EncoderError> convert_into(const std::uint8_t* bgra, std::size_t pitch,
                                          const Nv12Target& target) override {
    if (pitch < static_cast<std::size_t>(width_) * 4) {
      return Err(EncoderError{fmt::format("convert: row pitch {} below {}", pitch, width_ * 4)});
    }
    bgra_to_nv12(bgra, pitch, width_, height_, target.y, target.y_pitch, target.uv,
                 target.uv_pitch);
    return Ok();
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> y_;
  std::vector<std::uint8_t> uv_;
};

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
    auto done = convert_into(bgra, pitch, {y_.data(), out_width_, uv_.data(), out_width_});
    if (!done) return Err(done.error());
    return Nv12Image{y_.data(), out_width_, uv_.data(), out_width_};
  }

  Result<void, EncoderError> convert_into(const std::uint8_t* bgra, std::size_t pitch,
                                          const Nv12Target& target) override {
    if (pitch < static_cast<std::size_t>(in_width_) * 4) {
      return Err(EncoderError{fmt::format("convert: row pitch {} below {}", pitch, in_width_ * 4)});
    }
    const std::uint8_t* source[4] = {bgra, nullptr, nullptr, nullptr};
    const int source_pitch[4] = {static_cast<int>(pitch), 0, 0, 0};
    std::uint8_t* planes[4] = {target.y, target.uv, nullptr, nullptr};
    const int plane_pitch[4] = {static_cast<int>(target.y_pitch), static_cast<int>(target.uv_pitch),
                                0, 0};
    int rows = sws_scale(context_, source, source_pitch, 0, static_cast<int>(in_height_), planes,
                         plane_pitch);
    if (rows <= 0) return Err(EncoderError{"convert: sws_scale failed"});
    return Ok();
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
  if (in_width == out_width && in_height == out_height) {
    return std::unique_ptr<Nv12Converter>(std::make_unique<DirectConverter>(out_width, out_height));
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

void bgra_to_nv12(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::size_t y_pitch, std::uint8_t* uv,
                  std::size_t uv_pitch) noexcept {
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = bgra + row * pitch;
    const bool pair = row + 1 < height;
    convert_row_pair(top, pair ? top + pitch : top, width, y + row * y_pitch,
                     pair ? y + (row + 1) * y_pitch : nullptr, uv + (row / 2) * uv_pitch);
  }
}

}  // namespace dl::platform::encoder
