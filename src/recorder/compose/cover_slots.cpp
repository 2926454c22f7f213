/*
 * Draws the cover slots of a frame: solid colours, blurred areas, and still or animated pictures.
 * Two routes share the geometry of slot_rect and the pictures in the state's image_cache.
 * apply_cover_slots paints each enabled slot, blur included, straight onto a caller's BGRA pixels,
 * scaling pictures as it blends them. build_cover_textures paints onto the VpState overlay, leaves
 * blur slots out, and copies pictures scaled beforehand and kept in slot_texture_cache. Picture
 * files pass through the decoders into RGBA frames with start times, and the elapsed time picks
 * the frame shown. The overlay route needs a VpState built for the same output size.
 */
#include "recorder/compose/cover_slots.hpp"

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "log/log.hpp"
#include "recorder/compose/compositor.hpp"
#include "recorder/compose/vp_state.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kLogTarget = "dusklanterns::recorder::compositor";

// The largest picture side accepted (the largest texture side of the
// graphics adapters the recorder targets); bigger pictures are refused
// rather than decoded into gigabytes.
constexpr std::uint32_t kMaxPictureSide = 16384;
// The most memory the decoded frames of one animated picture may take.
constexpr std::size_t kMaxDecodedBytes = std::size_t{1} << 30;

std::string too_large(std::uint32_t w, std::uint32_t h) {
  return fmt::format("picture of {}×{} exceeds {} pixels a side", w, h, kMaxPictureSide);
}

