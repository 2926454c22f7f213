#include "combatlog/line.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/log_stamp.hpp"
#include "base/text_space.hpp"

namespace dl::combatlog {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (size_t n = space_at(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_spaces(text); }

std::optional<uint32_t> parse_u32(std::string_view text) { return parse_decimal<uint32_t>(text); }
std::optional<uint64_t> parse_u64(std::string_view text) { return parse_decimal<uint64_t>(text); }
std::optional<uint32_t> parse_u32_trimmed(std::string_view text) {
  return parse_decimal<uint32_t>(trim(text));
}

std::optional<int64_t> parse_i64_trimmed(std::string_view text) {
  return parse_decimal<int64_t>(trim(text));
}

std::optional<double> parse_f64_trimmed(std::string_view text) {
  text = trim(text);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar first: from_chars alone would accept partial input.
  size_t i = 0;
  size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range || end != body.data() + body.size()) {
    // Overflow gives infinity and underflow zero; strtod knows which.
    const std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool parse_flag(std::string_view text) { return trim(text) == "1"; }

std::optional<LineSplit> split_log_line(std::string_view line) {
  const size_t blanks = line.find("  ");
  if (blanks != std::string_view::npos) {
    return LineSplit{line.substr(0, blanks), line.substr(blanks + 2)};
  }
  const size_t tab = line.find('\t');
  if (tab != std::string_view::npos) return LineSplit{line.substr(0, tab), line.substr(tab + 1)};
  return std::nullopt;
}

std::optional<uint64_t> parse_log_time_ms(std::string_view time_text) {
  const auto ms = log_stamp_ms(time_text);
  if (!ms) return std::nullopt;
  return static_cast<uint64_t>(*ms);
}

void FieldList::split(std::string_view text) {
  fields_.clear();
  scratch_.clear();
  // Quote removal never makes text longer, so the scratch buffer never
  // reallocates during one split and views into it stay valid.
  if (scratch_.capacity() < text.size()) scratch_.reserve(text.size());

  auto emit = [&](size_t begin, size_t end, bool has_quote) {
    std::string_view raw = text.substr(begin, end - begin);
    if (!has_quote) {
      fields_.push_back(raw);
      return;
    }
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
        raw.substr(1, raw.size() - 2).find('"') == std::string_view::npos) {
      fields_.push_back(raw.substr(1, raw.size() - 2));
      return;
    }
    const size_t offset = scratch_.size();
    for (const char c : raw) {
      if (c != '"') scratch_.push_back(c);
    }
    fields_.emplace_back(scratch_.data() + offset, scratch_.size() - offset);
  };

  size_t start = 0;
  bool quoted = false;
  bool has_quote = false;
  const char* data = text.data();
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '"') {
      quoted = !quoted;
      has_quote = true;
    } else if (c == ',' && !quoted) {
      emit(start, i, has_quote);
      start = i + 1;
      has_quote = false;
    }
  }
  emit(start, size, has_quote);
}

std::vector<std::string> split_log_fields(std::string_view text) {
  FieldList list;
  list.split(text);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto field : list.views()) out.emplace_back(field);
  return out;
}

std::optional<bool> parse_log_header(std::string_view line) {
  if (line.find("COMBAT_LOG_VERSION") == std::string_view::npos) return std::nullopt;
  size_t start = 0;
  bool value_next = false;
  while (start <= line.size()) {
    size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) comma = line.size();
    const std::string_view piece = trim(line.substr(start, comma - start));
    if (value_next) {
      if (piece == "1") return true;
      if (piece == "0") return false;
      return std::nullopt;
    }
    if (piece == "ADVANCED_LOG_ENABLED") value_next = true;
    start = comma + 1;
  }
  return std::nullopt;
}

std::optional<LineEvent> line_name_and_fields(std::string_view line) {
  const auto split = split_log_line(line);
  if (!split) return std::nullopt;
  const std::string_view event = trim_start(split->event);
  if (event.empty()) return std::nullopt;
  LineEvent out;
  out.time = split->time;
  const size_t comma = event.find(',');
  if (comma == std::string_view::npos) {
    out.name = event;
  } else {
    out.name = event.substr(0, comma);
    out.fields = event.substr(comma + 1);
    out.has_comma = true;
  }
  return out;
}

}  // namespace dl::combatlog
