// The signed-in account and the small records of sign-in, share and report-link
// answers, as the service sends them. Reading: dl::json::from_text<R> (object or
// array form); the back end carries them to the interface unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"
#include "records/service.hpp"

namespace dl::records {

struct Notice {
  std::string key;       // the kind of notice; the interface picks its texts by it
  std::string severity;  // "warning", "error", anything else shows as info
  std::optional<std::string> subject;
  std::optional<std::string> deadline;  // the service's text, not parsed
  std::optional<std::int64_t> days_left;
  std::optional<std::string> action;  // a web address; opened only by the commands
  bool operator==(const Notice&) const = default;
};

struct Entitlement {
  std::string source;
  std::optional<std::string> ends_at;  // none: does not end
  std::optional<std::int64_t> days_left;
  bool operator==(const Entitlement&) const = default;
};

struct GuildLimit {
  std::int64_t owned = 0;
  std::int64_t max = 0;
  bool operator==(const GuildLimit&) const = default;
};

struct Account {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::string role;
  std::optional<std::string> release_channel;
  std::optional<Plan> plan;
  Storage storage;
  std::vector<Guild> guilds;
  std::optional<GuildLimit> guild_limit;
  std::vector<Notice> notices;
  std::optional<Entitlement> entitlement;
  bool operator==(const Account&) const = default;
};

// The answer of a sign-in or token refresh.
struct TokenGrant {
  std::string token;
  std::uint64_t token_id = 0;             // 0: the service gave none
  std::optional<std::string> expires_at;  // RFC 3339 text; none: never
  Account user;
  bool operator==(const TokenGrant&) const = default;
};

struct ShareLink {
  std::string url;
  std::optional<std::string> expires_at;
  bool operator==(const ShareLink&) const = default;
};

// A fight's external log report; none or empty when the service found none.
struct WclLink {
  std::optional<std::string> url;
  bool operator==(const WclLink&) const = default;
};

const json::RecordDesc& describe(const Notice*);
const json::RecordDesc& describe(const Entitlement*);
const json::RecordDesc& describe(const GuildLimit*);
const json::RecordDesc& describe(const Account*);
const json::RecordDesc& describe(const TokenGrant*);
const json::RecordDesc& describe(const ShareLink*);
const json::RecordDesc& describe(const WclLink*);

}  // namespace dl::records
