// dlctl media clip|remix|thumbnail ...: the FFmpeg routines on real files.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "library/clip.hpp"
#include "library/thumbnail.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fprintf(stderr,
               "usage: dlctl media clip SOURCE OUTPUT START END [TRACK[@VOLUME]...]\n"
               "         (TRACK \"-\" is the video's own audio)\n"
               "       dlctl media remix VIDEO [TRACK[@VOLUME]...]\n"
               "       dlctl media thumbnail VIDEO [LEAD_IN_MS [DURATION_S]]\n");
  return 2;
}

// True only when the whole text is a number. strtod stops at the first character it cannot use, so
// "1.5s" leaves end on the "s" and fails. Empty text needs its own test, because end would then
// point at the terminator and look like success. The output is written even when the result is
// false.
bool parse_double(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

// "path@0.8" -> (path, 0.8); without "@" the volume is 1.
bool parse_track(const std::string& text, std::string& path, float& volume) {
  const auto at = text.rfind('@');
  path = text.substr(0, at);
  volume = 1.0f;
  if (at == std::string::npos) return !path.empty();
  double v = 0;
  if (!parse_double(text.substr(at + 1), v)) return false;
  volume = static_cast<float>(v);
  return !path.empty();
}

int fail(const dl::library::BackendError& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 1;
}

int clip(const dlctl::Args& args) {
  double start = 0, end = 0;
  // The size test comes first, so args[3] and args[4] are not touched when they are missing.
  if (args.size() < 5 || !parse_double(args[3], start) || !parse_double(args[4], end)) {
    return usage();
  }
  std::vector<dl::library::AudioTrackInput> tracks;
  for (std::size_t i = 5; i < args.size(); ++i) {
    std::string path;
    float volume = 1;
    if (!parse_track(args[i], path, volume)) return usage();
    // An empty optional stands for the video's own audio, so "-@0.5" asks for that audio at half
    // volume. Tracks keep their command line order.
    tracks.push_back({path == "-" ? std::nullopt : std::optional<std::string>(path), volume});
  }
  auto done = dl::library::cut_clip(args[1], args[2], start, end, tracks);
  if (!done) return fail(done.error());
  std::printf("%s\n", args[2].c_str());
  return 0;
}

// With no tracks named, an empty list is passed on. Unlike in clip, "-" has no special meaning
// here and is handed over as a path.
int remix(const dlctl::Args& args) {
  if (args.size() < 2) return usage();
  std::vector<dl::library::MixTrack> tracks;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string path;
    float volume = 1;
    if (!parse_track(args[i], path, volume)) return usage();
    tracks.push_back({path, volume});
  }
  auto size = dl::library::remix_audio_tracks(args[1], tracks);
  if (!size) return fail(size.error());
  std::printf("%llu\n", static_cast<unsigned long long>(*size));
  return 0;
}

int thumbnail(const dlctl::Args& args) {
  if (args.size() < 2 || args.size() > 4) return usage();
  // These stay empty when the argument is left out, so thumbnail_at_time can tell "not given" from
  // an explicit 0.
  std::optional<std::int64_t> lead_in;
  std::optional<std::uint64_t> duration;
  if (args.size() >= 3) lead_in = std::strtoll(args[2].c_str(), nullptr, 10);
  if (args.size() == 4) duration = std::strtoull(args[3].c_str(), nullptr, 10);
  auto made = dl::library::thumbnail_at_time(args[1], lead_in, duration);
  if (!made) return fail(made.error());
  std::printf("%s\n", made->c_str());
  return 0;
}

// Passes the list on with the action word still in place, which is why the three handlers count
// their own arguments from index 1.
int run(const dlctl::Args& args) {
  if (args.empty()) return usage();
  if (args[0] == "clip") return clip(args);
  if (args[0] == "remix") return remix(args);
  if (args[0] == "thumbnail") return thumbnail(args);
  return usage();
}

const dlctl::Registrar kMedia{"media", "clips, audio remixes and thumbnails with FFmpeg", run};

}  // namespace
