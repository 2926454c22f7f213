#include "records/account.hpp"

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const Notice*) {
  static const auto desc = Record<Notice>("Notice")
                               .required("key", &Notice::key)
                               .required("severity", &Notice::severity)
                               .optional("subject", &Notice::subject)
                               .optional("deadline", &Notice::deadline)
                               .optional("days_left", &Notice::days_left)
                               .optional("action", &Notice::action)
                               .done();
  return desc;
}

const RecordDesc& describe(const Entitlement*) {
  static const auto desc = Record<Entitlement>("Entitlement")
                               .required("source", &Entitlement::source)
                               .optional("ends_at", &Entitlement::ends_at)
                               .optional("days_left", &Entitlement::days_left)
                               .done();
  return desc;
}

const RecordDesc& describe(const GuildLimit*) {
  static const auto desc = Record<GuildLimit>("GuildLimit")
                               .required("owned", &GuildLimit::owned)
                               .required("max", &GuildLimit::max)
                               .done();
  return desc;
}

const RecordDesc& describe(const Account*) {
  using A = Account;
  static const auto desc = Record<A>("Account")
                               .required("id", &A::id)
                               .required("name", &A::name)
                               .required("email", &A::email)
                               .required("role", &A::role)
                               .optional("release_channel", &A::release_channel)
                               .optional("plan", &A::plan)
                               .required("storage", &A::storage)
                               .defaulted("guilds", &A::guilds)
                               .optional("guild_limit", &A::guild_limit)
                               .defaulted("notices", &A::notices)
                               .optional("entitlement", &A::entitlement)
                               .done();
  return desc;
}

const RecordDesc& describe(const TokenGrant*) {
  static const auto desc = Record<TokenGrant>("TokenGrant")
                               .required("token", &TokenGrant::token)
                               .defaulted("token_id", &TokenGrant::token_id)
                               .optional("expires_at", &TokenGrant::expires_at)
                               .required("user", &TokenGrant::user)
                               .done();
  return desc;
}

const RecordDesc& describe(const ShareLink*) {
  static const auto desc = Record<ShareLink>("ShareLink")
                               .required("url", &ShareLink::url)
                               .optional("expires_at", &ShareLink::expires_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const WclLink*) {
  static const auto desc = Record<WclLink>("WclLink").optional("url", &WclLink::url).done();
  return desc;
}

}  // namespace dl::records
