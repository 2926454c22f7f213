#include "base/log_stamp.hpp"

namespace dl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> log_stamp_fraction_ms(std::string_view fraction) noexcept {
  size_t digits = 0;
  while (digits < fraction.size() && is_digit(fraction[digits])) ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  std::string_view tail = fraction.substr(digits);
  if (!tail.empty()) {
    if (tail[0] != '-' && tail[0] != '+') return std::nullopt;
    tail.remove_prefix(1);
    if (tail.empty() || tail.size() > 2 || !is_digit(tail[0]) ||
        (tail.size() == 2 && !is_digit(tail[1])))
      return std::nullopt;
  }
  int64_t ms = 0;
  int64_t scale = 100;
  for (size_t i = 0; i < 3; ++i, scale /= 10)
    if (i < digits) ms += int64_t(fraction[i] - '0') * scale;
  return ms;
}

}  // namespace dl
