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

#include "base/debug_text.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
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
std::uint32_t read_u32(const Value& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
std::uint64_t read_u64(const Value& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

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

std::vector<std::string> read_string_list(const Value& value) {
  return read_sequence<std::string>(value, read_string);
}

// ---- records ----

template <typename R>
struct FieldSpec {
  std::string_view name;
  bool required;
  void (*read)(const Value&, R&);
  // The value is never repeated in a noted fault.
  bool secret = false;
};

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
// fault below a field that has a default leaves the default in place; a field
// without a default hands the fault on to the record's own field.
template <typename R>
void read_field(const FieldSpec<R>& field, std::string_view key, const Value& entry, R& out) {
  try {
    in_context(key, entry, [&] { field.read(entry, out); });
  } catch (ReadFailure& failure) {
    if (t_faults == nullptr || !failure.value_fault || field.required) throw;
    note_fault(std::move(failure), key, field.secret);
  }
}

// Reads a record from a table (by key) or an array (by position); every field
// not given keeps its value in `out`, which holds the key defaults.
template <typename R, std::size_t N>
R read_record(const Value& value, const std::array<FieldSpec<R>, N>& fields, R out,
              std::string_view struct_name) {
  if (value.is_table() || is_datetime(value)) {
    std::bitset<N> seen;
    if (value.is_table()) {
      for (const auto& [key, entry] : value.as_table()) {
        std::size_t index = 0;
        while (index < N && fields[index].name != key) ++index;
        if (index == N) continue;  // not a field: skipped with its value
        if (seen[index]) fail(fmt::format("duplicate field `{}`", key));
        read_field(fields[index], key, entry, out);
        seen.set(index);
      }
    }
    for (std::size_t index = 0; index < N; ++index) {
      if (fields[index].required && !seen[index]) {
        fail(fmt::format("missing field `{}`", fields[index].name));
      }
    }
    return out;
  }
  if (value.is_array()) {
    const auto& elements = value.as_array();
    for (std::size_t index = 0; index < N; ++index) {
      if (index < elements.size()) {
        read_field(fields[index], std::to_string(index), elements[index], out);
      } else if (fields[index].required) {
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", index,
                         struct_name, N));
      }
    }
    return out;
  }
  fail_type(value, fmt::format("struct {}", struct_name));
}

#define DL_FIELD(R, name, required, reader)                           \
  FieldSpec<R> {                                                      \
#name, required, [](const Value& v, R& r) { r.name = reader(v); } \
  }
#define DL_SECRET_FIELD(R, name, reader)                                 \
  FieldSpec<R> {                                                         \
#name, false, [](const Value& v, R& r) { r.name = reader(v); }, true \
  }

const std::array<FieldSpec<ActivityFilter>, 22> kActivityFilterFields = {{
    DL_FIELD(ActivityFilter, record_raid, false, read_bool),
    DL_FIELD(ActivityFilter, raid_lfr, false, read_bool),
    DL_FIELD(ActivityFilter, raid_normal, false, read_bool),
    DL_FIELD(ActivityFilter, raid_heroic, false, read_bool),
    DL_FIELD(ActivityFilter, raid_mythic, false, read_bool),
    DL_FIELD(ActivityFilter, raid_flex, false, read_bool),
    DL_FIELD(ActivityFilter, raid_10, false, read_bool),
    DL_FIELD(ActivityFilter, raid_20, false, read_bool),
    DL_FIELD(ActivityFilter, raid_25, false, read_bool),
    DL_FIELD(ActivityFilter, raid_40, false, read_bool),
    DL_FIELD(ActivityFilter, raid_10h, false, read_bool),
    DL_FIELD(ActivityFilter, raid_25h, false, read_bool),
    DL_FIELD(ActivityFilter, raid_overrun_secs, false, read_u32),
    DL_FIELD(ActivityFilter, record_mplus, false, read_bool),
    DL_FIELD(ActivityFilter, mplus_min_level, false, read_u32),
    DL_FIELD(ActivityFilter, mplus_overrun_secs, false, read_u32),
    DL_FIELD(ActivityFilter, record_pvp, false, read_bool),
    DL_FIELD(ActivityFilter, pvp_arena, false, read_bool),
    DL_FIELD(ActivityFilter, pvp_solo_shuffle, false, read_bool),
    DL_FIELD(ActivityFilter, pvp_skirmish, false, read_bool),
    DL_FIELD(ActivityFilter, pvp_battleground, false, read_bool),
    DL_FIELD(ActivityFilter, pvp_overrun_secs, false, read_u32),
}};