// A float to u32 conversion that saturates: NaN and negatives give 0.
std::uint32_t saturate_u32(float value) {
  // Written as a negated comparison because NaN compares false with everything and so lands here
  // too.
  if (!(value > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly, while the largest 32-bit value it can't hold.
  // Casting a float outside the target range is undefined, so both ends are handled before the
  // cast.
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// ---- decoding ----

struct MemoryReader {
  // Borrowed, not copied: the bytes must outlive the GIF handle that reads through this.
  std::span<const std::uint8_t> bytes;
  // Stays at or below bytes.size(), which keeps the subtraction in read_gif_bytes from wrapping.
  std::size_t offset = 0;
};

// Read callback for giflib, fed from the MemoryReader in UserData. At the end of the data it
// returns fewer bytes than wanted, finally 0, which giflib takes as a failed read.
int read_gif_bytes(GifFileType* gif, GifByteType* out, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t left = reader->bytes.size() - reader->offset;
  const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(wanted));
  std::memcpy(out, reader->bytes.data() + reader->offset, n);
  reader->offset += n;
  return static_cast<int>(n);
}

// Closing the handle also frees SavedImages and the colour tables, so decode_gif copies out
// whatever it returns.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// One finished canvas, not just the area its image changed, so a frame can be shown without the
// ones before it.
struct GifFrame {
  std::vector<std::uint8_t> rgba;
  // Display time in hundredths of a second, as GIF stores it; 0 when the image carries no control
  // block.
  int delay_cs = 0;
};

// Says how far decoding got, so that load_overlay_image can log a different line for each case.
// NoFrames comes with an empty text.
enum class GifFailure { Open, Frames, NoFrames };

struct GifDecoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<GifFrame> frames;
};

// Decodes a GIF into whole-picture RGBA frames, composing each image onto the
// canvas with its transparency and the previous image's disposal.
// `max_frames` 1 stops after the first frame.
Result<GifDecoded, std::pair<GifFailure, std::string>> decode_gif(
    std::span<const std::uint8_t> bytes, std::size_t max_frames) {
  // Declared before the handle so that it is destroyed after it; the handle keeps a pointer to it.
  MemoryReader reader{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, read_gif_bytes, &error));
  if (!gif) {
    const char* text = GifErrorString(error);
    return Err(std::pair{GifFailure::Open, std::string(text ? text : "unknown error")});
  }
  // Reads and decompresses the whole file, whatever max_frames is; the limit only cuts the number
  // of canvases composed below.
  if (DGifSlurp(gif.get()) != GIF_OK) {
    const char* text = GifErrorString(gif->Error);
    return Err(std::pair{GifFailure::Frames, std::string(text ? text : "unknown error")});
  }
  if (gif->ImageCount <= 0) return Err(std::pair{GifFailure::NoFrames, std::string()});

  GifDecoded out;
  out.width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  out.height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (out.width == 0 || out.height == 0) {
    return Err(std::pair{GifFailure::Frames, std::string("zero picture size")});
  }
  // Checked before the canvas size is computed, so that the product below stays within 4 × 16384 ×
  // 16384 bytes.
  if (out.width > kMaxPictureSide || out.height > kMaxPictureSide) {
    return Err(std::pair{GifFailure::Frames, too_large(out.width, out.height)});
  }
  const std::size_t canvas_bytes = static_cast<std::size_t>(out.width) * out.height * 4;
  // At least 1, because ImageCount is positive here and the callers pass 1 or more. Later code
  // relies on a decoded picture having a frame.
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(gif->ImageCount), max_frames);
  // The frames and the working canvas.
  if (count + 1 > kMaxDecodedBytes / canvas_bytes) {
    return Err(std::pair{GifFailure::Frames,
                         fmt::format("{} frames of {}×{} exceed the 1 GiB decoding limit", count,
                                     out.width, out.height)});
  }
  // Starts fully transparent, so areas that no image has painted keep alpha 0.
  std::vector<std::uint8_t> canvas(canvas_bytes, 0);
  std::vector<std::uint8_t> saved;

  for (std::size_t image_idx = 0; image_idx < count; ++image_idx) {
    const SavedImage& image = gif->SavedImages[image_idx];
    // The transparent index must be set by hand: a zeroed block would name palette entry 0 as
    // transparent and punch holes into images that have no control block. The same is done again
    // after a failed lookup, which may be just an image without the extension.
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    if (DGifSavedExtensionToGCB(gif.get(), static_cast<int>(image_idx), &gcb) != GIF_OK) {
      gcb = GraphicsControlBlock{};
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    }
    // An image's own colour table takes precedence over the table shared by the file.
    const ColorMapObject* colours =
        image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
    if (colours == nullptr) {
      return Err(std::pair{GifFailure::Frames, std::string("image without a colour table")});
    }
    // Taken before this image is drawn, as its disposal has to bring back the canvas as it was
    // without it.
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;

    const int left = image.ImageDesc.Left;
    const int top = image.ImageDesc.Top;
    const int w = image.ImageDesc.Width;
    const int h = image.ImageDesc.Height;
    for (int row = 0; row < h; ++row) {
      const int cy = top + row;
      // An image may reach beyond the canvas on any side; rows and columns outside are skipped
      // rather than written out of bounds.
      if (cy < 0 || cy >= static_cast<int>(out.height)) continue;
      for (int col = 0; col < w; ++col) {
        const int cx = left + col;
        if (cx < 0 || cx >= static_cast<int>(out.width)) continue;
        const int index = image.RasterBits[static_cast<std::size_t>(row) * w + col];
        // Transparent pixels leave the canvas as it is, so the earlier image shows through. The
        // second test keeps an index beyond the table from reading past its end.
        if (index == gcb.TransparentColor || index >= colours->ColorCount) continue;
        const GifColorType& c = colours->Colors[index];
        std::uint8_t* p = canvas.data() + (static_cast<std::size_t>(cy) * out.width + cx) * 4;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = 255;
      }
    }
    // The copy is made before disposal, which affects only what the next image is drawn on.
    out.frames.push_back(GifFrame{canvas, gcb.DelayTime});

    // The image's area goes back to transparent, not to the file's background colour. The bounds
    // are clipped in the same way as in the drawing loop.
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (int row = std::max(top, 0); row < std::min(top + h, static_cast<int>(out.height));
           ++row) {
        const int x_begin = std::max(left, 0);
        const int x_end = std::min(left + w, static_cast<int>(out.width));
        if (x_begin >= x_end) break;
        std::memset(canvas.data() + (static_cast<std::size_t>(row) * out.width + x_begin) * 4, 0,
                    static_cast<std::size_t>(x_end - x_begin) * 4);
      }
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      // The moved-from buffer is assigned afresh before it is next used, since only an image with
      // this disposal reads it.
      canvas = std::move(saved);
    }
  }
  return out;
}

// Uses libpng's simplified API: the header is read first, so the size can be refused before any
// pixel memory is taken.
Result<OverlayImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return Err(std::string(image.message));
  }
  if (image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
    png_image_free(&image);
    return Err(too_large(image.width, image.height));
  }
  // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from the format as well as
  // the dimensions.
  image.format = PNG_FORMAT_RGBA;
  OverlayFrame frame;
  frame.width = image.width;
  frame.height = image.height;
  frame.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is the layout that the scaling and blending
  // code indexes.
  if (!png_image_finish_read(&image, nullptr, frame.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Err(std::move(message));
  }
  OverlayImage out;
  out.frames.push_back(std::move(frame));
  return out;
}

