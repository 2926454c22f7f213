#include "records/upload_rules.hpp"

#include "json/record.hpp"
#include "log/log.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const RaidRule*) {
  static const auto desc = Record<RaidRule>("RaidRule")
                               .required("allowed", &RaidRule::allowed)
                               .defaulted("difficulties", &RaidRule::difficulties)
                               .done();
  return desc;
}

const RecordDesc& describe(const MplusRule*) {
  static const auto desc = Record<MplusRule>("MplusRule")
                               .required("allowed", &MplusRule::allowed)
                               .optional("min_key_level", &MplusRule::min_key_level)
                               .optional("max_key_level", &MplusRule::max_key_level)
                               .done();
  return desc;
}

const RecordDesc& describe(const PvpRule*) {
  static const auto desc = Record<PvpRule>("PvpRule")
                               .required("allowed", &PvpRule::allowed)
                               .defaulted("brackets", &PvpRule::brackets)
                               .done();
  return desc;
}

const RecordDesc& describe(const AllowedRule*) {
  static const auto desc =
      Record<AllowedRule>("AllowedRule").required("allowed", &AllowedRule::allowed).done();
  return desc;
}

const RecordDesc& describe(const UploadRule*) {
  static const auto desc = Record<UploadRule>("UploadRule")
                               .required("raid", &UploadRule::raid)
                               .required("mplus", &UploadRule::mplus)
                               .required("pvp", &UploadRule::pvp)
                               .required("clip", &UploadRule::clip)
                               .required("other", &UploadRule::other)
                               .done();
  return desc;
}

const RecordDesc& describe(const UploadPermissions*) {
  static const auto desc = Record<UploadPermissions>("UploadPermissions")
                               .defaulted("versions", &UploadPermissions::versions)
                               .required("default", &UploadPermissions::default_rule)
                               .done();
  return desc;
}

const RecordDesc& describe(const GuildUploadRules*) {
  static const auto desc = Record<GuildUploadRules>("GuildUploadRules")
                               .optional("guild", &GuildUploadRules::guild)
                               .optional("member", &GuildUploadRules::member)
                               .done();
  return desc;
}

const RecordDesc& describe(const SavedUploadRules*) {
  static const auto desc =
      Record<SavedUploadRules>("SavedUploadRules")
          .optional("user_id", &SavedUploadRules::user_id)
          .optional("upload_permissions", &SavedUploadRules::upload_permissions)
          .done();
  return desc;
}

const RecordDesc& describe(const CleanupRule*) {
  static const auto desc = Record<CleanupRule>("CleanupRule")
                               .defaulted("id", &CleanupRule::id)
                               .omit_when_empty()
                               .required("enabled", &CleanupRule::enabled)
                               .required("content", &CleanupRule::content)
                               .required("result", &CleanupRule::result)
                               .required("older_than_days", &CleanupRule::older_than_days)
                               .done();
  return desc;
}

std::optional<UploadPermissions> read_upload_permissions_lenient(const json::Value* member) {
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto read = json::from_value<UploadPermissions>(*member);
  if (!read) {
    DL_WARN("dusklanterns::cloud::types",
            "upload_permissions unlesbar, gilt als keine Einschraenkung: {}",
            read.error().text());
    return std::nullopt;
  }
  return std::move(*read);
}

Result<std::optional<UploadPermissions>, json::Error> read_optional_upload_permissions_value(
    const json::Value& value) {
  auto read = json::from_value<std::optional<UploadPermissions>>(value);
  if (!read) return Err{std::move(read).error()};
  return std::move(*read);
}

Result<std::optional<UploadPermissions>, json::Error> parse_optional_upload_permissions_json(
    std::string_view text) {
  auto read = json::from_text<std::optional<UploadPermissions>>(text);
  if (!read) return Err{std::move(read).error()};
  return std::move(*read);
}

}  // namespace dl::records
