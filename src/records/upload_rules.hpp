// A guild's upload rules and cleanup rules, as the service stores them. The back
// end only carries them: read from service answers and command arguments, written
// to the interface (text, declaration order) and to request bodies (value trees).
// Reading: dl::json::from_text<R> / from_value<R>, object or array form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/record_fwd.hpp"
#include "json/value.hpp"

namespace dl::records {

struct RaidRule {
  bool allowed = false;
  std::vector<std::string> difficulties;  // empty: every difficulty
  bool operator==(const RaidRule&) const = default;
};

struct MplusRule {
  bool allowed = false;
  std::optional<std::int64_t> min_key_level;
  std::optional<std::int64_t> max_key_level;
  bool operator==(const MplusRule&) const = default;
};

struct PvpRule {
  bool allowed = false;
  std::vector<std::string> brackets;  // empty: every bracket
  bool operator==(const PvpRule&) const = default;
};

struct AllowedRule {
  bool allowed = false;
  bool operator==(const AllowedRule&) const = default;
};

struct UploadRule {
  RaidRule raid;
  MplusRule mplus;
  PvpRule pvp;
  AllowedRule clip;
  AllowedRule other;
  bool operator==(const UploadRule&) const = default;
};

struct UploadPermissions {
  std::map<std::string, UploadRule> versions;  // by game flavour, ascending
  UploadRule default_rule;                     // key "default"
  bool operator==(const UploadPermissions&) const = default;
};

struct CleanupRule {
  std::optional<std::int64_t> id;  // none for a rule not yet saved: "id" left out
  bool enabled = false;
  std::string content;  // "all", "raid", "mplus", "pvp", "clip"
  std::string result;   // "all", "failure", "success"
  std::uint32_t older_than_days = 0;
  bool operator==(const CleanupRule&) const = default;
};

// The answer of a guild's upload-rule query: the guild's rules and the signed-in
// member's own (which replace the guild's); none means no restriction. Read strictly.
struct GuildUploadRules {
  std::optional<UploadPermissions> guild;
  std::optional<UploadPermissions> member;
  bool operator==(const GuildUploadRules&) const = default;
};

// The answer of saving upload rules: whose rules were saved (none: the guild's) and
// the rules now in force (none: no restriction).
struct SavedUploadRules {
  std::optional<std::int64_t> user_id;
  std::optional<UploadPermissions> upload_permissions;
  bool operator==(const SavedUploadRules&) const = default;
};

const json::RecordDesc& describe(const RaidRule*);
const json::RecordDesc& describe(const MplusRule*);
const json::RecordDesc& describe(const PvpRule*);
const json::RecordDesc& describe(const AllowedRule*);
const json::RecordDesc& describe(const UploadRule*);
const json::RecordDesc& describe(const UploadPermissions*);
const json::RecordDesc& describe(const CleanupRule*);
const json::RecordDesc& describe(const GuildUploadRules*);
const json::RecordDesc& describe(const SavedUploadRules*);

// The "upload_permissions" member of a guild, guild member or guild invite record.
// member is the member's value, or nullptr when the key is missing. Missing or null
// gives none; a value that does not read as UploadPermissions is logged as a warning
// and also gives none (no restriction). Never fails.
std::optional<UploadPermissions> read_upload_permissions_lenient(const json::Value* member);

// Strict optional readers (upload-rule answers, invite arguments): null gives none,
// anything else must read as the record.
Result<std::optional<UploadPermissions>, json::Error> read_optional_upload_permissions_value(
    const json::Value& value);
// From JSON text positioned at the value: skips white space; "null" gives none;
// errors carry their position.
Result<std::optional<UploadPermissions>, json::Error> parse_optional_upload_permissions_json(
    std::string_view text);

}  // namespace dl::records