// Same order as decode_png: header, size check, then pixels. The unique_ptr destroys the
// decompressor on every return.
Result<OverlayImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return Err(std::string(tjGetErrorStr()));
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                          &width, &height, &subsampling, &colourspace) != 0) {
    return Err(std::string(tjGetErrorStr2(handle.get())));
  }
  if (width <= 0 || height <= 0) return Err(std::string("zero picture size"));
  if (static_cast<std::uint32_t>(width) > kMaxPictureSide ||
      static_cast<std::uint32_t>(height) > kMaxPictureSide) {
    return Err(too_large(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
  }
  OverlayFrame frame;
  frame.width = static_cast<std::uint32_t>(width);
  frame.height = static_cast<std::uint32_t>(height);
  frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // The pitch of 0 gives tightly packed rows. With TJPF_RGBA the library fills alpha with 255, so
  // a JPEG covers its slot completely.
  if (tjDecompress2(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                    frame.pixels.data(), width, 0, height, TJPF_RGBA, 0) != 0) {
    return Err(std::string(tjGetErrorStr2(handle.get())));
  }
  OverlayImage out;
  out.frames.push_back(std::move(frame));
  return out;
}

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The limit for decoded frames also serves as the limit for the file itself; the text below spells
// out 1 GiB, so it has to change along with the constant.
Result<std::string, std::string> read_image_file(const std::filesystem::path& path) {
  Result<std::string, FileReadError> bytes = read_file_bytes(path, {.max_bytes = kMaxDecodedBytes});
  if (bytes) return std::move(*bytes);
  if (bytes.error().step == FileReadStep::TooLarge) return Err(std::string("file larger than 1 GiB"));
  return Err(system_error_text(bytes.error().error));
}

// The extension in lower case without its dot, so ".GIF" gives "gif"; empty for a path that has
// none.
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = ascii_lower(path.extension().string());
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return ext;
}

// ---- drawing ----

void fill_rect(std::uint8_t* frame, std::uint32_t frame_w, const SlotRect& rect, std::uint8_t b,
               std::uint8_t g, std::uint8_t r) {
  // Alpha is fixed at 255, so a colour slot is opaque. Nothing is clipped here: the rectangle must
  // lie inside the frame, as slot_rect guarantees.
  const std::uint8_t pixel[4] = {b, g, r, 255};
  for (std::uint32_t row = 0; row < rect.h; ++row) {
    std::uint8_t* p = frame + (static_cast<std::size_t>(rect.y0 + row) * frame_w + rect.x0) * 4;
    for (std::uint32_t col = 0; col < rect.w; ++col, p += 4) std::memcpy(p, pixel, 4);
  }
}

// One sliding-window pass of the box blur over `lines` lines of `length`
// pixels; pixel i of line l is at in[l * line_step + i * pixel_step].
void box_pass(const std::uint8_t* in, std::uint8_t* out, std::size_t out_line_step,
              std::size_t out_pixel_step, std::uint32_t lines, std::uint32_t length,
              std::size_t line_step, std::size_t pixel_step, std::uint32_t radius) {
  // Keeps a running sum per channel, so the cost per pixel doesn't grow with the radius. The
  // window is cut off at the line ends and the divisor shrinks with it. For 10, 20, 30, 40, 50 and
  // radius 1 the first pixel is (10+20)/2 = 15, the second (10+20+30)/3 = 20 and the last
  // (40+50)/2 = 45. Input and output must not overlap, since pixels behind the current one are
  // read again when they leave the window.
  for (std::uint32_t line = 0; line < lines; ++line) {
    const std::uint8_t* src = in + line * line_step;
    std::uint8_t* dst = out + line * out_line_step;
    std::uint32_t sum[4] = {0, 0, 0, 0};
    std::uint32_t count = 0;
    // The window of pixel 0. A length of 0 would wrap here, so callers pass rectangles that aren't
    // empty. With a radius of at least the length, the window holds the whole line from start to
    // end and each pixel becomes its mean.
    const std::uint32_t first_end = std::min(length - 1, radius);
    for (std::uint32_t i = 0; i <= first_end; ++i) {
      const std::uint8_t* p = src + i * pixel_step;
      for (int c = 0; c < 4; ++c) sum[c] += p[c];
      ++count;
    }
    for (std::uint32_t x = 0; x < length; ++x) {
      std::uint8_t* d = dst + x * out_pixel_step;
      for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(sum[c] / count);
      // Moves the window on to x + 1 after x is written: the pixel entering on the right is added
      // here, the one leaving on the left is taken off below. The sum is 64-bit because a huge
      // radius would wrap in 32 bits and pass the test.
      if (static_cast<std::uint64_t>(x) + radius + 1 < length) {
        const std::uint8_t* p = src + (x + radius + 1) * pixel_step;
        for (int c = 0; c < 4; ++c) sum[c] += p[c];
        ++count;
      }
      if (x >= radius) {
        const std::uint8_t* p = src + (x - radius) * pixel_step;
        for (int c = 0; c < 4; ++c) sum[c] -= p[c];
        --count;
      }
    }
  }
}

