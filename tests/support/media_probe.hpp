// Test helpers: ffprobe's view of a media file, the top-level box list of
// an MP4 file, and generated pictures.
//
// Header-only so that other test folders can use it too.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"

namespace dl::test {

struct ProbedStream {
  std::string codec_type;  // "video", "audio"
  std::string codec_name;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
};

struct ProbedFrame {
  std::string media_type;
  bool key_frame = false;
  double time = 0;  // best_effort_timestamp_time, seconds
};

struct Probe {
  std::vector<ProbedStream> streams;
  std::vector<ProbedFrame> frames;

  std::vector<ProbedFrame> video_frames() const;
  // Indices (among the video frames) of the keyframes.
  std::vector<int> video_keyframes() const;
};

// Runs `ffprobe -v error -show_streams -show_frames -of json FILE`; none when
// ffprobe fails or its output does not parse.
std::optional<Probe> ffprobe(const std::filesystem::path& file);

bool have_program(const std::string& name);

struct Box {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;    // whole box
  std::uint32_t header = 8;  // 8 or 16
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& file);
// The boxes at [begin, end) of `bytes`; stops at a box that does not fit.
std::vector<Box> boxes(const std::vector<std::uint8_t>& bytes, std::uint64_t begin,
                       std::uint64_t end);

// For every moof of a fragmented file: per track id, the summed sample
// durations of its traf in seconds (timescales from the moov's mdhd boxes).
std::vector<std::vector<double>> fragment_durations(const std::vector<std::uint8_t>& bytes);

// A fresh empty folder under the system's temporary folder.
std::filesystem::path temp_dir(const std::string& name);

// An NV12 picture with a pattern that moves with `index`.
struct Nv12Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
};
Nv12Picture nv12_picture(std::uint32_t width, std::uint32_t height, std::uint64_t index);

inline std::vector<ProbedFrame> Probe::video_frames() const {
  std::vector<ProbedFrame> out;
  for (const ProbedFrame& frame : frames) {
    if (frame.media_type == "video") out.push_back(frame);
  }
  return out;
}

inline std::vector<int> Probe::video_keyframes() const {
  std::vector<int> out;
  int index = 0;
  for (const ProbedFrame& frame : video_frames()) {
    if (frame.key_frame) out.push_back(index);
    ++index;
  }
  return out;
}

