#include "records/service.hpp"

#include <utility>

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const Phase*) {
  static const auto desc = Record<Phase>("Phase")
                               .optional("id", &Phase::id)
                               .optional("name", &Phase::name)
                               .done();
  return desc;
}

const RecordDesc& describe(const Death*) {
  static const auto desc = Record<Death>("Death")
                               .optional("name", &Death::name)
                               .optional("class", &Death::class_name)
                               .required("at_ms", &Death::at_ms)
                               .optional("spell_id", &Death::spell_id)
                               .done();
  return desc;
}

const RecordDesc& describe(const RecordingPermissions*) {
  using P = RecordingPermissions;
  static const auto desc = Record<P>("RecordingPermissions")
                               .required("edit", &P::edit)
                               .required("delete", &P::remove)
                               .required("share", &P::share)
                               .required("clip", &P::clip)
                               .required("view_analysis", &P::view_analysis)
                               .defaulted("lock", &P::lock)
                               .done();
  return desc;
}

const RecordDesc& describe(const BossTotals*) {
  static const auto desc = Record<BossTotals>("BossTotals")
                               .required("pulls", &BossTotals::pulls)
                               .required("duration_ms", &BossTotals::duration_ms)
                               .required("deaths", &BossTotals::deaths)
                               .required("killed", &BossTotals::killed)
                               .done();
  return desc;
}

const RecordDesc& describe(const Recording*) {
  using R = Recording;
  static const auto desc =
      Record<R>("Recording")
          .required("id", &R::id)
          .optional("client_recording_id", &R::client_recording_id)
          .optional("pull_id", &R::pull_id)
          .optional("raid_session_id", &R::raid_session_id)
          .optional("pull_number", &R::pull_number)
          .optional("session_label", &R::session_label)
          .optional("user_id", &R::user_id)
          .optional("uploader_name", &R::uploader_name)
          .optional("recorder_class", &R::recorder_class)
          .optional("guild_id", &R::guild_id)
          .optional("title", &R::title)
          .required("status", &R::status)
          .optional("failure_reason", &R::failure_reason)
          .required("is_public", &R::is_public)
          .defaulted("shared_until", &R::shared_until)
          .defaulted("analysis_public", &R::analysis_public)
          .defaulted("locked", &R::locked)
          .required("content_type", &R::content_type)
          .defaulted("game_version", &R::game_version)
          .optional("encounter_id", &R::encounter_id)
          .optional("map_id", &R::map_id)
          .optional("key_level", &R::key_level)
          .optional("difficulty", &R::difficulty)
          .optional("difficulty_id", &R::difficulty_id)
          .optional("pvp_bracket", &R::pvp_bracket)
          .optional("result", &R::result)
          .optional("lowest_hp_pct", &R::lowest_hp_pct)
          .optional("stage_hp_pct", &R::stage_hp_pct)
          .optional("phase", &R::phase)
          .optional("deaths", &R::deaths)
          .optional("death_count", &R::death_count)
          .optional("started_at", &R::started_at)
          .optional("pov_started_at", &R::pov_started_at)
          .defaulted("fight_started_at", &R::fight_started_at)
          .defaulted("fight_ended_at", &R::fight_ended_at)
          .optional("duration_ms", &R::duration_ms)
          .optional("size_bytes", &R::size_bytes)
          .optional("thumbnail_url", &R::thumbnail_url)
          .optional("expires_at", &R::expires_at)
          .defaulted("share_url", &R::share_url)
          .optional("wcl_url", &R::wcl_url)
          .defaulted("advanced_combatlog_enabled", &R::advanced_combatlog_enabled)
          .optional("source_recording_id", &R::source_recording_id)
          .defaulted("clip_ids", &R::clip_ids)
          .defaulted("perspective_ids", &R::perspective_ids)
          .optional("permissions", &R::permissions)
          .optional("created_at", &R::created_at)
          .optional("updated_at", &R::updated_at)
          .defaulted("meta", &R::meta)
          .omit_when_empty()
          .defaulted("boss_totals", &R::boss_totals)
          .omit_when_empty()
          .done();
  return desc;
}

const RecordDesc& describe(const Plan*) {
  static const auto desc = Record<Plan>("Plan")
                               .required("name", &Plan::name)
                               .required("slug", &Plan::slug)
                               .required("storage_gb", &Plan::storage_gb)
                               .optional("retention_days", &Plan::retention_days)
                               .optional("price_monthly_cents", &Plan::price_monthly_cents)
                               .optional("price_yearly_cents", &Plan::price_yearly_cents)
                               .done();
  return desc;
}

const RecordDesc& describe(const Storage*) {
  static const auto desc = Record<Storage>("Storage")
                               .required("used_bytes", &Storage::used_bytes)
                               .required("reserved_bytes", &Storage::reserved_bytes)
                               .optional("limit_bytes", &Storage::limit_bytes)
                               .done();
  return desc;
}

const RecordDesc& describe(const GuildPermissions*) {
  using P = GuildPermissions;
  static const auto desc = Record<P>("GuildPermissions")
                               .required("rename", &P::rename)
                               .required("delete", &P::remove)
                               .required("manage_members", &P::manage_members)
                               .required("change_roles", &P::change_roles)
                               .required("transfer", &P::transfer)
                               .required("edit_upload_rules", &P::edit_upload_rules)
                               .defaulted("edit_member_downloads", &P::edit_member_downloads)
                               .defaulted("edit_logo", &P::edit_logo)
                               .defaulted("manage_invites", &P::manage_invites)
                               .defaulted("create_leader_invites", &P::create_leader_invites)
                               .required("manage_billing", &P::manage_billing)
                               .defaulted("edit_cleanup_rules", &P::edit_cleanup_rules)
                               .defaulted("manage_views", &P::manage_views)
                               .done();
  return desc;
}

