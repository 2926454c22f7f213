#include "recorder/compose/gpu_compositor.hpp"

#include <GLES3/gl31.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "log/log.hpp"
#include "platform/encoder/bt709.hpp"
#include "platform/gpu/gles_device.hpp"
#include "recorder/compose/cover_slots.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kLogTarget = "dusklanterns::recorder::compositor";

using namespace platform::encoder::bt709;

constexpr const char* kVertexShader = R"(#version 310 es
void main() {
  // One triangle that covers the whole target.
  vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Overlay texels hold the bytes B, G, R, A in their r, g, b, a channels, as
// the CPU overlay holds them in memory. Tables: one texel per output column
// (row): first source index, second source index, weight.
constexpr const char* kScaleShader = R"(#version 310 es
precision highp float;
precision highp int;
uniform highp sampler2D source;
uniform highp usampler2D columns;
uniform highp usampler2D rows;
out vec4 colour;
uvec4 texel(int x, int y) { return uvec4(texelFetch(source, ivec2(x, y), 0) * 255.0 + 0.5); }
uvec4 blend(uvec4 a, uvec4 b, uint w) { return (a * (256u - w) + b * w + 128u) >> 8; }
void main() {
  ivec2 at = ivec2(gl_FragCoord.xy);
  uvec4 cx = texelFetch(columns, ivec2(at.x, 0), 0);
  uvec4 cy = texelFetch(rows, ivec2(at.y, 0), 0);
  // Rows first (over the source width), then columns, rounding after each.
  uvec4 left = blend(texel(int(cx.x), int(cy.x)), texel(int(cx.x), int(cy.y)), cy.z);
  uvec4 right = blend(texel(int(cx.y), int(cy.x)), texel(int(cx.y), int(cy.y)), cy.z);
  colour = vec4(blend(left, right, cx.z)) / 255.0;
}
)";

// scRGB (linear BT.709, 1.0 = 80 nits) to sRGB-encoded bytes: bilinear in
// linear light, the filtered value cut to half precision as the CPU pass
// does, then the roll-off above the knee and the sRGB curve.
constexpr const char* kTonemapShader = R"(#version 310 es
precision highp float;
precision highp int;
uniform highp sampler2D source;
uniform highp usampler2D columns;
uniform highp usampler2D rows;
uniform float white_scale;
uniform float knee;
out vec4 colour;
float encode(float value) {
  uint bits = floatBitsToUint(value);
  if (bits >= 0x7f800001u || (bits & 0x80000000u) != 0u) return 0.0;
  if (bits < 0x38800000u) return 0.0;
  if (bits < 0x47800000u) value = uintBitsToFloat(bits & 0xffffe000u);
  float v = value / white_scale;
  if (v > knee) v = knee + (1.0 - knee) * (1.0 - exp(-(v - knee) / (1.0 - knee)));
  v = clamp(v, 0.0, 1.0);
  float e = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
  return floor(e * 255.0 + 0.5) / 255.0;
}
void main() {
  ivec2 at = ivec2(gl_FragCoord.xy);
  uvec4 cx = texelFetch(columns, ivec2(at.x, 0), 0);
  uvec4 cy = texelFetch(rows, ivec2(at.y, 0), 0);
  float wx = uintBitsToFloat(cx.z);
  float wy = uintBitsToFloat(cy.z);
  vec3 a0 = texelFetch(source, ivec2(cx.x, cy.x), 0).rgb;
  vec3 a1 = texelFetch(source, ivec2(cx.x, cy.y), 0).rgb;
  vec3 b0 = texelFetch(source, ivec2(cx.y, cy.x), 0).rgb;
  vec3 b1 = texelFetch(source, ivec2(cx.y, cy.y), 0).rgb;
  vec3 left = a0 + (a1 - a0) * wy;
  vec3 right = b0 + (b1 - b0) * wy;
  vec3 v = left + (right - left) * wx;
  colour = vec4(encode(v.b), encode(v.g), encode(v.r), 1.0);
}
)";

