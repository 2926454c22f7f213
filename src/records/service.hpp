// The service's own records as the back end writes them again: to the interface as
// compact text (declaration order, absent values as null except where noted) and
// into request bodies as value trees. Reading: dl::json::from_text / from_value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/record_fwd.hpp"
#include "json/value.hpp"
#include "records/upload_rules.hpp"

namespace dl::records {

struct Phase {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  bool operator==(const Phase&) const = default;
};

struct Death {
  std::optional<std::string> name;
  std::optional<std::string> class_name;  // "class"
  std::int64_t at_ms = 0;
  std::optional<std::int64_t> spell_id;
  bool operator==(const Death&) const = default;
};

struct RecordingPermissions {
  bool edit = false;
  bool remove = false;  // "delete"
  bool share = false;
  bool clip = false;
  bool view_analysis = false;
  bool lock = false;
  bool operator==(const RecordingPermissions&) const = default;
};

struct BossTotals {
  std::int64_t pulls = 0;
  std::int64_t duration_ms = 0;
  std::int64_t deaths = 0;
  bool killed = false;
  bool operator==(const BossTotals&) const = default;
};

// The service's recording record (50 keys; "meta" and "boss_totals" left out when
// absent). Timestamps are the service's texts, unchanged.
struct Recording {
  std::string id;
  std::optional<std::string> client_recording_id;
  std::optional<std::string> pull_id;
  std::optional<std::int64_t> raid_session_id;
  std::optional<std::int64_t> pull_number;
  std::optional<std::string> session_label;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> uploader_name;
  std::optional<std::string> recorder_class;
  std::optional<std::int64_t> guild_id;
  std::optional<std::string> title;
  std::string status;
  std::optional<std::string> failure_reason;
  bool is_public = false;
  std::optional<std::string> shared_until;
  bool analysis_public = false;
  bool locked = false;
  std::string content_type;
  std::string game_version;
  std::optional<std::int64_t> encounter_id;
  std::optional<std::int64_t> map_id;
  std::optional<std::int64_t> key_level;
  std::optional<std::string> difficulty;
  std::optional<std::int64_t> difficulty_id;
  std::optional<std::string> pvp_bracket;
  std::optional<std::string> result;
  std::optional<double> lowest_hp_pct;
  std::optional<double> stage_hp_pct;
  std::optional<Phase> phase;
  std::optional<std::vector<Death>> deaths;
  std::optional<std::int64_t> death_count;
  std::optional<std::string> started_at;
  std::optional<std::string> pov_started_at;
  std::optional<std::string> fight_started_at;
  std::optional<std::string> fight_ended_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> expires_at;
  std::string share_url;
  std::optional<std::string> wcl_url;
  bool advanced_combatlog_enabled = false;
  std::optional<std::string> source_recording_id;
  std::vector<std::string> clip_ids;
  std::vector<std::string> perspective_ids;
  std::optional<RecordingPermissions> permissions;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<json::Value> meta;
  std::optional<BossTotals> boss_totals;
  bool operator==(const Recording&) const = default;
};

struct Plan {
  std::string name;
  std::string slug;
  std::int64_t storage_gb = 0;
  std::optional<std::int64_t> retention_days;
  std::optional<std::int64_t> price_monthly_cents;
  std::optional<std::int64_t> price_yearly_cents;
  bool operator==(const Plan&) const = default;
};

struct Storage {
  std::int64_t used_bytes = 0;
  std::int64_t reserved_bytes = 0;
  std::optional<std::int64_t> limit_bytes;
  bool operator==(const Storage&) const = default;
};

struct GuildPermissions {
  bool rename = false;
  bool remove = false;  // "delete"
  bool manage_members = false;
  bool change_roles = false;
  bool transfer = false;
  bool edit_upload_rules = false;
  bool edit_member_downloads = false;
  bool edit_logo = false;
  bool manage_invites = false;
  bool create_leader_invites = false;
  bool manage_billing = false;
  bool edit_cleanup_rules = false;
  bool manage_views = false;
  bool operator==(const GuildPermissions&) const = default;
};

// "upload_permissions" of a guild, guild member or invite: read leniently (an
// unreadable value is logged and read as none); written like the strict form.
struct LenientUploadPermissions : std::optional<UploadPermissions> {
  using std::optional<UploadPermissions>::optional;
  using std::optional<UploadPermissions>::operator=;
  friend bool operator==(const LenientUploadPermissions& a, const LenientUploadPermissions& b) {
    using Strict = std::optional<UploadPermissions>;
    return static_cast<const Strict&>(a) == static_cast<const Strict&>(b);
  }
};

struct Guild {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> logo_url;
  std::optional<std::string> color;
  std::string role;
  bool is_owner = false;
  bool can_delete_recordings = false;
  LenientUploadPermissions upload_permissions;
  bool members_can_download = false;
  std::optional<Plan> plan;
  Storage storage;
  GuildPermissions permissions;
  std::optional<std::string> billing_url;
  bool operator==(const Guild&) const = default;
};

struct GuildMember {
  std::int64_t user_id = 0;
  std::string name;
  std::string role;
  std::optional<std::string> joined_at;
  std::optional<std::string> recorder_class;
  bool is_owner = false;
  LenientUploadPermissions upload_permissions;
  bool operator==(const GuildMember&) const = default;
};

struct InviteCreator {
  std::int64_t user_id = 0;
  std::string name;
  bool operator==(const InviteCreator&) const = default;
};

struct InviteJoin {
  std::optional<std::int64_t> user_id;
  std::optional<std::string> name;
  std::string joined_at;
  bool operator==(const InviteJoin&) const = default;
};

struct GuildInvite {
  std::int64_t id = 0;
  std::string code;
  std::string url;
  std::string role;
  LenientUploadPermissions upload_permissions;
  std::optional<std::int64_t> max_uses;
  std::int64_t uses = 0;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;
  std::string status;
  std::optional<std::string> note;
  std::optional<InviteCreator> created_by;
  std::string created_at;
  std::vector<InviteJoin> joins;
  bool operator==(const GuildInvite&) const = default;
};

// The body of a new guild invitation (read strictly from the command argument).
struct NewInvite {
  std::string role;
  std::optional<std::int64_t> max_uses;
  std::optional<std::string> expires_at;
  std::optional<UploadPermissions> upload_permissions;
  std::optional<std::string> note;
  bool operator==(const NewInvite&) const = default;
};

const json::RecordDesc& describe(const Phase*);
const json::RecordDesc& describe(const Death*);
const json::RecordDesc& describe(const RecordingPermissions*);
const json::RecordDesc& describe(const BossTotals*);
const json::RecordDesc& describe(const Recording*);
const json::RecordDesc& describe(const Plan*);
const json::RecordDesc& describe(const Storage*);
const json::RecordDesc& describe(const GuildPermissions*);
const json::RecordDesc& describe(const Guild*);
const json::RecordDesc& describe(const GuildMember*);
const json::RecordDesc& describe(const InviteCreator*);
const json::RecordDesc& describe(const InviteJoin*);
const json::RecordDesc& describe(const GuildInvite*);
const json::RecordDesc& describe(const NewInvite*);

// Text writers: append one compact object to out.
void write_cloud_recording_json(std::string& out, const Recording& r);
void write_guild_json(std::string& out, const Guild& g);
void write_guild_member_json(std::string& out, const GuildMember& m);
void write_guild_invite_json(std::string& out, const GuildInvite& i);
void write_upload_rule_json(std::string& out, const UploadRule& r);
void write_new_invite_json(std::string& out, const NewInvite& i);

// Request bodies (sorted keys; a cleanup rule without id has no "id" member).
json::Value convert_guild_upload_rules_to_value(const UploadPermissions& p);
json::Value convert_upload_rule_to_value(const UploadRule& r);
json::Value convert_cleanup_rule_to_value(const CleanupRule& r);

// What an announcement shows when the service gives no "display".
inline constexpr const char* default_announcement_display() { return "modal"; }

}  // namespace dl::records

template <>
struct dl::json::Codec<dl::records::LenientUploadPermissions> {
  using Strict = std::optional<dl::records::UploadPermissions>;
  static Result<void, Error> read(Source& src, dl::records::LenientUploadPermissions& out);
  static void write(Writer& w, const dl::records::LenientUploadPermissions& p);
  static Value to_value(const dl::records::LenientUploadPermissions& p);
};
