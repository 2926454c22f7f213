#include "wcl-parser/scan.hpp"

#include <deque>

#include "base/utf8.hpp"
#include "wcl-parser/lines.hpp"

namespace dl::wcl {

namespace {

constexpr int64_t kDayMs = 86'400'000;

bool is_marker(std::string_view text) {
  return text.starts_with("ENCOUNTER_") || text.starts_with("CHALLENGE_MODE_") ||
         text.starts_with("COMBAT_LOG_VERSION");
}

std::optional<std::string> text_at(const Fields& f, size_t i) {
  if (i < f.size()) return std::string(f[i]);
  return std::nullopt;
}
std::optional<uint32_t> u32_at(const Fields& f, size_t i) {
  if (i < f.size()) return parse_u32(f[i]);
  return std::nullopt;
}

}  // namespace

Result<WclLogScan, WclError> wcl_scan_log_window(std::istream& in) {
  WclLogScan scan;
  std::deque<std::pair<int64_t, uint64_t>> window;
  uint64_t offset = 0;
  int64_t day_offset = 0;
  std::optional<int64_t> prev_marker;
  std::optional<size_t> open;
  bool in_run = false;
  uint32_t counter = 0;
  std::string line;
  Fields fields;
  while (true) {
    if (!std::getline(in, line)) {
      if (in.bad()) return Err(WclError{WclError::Kind::Io, "read error"});
      break;
    }
    const uint64_t line_offset = offset;
    const uint64_t end_offset = offset + line.size() + (in.eof() ? 0 : 1);
    offset = end_offset;
    if (!is_valid_utf8(line)) continue;
    std::string_view view = line;
    std::string_view stamp, text = view;
    if (auto split = split_timestamp(view)) {
      stamp = split->first;
      text = split->second;
    }
    std::optional<int64_t> t = split_timestamp(view) ? parse_stamp_ms(stamp) : std::nullopt;
    uint64_t window_offset = line_offset;
    if (t) {
      while (!window.empty()) {
        int64_t d = ((*t - window.front().first) % kDayMs + kDayMs) % kDayMs;
        if (d <= 20'000) break;
        window.pop_front();
      }
      if (!window.empty()) window_offset = window.front().second;
      window.emplace_back(*t, line_offset);
    } else if (!window.empty()) {
      window_offset = window.front().second;
    }
    if (!is_marker(text)) continue;
    std::optional<int64_t> scan_time;
    if (t) {
      if (prev_marker && *t + 43'200'000 < *prev_marker) day_offset += kDayMs;
      scan_time = *t + day_offset;
      prev_marker = *t;
    }
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' ||
                                trimmed.back() == '\r' || trimmed.back() == '\n'))
      trimmed.remove_suffix(1);
    split_event_fields(trimmed, fields);
    std::string_view name = fields[0];
    auto close = [&] {
      if (!open) return;
      scan.fights[*open].end_ms = scan_time;
      scan.fights[*open].end_offset = end_offset;
      open.reset();
    };
    auto start = [&](uint8_t kind) {
      WclScanFight f;
      f.kind = kind;
      f.start_ms = scan_time;
      f.start_offset = line_offset;
      f.window_offset = window_offset;
      f.fight_number = ++counter;
      if (kind == 0) {
        f.name = text_at(fields, 2);
        f.encounter_id = u32_at(fields, 1);
        f.difficulty = u32_at(fields, 3);
      } else {
        f.name = text_at(fields, 1);
        f.keystone_level = u32_at(fields, 4);
      }
      scan.fights.push_back(std::move(f));
      open = scan.fights.size() - 1;
    };
    if (name == "COMBAT_LOG_VERSION") {
      if (!scan.header) scan.header = std::pair{line_offset, end_offset};
    } else if (name == "ENCOUNTER_START") {
      if (in_run) continue;
      close();
      start(0);
    } else if (name == "ENCOUNTER_END") {
      if (in_run) continue;
      close();
    } else if (name == "CHALLENGE_MODE_START") {
      close();
      start(1);
      in_run = true;
    } else if (name == "CHALLENGE_MODE_END") {
      close();
      in_run = false;
    }
  }
  return scan;
}

std::pair<uint64_t, uint64_t> fight_byte_range(const WclScanFight& fight, uint64_t file_length) {
  return {std::min(fight.start_offset, fight.window_offset),
          fight.end_offset.value_or(file_length)};
}

}  // namespace dl::wcl