// NV12 in one pass over the overlay, each pixel read once: a fragment takes
// the 4 × 2 block at columns 4x .. 4x+3, rows 2y and 2y+1, and writes its
// eight luma values (four a row, into two targets) and its two Cb, Cr pairs,
// each pair from a 2 × 2 block (an odd last column or row pairs with
// itself). Columns beyond the picture give 0.
constexpr const char* kNv12Shader = R"(#version 310 es
precision highp float;
precision highp int;
uniform highp sampler2D overlay;
uniform ivec2 size;
uniform ivec3 weights;
uniform ivec3 cb;
uniform ivec3 cr;
layout(location = 0) out vec4 luma_top;
layout(location = 1) out vec4 luma_bottom;
layout(location = 2) out vec4 chroma;
ivec3 bgr(int x, int y) { return ivec3(texelFetch(overlay, ivec2(x, y), 0).rgb * 255.0 + 0.5); }
float luma(ivec3 p, bool inside) {
  if (!inside) return 0.0;
  int value = (weights.x * p.z + weights.y * p.y + weights.z * p.x + (16 << 16) + 32768) >> 16;
  return float(value) / 255.0;
}
vec2 pair(ivec3 s, bool inside) {
  if (!inside) return vec2(0.0);
  int u = (cb.x * s.z + cb.y * s.y + cb.z * s.x + (128 << 18) + (1 << 17)) >> 18;
  int v = (cr.x * s.z + cr.y * s.y + cr.z * s.x + (128 << 18) + (1 << 17)) >> 18;
  return vec2(float(u), float(v)) / 255.0;
}
void main() {
  ivec2 at = ivec2(gl_FragCoord.xy);
  int x = at.x * 4;
  int y = at.y * 2;
  int y1 = min(y + 1, size.y - 1);
  ivec3 top[4];
  ivec3 bottom[4];
  for (int i = 0; i < 4; ++i) {
    int xi = min(x + i, size.x - 1);
    top[i] = bgr(xi, y);
    bottom[i] = bgr(xi, y1);
  }
  luma_top = vec4(luma(top[0], x < size.x), luma(top[1], x + 1 < size.x),
                  luma(top[2], x + 2 < size.x), luma(top[3], x + 3 < size.x));
  luma_bottom = vec4(luma(bottom[0], x < size.x), luma(bottom[1], x + 1 < size.x),
                     luma(bottom[2], x + 2 < size.x), luma(bottom[3], x + 3 < size.x));
  chroma = vec4(pair(top[0] + top[1] + bottom[0] + bottom[1], x < size.x),
                pair(top[2] + top[3] + bottom[2] + bottom[3], x + 2 < size.x));
}
)";

std::string gl_error_text(const char* step) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return {};
  return fmt::format("gles {}: GL error 0x{:04X}", step, static_cast<unsigned>(error));
}

// Err with the step when GL reported an error since the last check.
Result<void, std::string> check_gl(const char* step) {
  std::string text = gl_error_text(step);
  if (text.empty()) return Ok();
  while (glGetError() != GL_NO_ERROR) {
  }
  return Err(std::move(text));
}

Result<GLuint, std::string> compile(GLenum kind, const char* source, const char* name) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    glDeleteShader(shader);
    return Err(fmt::format("gles compile {}: {}", name, log));
  }
  return shader;
}

Result<GLuint, std::string> link(GLuint vertex, const char* fragment_source, const char* name) {
  auto fragment = compile(GL_FRAGMENT_SHADER, fragment_source, name);
  if (!fragment) return Err(std::move(fragment).error());
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, *fragment);
  glLinkProgram(program);
  glDeleteShader(*fragment);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[1024] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    glDeleteProgram(program);
    return Err(fmt::format("gles link {}: {}", name, log));
  }
  return program;
}

