// Reader of "config.toml": toml11 parses the text (tables in document order,
// with positions), the functions below read the records key by key.
//
// Inside this file a failing read throws ReadFailure, which every level
// catches to put its key in front of the path; parse_app_config turns it into
// a ReadError. Nothing is thrown out of the module. While reading leniently, a
// value that does not fit its field is caught by the innermost field with a
// default around it, which keeps that default; the fault is noted instead.

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <toml.hpp>
#include <variant>

#include "base/debug_text.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "config/detail/fields.hpp"
#include "config/settings_file.hpp"

namespace dl::config {
namespace {

using Value = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;

struct ReadFailure {
  std::string message;
  std::vector<std::string> path;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> position;
  // A value that does not fit its field (wrong kind, out of range, unknown
  // name); false for faults of the document's structure.
  bool value_fault = false;
  // What the field expects, for value faults.
  std::string expected;
};

// A fault of the document's structure: always fails the whole document.
[[noreturn]] void fail(std::string message) { throw ReadFailure{std::move(message), {}, {}}; }

// A value that does not fit its field.
[[noreturn]] void fail_value(std::string message, std::string_view expected) {
  throw ReadFailure{std::move(message), {}, {}, true, std::string(expected)};
}

// Set while parse_app_config reads leniently: the faults met so far, and the
// keys from the root to the value being read.
thread_local std::vector<FieldFault>* t_faults = nullptr;
thread_local std::vector<std::string_view> t_path;

struct PathEntry {
  explicit PathEntry(std::string_view key) : active(t_faults != nullptr) {
    if (active) t_path.push_back(key);
  }
  ~PathEntry() {
    if (active) t_path.pop_back();
  }
  PathEntry(const PathEntry&) = delete;
  PathEntry& operator=(const PathEntry&) = delete;
  bool active;
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> position_of(const Value& value) {
  const toml::source_location loc = value.location();
  if (loc.line() == 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(loc.line()),
                        static_cast<std::uint32_t>(loc.column()));
}

// Runs `read` for the value under `key`; a failure gets the key in front of
// its path and, when it has none yet, the position of the value.
template <typename F>
void in_context(std::string_view key, const Value& value, F&& read) {
  const PathEntry entry(key);
  try {
    read();
  } catch (ReadFailure& failure) {
    failure.path.insert(failure.path.begin(), std::string(key));
    if (!failure.position) failure.position = position_of(value);
    throw;
  }
}

bool is_datetime(const Value& value) {
  return value.is_offset_datetime() || value.is_local_datetime() || value.is_local_date() ||
         value.is_local_time();
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// How a value is named in type errors.
std::string found(const Value& value) {
  switch (value.type()) {
    case toml::value_t::boolean:
      return fmt::format("boolean `{}`", value.as_boolean());
    case toml::value_t::integer:
      return fmt::format("integer `{}`", value.as_integer());
    case toml::value_t::floating:
      return fmt::format("floating point `{}`", float_text(value.as_floating()));
    case toml::value_t::string:
      return "string " + debug_quoted(value.as_string().str);
    case toml::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

[[noreturn]] void fail_type(const Value& value, std::string_view expected) {
  fail_value(fmt::format("invalid type: {}, expected {}", found(value), expected), expected);
}

// ---- plain values ----

std::string read_string(const Value& value) {
  if (!value.is_string()) fail_type(value, "a string");
  return value.as_string().str;
}

// The system would cut a path at a NUL and read another folder: a path with
// a control character does not fit its setting.
std::string checked_path_text(const Value& value) {
  const std::string& text = value.as_string().str;
  if (has_control_character(text)) {
    fail_value(fmt::format("invalid value: string {}, expected a path without control characters",
                           debug_quoted(text)),
               "a path without control characters");
  }
  return text;
}

std::filesystem::path read_path(const Value& value) {
  if (!value.is_string()) fail_type(value, "path string");
  return std::filesystem::path(checked_path_text(value));
}

bool read_bool(const Value& value) {
  if (!value.is_boolean()) fail_type(value, "a boolean");
  return value.as_boolean();
}

template <typename T>
T read_unsigned(const Value& value, std::string_view type_name) {
  if (!value.is_integer()) fail_type(value, type_name);
  const std::int64_t number = value.as_integer();
  if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
    fail_value(fmt::format("invalid value: integer `{}`, expected {}", number, type_name),
               type_name);
  }
  return static_cast<T>(number);
}

std::uint8_t read_u8(const Value& value) { return read_unsigned<std::uint8_t>(value, "u8"); }

std::int64_t read_i64(const Value& value) {
  if (!value.is_integer()) fail_type(value, "i64");
  return value.as_integer();
}

float read_f32(const Value& value) {
  if (value.is_floating()) return static_cast<float>(value.as_floating());
  if (value.is_integer()) return static_cast<float>(value.as_integer());
  fail_type(value, "f32");
}

template <typename T, typename F>
std::vector<T> read_sequence(const Value& value, F&& read_element) {
  if (!value.is_array()) fail_type(value, "a sequence");
  std::vector<T> out;
  const auto& elements = value.as_array();
  out.reserve(elements.size());
  for (std::size_t index = 0; index < elements.size(); ++index) {
    in_context(std::to_string(index), elements[index],
               [&] { out.push_back(read_element(elements[index])); });
  }
  return out;
}

// ---- cover fills ----

enum class FillTag { Color, Image, Default, Blur };

// The content of a fill: table entries other than "type", or array elements
// after the tag, in the order the document holds them.
struct FillContent {
  bool is_array = false;
  std::vector<std::pair<std::string_view, const Value*>> entries;
  std::vector<const Value*> elements;
};

std::size_t content_size(const FillContent& content) {
  return content.is_array ? content.elements.size() : content.entries.size();
}

// Reads the u8 or text fields named in `names` from the content, in
// declaration order for arrays and in document order for tables.
template <std::size_t N, typename Store>
void read_fill_fields(const FillContent& content, const std::array<std::string_view, N>& names,
                      std::string_view variant, Store&& store) {
  if (content.is_array) {
    for (std::size_t index = 0; index < N; ++index) {
      if (index >= content.elements.size()) {
        fail(fmt::format("invalid length {}, expected struct variant CoverFill::{} with {} {}",
                         index, variant, N, N == 1 ? "element" : "elements"));
      }
      in_context(std::to_string(index + 1), *content.elements[index],
                 [&] { store(index, *content.elements[index]); });
    }
    if (content.elements.size() > N) {
      fail(fmt::format("invalid length {}, expected {} {} in sequence", content.elements.size(), N,
                       N == 1 ? "element" : "elements"));
    }
    return;
  }
  std::bitset<N> seen;
  for (const auto& [key, entry] : content.entries) {
    for (std::size_t index = 0; index < N; ++index) {
      if (names[index] != key) continue;
      in_context(key, *entry, [&] { store(index, *entry); });
      seen.set(index);
    }
  }
  for (std::size_t index = 0; index < N; ++index) {
    if (!seen[index]) fail(fmt::format("missing field `{}`", names[index]));
  }
}

CoverFill visit_cover_fill_color(const FillContent& content) {
  CoverFill::Color color{};
  read_fill_fields<3>(content, {"r", "g", "b"}, "Color", [&](std::size_t index, const Value& v) {
    std::uint8_t& component = index == 0 ? color.r : index == 1 ? color.g : color.b;
    component = read_u8(v);
  });
  return CoverFill{color};
}

CoverFill visit_cover_fill_image(const FillContent& content) {
  CoverFill::Image image;
  read_fill_fields<1>(content, {"path"}, "Image", [&](std::size_t, const Value& v) {
    image.path = read_string(v);
    image.path = checked_path_text(v);
  });
  return CoverFill{std::move(image)};
}

CoverFill visit_cover_fill_blur(const FillContent& content) {
  CoverFill::Blur blur{};
  read_fill_fields<1>(content, {"radius"}, "Blur",
                      [&](std::size_t, const Value& v) { blur.radius = read_u8(v); });
  return CoverFill{blur};
}

// "default" has no fields: a table's entries are all skipped, an array must
// end after the tag.
CoverFill visit_cover_fill_default(const FillContent& content) {
  if (content.is_array && !content.elements.empty()) {
    fail(fmt::format("invalid length {}, expected 0 elements in sequence", content_size(content)));
  }
  return CoverFill{CoverFill::Default{}};
}

CoverFill read_cover_fill_content(FillTag tag, const FillContent& content) {
  switch (tag) {
    case FillTag::Color:
      return visit_cover_fill_color(content);
    case FillTag::Image:
      return visit_cover_fill_image(content);
    case FillTag::Default:
      return visit_cover_fill_default(content);
    case FillTag::Blur:
      return visit_cover_fill_blur(content);
  }
  return CoverFill{};
}

FillTag read_fill_tag(const Value& tag) {
  if (!tag.is_string()) fail_type(tag, "variant identifier");
  const std::string& text = tag.as_string().str;
  if (text == "color") return FillTag::Color;
  if (text == "image") return FillTag::Image;
  if (text == "default") return FillTag::Default;
  if (text == "blur") return FillTag::Blur;
  fail_value(fmt::format(
                 "unknown variant `{}`, expected one of `color`, `image`, `default`, `blur`", text),
             "one of `color`, `image`, `default`, `blur`");
}

CoverFill visit_cover_fill_value(const Value& value) {
  FillContent content;
  const Value* tag = nullptr;
  if (value.is_table()) {
    for (const auto& [key, entry] : value.as_table()) {
      if (key == "type" && tag == nullptr) {
        tag = &entry;
      } else {
        content.entries.emplace_back(key, &entry);
      }
    }
  } else if (value.is_array()) {
    content.is_array = true;
    const auto& elements = value.as_array();
    for (std::size_t index = 0; index < elements.size(); ++index) {
      if (index == 0) {
        tag = &elements[0];
      } else {
        content.elements.push_back(&elements[index]);
      }
    }
  } else if (!is_datetime(value)) {
    fail_type(value, "internally tagged enum CoverFill");
  }
  if (tag == nullptr) fail("missing field `type`");
  FillTag variant;
  in_context(content.is_array ? "0" : "type", *tag, [&] { variant = read_fill_tag(*tag); });
  return read_cover_fill_content(variant, content);
}

// ---- recorder mode ----

// A standard table and an inline table read alike, except for a mode table
// with several keys; toml11 does not keep the difference, so look at the text.
bool is_inline_table(const Value& value) {
  const toml::source_location loc = value.location();
  const std::string& line = loc.line_str();
  return loc.column() >= 1 && loc.column() <= line.size() && line[loc.column() - 1] == '{';
}

RecorderMode visit_recorder_mode(const Value& value) {
  const auto variant = [](std::string_view text) {
    std::optional<RecorderMode> mode = recorder_mode_from_text(text);
    if (!mode) {
      fail_value(fmt::format("unknown variant `{}`, expected one of `auto`, `gpu_performance`, "
                             "`cpu_compatibility`",
                             text),
                 "one of `auto`, `gpu_performance`, `cpu_compatibility`");
    }
    return *mode;
  };
  if (value.is_string()) return variant(value.as_string().str);
  if (value.is_table()) {
    const auto& table = value.as_table();
    if (table.empty()) {
      fail_value("expected table with exactly 1 entry, found empty table", "enum RecorderMode");
    }
    if (table.size() > 1 && is_inline_table(value)) {
      fail_value(fmt::format("expected table with exactly 1 entry, found table with {} entries",
                             table.size()),
                 "enum RecorderMode");
    }
    const auto& [key, unit] = *table.begin();
    RecorderMode mode = variant(key);
    const bool empty_unit = (unit.is_table() && unit.as_table().empty()) ||
                            (unit.is_array() && unit.as_array().empty());
    if (!empty_unit) in_context(key, unit, [&] { fail_type(unit, "unit"); });
    return mode;
  }
  fail_type(value, "enum RecorderMode");
}

// ---- records ----

// Notes a value fault caught by the field `key` of the record being read,
// whose default stays in place.
void note_fault(ReadFailure&& failure, std::string_view key, bool secret) {
  FieldFault fault;
  fault.fault.message =
      secret ? fmt::format("invalid type: the value is not shown, expected {}", failure.expected)
             : std::move(failure.message);
  for (std::string_view outer : t_path) {
    fault.fault.key_path.emplace_back(outer);
    fault.setting += (fault.setting.empty() ? "" : ".") + std::string(outer);
  }
  fault.setting += (fault.setting.empty() ? "" : ".") + std::string(key);
  for (std::string& inner : failure.path) fault.fault.key_path.push_back(std::move(inner));
  // Faults noted inside the setting are covered by its default now.
  const std::size_t depth = t_path.size() + 1;
  std::erase_if(*t_faults, [&](const FieldFault& earlier) {
    return earlier.fault.key_path.size() > depth &&
           std::equal(fault.fault.key_path.begin(), fault.fault.key_path.begin() + depth,
                      earlier.fault.key_path.begin());
  });
  if (failure.position) {
    fault.fault.line = failure.position->first;
    fault.fault.column = failure.position->second;
  }
  t_faults->push_back(std::move(fault));
}

// Reads one field of a record from `entry`. While reading leniently, a value

template <typename T>
T read_as(const Value& value);

// Reads one field of a record from `entry`. While reading leniently, a value
// fault below a field that has a default leaves the default in place; a field
// without a default hands the fault on to the record's own field.
template <typename R>
void read_field(const detail::Field<R>& field, std::string_view key, const Value& entry, R& out) {
  try {
    in_context(key, entry, [&] {
      std::visit(
          [&](auto member) {
            using M = detail::member_type_t<decltype(member)>;
            if constexpr (detail::holds_kind<R, M>()) out.*member = read_as<M>(entry);
          },
          field.member);
    });
  } catch (ReadFailure& failure) {
    if (t_faults == nullptr || !failure.value_fault || field.has(detail::kRequired)) throw;
    note_fault(std::move(failure), key, field.has(detail::kSecret));
  }
}

// Reads a record from a table (by key) or an array (by position); every field
// not given keeps its value in `out`, which holds the key defaults.
template <typename R>
R read_record(const Value& value, R out) {
  constexpr detail::Table<R> table = detail::table_of<R>();
  const std::size_t n = table.fields.size();
  if (value.is_table() || is_datetime(value)) {
    std::vector<bool> seen(n);
    if (value.is_table()) {
      for (const auto& [key, entry] : value.as_table()) {
        std::size_t index = 0;
        while (index < n && table.fields[index].key != key) ++index;
        if (index == n) continue;  // not a field: skipped with its value
        if (seen[index]) fail(fmt::format("duplicate field `{}`", key));
        read_field(table.fields[index], key, entry, out);
        seen[index] = true;
      }
    }
    for (std::size_t index = 0; index < n; ++index) {
      if (table.fields[index].has(detail::kRequired) && !seen[index]) {
        fail(fmt::format("missing field `{}`", table.fields[index].key));
      }
    }
    return out;
  }
  if (value.is_array()) {
    const auto& elements = value.as_array();
    for (std::size_t index = 0; index < n; ++index) {
      if (index < elements.size()) {
        read_field(table.fields[index], std::to_string(index), elements[index], out);
      } else if (table.fields[index].has(detail::kRequired)) {
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", index,
                         table.name, n));
      }
    }
    return out;
  }
  fail_type(value, fmt::format("struct {}", table.name));
}

// The value of a field of type T; a nested record starts from its key defaults.
template <typename T>
T read_as(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_unsigned<std::uint32_t>(value, "u32");
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_unsigned<std::uint64_t>(value, "u64");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return read_path(value);
  } else if constexpr (std::is_same_v<T, RecorderMode>) {
    return visit_recorder_mode(value);
  } else if constexpr (std::is_same_v<T, CoverFill>) {
    return visit_cover_fill_value(value);
  } else if constexpr (detail::is_optional<T>::value) {
    return read_as<typename T::value_type>(value);
  } else if constexpr (detail::is_vector<T>::value) {
    using E = typename T::value_type;
    return read_sequence<E>(value, read_as<E>);
  } else if constexpr (detail::is_text_map<T>::value) {
    if (!value.is_table()) fail_type(value, "a map");
    T out;
    for (const auto& [key, entry] : value.as_table()) {
      in_context(key, entry, [&] { out[key] = read_as<typename T::mapped_type>(entry); });
    }
    return out;
  } else {
    static_assert(detail::SettingsRecord<T>);
    return read_record(value, T{});
  }
}

// The root is always a table; missing `recorder` and `backend` tables take
// those of the default record. The reader never takes `live_token` from the
// file: it stays empty.
AppConfig deserialize_app_config_toml(const Value& root) {
  return read_record(root, default_app_config());
}

// toml11 clamps integer literals that overflow 64 bits instead of failing;
// check every integer's literal text again.
bool integer_literal_fits(std::string_view literal) {
  std::string digits;
  bool negative = false;
  int base = 10;
  std::size_t pos = 0;
  if (pos < literal.size() && (literal[pos] == '+' || literal[pos] == '-')) {
    negative = literal[pos] == '-';
    ++pos;
  }
  if (literal.size() >= pos + 2 && literal[pos] == '0') {
    const char prefix = literal[pos + 1];
    if (prefix == 'x') base = 16;
    if (prefix == 'o') base = 8;
    if (prefix == 'b') base = 2;
    if (base != 10) pos += 2;
  }
  for (; pos < literal.size(); ++pos) {
    if (literal[pos] != '_') digits += literal[pos];
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  return magnitude <= limit;
}

void check_integer_literals(const Value& value) {
  if (value.is_array()) {
    for (const Value& element : value.as_array()) check_integer_literals(element);
  } else if (value.is_table()) {
    for (const auto& [key, entry] : value.as_table()) check_integer_literals(entry);
  } else if (value.is_integer()) {
    const toml::source_location loc = value.location();
    const std::string& line = loc.line_str();
    if (loc.column() < 1 || loc.column() - 1 + loc.region() > line.size()) return;
    const std::string_view literal = std::string_view(line).substr(loc.column() - 1, loc.region());
    if (!integer_literal_fits(literal)) {
      throw ReadFailure{
          fmt::format("integer `{}` does not fit in 64 bits", literal), {}, position_of(value)};
    }
  }
}

// toml11's messages start with "[error] " and continue with an annotated
// excerpt; keep the first line and give the position separately.
ReadError syntax_error(const toml::exception& error) {
  std::string message = error.what();
  if (message.rfind("[error] ", 0) == 0) message.erase(0, 8);
  if (const auto newline = message.find('\n'); newline != std::string::npos) {
    message.erase(newline);
  }
  ReadError out{std::move(message), {}, {}, {}};
  const toml::source_location& loc = error.location();
  if (loc.line() != 0) {
    out.line = static_cast<std::uint32_t>(loc.line());
    out.column = static_cast<std::uint32_t>(loc.column());
  }
  return out;
}

}  // namespace

std::string ReadError::to_string() const {
  std::string out = message;
  if (!key_path.empty()) {
    std::string path;
    for (const std::string& key : key_path) {
      if (!path.empty()) path += '.';
      path += key;
    }
    out += fmt::format(" for key `{}`", path);
  }
  if (line) out += fmt::format(" at line {} column {}", *line, column.value_or(1));
  return out;
}

Result<AppConfig, ReadError> parse_app_config(std::string_view text,
                                              std::vector<FieldFault>* faults) {
  if (!is_valid_utf8(text)) {
    return Err(ReadError{"stream did not contain valid UTF-8", {}, {}, {}});
  }
  Value document;
  try {
    std::istringstream stream{std::string(text)};
    document =
        toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(stream, "config.toml");
  } catch (const toml::exception& error) {
    return Err(syntax_error(error));
  } catch (const std::exception& error) {
    return Err(ReadError{error.what(), {}, {}, {}});
  }
  std::vector<FieldFault> noted;
  struct Lenient {
    explicit Lenient(std::vector<FieldFault>* sink) {
      t_faults = sink;
      t_path.clear();
    }
    ~Lenient() {
      t_faults = nullptr;
      t_path.clear();
    }
    Lenient(const Lenient&) = delete;
    Lenient& operator=(const Lenient&) = delete;
  };
  try {
    check_integer_literals(document);
    AppConfig config;
    {
      const Lenient lenient(faults != nullptr ? &noted : nullptr);
      config = deserialize_app_config_toml(document);
    }
    if (faults != nullptr) faults->insert(faults->end(), noted.begin(), noted.end());
    return config;
  } catch (ReadFailure& failure) {
    ReadError out{std::move(failure.message), std::move(failure.path), {}, {}};
    if (failure.position) {
      out.line = failure.position->first;
      out.column = failure.position->second;
    }
    return Err(std::move(out));
  }
}

}  // namespace dl::config
