#include "base/log_stamp.hpp"

#include "base/decimal.hpp"

namespace dl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::int64_t> log_stamp_ms(std::string_view stamp) noexcept {
  while (!stamp.empty() && is_space(stamp.front())) stamp.remove_prefix(1);
  while (!stamp.empty() && is_space(stamp.back())) stamp.remove_suffix(1);
  const std::size_t blank = stamp.find(' ');
  const std::string_view clock = blank == std::string_view::npos ? stamp : stamp.substr(blank + 1);

  // Hours, minutes and seconds up to the first three ':' or '.'; the rest is
  // the fraction.
  std::string_view fields[3];
  std::size_t count = 0;
  std::size_t start = 0;
  std::size_t at = 0;
  for (; at < clock.size() && count < 3; ++at) {
    if (clock[at] == ':' || clock[at] == '.') {
      fields[count++] = clock.substr(start, at - start);
      start = at + 1;
    }
  }
  std::string_view fraction;
  if (count < 3) {
    if (count != 2) return std::nullopt;
    fields[count++] = clock.substr(start);  // no fraction
  } else {
    fraction = clock.substr(start);
  }
  const auto hours = parse_decimal<std::uint64_t>(fields[0]);
  const auto minutes = parse_decimal<std::uint64_t>(fields[1]);
  const auto seconds = parse_decimal<std::uint64_t>(fields[2]);
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  std::int64_t scale = 100;
  for (std::size_t i = 0; i < 3 && i < fraction.size() && is_digit(fraction[i]); ++i, scale /= 10) {
    ms += static_cast<std::int64_t>(fraction[i] - '0') * scale;
  }
  return static_cast<std::int64_t>((*hours * 3600 + *minutes * 60 + *seconds) * 1000) + ms;
}

}  // namespace dl