// The CPU compositor's bilinear sample positions of one axis: first and
// second source index and the 8-bit weight of the second.
std::vector<std::uint32_t> bgra_axis(std::uint32_t src, std::uint32_t out) {
  std::vector<std::uint32_t> table(static_cast<std::size_t>(out) * 4);
  const double ratio = static_cast<double>(src) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double pos = std::clamp((i + 0.5) * ratio - 0.5, 0.0, static_cast<double>(src - 1));
    auto base = static_cast<std::uint32_t>(pos);
    auto w = static_cast<std::uint32_t>((pos - base) * 256.0 + 0.5);
    if (w == 256) {
      ++base;
      w = 0;
    }
    table[i * 4] = base;
    table[i * 4 + 1] = std::min(base + 1, src - 1);
    table[i * 4 + 2] = w;
  }
  return table;
}

// The tone-map pass's sample positions: the weight as the bits of a float.
std::vector<std::uint32_t> float_axis(std::uint32_t src, std::uint32_t out) {
  std::vector<std::uint32_t> table(static_cast<std::size_t>(out) * 4);
  const double ratio = static_cast<double>(src) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double pos = std::clamp((i + 0.5) * ratio - 0.5, 0.0, static_cast<double>(src - 1));
    const auto base = static_cast<std::uint32_t>(pos);
    const auto weight = static_cast<float>(pos - base);
    table[i * 4] = base;
    table[i * 4 + 1] = std::min(base + 1, src - 1);
    std::memcpy(&table[i * 4 + 2], &weight, sizeof weight);
  }
  return table;
}

struct Target {
  GLuint texture = 0;
  GLuint framebuffer = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace

struct GpuCompositor::Impl {
  std::unique_ptr<platform::gpu::GlesDevice> device;
  GLuint vertex_array = 0;
  GLuint scale_program = 0;
  GLuint tonemap_program = 0;
  GLuint nv12_program = 0;

  // The per-size state.
  bool built = false;
  std::uint32_t source_width = 0, source_height = 0, output_width = 0, output_height = 0;
  SourceFormat format = SourceFormat::Bgra8;
  float white_scale = 1.0f;
  // A BGRA source of the output size is uploaded straight into the overlay:
  // the scale pass would copy it unchanged.
  bool direct = false;
  GLuint source = 0;
  GLuint columns = 0;
  GLuint rows = 0;
  Target overlay;
  // The NV12 pass's three targets, each ceil(w / 4) × ceil(h / 2): luma of
  // the even rows, of the odd rows, and the chroma pairs.
  GLuint nv12_framebuffer = 0;
  GLuint nv12_textures[3] = {0, 0, 0};
  std::uint32_t nv12_width = 0, nv12_height = 0;
  std::vector<std::uint8_t> upload;  // a source repacked when its pitch is not whole pixels
  std::vector<std::uint8_t> readback;
  std::vector<std::uint8_t> y_plane, uv_plane;

  ~Impl() {
    drop_size_state();
    for (GLuint program : {scale_program, tonemap_program, nv12_program}) {
      if (program != 0) glDeleteProgram(program);
    }
    if (vertex_array != 0) glDeleteVertexArrays(1, &vertex_array);
  }

  void drop_target(Target& target) {
    if (target.framebuffer != 0) glDeleteFramebuffers(1, &target.framebuffer);
    if (target.texture != 0) glDeleteTextures(1, &target.texture);
    target = Target{};
  }

  void drop_size_state() {
    for (GLuint* texture : {&source, &columns, &rows}) {
      if (*texture != 0) glDeleteTextures(1, texture);
      *texture = 0;
    }
    drop_target(overlay);
    if (nv12_framebuffer != 0) glDeleteFramebuffers(1, &nv12_framebuffer);
    nv12_framebuffer = 0;
    for (GLuint& texture : nv12_textures) {
      if (texture != 0) glDeleteTextures(1, &texture);
      texture = 0;
    }
    built = false;
  }

