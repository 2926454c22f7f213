// Shared pieces of the composition tests: log capture, frame builders and
// picture files written with the real encoders (libpng, libjpeg-turbo, giflib).
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "recorder/compose/compositor.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dl::recorder::test {

// Collects the message, target and level of every record logged while it lives.
class LogCapture : public dl::testing::LogCapture {
 public:
  std::vector<std::string> messages() const {
    return each([](const dl::testing::LogRecord& r) { return r.message; });
  }
  std::vector<std::string> targets() const {
    return each([](const dl::testing::LogRecord& r) { return r.target; });
  }
  std::vector<log::Level> levels() const {
    return each([](const dl::testing::LogRecord& r) { return r.level; });
  }
};

// A BGRA frame with rows `pitch` bytes apart (padding filled with 0xEE so a
// read of it shows).
struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;
  std::vector<std::uint8_t> bytes;

  BgraImage(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
      : width(w), height(h), pitch(w * 4 + padding), bytes(pitch * h, 0xEE) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * pitch + x * 4; }
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
           std::uint8_t a = 255) {
    std::uint8_t* p = at(x, y);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = a;
  }
  void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) set(x, y, r, g, b);
  }
  SourceFrame frame() const {
    return SourceFrame{bytes.data(), width, height, pitch, SourceFormat::Bgra8};
  }
};

// A cover slot with a fill.
inline config::CoverSlot slot(float x, float y, float w, float h, config::CoverFill fill,
                              bool enabled = true) {
  config::CoverSlot s;
  s.enabled = enabled;
  s.x_pct = x;
  s.y_pct = y;
  s.w_pct = w;
  s.h_pct = h;
  s.fill = std::move(fill);
  return s;
}
inline config::CoverFill colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return config::CoverFill{config::CoverFill::Color{r, g, b}};
}
inline config::CoverFill picture(std::string path) {
  return config::CoverFill{config::CoverFill::Image{std::move(path)}};
}
inline config::CoverFill blur(std::uint8_t radius) {
  return config::CoverFill{config::CoverFill::Blur{radius}};
}

using dl::test::TempDir;

// Writes `rgba` (w × h × 4) as a PNG file.
inline void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                      const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr))
      << image.message;
}

// Writes `rgb` (w × h × 3) as a best-quality JPEG file without subsampling.
inline void write_jpeg(const std::filesystem::path& path, int w, int h,
                       const std::vector<std::uint8_t>& rgb) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 100, 0), 0);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(out, 1, size, f);
  std::fclose(f);
  tjFree(out);
  tjDestroy(handle);
}

// One image of a GIF: a rectangle of palette indices and its control block.
struct GifImage {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indices;
  int delay_cs = 0;
  int transparent = NO_TRANSPARENT_COLOR;
  int disposal = DISPOSAL_UNSPECIFIED;
};

// Writes a GIF of a `w` × `h` screen with a 4-colour palette:
// 0 black, 1 red, 2 green, 3 blue.
inline void write_gif(const std::filesystem::path& path, int w, int h,
                      const std::vector<GifImage>& images) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr) << GifErrorString(error);
  const GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  ASSERT_EQ(EGifPutScreenDesc(gif, w, h, 2, 0, map), GIF_OK);
  for (const GifImage& image : images) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = image.disposal;
    gcb.DelayTime = image.delay_cs;
    gcb.TransparentColor = image.transparent;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
    ASSERT_EQ(
        EGifPutImageDesc(gif, image.left, image.top, image.width, image.height, false, nullptr),
        GIF_OK);
    std::vector<GifPixelType> row(image.width);
    for (int y = 0; y < image.height; ++y) {
      std::memcpy(row.data(), image.indices.data() + y * image.width, image.width);
      ASSERT_EQ(EGifPutLine(gif, row.data(), image.width), GIF_OK);
    }
  }
  GifFreeMapObject(map);
  ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
}

}  // namespace dl::recorder::test
