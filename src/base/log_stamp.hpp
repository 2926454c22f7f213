// The fraction of a combat-log time stamp, shared by every reader of log
// lines. The game writes "M/D/YYYY HH:MM:SS.mmm" followed directly by the
// client's UTC offset, signed when negative ("...16.399-4", "-10") and
// unsigned when positive ("...20.5012" is .501 at UTC+2); older logs have
// "M/D HH:MM:SS.mmm" alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dl {

// Milliseconds of the text after the seconds' dot: its first three digits
// (fewer are scaled: "5" is 500). What follows them plays no part in the
// time: further digits (an unsigned UTC offset, or finer digits; nine digits
// at most in all), then optionally "+" or "-" with one or two digits (a
// signed offset). Nothing for any other text: empty, a leading sign, a
// letter, a sign without digits or with three.
std::optional<int64_t> log_stamp_fraction_ms(std::string_view fraction) noexcept;

}  // namespace dl