  static GLuint new_texture(GLenum internal, std::uint32_t width, std::uint32_t height) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, internal, static_cast<GLsizei>(width),
                   static_cast<GLsizei>(height));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return texture;
  }

  Result<void, std::string> new_target(Target& target, std::uint32_t width, std::uint32_t height,
                                       const char* name) {
    target.width = width;
    target.height = height;
    target.texture = new_texture(GL_RGBA8, width, height);
    glGenFramebuffers(1, &target.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      return Err(fmt::format("gles {} framebuffer incomplete", name));
    }
    return check_gl(name);
  }

  Result<void, std::string> new_nv12_targets(std::uint32_t out_w, std::uint32_t out_h) {
    nv12_width = (out_w + 3) / 4;
    nv12_height = (out_h + 1) / 2;
    glGenFramebuffers(1, &nv12_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, nv12_framebuffer);
    const GLenum attachments[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1,
                                   GL_COLOR_ATTACHMENT2};
    for (int i = 0; i < 3; ++i) {
      nv12_textures[i] = new_texture(GL_RGBA8, nv12_width, nv12_height);
      glFramebufferTexture2D(GL_FRAMEBUFFER, attachments[i], GL_TEXTURE_2D, nv12_textures[i], 0);
    }
    glDrawBuffers(3, attachments);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      return Err(std::string("gles NV12 framebuffer incomplete"));
    }
    return check_gl("NV12 targets");
  }

  static GLuint table_texture(const std::vector<std::uint32_t>& table) {
    const auto count = static_cast<std::uint32_t>(table.size() / 4);
    GLuint texture = new_texture(GL_RGBA32UI, count, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(count), 1, GL_RGBA_INTEGER,
                    GL_UNSIGNED_INT, table.data());
    return texture;
  }

  Result<void, std::string> build(const SourceFrame& frame, std::uint32_t out_w,
                                  std::uint32_t out_h) {
    if (built && source_width == frame.width && source_height == frame.height &&
        output_width == out_w && output_height == out_h && format == frame.format &&
        (format == SourceFormat::Bgra8 || white_scale == sdr_white_scale(frame.sdr_white_nits))) {
      return Ok();
    }
    drop_size_state();
    if (frame.width == 0 || frame.height == 0) {
      return Err(fmt::format("gles source texture: source size {}×{}", frame.width, frame.height));
    }
    if (out_w == 0 || out_h == 0) {
      return Err(fmt::format("gles overlay: output size {}×{}", out_w, out_h));
    }
    source_width = frame.width;
    source_height = frame.height;
    output_width = out_w;
    output_height = out_h;
    format = frame.format;
    white_scale = sdr_white_scale(frame.sdr_white_nits);
    const bool hdr = format == SourceFormat::Rgba16F;
    direct = !hdr && frame.width == out_w && frame.height == out_h;
    if (!direct) {
      source = new_texture(hdr ? GL_RGBA16F : GL_RGBA8, frame.width, frame.height);
      columns = table_texture(hdr ? float_axis(frame.width, out_w) : bgra_axis(frame.width, out_w));
      rows = table_texture(hdr ? float_axis(frame.height, out_h) : bgra_axis(frame.height, out_h));
      if (auto r = check_gl("source textures"); !r) return r;
    }
    if (auto r = new_target(overlay, out_w, out_h, "overlay"); !r) return r;
    if (auto r = new_nv12_targets(out_w, out_h); !r) return r;
    y_plane.resize(static_cast<std::size_t>(nv12_width) * 4 * out_h);
    uv_plane.resize(static_cast<std::size_t>(nv12_width) * 4 * nv12_height);
    built = true;
    DL_INFO(kLogTarget, "compositor (gles {}): {} {}×{}→{}×{}, NV12 (BT.709 full→limited)",
            device->renderer(), hdr ? "tonemap (scRGB→sRGB)" : "scale", frame.width, frame.height,
            out_w, out_h);
    return Ok();
  }

  Result<void, std::string> upload_source(const SourceFrame& frame) {
    const std::size_t bpp = frame.format == SourceFormat::Bgra8 ? 4 : 8;
    if (frame.pixels == nullptr) return Err(std::string("gles source upload: no pixels"));
    if (frame.row_pitch < frame.width * bpp) {
      return Err(fmt::format("gles source upload: row pitch {} too short for {} pixels",
                             frame.row_pitch, frame.width));
    }
    const std::uint8_t* pixels = frame.pixels;
    GLint row_length = static_cast<GLint>(frame.row_pitch / bpp);
    if (frame.row_pitch % bpp != 0) {
      const std::size_t row = frame.width * bpp;
      upload.resize(row * frame.height);
      for (std::uint32_t y = 0; y < frame.height; ++y) {
        std::memcpy(upload.data() + y * row, frame.pixels + y * frame.row_pitch, row);
      }
      pixels = upload.data();
      row_length = static_cast<GLint>(frame.width);
    }
    glBindTexture(GL_TEXTURE_2D, direct ? overlay.texture : source);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(frame.width),
                    static_cast<GLsizei>(frame.height), GL_RGBA,
                    frame.format == SourceFormat::Bgra8 ? GL_UNSIGNED_BYTE : GL_HALF_FLOAT, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return check_gl("source upload");
  }

  static void bind_sampler(GLuint program, const char* name, GLuint texture, int unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(glGetUniformLocation(program, name), unit);
  }

  void draw_into(const Target& target) {
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(target.width), static_cast<GLsizei>(target.height));
    glBindVertexArray(vertex_array);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }

  Result<void, std::string> scale_pass() {
    if (direct) return Ok();
    const bool hdr = format == SourceFormat::Rgba16F;
    const GLuint program = hdr ? tonemap_program : scale_program;
    glUseProgram(program);
    bind_sampler(program, "source", source, 0);
    bind_sampler(program, "columns", columns, 1);
    bind_sampler(program, "rows", rows, 2);
    if (hdr) {
      glUniform1f(glGetUniformLocation(program, "white_scale"), white_scale);
      glUniform1f(glGetUniformLocation(program, "knee"), kTonemapKnee);
    }
    draw_into(overlay);
    return check_gl(hdr ? "tonemap pass" : "scale pass");
  }

  // Colour and picture slots, in list order, straight into the overlay.
  Result<void, std::string> cover_pass(CompositorState& state, std::int64_t elapsed) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (const config::CoverSlot& slot : state.slots) {
      if (!slot.enabled || std::holds_alternative<config::CoverFill::Blur>(slot.fill.value)) {
        continue;
      }
      const auto rect = slot_rect(slot, output_width, output_height);
      if (!rect) continue;
      if (const auto* colour = std::get_if<config::CoverFill::Color>(&slot.fill.value)) {
        glBindFramebuffer(GL_FRAMEBUFFER, overlay.framebuffer);
        glEnable(GL_SCISSOR_TEST);
        glScissor(static_cast<GLint>(rect->x0), static_cast<GLint>(rect->y0),
                  static_cast<GLsizei>(rect->w), static_cast<GLsizei>(rect->h));
        glClearColor(colour->b / 255.0f, colour->g / 255.0f, colour->r / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        continue;
      }
      auto pixels = slot_picture_pixels(state, slot, *rect, elapsed);
      if (!pixels) return Err(std::move(pixels).error());
      if (*pixels == nullptr) continue;
      glBindTexture(GL_TEXTURE_2D, overlay.texture);
      glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(rect->x0), static_cast<GLint>(rect->y0),
                      static_cast<GLsizei>(rect->w), static_cast<GLsizei>(rect->h), GL_RGBA,
                      GL_UNSIGNED_BYTE, *pixels);
    }
    return check_gl("cover slots");
  }

  // Blur slots: the overlay is read back, blurred by the CPU drawing and put back.
  Result<void, std::string> blur_pass(CompositorState& state) {
    const std::size_t bytes = static_cast<std::size_t>(output_width) * output_height * 4;
    readback.resize(bytes);
    glBindFramebuffer(GL_FRAMEBUFFER, overlay.framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, static_cast<GLsizei>(output_width), static_cast<GLsizei>(output_height),
                 GL_RGBA, GL_UNSIGNED_BYTE, readback.data());
    if (auto r = check_gl("blur read-back"); !r) return r;
    for (const config::CoverSlot& slot : state.slots) {
      if (slot.enabled && std::holds_alternative<config::CoverFill::Blur>(slot.fill.value)) {
        draw_cover_slot(state, readback, output_width, output_height, 0, slot);
      }
    }
    glBindTexture(GL_TEXTURE_2D, overlay.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(output_width),
                    static_cast<GLsizei>(output_height), GL_RGBA, GL_UNSIGNED_BYTE,
                    readback.data());
    return check_gl("blur upload");
  }

  // Draws the NV12 targets and reads them back into the planes given (the
  // compositor's own when `y` is null). Rows of whole texels are read
  // straight into planes whose pitch allows it, else through the own planes.
  Result<void, std::string> nv12_pass(std::uint8_t* y, std::size_t y_pitch, std::uint8_t* uv,
                                      std::size_t uv_pitch) {
    const GLint size[2] = {static_cast<GLint>(output_width), static_cast<GLint>(output_height)};
    glUseProgram(nv12_program);
    bind_sampler(nv12_program, "overlay", overlay.texture, 0);
    glUniform2iv(glGetUniformLocation(nv12_program, "size"), 1, size);
    glUniform3i(glGetUniformLocation(nv12_program, "weights"), kYR, kYG, kYB);
    glUniform3i(glGetUniformLocation(nv12_program, "cb"), kCbR, kCbG, kCbB);
    glUniform3i(glGetUniformLocation(nv12_program, "cr"), kCrR, kCrG, kCrB);
    glBindFramebuffer(GL_FRAMEBUFFER, nv12_framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(nv12_width), static_cast<GLsizei>(nv12_height));
    glBindVertexArray(vertex_array);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    if (auto r = check_gl("NV12 pass"); !r) return r;
    const std::size_t row = static_cast<std::size_t>(nv12_width) * 4;
    const auto fits = [row](std::size_t pitch) { return pitch >= row && pitch % 4 == 0; };
    const bool direct = y != nullptr && fits(y_pitch) && fits(uv_pitch);
    std::uint8_t* y_out = direct ? y : y_plane.data();
    std::uint8_t* uv_out = direct ? uv : uv_plane.data();
    const std::size_t y_step = direct ? y_pitch : row;
    const std::size_t uv_step = direct ? uv_pitch : row;
    // The two luma targets interleave into the Y plane: every other row each.
    const auto width = static_cast<GLsizei>(nv12_width);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(2 * y_step / 4));
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, width, static_cast<GLsizei>(nv12_height), GL_RGBA, GL_UNSIGNED_BYTE, y_out);
    if (output_height > 1) {
      glReadBuffer(GL_COLOR_ATTACHMENT1);
      glReadPixels(0, 0, width, static_cast<GLsizei>(output_height / 2), GL_RGBA, GL_UNSIGNED_BYTE,
                   y_out + y_step);
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(uv_step / 4));
    glReadBuffer(GL_COLOR_ATTACHMENT2);
    glReadPixels(0, 0, width, static_cast<GLsizei>(nv12_height), GL_RGBA, GL_UNSIGNED_BYTE, uv_out);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    if (auto r = check_gl("NV12 read-back"); !r) return r;
    if (y != nullptr && !direct) {
      for (std::uint32_t r = 0; r < output_height; ++r) {
        std::memcpy(y + r * y_pitch, y_plane.data() + r * row, output_width);
      }
      const std::size_t uv_row = (output_width + 1) / 2 * 2;
      for (std::uint32_t r = 0; r < nv12_height; ++r) {
        std::memcpy(uv + r * uv_pitch, uv_plane.data() + r * row, uv_row);
      }
    }
    return Ok();
  }

  // Everything before the NV12 pass: size state, upload, scaling, covers.
  Result<void, std::string> draw_overlay(CompositorState& state, const SourceFrame& frame,
                                         std::uint32_t out_w, std::uint32_t out_h,
                                         std::int64_t time) {
    if (auto r = build(frame, out_w, out_h); !r) return r;
    if (frame.width != source_width || frame.height != source_height) {
      return Err(fmt::format("gles source upload: source is {}×{}, built for {}×{}", frame.width,
                             frame.height, source_width, source_height));
    }
    if (!state.clock_start) state.clock_start = time;
    const std::int64_t elapsed = time - *state.clock_start;
    if (auto r = upload_source(frame); !r) return r;
    if (auto r = scale_pass(); !r) return r;
    if (auto r = cover_pass(state, elapsed); !r) return r;
    if (needs_blur_route(state.slots)) return blur_pass(state);
    return Ok();
  }
};

