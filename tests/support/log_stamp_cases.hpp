// Time stamps of combat-log lines that every reader of log times must read
// alike: the old shape, the year, the UTC offsets the game writes after the
// milliseconds, midnight, and clock times no reader takes.
#pragma once

#include <cstdint>
#include <optional>

namespace dl::test {

struct LogStampCase {
  const char* stamp;
  std::optional<int64_t> ms;  // milliseconds of the day
};

inline constexpr LogStampCase kLogStampCases[] = {
    {"4/23 21:34:56.789", 77'696'789},
    {"4/23/2025 21:34:56.789", 77'696'789},
    {"12/17/2026 19:30:16.399-4", 70'216'399},
    {"12/17/2026 19:30:16.399-10", 70'216'399},
    {"12/17/2026 19:30:16.399-0", 70'216'399},
    {"12/17/2026 19:30:16.3992", 70'216'399},
    {"12/17/2026 19:30:16.39910", 70'216'399},
    {"12/17/2026 19:30:16.399+2", 70'216'399},
    {"4/23/2025 21:34:56.7891-4", 77'696'789},
    {"4/26 20:15:30.1234", 72'930'123},
    {"4/26 20:15:30.5", 72'930'500},
    {"1/1/2027 00:00:00.000-4", 0},
    {"12/31/2026 23:59:59.999-10", 86'399'999},
    {"12/31 23:59:59.9998", 86'399'999},
    {"12/17/2026 19:30", std::nullopt},
    {"12/17/2026 19:3x:16.399-4", std::nullopt},
    {"12/17/2026 :30:16.399-4", std::nullopt},
    {"", std::nullopt},
};

}  // namespace dl::test
