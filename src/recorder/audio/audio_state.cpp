#include "recorder/audio/audio_state.hpp"

#include <cwctype>

#include "base/utf8.hpp"

namespace dl::recorder {
namespace {

// Whether the UTF-8 sequence at `pos` is a letter or digit; its length (1 for
// a byte that does not start a well-formed sequence).
std::size_t alnum_length(std::string_view text, std::size_t pos, bool& alnum) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    alnum = (lead >= '0' && lead <= '9') || (lead >= 'a' && lead <= 'z') ||
            (lead >= 'A' && lead <= 'Z');
    return 1;
  }
  const Utf8Char c = decode_utf8(text, pos);
  if (c.length == 0) {
    alnum = false;
    return 1;
  }
  static const locale_t utf8 =
      ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  alnum = utf8 != static_cast<locale_t>(nullptr) &&
          ::iswalnum_l(static_cast<wint_t>(c.code), utf8) != 0;
  return c.length;
}

}  // namespace

std::string audio_source_label(std::string_view exe) {
  while (exe.ends_with(".exe")) exe.remove_suffix(4);
  while (exe.ends_with(".EXE")) exe.remove_suffix(4);
  std::string label;
  label.reserve(exe.size());
  for (std::size_t pos = 0; pos < exe.size();) {
    bool alnum = false;
    std::size_t length = alnum_length(exe, pos, alnum);
    if (alnum || exe[pos] == '-') {
      label.append(exe.substr(pos, length));
    } else {
      label += '_';
    }
    pos += length;
  }
  return label;
}

AudioSource process_audio_source(std::string_view exe, std::optional<std::uint32_t> pid) {
  AudioSource source;
  source.label = audio_source_label(exe);
  source.kind = AudioSourceKind::Process;
  source.exe = std::string(exe);
  source.pid = pid;
  return source;
}

AudioSource device_audio_source(std::optional<std::string> device_id) {
  AudioSource source;
  source.label = "mic";
  source.kind = AudioSourceKind::Device;
  source.device_id = std::move(device_id);
  return source;
}

void set_audio_start_sample(SidecarTarget& target, std::filesystem::path video,
                            std::uint64_t start) {
  std::lock_guard lock(target.mutex);
  target.state.video = std::move(video);
  target.state.start = start;
  ++target.state.generation;
}

void clear_audio_start_sample(SidecarTarget& target) {
  std::lock_guard lock(target.mutex);
  if (!target.state.video) return;
  target.state.video.reset();
  ++target.state.generation;
}

}  // namespace dl::recorder