// Blurs in two passes, one along each axis. Only pixels inside the rectangle are read, so nothing
// from around it bleeds in. Anything drawn there earlier is blurred along with the picture, which
// makes slot order matter.
void blur_rect(CompositorState& state, std::uint8_t* frame, std::uint32_t frame_w,
               const SlotRect& rect, std::uint32_t radius) {
  const std::size_t row_bytes = static_cast<std::size_t>(rect.w) * 4;
  // Resizing keeps the capacity, so repeated frames with the same slots don't allocate again.
  state.readback.resize(row_bytes * rect.h);
  state.blur_scratch.resize(row_bytes * rect.h);
  std::uint8_t* work = state.readback.data();
  std::uint8_t* across = state.blur_scratch.data();
  std::uint8_t* origin = frame + (static_cast<std::size_t>(rect.y0) * frame_w + rect.x0) * 4;
  const std::size_t frame_pitch = static_cast<std::size_t>(frame_w) * 4;
  for (std::uint32_t row = 0; row < rect.h; ++row) {
    std::memcpy(work + row * row_bytes, origin + row * frame_pitch, row_bytes);
  }
  // Rows, then columns straight into the frame.
  box_pass(work, across, row_bytes, 4, rect.h, rect.w, row_bytes, 4, radius);
  // The steps are swapped to walk down columns: a line is now one pixel column, and its pixels lie
  // a row apart in the scratch buffer and a frame pitch apart in the output.
  box_pass(across, origin, 4, frame_pitch, rect.w, rect.h, 4, row_bytes, radius);
}

// Both members point into the slot's fill, so a PictureSource must not outlive that slot.
struct PictureSource {
  // Key of the picture in image_cache and, together with the size, in slot_texture_cache.
  std::string_view name;
  const std::string* path = nullptr;  // null for the built-in picture
};

// Colour and blur fills give nothing, so an empty result also means that the slot is not a
// picture.
std::optional<PictureSource> picture_source(const config::CoverFill& fill) {
  if (const auto* image = std::get_if<config::CoverFill::Image>(&fill.value)) {
    return PictureSource{image->path, &image->path};
  }
  if (std::holds_alternative<config::CoverFill::Default>(fill.value)) {
    return PictureSource{kDefaultCoverName, nullptr};
  }
  return std::nullopt;
}

// The cached picture of `source`, loading it on first use; null when the
// load failed (then or before).
const OverlayImage* lookup_picture(CompositorState& state, const PictureSource& source) {
  // The lookup takes the view directly, without building a string, since the map compares
  // transparently.
  auto it = state.image_cache.find(source.name);
  if (it == state.image_cache.end()) {
    std::optional<OverlayImage> image = source.path != nullptr
                                            ? load_overlay_image(*source.path)
                                            : decode_still_image(default_cover_png(), source.name);
    // A failed load is stored as well, as an empty optional. That way a missing or broken file is
    // read and logged once, not on every frame. Map nodes don't move, so the returned pointer
    // survives later insertions.
    it = state.image_cache.emplace(std::string(source.name), std::move(image)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Every frame of `image` scaled by nearest neighbour to w × h, as BGRA.
// Throws std::bad_alloc.
std::vector<std::vector<std::uint8_t>> scale_picture_frames(const OverlayImage& image,
                                                            std::uint32_t w, std::uint32_t h) {
  // Keeps the order of the picture's frames, so an index from select_overlay_frame fits both
  // lists.
  std::vector<std::vector<std::uint8_t>> scaled;
  scaled.reserve(image.frames.size());
  for (const OverlayFrame& picture : image.frames) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    std::uint8_t* d = pixels.data();
    for (std::uint32_t y = 0; y < h; ++y) {
      // Rounds down, so the result stays below the picture height: scaling 2 rows to 5 reads rows
      // 0, 0, 0, 1, 1. The product is 64-bit to rule out overflow.
      const auto sy =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * picture.height / h);
      for (std::uint32_t x = 0; x < w; ++x, d += 4) {
        const auto sx =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * picture.width / w);
        const std::uint8_t* s =
            picture.pixels.data() + (static_cast<std::size_t>(sy) * picture.width + sx) * 4;
        // Pictures are held as RGBA and the frame as BGRA, so red and blue change places here.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
      }
    }
    scaled.push_back(std::move(pixels));
  }
  return scaled;
}

}  // namespace

