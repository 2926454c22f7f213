// A guild's cleanup rules and their preview, and the answer of a bulk deletion, as
// the service sends them; the back end only carries them to the interface.
// Reading: dl::json::from_text<R> (object or array form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/record_fwd.hpp"
#include "records/upload_rules.hpp"

namespace dl::records {

// The service's error codes, in the service's order; Unknown keeps any other text.
enum class ApiError : std::uint8_t {
  BadRequest,
  Unauthenticated,
  BillingSuspended,
  AccountSuspended,
  Forbidden,
  NotGuildMember,
  UploadNotPermitted,
  NotFound,
  TrackNotFound,
  MethodNotAllowed,
  Conflict,
  RecordingLocked,
  AlreadyExists,
  QuotaExceeded,
  GuildLimitReached,
  UploadExpired,
  PayloadTooLarge,
  ValidationFailed,
  InvalidCredentials,
  InvalidCursor,
  InvalidCode,
  InviteExpired,
  InviteUsedUp,
  InviteRevoked,
  PkceMismatch,
  NotClippable,
  ClipTooLong,
  SizeMismatch,
  ObjectMissing,
  CannotRemoveOwner,
  CannotRestrictOwner,
  UpgradeRequired,
  RateLimited,
  ServerError,
  Unavailable,
  Unknown,
};

struct ApiErrorCode {
  ApiError code = ApiError::Unknown;
  std::string unknown_text;  // the service's text when code is Unknown, else empty

  // Exact, case-sensitive match against the code texts; anything else (the empty
  // text included) gives Unknown carrying the text.
  static ApiErrorCode from_text(std::string_view text);
  // The code's text, or the carried text for Unknown.
  std::string_view text() const;
  bool operator==(const ApiErrorCode&) const = default;
};

struct GuildCleanupRules {
  std::vector<CleanupRule> rules;
  std::optional<std::string> last_run_at;  // the service's date-time text
  std::optional<std::int64_t> last_run_deleted;
  bool operator==(const GuildCleanupRules&) const = default;
};

struct CleanupPreview {
  std::int64_t count = 0;
  std::int64_t size_bytes = 0;
  std::int64_t locked_skipped = 0;
  bool operator==(const CleanupPreview&) const = default;
};

struct BulkDeleteFailure {
  std::string id;
  ApiErrorCode error;
  bool operator==(const BulkDeleteFailure&) const = default;
};

struct BulkDeleteResult {
  std::vector<std::string> deleted;
  std::vector<BulkDeleteFailure> failed;
  bool operator==(const BulkDeleteResult&) const = default;
};

const json::RecordDesc& describe(const GuildCleanupRules*);
const json::RecordDesc& describe(const CleanupPreview*);
const json::RecordDesc& describe(const BulkDeleteFailure*);
const json::RecordDesc& describe(const BulkDeleteResult*);

}  // namespace dl::records

// An error code is read from a JSON string (any text) and written as its text.
template <>
struct dl::json::Codec<dl::records::ApiErrorCode> {
  static Result<void, Error> read(Source& src, dl::records::ApiErrorCode& out);
  static void write(Writer& w, const dl::records::ApiErrorCode& c);
  static Value to_value(const dl::records::ApiErrorCode& c);
};
