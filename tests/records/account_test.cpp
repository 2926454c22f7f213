// Reading the account, its notices and entitlement, and the sign-in, share-link and
// report-link answers.
#include "records/account.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Case;

constexpr const char* kAccount =
    R"({"id":7,"name":"Ayla","email":"a@example.invalid","role":"user",)"
    R"("storage":{"used_bytes":10,"reserved_bytes":0}})";

TEST(AccountRead, AccountNoticesAndEntitlement) {
  auto account = json::from_text<Account>(kAccount);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_TRUE(account->guilds.empty());
  EXPECT_TRUE(account->notices.empty());
  EXPECT_FALSE(account->guild_limit);
  EXPECT_FALSE(account->entitlement);

  const std::string head = std::string(kAccount).substr(0, std::string(kAccount).size() - 1);
  const Case cases[] = {
      {R"(,"notices":[{"key":"k","severity":"odd"}],"entitlement":{"source":"s","ends_at":null}})",
       "ok"},
      {R"(,"notices":[{"key":"k"}]})", "missing field `severity`"},
      {R"(,"entitlement":{"ends_at":"x"}})", "missing field `source`"},
      {R"(,"notices":[{"key":"k","severity":"s","days_left":2.0}]})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"(,"notices":[{"key":"k","severity":"s","days_left":-3}]})", "ok"},
      {R"(,"notices":[["k","s",null,null,null]]})",
       "invalid length 5, expected struct Notice with 6 elements"},
      {R"(,"notices":[{"key":"k","key":"k","severity":"s"}]})", "duplicate field `key`"},
      {R"(,"notices":null})", "invalid type: null, expected a sequence"},
      {R"(,"entitlement":["s",null,null,1]})", "trailing characters"},
      {R"(,"entitlement":["s",null,null]})", "ok"},
      {R"(,"guild_limit":{"owned":1.5,"max":3}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(,"guild_limit":{"owned":9223372036854775808,"max":3}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(,"guild_limit":{}})", "missing field `owned`"},
      {R"(,"guild_limit":null})", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Account>(head + c.text), c.error);
  }
  EXPECT_EQ(error_of<Account>(R"({"id":7,"name":"n","email":"e","role":"r"})"),
            "missing field `storage`");
}

TEST(AccountRead, TokenGrant) {
  auto grant = json::from_text<TokenGrant>(std::string(R"({"token":"t","user":)") + kAccount + "}");
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->token_id, 0u);
  EXPECT_FALSE(grant->expires_at);
  EXPECT_EQ(grant->user.id, 7);

  const std::string user = kAccount;
  const Case cases[] = {
      {R"({"token_id":1})", "missing field `token`"},
      {R"({"token":"t"})", "missing field `user`"},
      {R"(["t"])", "invalid length 2, expected struct TokenGrant with 4 elements"},
      {R"(["t",5])", "invalid length 2, expected struct TokenGrant with 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<TokenGrant>(c.text), c.error);
  }
  const Case with_user[] = {
      {R"({"token":"t","token_id":null,"user":)", "invalid type: null, expected u64"},
      {R"({"token":"t","token_id":-1,"user":)", "invalid value: integer `-1`, expected u64"},
      {R"({"token":"t","token_id":18446744073709551615,"user":)", "ok"},
      {R"({"token":"t","expires_at":null,"expires_at":null,"user":)",
       "duplicate field `expires_at`"},
      {R"(["t",5,null,)", "ok"},
  };
  for (const Case& c : with_user) {
    SCOPED_TRACE(c.text);
    const bool array = c.text[0] == '[';
    EXPECT_EQ(error_of<TokenGrant>(c.text + user + (array ? "]" : "}")), c.error);
  }
}

TEST(AccountRead, LinksAndFragments) {
  const Case share[] = {
      {R"({"url":"u"})", "ok"},
      {R"(["u"])", "invalid length 1, expected struct ShareLink with 2 elements"},
      {R"(["u",null])", "ok"},
      {R"({"expires_at":null})", "missing field `url`"},
      {R"({"url":"a","url":"u"})", "duplicate field `url`"},
  };
  for (const Case& c : share) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<ShareLink>(c.text), c.error);
  }
  const Case wcl[] = {
      {"{}", "ok"},
      {R"({"url":""})", "ok"},
      {"[]", "invalid length 0, expected struct WclLink with 1 element"},
      {"[null]", "ok"},
      {R"({"url":null,"url":"u"})", "duplicate field `url`"},
      {R"("u")", "invalid type: string \"u\", expected struct WclLink"},
  };
  for (const Case& c : wcl) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<WclLink>(c.text), c.error);
  }
  auto empty_url = json::from_text<WclLink>(R"({"url":""})");
  ASSERT_TRUE(empty_url);
  EXPECT_EQ(empty_url->url, "");

  EXPECT_EQ(error_of<Storage>(R"([1,2])"),
            "invalid length 2, expected struct Storage with 3 elements");
  EXPECT_EQ(error_of<Storage>(R"({})"), "missing field `used_bytes`");
  EXPECT_EQ(error_of<InviteCreator>(R"({})"), "missing field `user_id`");
  EXPECT_EQ(error_of<GuildLimit>(R"([1])"),
            "invalid length 1, expected struct GuildLimit with 2 elements");
}

}  // namespace
}  // namespace dl::records
