#include "config/user_settings.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <variant>

#include "base/utf8.hpp"
#include "config/detail/fields.hpp"
#include "config/settings_json.hpp"
#include "json/record.hpp"

namespace dl::config {

namespace {

// Calls `copy(file_value, interface_value)` for every setting of the record
// (a `const R` or an `R`) that the interface carries.
template <typename Record, typename Copy>
void each_shown(Record& record, UserSettings& settings, Copy&& copy) {
  using R = std::remove_const_t<Record>;
  for (const detail::Field<R>& field : detail::table_of<R>().fields) {
    if (field.shown_key.empty()) continue;
    std::visit(
        [&](auto member, auto shown) {
          using M = detail::member_type_t<decltype(member)>;
          using N = detail::member_type_t<decltype(shown)>;
          constexpr bool same = std::is_same_v<M, N>;
          constexpr bool path_as_text =
              std::is_same_v<M, std::filesystem::path> && std::is_same_v<N, std::string>;
          if constexpr (detail::holds_kind<R, M>() && detail::shown_kind<N>() &&
                        (same || path_as_text)) {
            copy(record.*member, settings.*shown);
          }
        },
        field.member, field.shown_member);
  }
}

template <typename T>
void assign(T& to, T&& from) {
  to = std::move(from);
}
template <typename T>
void assign(T& to, const T& from) {
  to = from;
}
// The recordings folder: a path in the file, a text (U+FFFD for what is not
// valid UTF-8) in the interface.
void assign(std::string& to, const std::filesystem::path& from) { to = utf8_lossy(from.native()); }
void assign(std::filesystem::path& to, std::string&& from) {
  to = std::filesystem::path(std::move(from));
}

constexpr std::size_t shown_rows() {
  std::size_t count = 0;
  for (const auto& f : detail::kAppConfigFields) count += f.shown_key.empty() ? 0 : 1;
  for (const auto& f : detail::kRecorderFields) count += f.shown_key.empty() ? 0 : 1;
  return count;
}
static_assert(shown_rows() == kUserSettingsFieldCount,
              "every member of UserSettings is named by one row");

}  // namespace

UserSettings user_settings_from_config(const AppConfig& config) {
  UserSettings settings;
  const auto show = [](const auto& from, auto& to) { assign(to, from); };
  each_shown(config, settings, show);
  each_shown(config.recorder, settings, show);
  return settings;
}

std::optional<std::size_t> identify_user_settings_field(std::string_view key) {
  const int index = describe(static_cast<const UserSettings*>(nullptr)).find(key);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

Result<UserSettings, std::string> deserialize_user_settings(const json::Value& value) {
  Result<UserSettings, json::Error> settings = json::from_value<UserSettings>(value);
  if (!settings) return Err(std::move(settings).error().message);
  return std::move(*settings);
}

Result<std::string, std::string> write_user_settings(const UserSettings& settings) {
  Result<std::string, json::Error> text = json::write_text(settings);
  if (!text) return Err(std::move(text).error().message);
  return std::move(*text);
}

namespace {

// The 61 values of the interface over the loaded record; nothing else changes.
void overwrite_from(AppConfig& config, UserSettings&& s) {
  s.lead_in_secs = std::min<std::uint32_t>(s.lead_in_secs, 30);
  // Retail rules live in the flat keys only.
  s.activity_overrides.erase("retail");
  const auto take = [](auto& to, auto& from) { assign(to, std::move(from)); };
  each_shown(config, s, take);
  each_shown(config.recorder, s, take);
}

}  // namespace

Result<AppConfig, ConfigError> apply_user_settings(const std::filesystem::path& path,
                                                   UserSettings settings) {
  return commit_config(
      path, [&](AppConfig& config) { overwrite_from(config, std::move(settings)); },
      BrokenFile::Overwrite);
}

}  // namespace dl::config