ActivityFilter visit_activity_filter_value(const Value& value) {
  return read_record(value, kActivityFilterFields, ActivityFilter{}, "ActivityFilter");
}

std::map<std::string, ActivityFilter> read_activity_overrides(const Value& value) {
  if (!value.is_table()) fail_type(value, "a map");
  std::map<std::string, ActivityFilter> out;
  for (const auto& [flavor, entry] : value.as_table()) {
    in_context(flavor, entry, [&] { out[flavor] = visit_activity_filter_value(entry); });
  }
  return out;
}

const std::array<FieldSpec<RaidDiffConfig>, 4> kRaidDiffConfigFields = {{
    DL_FIELD(RaidDiffConfig, enabled, false, read_bool),
    DL_FIELD(RaidDiffConfig, guild_id, false, read_i64),
    DL_FIELD(RaidDiffConfig, kills, false, read_bool),
    DL_FIELD(RaidDiffConfig, wipes, false, read_bool),
}};

RaidDiffConfig deserialize_raid_diff_config_toml(const Value& value) {
  return read_record(value, kRaidDiffConfigFields, RaidDiffConfig{}, "RaidDiffConfig");
}

const std::array<FieldSpec<RaidDiffConfigs>, 5> kRaidDiffConfigsFields = {{
    DL_FIELD(RaidDiffConfigs, lfr, false, deserialize_raid_diff_config_toml),
    DL_FIELD(RaidDiffConfigs, normal, false, deserialize_raid_diff_config_toml),
    DL_FIELD(RaidDiffConfigs, heroic, false, deserialize_raid_diff_config_toml),
    DL_FIELD(RaidDiffConfigs, mythic, false, deserialize_raid_diff_config_toml),
    DL_FIELD(RaidDiffConfigs, classic, false, deserialize_raid_diff_config_toml),
}};

RaidDiffConfigs visit_raid_diff_configs_value(const Value& value) {
  return read_record(value, kRaidDiffConfigsFields, RaidDiffConfigs{}, "RaidDiffConfigs");
}

std::vector<std::uint8_t> read_days(const Value& value) {
  return read_sequence<std::uint8_t>(value, read_u8);
}

const std::array<FieldSpec<UploadQuietWindow>, 4> kQuietWindowFields = {{
    DL_FIELD(UploadQuietWindow, label, false, read_string),
    DL_FIELD(UploadQuietWindow, start, true, read_string),
    DL_FIELD(UploadQuietWindow, end, true, read_string),
    DL_FIELD(UploadQuietWindow, days, false, read_days),
}};

