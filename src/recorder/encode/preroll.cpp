#include "recorder/encode/preroll.hpp"

#include <algorithm>

namespace dl::recorder {

std::int64_t preroll_window(std::uint32_t lead_in_secs) {
  if (lead_in_secs == 0) return 0;
  return (static_cast<std::int64_t>(lead_in_secs) + 2) * 10'000'000;
}

std::uint64_t preroll_bytes_per_second(std::string_view quality) {
  if (quality == "lossless") return 6'250'000;
  if (quality == "high") return 2'000'000;
  if (quality == "medium") return 1'000'000;
  return 500'000;
}

std::uint64_t preroll_budget(std::uint32_t lead_in_secs, std::string_view quality) {
  std::uint64_t budget =
      (2 * static_cast<std::uint64_t>(lead_in_secs) + 4) * preroll_bytes_per_second(quality);
  return std::max<std::uint64_t>(budget, 33'554'432);
}

}  // namespace dl::recorder
