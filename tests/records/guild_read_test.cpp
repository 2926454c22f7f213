// Reading guilds, members, permissions and invites: defaults of missing keys and of
// trailing array elements.
#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "records/service.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Row;

TEST(GuildRead, DefaultsAndArrayLengths) {
  auto guild = json::from_text<Guild>(
      R"({"id":1,"name":"G","role":"member","is_owner":false,"can_delete_recordings":false,)"
      R"("storage":{"used_bytes":1,"reserved_bytes":0}})");
  ASSERT_TRUE(guild) << guild.error().text();
  EXPECT_FALSE(guild->members_can_download);
  EXPECT_EQ(guild->permissions, GuildPermissions{});
  EXPECT_FALSE(guild->logo_url);

  const Row rows[] = {
      {error_of<GuildMember>, R"([1,"n","member",null,null])", "ok"},
      {error_of<GuildMember>, R"([1,"n","member",null])",
       "invalid length 4, expected struct GuildMember with 7 elements"},
      {error_of<GuildMember>, R"([1,"n","member",null,null,true,null,1])", "trailing characters"},
      {error_of<GuildMember>, R"({"user_id":1,"name":"n","role":"leader"})", "ok"},
      {error_of<GuildMember>, R"({"user_id":1,"name":"n","role":"leader","is_owner":null})",
       "invalid type: null, expected a boolean"},
      {error_of<GuildPermissions>, "[true,true,true,true,true,true,false,false,false,false,true]",
       "ok"},
      {error_of<GuildPermissions>, "[true,true,true,true,true,true,false,false,false,false]",
       "invalid length 10, expected struct GuildPermissions with 13 elements"},
      {error_of<GuildPermissions>,
       R"({"rename":true,"delete":true,"manage_members":true,"change_roles":true,)"
       R"("transfer":true,"edit_upload_rules":true})",
       "missing field `manage_billing`"},
      {error_of<GuildInvite>,
       R"([1,"c","u","member",null,null,0,null,null,"active",null,null,"t"])", "ok"},
      {error_of<GuildInvite>, R"([1,"c","u","member",null,null,0,null,null,"active",null,null])",
       "invalid length 12, expected struct GuildInvite with 14 elements"},
      {error_of<InviteJoin>, R"([null,null])",
       "invalid length 2, expected struct InviteJoin with 3 elements"},
      {error_of<InviteJoin>, R"({"joined_at":"t"})", "ok"},
      // logo_url and color default when the array has ended; role (5) does not
      {error_of<Guild>, R"([1,"G",null])",
       "invalid length 5, expected struct Guild with 14 elements"},
      {error_of<Guild>,
       R"([1,"G",null,null,null,"member",false,false,null,true,null,{"used_bytes":1,"reserved_bytes":0}])",
       "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.read(r.text), r.error);
  }
}

}  // namespace
}  // namespace dl::records