GpuCompositor::GpuCompositor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GpuCompositor::~GpuCompositor() {
  if (!impl_) return;
  // GL objects go with the context; delete them while it is current here.
  if (impl_->device && impl_->device->make_current()) {
    std::unique_ptr<platform::gpu::GlesDevice> device = std::move(impl_->device);
    impl_.reset();
    device.reset();
  }
}

Result<std::unique_ptr<GpuCompositor>, std::string> GpuCompositor::create() {
  auto device = platform::gpu::GlesDevice::open();
  if (!device) return Err("EGL: " + device.error().text());
  auto impl = std::make_unique<Impl>();
  impl->device = std::move(*device);
  auto vertex = compile(GL_VERTEX_SHADER, kVertexShader, "vertex");
  if (!vertex) return Err(std::move(vertex).error());
  struct Program {
    GLuint* slot;
    const char* source;
    const char* name;
  };
  for (const Program& program : {Program{&impl->scale_program, kScaleShader, "scale"},
                                 Program{&impl->tonemap_program, kTonemapShader, "tonemap"},
                                 Program{&impl->nv12_program, kNv12Shader, "NV12"}}) {
    auto linked = link(*vertex, program.source, program.name);
    if (!linked) {
      glDeleteShader(*vertex);
      return Err(std::move(linked).error());
    }
    *program.slot = *linked;
  }
  glDeleteShader(*vertex);
  glGenVertexArrays(1, &impl->vertex_array);
  if (auto r = check_gl("programs"); !r) return Err(std::move(r).error());
  return std::unique_ptr<GpuCompositor>(new GpuCompositor(std::move(impl)));
}

