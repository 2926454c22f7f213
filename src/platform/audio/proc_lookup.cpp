#include "platform/audio/proc_lookup.hpp"

#include <dirent.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/process_table.hpp"
#include "platform/audio/audio.hpp"

namespace dl::platform::audio {
namespace {

std::string proc_path(std::uint32_t pid, const char* leaf) {
  return (process_table_root() / std::to_string(pid) / leaf).string();
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ends_with_exe(std::string_view text) {
  if (text.size() < 4) return false;
  std::string_view tail = text.substr(text.size() - 4);
  return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'e' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'x' &&
         std::tolower(static_cast<unsigned char>(tail[3])) == 'e';
}

// The state letter and the parent pid from /proc/PID/stat (the command name
// in parentheses may hold blanks and parentheses itself).
bool read_stat(std::uint32_t pid, char& state, std::uint32_t& parent) {
  auto text = read_whole(proc_path(pid, "stat"));
  if (!text) return false;
  std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return false;
  std::istringstream rest(text->substr(close + 1));
  unsigned long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<std::uint32_t>(ppid);
  return true;
}

}  // namespace

std::optional<std::string> read_process_image_path(std::uint32_t pid) {
  char target[4096];
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  std::string_view name = path;
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.rfind("wine", 0) == 0) {
    if (auto cmdline = read_whole(proc_path(pid, "cmdline"))) {
      std::string first(cmdline->c_str());
      if (ends_with_exe(first)) return first;
    }
  }
  return path;
}

bool read_process_running(std::uint32_t pid) {
  char state = 0;
  std::uint32_t parent = 0;
  if (!read_stat(pid, state, parent)) return false;
  return state != 'Z' && state != 'X' && state != 'x';
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> read_process_parents() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  DIR* dir = ::opendir(process_table_root().c_str());
  if (dir == nullptr) return pairs;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name == '\0' || !std::all_of(name, name + std::strlen(name), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    auto pid = static_cast<std::uint32_t>(std::strtoul(name, nullptr, 10));
    char state = 0;
    std::uint32_t parent = 0;
    if (read_stat(pid, state, parent)) pairs.emplace_back(pid, parent);
  }
  ::closedir(dir);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::uint32_t read_own_pid() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// One well-formed UTF-8 sequence at `pos`: its code point and length; 0
// length when the bytes there are not one.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = byte(0);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || pos + length > text.size()) return {0, 0};
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0, 0};
  }
  return {code, length};
}

void encode_utf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  static const locale_t utf8 =
      ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++pos;
      continue;
    }
    auto [code, length] = decode_utf8(text, pos);
    if (length == 0) {
      out += text[pos];
      ++pos;
      continue;
    }
    char32_t lower = code;
    if (utf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), utf8));
    }
    encode_utf8(lower, out);
    pos += length;
  }
  return out;
}

}  // namespace dl::platform::audio
