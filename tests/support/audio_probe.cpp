#include "support/audio_probe.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/read.hpp"

namespace dl::testing {
namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string quoted(const std::filesystem::path& path) {
  std::string text = "'";
  for (char c : path.string()) {
    if (c == '\'') {
      text += "'\\''";
    } else {
      text += c;
    }
  }
  return text + "'";
}

}  // namespace

bool have_ffmpeg_tools() {
  return std::system("ffprobe -version > /dev/null 2>&1") == 0 &&
         std::system("ffmpeg -version > /dev/null 2>&1") == 0;
}

std::vector<AudioStreamFacts> probe_audio_streams(const std::filesystem::path& file) {
  std::vector<AudioStreamFacts> facts;
  auto parsed =
      json::parse(run("ffprobe -v error -show_streams -of json " + quoted(file) + " 2>/dev/null"));
  if (!parsed) return facts;
  const json::Value* streams = parsed->find("streams");
  if (streams == nullptr) return facts;
  for (const json::Value& stream : streams->as_array()) {
    const json::Value* type = stream.find("codec_type");
    if (type == nullptr || type->as_string() != "audio") continue;
    AudioStreamFacts f;
    if (const json::Value* v = stream.find("codec_name")) f.codec = v->as_string();
    if (const json::Value* v = stream.find("sample_rate")) {
      f.sample_rate = static_cast<std::uint32_t>(std::strtoul(v->as_string().c_str(), nullptr, 10));
    }
    if (const json::Value* v = stream.find("channels"))
      f.channels = static_cast<std::uint32_t>(v->as_u64());
    if (const json::Value* v = stream.find("duration"))
      f.duration = std::strtod(v->as_string().c_str(), nullptr);
    facts.push_back(f);
  }
  return facts;
}

std::vector<std::int16_t> decode_audio(const std::filesystem::path& file, int index) {
  std::string raw =
      run("ffmpeg -v error -i " + quoted(file) + " -map 0:a:" + std::to_string(index) +
          " -f s16le -ac 2 -ar 48000 - 2>/dev/null");
  std::vector<std::int16_t> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[i * 2]) |
                                           (static_cast<std::uint8_t>(raw[i * 2 + 1]) << 8));
  }
  return samples;
}

double tone_amplitude(const std::vector<std::int16_t>& stereo, double frequency, std::size_t begin,
                      std::size_t end) {
  const std::size_t frames = stereo.size() / 2;
  if (end == 0 || end > frames) end = frames;
  if (begin >= end) return 0.0;
  const double w = 2.0 * M_PI * frequency / 48000.0;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = begin; i < end; ++i) {
    double s0 = stereo[i * 2] / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(end - begin);
}

}  // namespace dl::testing
