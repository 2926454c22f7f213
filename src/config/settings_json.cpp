#include "config/settings_json.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "config/detail/fields.hpp"
#include "json/path.hpp"
#include "json/record.hpp"

namespace dl::config {
namespace {

using detail::Field;
using detail::member_type_t;

// The descriptor of a nested record from its table: a required key as
// required, every other key with the value it has in a fresh record.
template <typename R>
json::RecordDesc describe_table() {
  constexpr detail::Table<R> table = detail::table_of<R>();
  static const R defaults{};
  json::Record<R> record{std::string(table.name)};
  for (const Field<R>& field : table.fields) {
    std::visit(
        [&](auto member) {
          using M = member_type_t<decltype(member)>;
          if constexpr (detail::holds_kind<R, M>()) {
            if (field.has(detail::kRequired)) {
              record.required(std::string(field.key), member);
            } else {
              record.defaulted(std::string(field.key), member, defaults.*member);
            }
          }
        },
        field.member);
  }
  return record.done();
}

// One key of the interface's record.
struct ShownKey {
  std::string_view key;
  detail::MemberOf<UserSettings> member;
  detail::Shown shown;
  std::ptrdiff_t offset;  // of the member in UserSettings
};

// The keys that the rows of R give to the interface, each with the offset of
// its member: bases and members lie in the order they are declared, so sorting
// by offset gives the key order of UserSettings.
template <typename R>
void collect_shown(std::vector<ShownKey>& out) {
  static const UserSettings probe{};
  const auto* base = reinterpret_cast<const char*>(&probe);
  for (const Field<R>& field : detail::table_of<R>().fields) {
    if (field.shown_key.empty()) continue;
    std::visit(
        [&](auto member) {
          if constexpr (detail::shown_kind<member_type_t<decltype(member)>>()) {
            const auto* at = reinterpret_cast<const char*>(&(probe.*member));
            out.push_back({field.shown_key, field.shown_member, field.shown, at - base});
          }
        },
        field.shown_member);
  }
}

}  // namespace

using json::Record;

const json::RecordDesc& describe(const ActivityFilter*) {
  static const auto desc = describe_table<ActivityFilter>();
  return desc;
}

const json::RecordDesc& describe(const RaidDiffConfig*) {
  static const auto desc = describe_table<RaidDiffConfig>();
  return desc;
}

// A present entry is read over the member's initial value, which for
// `classic` is disabled; absent keys take those of a fresh RaidDiffConfig.
const json::RecordDesc& describe(const RaidDiffConfigs*) {
  static const auto desc = describe_table<RaidDiffConfigs>();
  return desc;
}

const json::RecordDesc& describe(const UploadQuietWindow*) {
  static const auto desc = describe_table<UploadQuietWindow>();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Color*) {
  using C = CoverFill::Color;
  static const auto desc =
      Record<C>("Color").required("r", &C::r).required("g", &C::g).required("b", &C::b).done();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Image*) {
  static const auto desc =
      Record<CoverFill::Image>("Image").required("path", &CoverFill::Image::path).done();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Default*) {
  static const auto desc = Record<CoverFill::Default>("Default").done();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Blur*) {
  static const auto desc =
      Record<CoverFill::Blur>("Blur").required("radius", &CoverFill::Blur::radius).done();
  return desc;
}

const json::ChoiceDesc& describe_choice(const CoverFill*) {
  static const auto desc =
      json::Choice<CoverFill, decltype(CoverFill::value)>("CoverFill", &CoverFill::value)
          .tagged("type")
          .variant<CoverFill::Color>("color")
          .variant<CoverFill::Image>("image")
          .variant<CoverFill::Default>("default")
          .variant<CoverFill::Blur>("blur")
          .sequence_lengths()  // the settings file's reader words surplus elements so
          .done();
  return desc;
}

const json::RecordDesc& describe(const CoverSlot*) {
  static const auto desc = describe_table<CoverSlot>();
  return desc;
}

const json::RecordDesc& describe(const GameInstall*) {
  static const auto desc = describe_table<GameInstall>();
  return desc;
}

const json::EnumDesc& describe_enum(const RecorderMode*) {
  // In the order of the enumerators.
  static const json::EnumDesc desc{{"auto", "gpu_performance", "cpu_compatibility"}};
  return desc;
}

// The keys that the rows of the root and of the recorder give to the
// interface, in the order of the members of UserSettings.
const json::RecordDesc& describe(const UserSettings*) {
  static const auto desc = [] {
    std::vector<ShownKey> keys;
    collect_shown<AppConfig>(keys);
    collect_shown<RecorderConfig>(keys);
    std::sort(keys.begin(), keys.end(),
              [](const ShownKey& a, const ShownKey& b) { return a.offset < b.offset; });
    Record<UserSettings> record("UserSettings");
    for (const ShownKey& k : keys) {
      std::visit(
          [&](auto member) {
            using M = member_type_t<decltype(member)>;
            if constexpr (detail::shown_kind<M>()) {
              const std::string key(k.key);
              if constexpr (detail::is_optional<M>::value) {
                if (k.shown == detail::Shown::Optional) {
                  record.optional(key, member);
                  return;
                }
              }
              static const UserSettings defaults{};
              if (k.shown == detail::Shown::Defaulted) {
                record.defaulted(key, member, defaults.*member);
              } else {
                record.required(key, member);
              }
            }
          },
          k.member);
    }
    return record.done();
  }();
  return desc;
}

}  // namespace dl::config
