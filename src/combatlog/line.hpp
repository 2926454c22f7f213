// Primitives of the combat-log line format: time text, event text, fields,
// header line and the number conventions every field reader shares.
//
// All functions are pure, take borrowed text, never fail with an error and
// never throw on any input (invalid UTF-8 included); a line they cannot read
// gives an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dl::combatlog {

// Time text and event text of a line, both borrowed from it. The split is at
// the first two consecutive blanks, else at the first tab; nothing is trimmed.
struct LineSplit {
  std::string_view time;
  std::string_view event;
};
std::optional<LineSplit> split_log_line(std::string_view line);

// Milliseconds of the local day (0 to 86,399,999) from a time text such as
// "4/23 21:34:56.789", by the rule of base/log_stamp.hpp: the date and a UTC
// offset after the milliseconds are ignored. Nothing when the clock time is
// malformed or out of range.
std::optional<uint64_t> parse_log_time_ms(std::string_view time_text);

// The fields of an event text, after quote removal. Views point into the text
// given to `split` or into the list's own scratch buffer, so they stay valid
// until the next `split` or until the text goes away. Reusing one list across
// lines allocates nothing once its capacity has grown.
class FieldList {
 public:
  // Splits `text` at commas outside double quotes; quotes are dropped. The
  // list always has at least one (possibly empty) field.
  void split(std::string_view text);

  size_t size() const { return fields_.size(); }
  std::string_view operator[](size_t index) const { return fields_[index]; }
  // Field `index`, or nothing past the end.
  std::optional<std::string_view> get(size_t index) const {
    if (index >= fields_.size()) return std::nullopt;
    return fields_[index];
  }
  const std::vector<std::string_view>& views() const { return fields_; }

 private:
  std::vector<std::string_view> fields_;
  std::string scratch_;
};

// The fields of `text` as owned strings (convenience form of FieldList::split).
std::vector<std::string> split_log_fields(std::string_view text);

// The advanced-logging setting of a header line ("COMBAT_LOG_VERSION,...,
// ADVANCED_LOG_ENABLED,1,..."): nothing when the line is no header or the
// value is neither "1" nor "0".
std::optional<bool> parse_log_header(std::string_view line);

// Event name and field text of a line: split, leading white space removed
// from the event text, cut at the first comma. `has_comma` tells whether a
// comma followed the name (some readers require one).
struct LineEvent {
  std::string_view time;
  std::string_view name;
  std::string_view fields;
  bool has_comma = false;
};
std::optional<LineEvent> line_name_and_fields(std::string_view line);

// --- Number and flag conventions of field readers -------------------------

// Removes leading / trailing Unicode white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// Optional "+", then one or more ASCII digits, fitting the type; the text is
// tested as it stands.
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);
// The same after trimming.
std::optional<uint32_t> parse_u32_trimmed(std::string_view text);
// Trimmed; optional "+" or "-" sign, then digits, fitting 64 bits signed.
std::optional<int64_t> parse_i64_trimmed(std::string_view text);
// Trimmed; sign, digits with optional point (at least one digit), optional
// exponent; or inf, infinity, nan in any letter case.
std::optional<double> parse_f64_trimmed(std::string_view text);
// True when the trimmed text is exactly "1".
bool parse_flag(std::string_view text);

}  // namespace dl::combatlog
