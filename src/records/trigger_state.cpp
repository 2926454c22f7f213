#include "records/trigger_state.hpp"

#include <array>
#include <string>

#include "base/debug_text.hpp"
#include "json/write.hpp"

namespace dl::records {

std::string_view cast_state_name(CastState s) {
  return s == CastState::Start ? "start" : "success";
}
std::string_view aura_state_name(AuraState s) {
  return s == AuraState::Applied ? "applied" : "removed";
}

namespace {

json::Error fail(std::string message) { return json::Error{std::move(message), std::nullopt}; }

// How a buffered value is described in a type error.
std::string found(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "unit value";
    case json::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::Number:
      switch (v.number_kind()) {
        case json::NumberKind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
        case json::NumberKind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
        case json::NumberKind::F64: return "floating point `" + json::format_f64(v.as_f64()) + "`";
      }
      break;
    case json::Kind::String: return "string " + debug_quoted(v.as_string());
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "unit value";
}

Result<std::size_t, json::Error> read_state(const json::Value& value,
                                            const std::array<std::string_view, 2>& names) {
  const auto by_name = [&](const std::string& name) -> Result<std::size_t, json::Error> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return Err{fail("unknown variant `" + name + "`, expected `" + std::string(names[0]) +
                    "` or `" + std::string(names[1]) + "`")};
  };
  if (value.is_string()) return by_name(value.as_string());
  if (!value.is_object())
    return Err{fail("invalid type: " + found(value) + ", expected string or map")};
  const json::Object& object = value.as_object();
  if (object.size() != 1)
    return Err{fail("invalid value: map, expected map with a single key")};
  const auto& [name, content] = *object.begin();
  auto index = by_name(name);
  if (!index) return index;
  const bool unit = content.is_null() || (content.is_object() && content.as_object().empty());
  if (!unit) return Err{fail("invalid type: " + found(content) + ", expected unit")};
  return index;
}

}  // namespace

Result<CastState, json::Error> read_cast_state(const json::Value& value) {
  auto index = read_state(value, {"start", "success"});
  if (!index) return Err{std::move(index).error()};
  return static_cast<CastState>(*index);
}

Result<AuraState, json::Error> read_aura_state(const json::Value& value) {
  auto index = read_state(value, {"applied", "removed"});
  if (!index) return Err{std::move(index).error()};
  return static_cast<AuraState>(*index);
}

}  // namespace dl::records
