// Reading and writing the text of "config.toml".
//
// Reading is lenient about unknown keys (skipped, and so dropped by the next
// save). By default it is strict about everything else: a value of the wrong
// kind, a number out of range or a missing required key fails the whole
// document. Read leniently, a value that does not fit its field costs only that
// setting (see parse_app_config). Writing produces the whole document from the
// record, in declaration order.
// Pure functions: any thread, no locks, no files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"

namespace dl::config {

// Why a settings document could not be read.
struct ReadError {
  // The reader's text, e.g. "invalid value: integer `-1`, expected u32" or the
  // TOML parser's description of a syntax fault.
  std::string message;
  // Keys (and array indices) from the root to the failing value, e.g.
  // {"recorder", "cover_slots", "0", "fill", "r"}; empty for syntax faults.
  std::vector<std::string> key_path;
  // 1-based position of the failing value in the text, when known.
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;

  // The message with the key path and position, e.g.
  // "invalid value: integer `-1`, expected u32 for key `recorder.fps` at line 3 column 7".
  std::string to_string() const;
};

// A value that did not fit its setting while reading leniently.
struct FieldFault {
  // The reader's text ("invalid type: …, expected …"), the failing value's key
  // path and position. The value of `recorder.auth_token` is never repeated.
  ReadError fault;
  // Dotted key path of the setting that kept its default instead, e.g.
  // "recorder.fps"; for a value under a required key, the record, list or map
  // around it, e.g. "games" for a `log_dir` of the wrong kind.
  std::string setting;
};

// Parses `text` as TOML and reads the root record (missing keys take their
// defaults, a missing `recorder` or `backend` table that of the default record).
// On failure: the first fault met, no record.
// With `faults`, reading is lenient: a value of the wrong kind, a number out of
// its field's range or an unknown name of a choice leaves its setting at its
// default, every other setting is read, and the fault is appended to `faults`
// (in document order). Syntax faults, duplicate keys, missing required keys
// and short positional arrays still fail the whole document, and then nothing
// is appended.
Result<AppConfig, ReadError> parse_app_config(std::string_view text,
                                              std::vector<FieldFault>* faults = nullptr);

// The complete document text for `config`. Fails, writing nothing, with
// "out-of-range value for u64 type" (an `auth_token_id` above the largest
// signed 64-bit value) or "path contains invalid UTF-8 characters".
Result<std::string, std::string> serialize_app_config(const AppConfig& config);

// What the writer writes for the settings read from `text` (no loading steps:
// no migration, clamps or token); the reader's error text otherwise.
Result<std::string, std::string> normalize_config_text(std::string_view text);

}  // namespace dl::config