UploadQuietWindow visit_quiet_window_value(const Value& value) {
  return read_record(value, kQuietWindowFields, UploadQuietWindow{}, "UploadQuietWindow");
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
  read_fill_fields<1>(content, {"path"}, "Image",
                      [&](std::size_t, const Value& v) {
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

const std::array<FieldSpec<CoverSlot>, 8> kCoverSlotFields = {{
    DL_FIELD(CoverSlot, id, true, read_string),
    DL_FIELD(CoverSlot, enabled, false, read_bool),
    DL_FIELD(CoverSlot, x_pct, true, read_f32),
    DL_FIELD(CoverSlot, y_pct, true, read_f32),
    DL_FIELD(CoverSlot, w_pct, true, read_f32),
    DL_FIELD(CoverSlot, h_pct, true, read_f32),
    DL_FIELD(CoverSlot, fill, false, visit_cover_fill_value),
    DL_FIELD(CoverSlot, keep_aspect_ratio, false, read_bool),
}};

CoverSlot visit_cover_slot_value(const Value& value) {
  return read_record(value, kCoverSlotFields, CoverSlot{}, "CoverSlot");
}

// ---- recorder ----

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

std::vector<UploadQuietWindow> read_quiet_windows(const Value& value) {
  return read_sequence<UploadQuietWindow>(value, visit_quiet_window_value);
}

std::vector<CoverSlot> read_cover_slots(const Value& value) {
  return read_sequence<CoverSlot>(value, visit_cover_slot_value);
}

const std::array<FieldSpec<RecorderConfig>, 61> kRecorderFields = {{
    DL_FIELD(RecorderConfig, backend, false, read_string),
    DL_FIELD(RecorderConfig, output_width, false, read_u32),
    DL_FIELD(RecorderConfig, output_height, false, read_u32),
    DL_FIELD(RecorderConfig, fps, false, read_u32),
    DL_FIELD(RecorderConfig, quality, false, read_string),
    DL_FIELD(RecorderConfig, region, false, read_string),
    DL_SECRET_FIELD(RecorderConfig, auth_token, read_string),
    DL_FIELD(RecorderConfig, auth_token_id, false, read_u64),
    DL_FIELD(RecorderConfig, auth_token_expires_at, false, read_string),
    DL_FIELD(RecorderConfig, telemetry_enabled, false, read_bool),
    DL_FIELD(RecorderConfig, client_id, false, read_string),
    DL_FIELD(RecorderConfig, cloud_owner_id, false, read_i64),
    DL_FIELD(RecorderConfig, auto_upload_mplus_guild_id, false, read_i64),
    DL_FIELD(RecorderConfig, auto_upload_pvp_guild_id, false, read_i64),
    DL_FIELD(RecorderConfig, lead_in_secs, false, read_u32),
    DL_FIELD(RecorderConfig, storage_cap_gb, false, read_u32),
    DL_FIELD(RecorderConfig, min_free_gb, false, read_u32),
    DL_FIELD(RecorderConfig, record_raid, false, read_bool),
    DL_FIELD(RecorderConfig, raid_lfr, false, read_bool),
    DL_FIELD(RecorderConfig, raid_normal, false, read_bool),
    DL_FIELD(RecorderConfig, raid_heroic, false, read_bool),
    DL_FIELD(RecorderConfig, raid_mythic, false, read_bool),
    DL_FIELD(RecorderConfig, raid_legacy, false, read_bool),
    DL_FIELD(RecorderConfig, raid_overrun_secs, false, read_u32),
    DL_FIELD(RecorderConfig, record_mplus, false, read_bool),
    DL_FIELD(RecorderConfig, mplus_min_level, false, read_u32),
    DL_FIELD(RecorderConfig, mplus_overrun_secs, false, read_u32),
    DL_FIELD(RecorderConfig, record_pvp, false, read_bool),
    DL_FIELD(RecorderConfig, pvp_arena, false, read_bool),
    DL_FIELD(RecorderConfig, pvp_solo_shuffle, false, read_bool),
    DL_FIELD(RecorderConfig, pvp_skirmish, false, read_bool),
    DL_FIELD(RecorderConfig, pvp_battleground, false, read_bool),
    DL_FIELD(RecorderConfig, pvp_overrun_secs, false, read_u32),
    DL_FIELD(RecorderConfig, activity_overrides, false, read_activity_overrides),
    DL_FIELD(RecorderConfig, auto_upload_raid, false, read_bool),
    DL_FIELD(RecorderConfig, auto_upload_raid_config, false, visit_raid_diff_configs_value),
    DL_FIELD(RecorderConfig, auto_upload_mplus, false, read_bool),
    DL_FIELD(RecorderConfig, auto_upload_mplus_min_level, false, read_u32),
    DL_FIELD(RecorderConfig, auto_upload_mplus_timed_only, false, read_bool),
    DL_FIELD(RecorderConfig, auto_upload_pvp, false, read_bool),
    DL_FIELD(RecorderConfig, auto_upload_min_duration_secs, false, read_u32),
    DL_FIELD(RecorderConfig, upload_speed_limit_kbps, false, read_u32),
    DL_FIELD(RecorderConfig, upload_quiet_enabled, false, read_bool),
    DL_FIELD(RecorderConfig, upload_quiet_windows, false, read_quiet_windows),
    DL_FIELD(RecorderConfig, upload_quiet_start, false, read_string),
    DL_FIELD(RecorderConfig, upload_quiet_end, false, read_string),
    DL_FIELD(RecorderConfig, record_desktop, false, read_bool),
    DL_FIELD(RecorderConfig, record_mic, false, read_bool),
    DL_FIELD(RecorderConfig, audio_apps, false, read_string_list),
    DL_FIELD(RecorderConfig, audio_apps_excluded, false, read_string_list),
    DL_FIELD(RecorderConfig, mic_gate_db, false, read_f32),
    DL_FIELD(RecorderConfig, mic_device_id, false, read_string),
    DL_FIELD(RecorderConfig, mic_volume, false, read_f32),
    DL_FIELD(RecorderConfig, desktop_volume, false, read_f32),
    DL_FIELD(RecorderConfig, overlay_enabled, false, read_bool),
    DL_FIELD(RecorderConfig, overlay_show_timer, false, read_bool),
    DL_FIELD(RecorderConfig, overlay_show_boss, false, read_bool),
    DL_FIELD(RecorderConfig, cover_slots, false, read_cover_slots),
    DL_FIELD(RecorderConfig, record_mode, false, visit_recorder_mode),
    DL_FIELD(RecorderConfig, encoder, false, read_string),
    DL_FIELD(RecorderConfig, metrics_logging, false, read_bool),
}};

RecorderConfig deserialize_recorder_config_value(const Value& value) {
  // The reader never takes `live_token` from the file: it stays empty.
  return read_record(value, kRecorderFields, RecorderConfig{}, "RecorderConfig");
}

// ---- backend, games, identity ----

std::map<std::string, std::string> read_string_map(const Value& value) {
  if (!value.is_table()) fail_type(value, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : value.as_table()) {
    in_context(key, entry, [&] { out[key] = read_string(entry); });
  }
  return out;
}

const std::array<FieldSpec<BackendConfig>, 3> kBackendFields = {{
    DL_FIELD(BackendConfig, kind, true, read_string),
    DL_FIELD(BackendConfig, local_root, true, read_string),
    DL_FIELD(BackendConfig, settings, false, read_string_map),
}};

BackendConfig deserialize_backend_config_toml(const Value& value) {
  return read_record(value, kBackendFields, BackendConfig{}, "BackendConfig");
}

const std::array<FieldSpec<GameInstall>, 3> kGameInstallFields = {{
    DL_FIELD(GameInstall, version, true, read_string),
    DL_FIELD(GameInstall, log_dir, true, read_path),
    DL_FIELD(GameInstall, enabled, false, read_bool),
}};

GameInstall deserialize_game_install_toml(const Value& value) {
  return read_record(value, kGameInstallFields, GameInstall{}, "GameInstall");
}

std::vector<GameInstall> read_games(const Value& value) {
  return read_sequence<GameInstall>(value, deserialize_game_install_toml);
}

const std::array<FieldSpec<Identity>, 3> kIdentityFields = {{
    DL_FIELD(Identity, name, true, read_string),
    DL_FIELD(Identity, realm, false, read_string),
    DL_FIELD(Identity, guid, true, read_string),
}};

Identity deserialize_identity_toml(const Value& value) {
  return read_record(value, kIdentityFields, Identity{}, "Identity");
}

const std::array<FieldSpec<AppConfig>, 13> kAppConfigFields = {{
    DL_FIELD(AppConfig, recorder, false, deserialize_recorder_config_value),
    DL_FIELD(AppConfig, backend, false, deserialize_backend_config_toml),
    DL_FIELD(AppConfig, games, false, read_games),
    DL_FIELD(AppConfig, wow_log_dir, false, read_path),
    DL_FIELD(AppConfig, recordings_dir, false, read_path),
    DL_FIELD(AppConfig, language, false, read_string),
    DL_FIELD(AppConfig, identity, false, deserialize_identity_toml),
    DL_FIELD(AppConfig, autostart, false, read_bool),
    DL_FIELD(AppConfig, hide_to_tray, false, read_bool),
    DL_FIELD(AppConfig, start_minimized, false, read_bool),
    DL_FIELD(AppConfig, auto_update, false, read_bool),
    DL_FIELD(AppConfig, update_attempt_version, false, read_string),
    DL_FIELD(AppConfig, update_attempt_count, false, read_u32),
}};

#undef DL_FIELD
#undef DL_SECRET_FIELD

// The root is always a table; missing `recorder` and `backend` tables take
// those of the default record.
AppConfig deserialize_app_config_toml(const Value& root) {
  return read_record(root, kAppConfigFields, default_app_config(), "AppConfig");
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
