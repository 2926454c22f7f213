#include "library/probe.hpp"

#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "combatlog/line.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kWindow = 16'777'216;

std::optional<std::string> read_window(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const std::uint64_t start = size > kWindow ? size - kWindow : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return utf8_lossy(bytes);
}

// The lines of `text`, last first; a final line feed ends the last line.
template <typename F>
void for_each_line_from_end(std::string_view text, F&& f) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return;
  while (true) {
    const auto nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text = text.substr(0, nl);
  }
}

bool contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

}  // namespace

std::pair<std::optional<bool>, std::optional<bool>> probe_log_markers(const fs::path& log_file) {
  const auto text = read_window(log_file);
  if (!text) return {};
  std::optional<bool> advanced, roster;
  bool seen_info = false;
  for_each_line_from_end(*text, [&](std::string_view line) {
    if (!roster) {
      if (contains(line, "COMBATANT_INFO")) {
        seen_info = true;
      } else if (contains(line, "ENCOUNTER_START") || contains(line, "CHALLENGE_MODE_START") ||
                 contains(line, "ARENA_MATCH_START")) {
        roster = seen_info;
      }
    }
    if (!advanced) advanced = combatlog::parse_log_header(line);
    return !(advanced && roster);
  });
  return {advanced, roster};
}

std::optional<std::string> read_log_version(const fs::path& log_file) {
  const auto text = read_window(log_file);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  for_each_line_from_end(*text, [&](std::string_view line) {
    if (!contains(line, "COMBAT_LOG_VERSION")) return true;
    found = std::string(trim_ascii_end(line, "\r\n"));
    return false;
  });
  return found;
}

bool probe_log_dir_writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  const fs::path file = folder / ".dusklanterns-write-test";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.close();
    if (out.fail()) return false;
  }
  fs::remove(file, ec);
  return true;
}

}  // namespace dl::library
