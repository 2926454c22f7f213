#include "records/cleanup.hpp"

#include <array>
#include <utility>

#include "json/record.hpp"

namespace dl::records {

namespace {

// In the order of ApiError.
constexpr std::array<std::string_view, 35> kCodeTexts = {
    "bad_request",           "unauthenticated",   "billing_suspended",
    "account_suspended",     "forbidden",         "not_guild_member",
    "upload_not_permitted",  "not_found",         "track_not_found",
    "method_not_allowed",    "conflict",          "recording_locked",
    "already_exists",        "quota_exceeded",    "guild_limit_reached",
    "upload_expired",        "payload_too_large", "validation_failed",
    "invalid_credentials",   "invalid_cursor",    "invalid_code",
    "invite_expired",        "invite_used_up",    "invite_revoked",
    "pkce_mismatch",         "not_clippable",     "clip_too_long",
    "size_mismatch",         "object_missing",    "cannot_remove_owner",
    "cannot_restrict_owner", "upgrade_required",  "rate_limited",
    "server_error",          "unavailable",
};
static_assert(kCodeTexts.size() == static_cast<std::size_t>(ApiError::Unknown));

}  // namespace

ApiErrorCode ApiErrorCode::from_text(std::string_view text) {
  for (std::size_t idx = 0; idx < kCodeTexts.size(); ++idx) {
    if (kCodeTexts[idx] == text) return ApiErrorCode{static_cast<ApiError>(idx), {}};
  }
  return ApiErrorCode{ApiError::Unknown, std::string(text)};
}

std::string_view ApiErrorCode::text() const {
  if (code == ApiError::Unknown) return unknown_text;
  return kCodeTexts[static_cast<std::size_t>(code)];
}

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const GuildCleanupRules*) {
  using G = GuildCleanupRules;
  static const auto desc = Record<G>("GuildCleanupRules")
                               .required("rules", &G::rules)
                               .optional("last_run_at", &G::last_run_at)
                               .optional("last_run_deleted", &G::last_run_deleted)
                               .done();
  return desc;
}

const RecordDesc& describe(const CleanupPreview*) {
  using P = CleanupPreview;
  static const auto desc = Record<P>("CleanupPreview")
                               .required("count", &P::count)
                               .required("size_bytes", &P::size_bytes)
                               .required("locked_skipped", &P::locked_skipped)
                               .done();
  return desc;
}

const RecordDesc& describe(const BulkDeleteFailure*) {
  using F = BulkDeleteFailure;
  static const auto desc =
      Record<F>("BulkDeleteFailure").required("id", &F::id).required("error", &F::error).done();
  return desc;
}

const RecordDesc& describe(const BulkDeleteResult*) {
  using B = BulkDeleteResult;
  static const auto desc = Record<B>("BulkDeleteResult")
                               .required("deleted", &B::deleted)
                               .required("failed", &B::failed)
                               .done();
  return desc;
}

}  // namespace dl::records

namespace dl::json {

Result<void, Error> Codec<records::ApiErrorCode>::read(Source& src, records::ApiErrorCode& out) {
  std::string text;
  DL_JSON_TRY(Codec<std::string>::read(src, text));
  out = records::ApiErrorCode::from_text(text);
  return Ok{};
}

void Codec<records::ApiErrorCode>::write(Writer& w, const records::ApiErrorCode& c) {
  w.string(c.text());
}

Value Codec<records::ApiErrorCode>::to_value(const records::ApiErrorCode& c) {
  return Value(std::string(c.text()));
}

}  // namespace dl::json