namespace probe_detail {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

inline std::string text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

inline int integer(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return 0;
  if (value->is_number()) return static_cast<int>(value->as_f64());
  if (value->is_string()) return std::atoi(value->as_string().c_str());
  return 0;
}

inline std::uint64_t be(const std::vector<std::uint8_t>& bytes, std::uint64_t at, int width) {
  std::uint64_t value = 0;
  for (int index = 0; index < width; ++index) value = (value << 8) | bytes[at + index];
  return value;
}

inline const Box* child(const std::vector<Box>& list, const std::string& type) {
  for (const Box& box : list) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

}  // namespace probe_detail

inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::optional<Probe> ffprobe(const std::filesystem::path& file) {
  std::string out = probe_detail::run("ffprobe -v error -show_streams -show_frames -of json '" +
                                      file.string() + "' 2>/dev/null");
  auto parsed = json::parse(out);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Probe probe;
  if (const json::Value* streams = parsed->find("streams"); streams && streams->is_array()) {
    for (const json::Value& stream : streams->as_array()) {
      ProbedStream s;
      s.codec_type = probe_detail::text(stream, "codec_type");
      s.codec_name = probe_detail::text(stream, "codec_name");
      s.width = probe_detail::integer(stream, "width");
      s.height = probe_detail::integer(stream, "height");
      s.sample_rate = probe_detail::integer(stream, "sample_rate");
      s.channels = probe_detail::integer(stream, "channels");
      probe.streams.push_back(s);
    }
  }
  if (const json::Value* frames = parsed->find("frames"); frames && frames->is_array()) {
    for (const json::Value& frame : frames->as_array()) {
      ProbedFrame f;
      f.media_type = probe_detail::text(frame, "media_type");
      f.key_frame = probe_detail::integer(frame, "key_frame") == 1;
      f.time = std::atof(probe_detail::text(frame, "best_effort_timestamp_time").c_str());
      probe.frames.push_back(f);
    }
  }
  return probe;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<Box> boxes(const std::vector<std::uint8_t>& bytes, std::uint64_t begin,
                              std::uint64_t end) {
  std::vector<Box> out;
  std::uint64_t at = begin;
  while (at + 8 <= end) {
    Box box;
    box.offset = at;
    box.size = probe_detail::be(bytes, at, 4);
    box.type.assign(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    if (box.size == 1) {
      if (at + 16 > end) break;
      box.size = probe_detail::be(bytes, at + 8, 8);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = end - at;
    }
    if (box.size < box.header || at + box.size > end) break;
    out.push_back(box);
    at += box.size;
  }
  return out;
}

inline std::vector<std::vector<double>> fragment_durations(const std::vector<std::uint8_t>& bytes) {
  using probe_detail::be;
  using probe_detail::child;
  std::vector<std::vector<double>> out;
  std::map<std::uint32_t, std::uint32_t> timescales;     // track id -> timescale
  std::map<std::uint32_t, std::uint32_t> trex_duration;  // track id -> default duration
  const std::vector<Box> top = boxes(bytes, 0, bytes.size());
  for (const Box& box : top) {
    if (box.type == "moov") {
      for (const Box& item : boxes(bytes, box.offset + 8, box.offset + box.size)) {
        if (item.type == "trak") {
          auto trak = boxes(bytes, item.offset + 8, item.offset + item.size);
          const Box* tkhd = child(trak, "tkhd");
          const Box* mdia = child(trak, "mdia");
          if (tkhd == nullptr || mdia == nullptr) continue;
          const bool v1 = bytes[tkhd->offset + 8] == 1;
          auto id = static_cast<std::uint32_t>(be(bytes, tkhd->offset + 8 + (v1 ? 20 : 12), 4));
          auto media = boxes(bytes, mdia->offset + 8, mdia->offset + mdia->size);
          const Box* mdhd = child(media, "mdhd");
          if (mdhd == nullptr) continue;
          const bool mv1 = bytes[mdhd->offset + 8] == 1;
          timescales[id] =
              static_cast<std::uint32_t>(be(bytes, mdhd->offset + 8 + (mv1 ? 20 : 12), 4));
        } else if (item.type == "mvex") {
          for (const Box& trex : boxes(bytes, item.offset + 8, item.offset + item.size)) {
            if (trex.type != "trex") continue;
            auto id = static_cast<std::uint32_t>(be(bytes, trex.offset + 12, 4));
            trex_duration[id] = static_cast<std::uint32_t>(be(bytes, trex.offset + 20, 4));
          }
        }
      }
    } else if (box.type == "moof") {
      std::vector<double> per_track;
      for (const Box& traf : boxes(bytes, box.offset + 8, box.offset + box.size)) {
        if (traf.type != "traf") continue;
        auto children = boxes(bytes, traf.offset + 8, traf.offset + traf.size);
        const Box* tfhd = child(children, "tfhd");
        if (tfhd == nullptr) continue;
        const std::uint64_t p = tfhd->offset + 8;
        const auto flags = static_cast<std::uint32_t>(be(bytes, p, 4) & 0xFFFFFF);
        const auto id = static_cast<std::uint32_t>(be(bytes, p + 4, 4));
        std::uint64_t field = p + 8;
        if (flags & 0x1) field += 8;
        if (flags & 0x2) field += 4;
        std::uint32_t default_duration = trex_duration[id];
        if (flags & 0x8) default_duration = static_cast<std::uint32_t>(be(bytes, field, 4));
        std::uint64_t total = 0;
        for (const Box& trun : children) {
          if (trun.type != "trun") continue;
          const std::uint64_t q = trun.offset + 8;
          const auto tflags = static_cast<std::uint32_t>(be(bytes, q, 4) & 0xFFFFFF);
          const auto count = static_cast<std::uint32_t>(be(bytes, q + 4, 4));
          std::uint64_t at = q + 8;
          if (tflags & 0x1) at += 4;
          if (tflags & 0x4) at += 4;
          for (std::uint32_t sample = 0; sample < count; ++sample) {
            std::uint32_t duration = default_duration;
            if (tflags & 0x100) {
              duration = static_cast<std::uint32_t>(be(bytes, at, 4));
              at += 4;
            }
            if (tflags & 0x200) at += 4;
            if (tflags & 0x400) at += 4;
            if (tflags & 0x800) at += 4;
            total += duration;
          }
        }
        const std::uint32_t scale = timescales.count(id) ? timescales[id] : 1;
        per_track.push_back(static_cast<double>(total) / (scale == 0 ? 1 : scale));
      }
      out.push_back(per_track);
    }
  }
  return out;
}

inline std::filesystem::path temp_dir(const std::string& name) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dl-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline Nv12Picture nv12_picture(std::uint32_t width, std::uint32_t height, std::uint64_t index) {
  Nv12Picture picture;
  picture.width = width;
  picture.height = height;
  picture.y.resize(static_cast<std::size_t>(width) * height);
  picture.uv.resize(static_cast<std::size_t>(width) * height / 2);
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      picture.y[static_cast<std::size_t>(row) * width + col] =
          static_cast<std::uint8_t>(16 + ((col + row + index * 4) % 200));
    }
  }
  for (std::size_t at = 0; at < picture.uv.size(); at += 2) {
    picture.uv[at] = static_cast<std::uint8_t>(128 + (index % 32));
    picture.uv[at + 1] = static_cast<std::uint8_t>(128 - (index % 32));
  }
  return picture;
}

}  // namespace dl::test