const RecordDesc& describe(const Guild*) {
  static const auto desc = Record<Guild>("Guild")
                               .required("id", &Guild::id)
                               .required("name", &Guild::name)
                               .optional("slug", &Guild::slug)
                               .defaulted("logo_url", &Guild::logo_url)
                               .defaulted("color", &Guild::color)
                               .required("role", &Guild::role)
                               .required("is_owner", &Guild::is_owner)
                               .required("can_delete_recordings", &Guild::can_delete_recordings)
                               .defaulted("upload_permissions", &Guild::upload_permissions)
                               .defaulted("members_can_download", &Guild::members_can_download)
                               .optional("plan", &Guild::plan)
                               .required("storage", &Guild::storage)
                               .defaulted("permissions", &Guild::permissions)
                               .defaulted("billing_url", &Guild::billing_url)
                               .done();
  return desc;
}

const RecordDesc& describe(const GuildMember*) {
  using M = GuildMember;
  static const auto desc = Record<M>("GuildMember")
                               .required("user_id", &M::user_id)
                               .required("name", &M::name)
                               .required("role", &M::role)
                               .optional("joined_at", &M::joined_at)
                               .optional("recorder_class", &M::recorder_class)
                               .defaulted("is_owner", &M::is_owner)
                               .defaulted("upload_permissions", &M::upload_permissions)
                               .done();
  return desc;
}

const RecordDesc& describe(const InviteCreator*) {
  static const auto desc = Record<InviteCreator>("InviteCreator")
                               .required("user_id", &InviteCreator::user_id)
                               .required("name", &InviteCreator::name)
                               .done();
  return desc;
}

const RecordDesc& describe(const InviteJoin*) {
  static const auto desc = Record<InviteJoin>("InviteJoin")
                               .optional("user_id", &InviteJoin::user_id)
                               .optional("name", &InviteJoin::name)
                               .required("joined_at", &InviteJoin::joined_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const GuildInvite*) {
  using I = GuildInvite;
  static const auto desc = Record<I>("GuildInvite")
                               .required("id", &I::id)
                               .required("code", &I::code)
                               .required("url", &I::url)
                               .required("role", &I::role)
                               .defaulted("upload_permissions", &I::upload_permissions)
                               .optional("max_uses", &I::max_uses)
                               .required("uses", &I::uses)
                               .optional("expires_at", &I::expires_at)
                               .optional("revoked_at", &I::revoked_at)
                               .required("status", &I::status)
                               .optional("note", &I::note)
                               .optional("created_by", &I::created_by)
                               .required("created_at", &I::created_at)
                               .defaulted("joins", &I::joins)
                               .done();
  return desc;
}

const RecordDesc& describe(const NewInvite*) {
  static const auto desc = Record<NewInvite>("NewInvite")
                               .required("role", &NewInvite::role)
                               .optional("max_uses", &NewInvite::max_uses)
                               .optional("expires_at", &NewInvite::expires_at)
                               .optional("upload_permissions", &NewInvite::upload_permissions)
                               .optional("note", &NewInvite::note)
                               .done();
  return desc;
}

namespace {

// None of these records holds a path, so the writer cannot fail.
template <typename T>
void append(std::string& out, const T& v) {
  json::Writer w;
  json::write_to(w, v);
  out += *std::move(w).finish();
}

}  // namespace

void write_cloud_recording_json(std::string& out, const Recording& r) { append(out, r); }
void write_guild_json(std::string& out, const Guild& g) { append(out, g); }
void write_guild_member_json(std::string& out, const GuildMember& m) { append(out, m); }
void write_guild_invite_json(std::string& out, const GuildInvite& i) { append(out, i); }
void write_upload_rule_json(std::string& out, const UploadRule& r) { append(out, r); }
void write_new_invite_json(std::string& out, const NewInvite& i) { append(out, i); }

json::Value convert_guild_upload_rules_to_value(const UploadPermissions& p) {
  return json::to_value(p);
}
json::Value convert_upload_rule_to_value(const UploadRule& r) { return json::to_value(r); }
json::Value convert_cleanup_rule_to_value(const CleanupRule& r) { return json::to_value(r); }

}  // namespace dl::records

namespace dl::json {

Result<void, Error> Codec<records::LenientUploadPermissions>::read(
    Source& src, records::LenientUploadPermissions& out) {
  // A malformed value fails the enclosing record; a well-formed one never does.
  auto value = src.take_value();
  if (!value) return Err{std::move(value).error()};
  out = records::read_upload_permissions_lenient(&*value);
  return Ok{};
}

void Codec<records::LenientUploadPermissions>::write(Writer& w,
                                                     const records::LenientUploadPermissions& p) {
  Codec<Strict>::write(w, p);
}

Value Codec<records::LenientUploadPermissions>::to_value(
    const records::LenientUploadPermissions& p) {
  return Codec<Strict>::to_value(p);
}

}  // namespace dl::json
