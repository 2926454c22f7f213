#include "records/selection.hpp"

#include "records/restore.hpp"
#include "records/text_space.hpp"

namespace dl::records {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t idx = 0;
  while (idx < s.size()) {
    const auto c = static_cast<unsigned char>(s[idx]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    if (len == 0 || idx + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[idx + k]) & 0xc0) != 0x80) return false;
    }
    idx += len;
  }
  return true;
}

}  // namespace

bool keep_crash_log_line(std::string_view line, std::int64_t cutoff_ms) {
  while (std::size_t n = space_at(line)) line.remove_prefix(n);
  std::size_t end = 0;
  while (end < line.size() && space_at(line.substr(end)) == 0) ++end;
  if (end == 0) return false;
  auto at = parse_rfc3339_ms(line.substr(0, end));
  return at && *at >= cutoff_ms;
}

bool keep_event_log_entry(std::string_view entry) {
  std::string lowered(entry);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("dusklanterns") != std::string::npos;
}

std::optional<std::int64_t> lookup_cleanup_file(
    const std::optional<std::filesystem::path>& path,
    const std::map<std::string, std::int64_t, std::less<>>& by_stem) {
  if (!path) return std::nullopt;
  const std::string name = path->filename().string();
  if (!valid_utf8(name)) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  auto found = by_stem.find(stem);
  if (found == by_stem.end()) return std::nullopt;
  return found->second;
}

}  // namespace dl::records
