// Combat-log time stamps: the one rule every reader of log times follows (the
// live classifier and tailer, the event-table parser and its window scan).
// The game writes "M/D/YYYY HH:MM:SS.mmm" followed directly by the client's
// UTC offset in whatever form its locale gives: signed when negative
// ("...16.399-4", "-10", "-3.5", "-9:30"), signed or unsigned when positive
// ("+5:30", "+12:45", or "...20.5012" for .501 at UTC+2, "14", "5.5"); older
// logs have "M/D HH:MM:SS.mmm" alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dl {

// Milliseconds of the local day, 0 to 86,399,999. The stamp, white space at
// both ends removed, is read from after its first blank (all of it without
// one: the date plays no part), cut at ':' and '.': the first three pieces
// are the hours, minutes and seconds, each an unsigned decimal number (one
// optional "+"), at most 23, 59 and 59. The milliseconds are the leading
// digits of what follows the seconds, the first three of them ("5" is 500,
// "0421" is 42, none is 0); whatever comes after those digits, a UTC offset,
// finer digits or anything else, plays no part. Nothing for fewer than three
// pieces, a piece that is not a number, or a value out of range. Pure; never
// throws.
std::optional<std::int64_t> log_stamp_ms(std::string_view stamp) noexcept;

}  // namespace dl