// Percentages become pixels with the origin rounded down and the size rounded up, then the end is
// clipped to the frame. At a width of 1366, x 25 % gives 341.5 → 341 and w 10 % gives 136.6 → 137.
// At a width of 200, x 75 % and w 50 % give 150 to 250, clipped to 50 pixels. A negative origin
// becomes 0 with the size unchanged.
std::optional<SlotRect> slot_rect(const config::CoverSlot& slot, std::uint32_t frame_w,
                                  std::uint32_t frame_h) {
  const float fw = static_cast<float>(frame_w);
  const float fh = static_cast<float>(frame_h);
  const std::uint64_t x0 = saturate_u32(slot.x_pct / 100.0f * fw);
  const std::uint64_t y0 = saturate_u32(slot.y_pct / 100.0f * fh);
  const std::uint64_t w = saturate_u32(std::ceil(slot.w_pct / 100.0f * fw));
  const std::uint64_t h = saturate_u32(std::ceil(slot.h_pct / 100.0f * fh));
  // 64-bit sums: a huge origin plus a huge size must clip, not wrap.
  const std::uint64_t x1 = std::min<std::uint64_t>(frame_w, x0 + w);
  const std::uint64_t y1 = std::min<std::uint64_t>(frame_h, y0 + h);
  // Nothing is left when the slot starts beyond the frame, has no size, or the frame itself is
  // empty. A returned rectangle therefore has at least one pixel, which the blur and the scaling
  // depend on.
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return SlotRect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                  static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

// Picks the last frame whose start is not after the position in the loop. With starts 0 and
// 1,000,000 and a loop of 1,500,000 ticks, an elapsed time of 2,600,000 gives 1,100,000, hence
// frame 1. A negative remainder matches no start and leaves frame 0.
std::size_t select_overlay_frame(const OverlayImage& image, std::int64_t elapsed) {
  // A picture without a loop shows its first frame; the test also keeps the remainder from
  // dividing by zero.
  if (image.loop_length <= 0) return 0;
  const std::int64_t r = elapsed % image.loop_length;
  std::size_t chosen = 0;
  for (std::size_t frame_idx = 0; frame_idx < image.frames.size(); ++frame_idx) {
    if (image.frames[frame_idx].start <= r) chosen = frame_idx;
  }
  return chosen;
}

// Goes by the leading bytes, not by the name, which serves only for the log. A GIF reaching this
// route gives its first frame alone.
std::optional<OverlayImage> decode_still_image(std::span<const std::uint8_t> bytes,
                                               std::string_view name) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static constexpr std::uint8_t kJpeg[] = {0xff, 0xd8, 0xff};
  auto starts_with = [&](std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  // Stays in place when no signature matches.
  Result<OverlayImage, std::string> decoded = Err(std::string("unrecognised picture format"));
  try {
    if (starts_with(kPng)) {
      decoded = decode_png(bytes);
    } else if (starts_with(kJpeg)) {
      decoded = decode_jpeg(bytes);
    } else if (bytes.size() >= 4 && std::memcmp(bytes.data(), "GIF8", 4) == 0) {
      auto gif = decode_gif(bytes, 1);
      if (gif) {
        OverlayImage image;
        image.frames.push_back(
            OverlayFrame{std::move(gif->frames[0].rgba), 0, gif->width, gif->height});
        decoded = std::move(image);
      } else {
        const auto& [kind, text] = gif.error();
        // The NoFrames failure has no text of its own, so one is supplied for the log line.
        decoded = Err(kind == GifFailure::NoFrames ? std::string("no frames") : text);
      }
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary decode failure, so a huge picture costs its slot
    // but not the frame being composed.
    decoded = Err(std::string("out of memory"));
  }
  if (!decoded) {
    DL_WARN(kLogTarget, "compositor: cannot decode {}: {}", name, decoded.error());
    return std::nullopt;
  }
  return std::move(decoded).value();
}

// The extension decides the route: only a .gif file is decoded as an animation. Under any other
// name decode_still_image inspects the contents.
std::optional<OverlayImage> load_overlay_image(const std::filesystem::path& path) {
  const Result<std::string, std::string> file = read_image_file(path);
  if (!file) {
    DL_WARN(kLogTarget, "compositor: cannot read image {}: {}", path.string(), file.error());
    return std::nullopt;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file->data()),
                                            file->size());
  if (lower_extension(path) != "gif") return decode_still_image(bytes, path.string());

  // Starts out as the out-of-memory failure, which is what remains when decode_gif throws and the
  // empty handler below swallows the exception.
  Result<GifDecoded, std::pair<GifFailure, std::string>> gif =
      Err(std::pair{GifFailure::Frames, std::string("out of memory")});
  try {
    gif = decode_gif(bytes, std::numeric_limits<std::size_t>::max());
  } catch (const std::bad_alloc&) {
  }
  if (!gif) {
    const auto& [kind, text] = gif.error();
    switch (kind) {
      case GifFailure::Open:
        DL_WARN(kLogTarget, "compositor: GIF decode error {}: {}", path.string(), text);
        break;
      case GifFailure::Frames:
        DL_WARN(kLogTarget, "compositor: GIF frames error {}: {}", path.string(), text);
        break;
      case GifFailure::NoFrames:
        DL_WARN(kLogTarget, "compositor: GIF {} has no frames", path.string());
        break;
    }
    return std::nullopt;
  }
  OverlayImage image;
  std::int64_t start = 0;
  // Lays the frames end to end on a time line of 100-ns ticks. Delays of 10 and 5 centiseconds
  // become 1,000,000 and 500,000 ticks, so the starts are 0 and 1,000,000 and the loop lasts
  // 1,500,000.
  for (GifFrame& frame : gif->frames) {
    // The delay is numerator/denominator milliseconds: centiseconds × 10 / 1.
    const std::int64_t numerator = static_cast<std::int64_t>(frame.delay_cs) * 10;
    const std::int64_t denominator = 1;
    std::int64_t ticks = numerator * 10'000 / denominator;
    // The lower bound gives each frame a positive length, so starts keep rising and the loop
    // length is above 0, without which select_overlay_frame would stay on the first frame.
    if (ticks < 200) ticks = 200;
    image.frames.push_back(OverlayFrame{std::move(frame.rgba), start, gif->width, gif->height});
    start += ticks;
  }
  image.loop_length = start;
  DL_INFO(kLogTarget, "compositor: loaded animated GIF {} — {} frames, {}ms loop", path.string(),
          image.frames.size(), image.loop_length / 10'000);
  return image;
}

// Scales by nearest neighbour while blending, so no scaled copy is kept. The target rectangle is
// not clipped and must lie inside the frame.
void blend_image_bgra(std::uint8_t* frame, std::uint32_t frame_w, std::uint32_t x0,
                      std::uint32_t y0, std::uint32_t rw, std::uint32_t rh,
                      const std::uint8_t* rgba, std::uint32_t image_w, std::uint32_t image_h) {
  for (std::uint32_t i = 0; i < rh; ++i) {
    const auto src_row = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * image_h / rh);
    const std::uint8_t* src = rgba + static_cast<std::size_t>(src_row) * image_w * 4;
    std::uint8_t* dst = frame + (static_cast<std::size_t>(y0 + i) * frame_w + x0) * 4;
    for (std::uint32_t j = 0; j < rw; ++j, dst += 4) {
      const auto src_col = static_cast<std::uint32_t>(static_cast<std::uint64_t>(j) * image_w / rw);
      const std::uint8_t* s = src + static_cast<std::size_t>(src_col) * 4;
      const std::uint32_t a = s[3];
      // Leaves the destination pixel untouched, its alpha included; other pixels end with alpha
      // 255.
      if (a == 0) continue;
      if (a == 255) {
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
      } else {
        // Straight alpha, rounded down: alpha 128 with source 200 over 100 gives (25600 + 12700) /
        // 255 = 150. The branch for 255 gives what this formula would, without the division.
        dst[0] = static_cast<std::uint8_t>((a * s[2] + (255 - a) * dst[0]) / 255);
        dst[1] = static_cast<std::uint8_t>((a * s[1] + (255 - a) * dst[1]) / 255);
        dst[2] = static_cast<std::uint8_t>((a * s[0] + (255 - a) * dst[2]) / 255);
      }
      dst[3] = 255;
    }
  }
}

// Draws one slot without looking at its enabled flag, which apply_cover_slots has tested. A slot
// that falls outside the frame or whose picture failed to load draws nothing.
void draw_cover_slot(CompositorState& state, std::span<std::uint8_t> frame, std::uint32_t frame_w,
                     std::uint32_t frame_h, std::int64_t elapsed, const config::CoverSlot& slot) {
  const auto rect = slot_rect(slot, frame_w, frame_h);
  if (!rect) return;
  if (const auto* colour = std::get_if<config::CoverFill::Color>(&slot.fill.value)) {
    fill_rect(frame.data(), frame_w, *rect, colour->b, colour->g, colour->r);
  } else if (const auto* blur = std::get_if<config::CoverFill::Blur>(&slot.fill.value)) {
    // A radius of 0 would leave each pixel as it is, so the copying is skipped.
    if (blur->radius >= 1) blur_rect(state, frame.data(), frame_w, *rect, blur->radius);
  } else if (const auto source = picture_source(slot.fill)) {
    const OverlayImage* image = lookup_picture(state, *source);
    if (image == nullptr) return;
    const OverlayFrame& picture = image->frames[select_overlay_frame(*image, elapsed)];
    blend_image_bgra(frame.data(), frame_w, rect->x0, rect->y0, rect->w, rect->h,
                     picture.pixels.data(), picture.width, picture.height);
  }
}

void apply_cover_slots(CompositorState& state, std::span<std::uint8_t> frame, std::uint32_t frame_w,
                       std::uint32_t frame_h, std::int64_t elapsed) {
  // The list is held aside while drawing, which uses the state's caches.
  std::vector<config::CoverSlot> slots = std::move(state.slots);
  // Gives the list back in its destructor, so the state keeps its slots even when drawing throws.
  // Until then state.slots must not be read.
  struct PutBack {
    CompositorState& state;
    std::vector<config::CoverSlot>& slots;
    ~PutBack() { state.slots = std::move(slots); }
  } put_back{state, slots};
  // List order is painting order: a later slot covers an earlier one where they overlap.
  for (const config::CoverSlot& slot : slots) {
    if (slot.enabled) draw_cover_slot(state, frame, frame_w, frame_h, elapsed, slot);
  }
}

Result<void, std::string> build_cover_textures(CompositorState& state, std::uint32_t out_w,
                                               std::uint32_t out_h, std::int64_t elapsed) {
  // Comes before the VpState test, so a list with no enabled slot, or with blur slots only,
  // succeeds even without a VpState.
  const bool any = std::any_of(state.slots.begin(), state.slots.end(), [](const auto& slot) {
    return slot.enabled && !std::holds_alternative<config::CoverFill::Blur>(slot.fill.value);
  });
  if (!any) return Ok();
  if (!state.vp) return Err(std::string(vp_state_not_init_error()));
  VpState& vp = *state.vp;
  // The overlay's rows are packed at its own width; indexing them with another size would shift
  // rows or write past the end.
  if (out_w != vp.output_width || out_h != vp.output_height) {
    return Err(fmt::format("slot CopySubresourceRegion: overlay is {}×{}, not {}×{}",
                           vp.output_width, vp.output_height, out_w, out_h));
  }
  // Runs parallel to state.slots by index. Entries from earlier frames are kept, which is what
  // makes the shortcut below work.
  vp.slot_textures.resize(state.slots.size());

  // Loads the pictures first; the drawing loop then only looks them up. The result is ignored
  // because a failed load leaves an empty entry, and that slot is skipped below.
  for (const config::CoverSlot& slot : state.slots) {
    if (!slot.enabled) continue;
    if (const auto source = picture_source(slot.fill)) lookup_picture(state, *source);
  }

  std::uint8_t* overlay = vp.overlay.data();
  for (std::size_t slot_idx = 0; slot_idx < state.slots.size(); ++slot_idx) {
    const config::CoverSlot& slot = state.slots[slot_idx];
    if (!slot.enabled) continue;
    if (std::holds_alternative<config::CoverFill::Blur>(slot.fill.value)) continue;
    const auto rect = slot_rect(slot, out_w, out_h);
    if (!rect) continue;
    if (const auto* colour = std::get_if<config::CoverFill::Color>(&slot.fill.value)) {
      fill_rect(overlay, out_w, *rect, colour->b, colour->g, colour->r);
      continue;
    }
    const auto source = picture_source(slot.fill);
    // The source is used unchecked, as colour and blur have been dealt with above. A new kind of
    // fill has to be handled before this point or in picture_source.
    const auto found = state.image_cache.find(source->name);
    if (found == state.image_cache.end() || !found->second) continue;
    const OverlayImage& image = *found->second;

    // Remembers the scaled pictures from the last frame. While picture and size stay the same,
    // neither the string key nor the map lookup is needed.
    VpState::ResolvedSlot& resolved = vp.slot_textures[slot_idx];
    if (resolved.textures == nullptr || resolved.image != &image || resolved.width != rect->w ||
        resolved.height != rect->h) {
      SlotTextureKey key{std::string(source->name), rect->w, rect->h};
      auto cached = state.slot_texture_cache.find(key);
      if (cached == state.slot_texture_cache.end()) {
        // Reached only on a cache miss, so an injected fault doesn't show for a size that is
        // already scaled. An error here leaves the slots painted earlier on the overlay.
        if (state.fault && state.fault->step == "slot CreateTexture2D") {
          return Err(fmt::format("slot CreateTexture2D: {}", state.fault->system_text));
        }
        std::vector<std::vector<std::uint8_t>> scaled;
        try {
          scaled = scale_picture_frames(image, rect->w, rect->h);
        } catch (const std::bad_alloc&) {
          return Err(std::string("slot CreateTexture2D: out of memory"));
        }
        cached = state.slot_texture_cache.emplace(std::move(key), std::move(scaled)).first;
      }
      // Holds a pointer into slot_texture_cache, valid as long as that entry exists; clearing the
      // cache must go together with dropping these entries.
      resolved = VpState::ResolvedSlot{&cached->second, &image, rect->w, rect->h};
    }
    const auto* textures = resolved.textures;
    // The clamp keeps the index inside the scaled list, which must not be empty, or the
    // subtraction would wrap.
    const std::size_t frame_idx =
        std::min(select_overlay_frame(image, elapsed), textures->size() - 1);
    const std::uint8_t* src = (*textures)[frame_idx].data();
    const std::size_t row_bytes = static_cast<std::size_t>(rect->w) * 4;
    // Copied row by row with alpha and without blending, unlike blend_image_bgra: the picture
    // replaces what lay beneath it.
    for (std::uint32_t row = 0; row < rect->h; ++row) {
      std::memcpy(overlay + (static_cast<std::size_t>(rect->y0 + row) * out_w + rect->x0) * 4,
                  src + row * row_bytes, row_bytes);
    }
  }
  return Ok();
}

// Gives the scaled BGRA pixels of the slot's current picture frame, rows packed at rect.w × 4
// bytes, without needing a VpState. It fills the same cache as build_cover_textures. A null
// pointer means there is nothing to draw: no picture fill, an empty rectangle or a failed load. An
// error means that scaling failed.
Result<const std::uint8_t*, std::string> slot_picture_pixels(CompositorState& state,
                                                             const config::CoverSlot& slot,
                                                             const SlotRect& rect,
                                                             std::int64_t elapsed) {
  const auto source = picture_source(slot.fill);
  if (!source || rect.w == 0 || rect.h == 0) return static_cast<const std::uint8_t*>(nullptr);
  const OverlayImage* image = lookup_picture(state, *source);
  if (image == nullptr || image->frames.empty()) return static_cast<const std::uint8_t*>(nullptr);
  SlotTextureKey key{std::string(source->name), rect.w, rect.h};
  auto cached = state.slot_texture_cache.find(key);
  if (cached == state.slot_texture_cache.end()) {
    if (state.fault && state.fault->step == "slot CreateTexture2D") {
      return Err(fmt::format("slot CreateTexture2D: {}", state.fault->system_text));
    }
    try {
      // If scaling throws, nothing has been inserted yet, so the next call tries again.
      cached = state.slot_texture_cache
                   .emplace(std::move(key), scale_picture_frames(*image, rect.w, rect.h))
                   .first;
    } catch (const std::bad_alloc&) {
      return Err(std::string("slot CreateTexture2D: out of memory"));
    }
  }
  const auto& textures = cached->second;
  const std::size_t frame_idx = std::min(select_overlay_frame(*image, elapsed), textures.size() - 1);
  // Points into the cache, so it is valid only until the entry is removed; the caller must not
  // free it.
  return textures[frame_idx].data();
}

}  // namespace dl::recorder