Result<void, std::string> GpuCompositor::bind_thread() {
  auto bound = impl_->device->make_current();
  if (!bound) return Err("EGL: " + bound.error().text());
  return Ok();
}

void GpuCompositor::release_thread() { impl_->device->release_current(); }

const std::string& GpuCompositor::renderer() const { return impl_->device->renderer(); }

bool GpuCompositor::device_lost() const { return impl_->device->lost(); }

Result<Nv12Planes, std::string> GpuCompositor::compose(CompositorState& state,
                                                       const SourceFrame& frame,
                                                       std::uint32_t out_w, std::uint32_t out_h,
                                                       std::int64_t time) {
  Impl& gpu = *impl_;
  if (auto r = gpu.draw_overlay(state, frame, out_w, out_h, time); !r) {
    return Err(std::move(r).error());
  }
  if (auto r = gpu.nv12_pass(nullptr, 0, nullptr, 0); !r) return Err(std::move(r).error());
  const std::size_t pitch = static_cast<std::size_t>(gpu.nv12_width) * 4;
  return Nv12Planes{gpu.y_plane.data(), pitch, gpu.uv_plane.data(), pitch, gpu.output_width,
                    gpu.output_height};
}

Result<void, std::string> GpuCompositor::compose_into(CompositorState& state,
                                                      const SourceFrame& frame, std::uint32_t out_w,
                                                      std::uint32_t out_h, std::int64_t time,
                                                      const platform::encoder::Nv12Target& target) {
  Impl& gpu = *impl_;
  if (auto r = gpu.draw_overlay(state, frame, out_w, out_h, time); !r) return r;
  return gpu.nv12_pass(target.y, target.y_pitch, target.uv, target.uv_pitch);
}

}  // namespace dl::recorder
