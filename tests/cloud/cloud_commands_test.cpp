// The cloud-library and guild commands through the dispatcher, against the
// fake service: what each one sends, what it answers, and how it fails.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>

#include "cloud/command_fixture.hpp"
#include "commands/export_dialog.hpp"
#include "commands/folder_dialog.hpp"
#include "platform/dialog/dialog.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dl::testing::FakeReply;
using dl::testing::FakeRequest;
using testing::Answer;

// Smallest guild object the guild commands accept here. Whole-answer comparisons are not made
// against it, so the tests that use it check success and the request, not how a guild is written
// back.
constexpr const char* kGuild =
    R"({"id":12,"name":"Lanterns","role":"owner","is_owner":true,"can_delete_recordings":true,)"
    R"("storage":{"used_bytes":0,"reserved_bytes":0}})";
// Serves both as the single answer to a role change and as one item of a member page.
constexpr const char* kMember = R"({"user_id":5,"name":"Bo","role":"member"})";
// Serves both as the answer to creating or revoking an invite and as one item of an invite page.
constexpr const char* kInvite =
    R"({"id":3,"code":"abc","url":"https://dusklanterns.app/i/abc","role":"member","uses":0,)"
    R"("status":"active","created_at":"2024-01-01T00:00:00Z"})";
// Answer for the commands that return one recording: update, lock, detail, clip and shared link.
constexpr const char* kRecording =
    R"({"id":"rec-1","status":"ready","is_public":false,"content_type":"raid","share_url":"s"})";

// Adds to the shared fixture what these tests need beyond sending commands: removal of scripted
// dialogs and a way to read rows back as text.
class CloudCommandTest : public testing::CommandFixture {
 protected:
  // The dialogs are installed through free functions, so they would outlive the test object. They
  // are cleared before the base teardown so that a later test cannot reach a dialog, or a lambda
  // holding a reference to a local of a finished test.
  void TearDown() override {
    set_export_dialogs(nullptr);
    set_folder_dialog(nullptr);
    CommandFixture::TearDown();
  }

  // Flattens a whole result into one string, columns joined by "|" and rows by ";", so one
  // comparison covers values, row count and order. Two rows of two columns read "a|c1;b|kept". No
  // rows give an empty string. Queries with more than one row need an ORDER BY for a stable
  // result.
  std::string query_text(const std::string& text) {
    // The guard is taken first and so released last, after the statement is finalized. It is held
    // until the function returns, so the connection stays locked for the whole read.
    auto guard = state_->db->lock();
    sqlite3_stmt* statement = nullptr;
    // The -1 lets SQLite read up to the terminating zero. If the text cannot be prepared, the
    // statement stays null, the loop does not run and the result is an empty string.
    sqlite3_prepare_v2((*guard)->connection.get(), text.c_str(), -1, &statement, nullptr);
    std::string out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (!out.empty()) out += ";";
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // SQLite returns a null pointer for a NULL column, and a std::string must not be built
        // from one, hence the word "NULL" in its place. The pointer is valid only until the next
        // step, so the text is copied here.
        const auto* cell = sqlite3_column_text(statement, i);
        out += (i ? "|" : "") + std::string(cell ? reinterpret_cast<const char*>(cell) : "NULL");
      }
    }
    // Finalizing while the guard still holds the connection frees the statement; finalizing a null
    // statement does nothing.
    sqlite3_finalize(statement);
    return out;
  }
};

// Reads the error kind out of an answer. Answers that are not JSON objects, such as null or the
// plain "invalid args" strings, give "", so a comparison with "api" or "decode" fails cleanly
// instead of dereferencing a missing value.
std::string kind_of(const Answer& answer) {
  auto value = json::parse(answer.json);
  if (!value || !value->is_object() || !value->find("kind")) return "";
  return value->find("kind")->as_string();
}

// Signed out, every command that acts for the user answers not_logged_in
// before it looks at its ids, and sends nothing.
TEST_F(CloudCommandTest, SignedOutCommandsSendNothing) {
  // Several ids here are deliberately malformed: "bad/id", "", "a_b", ".", "a/b". A signed-in user
  // gets a decode error for such ids in the test on text ids, so getting not_logged_in here shows
  // that the sign-in check comes first.
  const std::pair<const char*, const char*> cases[] = {
      {"cloud_recording_detail", R"({"recordingId":"bad/id"})"},
      {"cloud_update_recording", R"({"cloudId":"","isPublic":true})"},
      {"cloud_set_recording_locked", R"({"cloudId":"x_y","locked":true})"},
      {"cloud_playback_url", R"({"recordingId":"."})"},
      {"cloud_delete_recording", R"({"cloudId":"a/b"})"},
      {"cloud_bulk_delete_recordings", R"({"cloudIds":["a"]})"},
      {"cloud_clip",
       R"({"recordingId":"a_b","startSecs":1,"endSecs":2,"title":"t","isPublic":false})"},
      {"cloud_open_shared", R"({"link":"https://x/watch/abc"})"},
      {"find_wcl_link",
       R"({"id":"l","name":"n","realm":"r","region":"eu","encounterId":1,"startedAt":2})"},
      {"cloud_list_recordings", "{}"},
      {"cloud_list_own_recordings", "{}"},
      {"cloud_create_guild", R"({"name":"g"})"},
      {"cloud_delete_guild", R"({"guildId":1})"},
      {"cloud_remove_guild_member", R"({"guildId":1,"userId":2})"},
      {"cloud_join_guild", R"({"code":"c"})"},
      {"cloud_leave_guild", R"({"guildId":1})"},
      {"cloud_guild_members", R"({"guildId":1})"},
      {"cloud_set_guild_member_role", R"({"guildId":1,"userId":2,"leader":true})"},
      {"cloud_set_guild_member_downloads", R"({"guildId":1,"enabled":true})"},
      {"cloud_transfer_guild", R"({"guildId":1,"userId":2})"},
      {"cloud_guild_cleanup_rules", R"({"guildId":1})"},
      {"cloud_save_guild_cleanup_rules", R"({"guildId":1,"rules":[]})"},
      {"cloud_preview_guild_cleanup", R"({"guildId":1,"rules":[]})"},
      {"cloud_guild_upload_rules", R"({"guildId":1})"},
      {"cloud_save_guild_upload_rules", R"({"guildId":1})"},
      {"cloud_guild_views", R"({"guildId":1})"},
      {"cloud_publish_guild_view", R"({"guildId":1,"view":{"id":"a.b"}})"},
      {"cloud_delete_guild_view", R"({"guildId":1,"viewId":"a/b"})"},
      {"cloud_rename_guild", R"({"guildId":1,"name":"n"})"},
      {"cloud_set_guild_color", R"({"guildId":1})"},
      {"cloud_remove_guild_logo", R"({"guildId":1})"},
      {"cloud_create_guild_invite", R"({"guildId":1,"invite":{"role":"member"}})"},
      {"cloud_guild_invites", R"({"guildId":1})"},
      {"cloud_revoke_guild_invite", R"({"guildId":1,"inviteId":3})"},
      {"cloud_share_link", R"({"recordingId":"a_b"})"},
  };
  for (const auto& [name, args] : cases) {
    const Answer answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    // The full text is compared, which also pins the order of the error's keys and that unused
    // ones are written as null rather than left out.
    EXPECT_EQ(answer.json,
              R"({"kind":"not_logged_in","code":null,"status":null,"message":"not_logged_in",)"
              R"("details":null,"request_id":null})")
        << name;
  }
  // Checked once after the loop: the count covers all the commands together, so a single stray
  // request from one of them fails the test.
  EXPECT_EQ(service_->requests().size(), 0u);
}

TEST_F(CloudCommandTest, ArgumentsOfTheWrongTypeAreRefusedAsPlainStrings) {
  // Signing in first rules out not_logged_in, so the refusal can only come from reading the
  // arguments.
  sign_in();
  // The numbers sit just outside their types: 9223372036854775808 is one more than a signed 64-bit
  // integer holds, and 4294967296 one more than an unsigned 32-bit one. Text such as "12" or
  // "true" is not converted, and 12.5 is not rounded. Nested objects are checked too: a rule's
  // fields and the invite's missing role are refused in the same way, as is a missing name.
  const std::pair<const char*, const char*> cases[] = {
      {"cloud_delete_guild", R"({"guildId":"12"})"},
      {"cloud_delete_guild", R"({"guildId":12.5})"},
      {"cloud_leave_guild", R"({"guildId":9223372036854775808})"},
      {"cloud_update_recording", R"({"cloudId":"a","isPublic":true,"shareDays":-1})"},
      {"cloud_update_recording", R"({"cloudId":"a","isPublic":true,"shareDays":4294967296})"},
      {"cloud_list_recordings", R"({"limit":-1})"},
      {"cloud_list_recordings", R"({"limit":2.5})"},
      {"cloud_save_guild_cleanup_rules",
       R"({"guildId":1,"rules":[{"enabled":"true","content":"all","result":"all","older_than_days":3}]})"},
      {"cloud_preview_guild_cleanup",
       R"({"guildId":1,"rules":[{"enabled":true,"content":"all","result":"all","older_than_days":-1}]})"},
      {"cloud_create_guild_invite", R"({"guildId":1,"invite":{"note":"x"}})"},
      {"cloud_delete_guild_view", R"({"guildId":1,"viewId":5})"},
      {"cloud_gamedata_spells", R"({"ids":[-1],"lang":"en"})"},
      {"cloud_create_guild", R"({})"},
  };
  for (const auto& [name, args] : cases) {
    const Answer answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name << " " << args;
    // rfind with position 0 is a prefix test. The leading escaped quote shows that the answer is a
    // JSON string and not an error object; the rest of the message differs by argument and is left
    // open.
    EXPECT_EQ(answer.json.rfind("\"invalid args `", 0), 0u)
        << name << " " << args << " " << answer.json;
  }
  EXPECT_EQ(service_->requests().size(), 0u);
}

TEST_F(CloudCommandTest, TextIdsThatCannotGoIntoAPathAreRefused) {
  // Without a session the answer would be not_logged_in before the id is looked at.
  sign_in();
  // One character more than the 64 that RequestsCarryTheirPathsQueriesAndBodies sends
  // successfully, so the two tests together fix the limit.
  const std::string long_id(65, 'a');
  // Too long, empty, and three with a character that is not allowed: underscore, dot and slash. A
  // hyphen is accepted, as "rec-1" in the other tests shows.
  const std::string cases[] = {R"({"recordingId":")" + long_id + R"("})", R"({"recordingId":""})",
                               R"({"recordingId":"a_b"})", R"({"recordingId":"a.b"})",
                               R"({"recordingId":"a/b"})"};
  for (const std::string& args : cases) {
    // Three commands that put the id into a path must give the same decode error, so a command
    // that skips the check stands out by name.
    for (const char* name : {"cloud_recording_detail", "cloud_playback_url", "cloud_share_link"}) {
      const Answer answer = call(name, args);
      EXPECT_EQ(answer.json,
                R"({"kind":"decode","code":null,"status":null,"message":"decode: invalid id",)"
                R"("details":null,"request_id":null})")
          << name << " " << args;
    }
  }
  // The view's own id ends up in the path, so it has to be present, be text and pass the id check.
  // These values are well-typed arguments as far as the dispatcher goes: the failure is a decode
  // error object, not an "invalid args" string.
  for (const char* view : {R"({"id":5})", R"({"id":"a.b"})", R"({"name":"x"})", "[1]", "null"}) {
    const Answer answer =
        call("cloud_publish_guild_view", std::string(R"({"guildId":1,"view":)") + view + "}");
    EXPECT_EQ(kind_of(answer), "decode") << view << " " << answer.json;
  }
  EXPECT_EQ(service_->requests().size(), 0u);
}

// What each command sends: method, path, query and body.
TEST_F(CloudCommandTest, RequestsCarryTheirPathsQueriesAndBodies) {
  sign_in();
  // One row is one call: the command and its arguments, then the request it must produce, then
  // what the service replies.
  struct Case {
    const char* command;
    // Input is tidied before it is sent. Names, codes, titles, notes and links lose surrounding
    // white space, including the wide space U+3000, while inner spaces stay: " ab cd " becomes "ab
    // cd". A page limit is clamped, so 0 becomes 1 and 4294967295 becomes 200.
    const char* args;
    const char* method;
    // Null stands for the path of the 64-character id, which is built at run time and so cannot be
    // a literal in the table.
    const char* path;
    // Compared in encoded form: "+" becomes %2B, "/" becomes %2F and a space becomes "+". The
    // cursor is opaque and is not trimmed, so "a+b/c= " keeps its last space as a closing "+". An
    // empty cursor or a blank changedSince is left out altogether.
    const char* query;
    // Empty means that no body is sent. Otherwise the exact text counts, including key order and
    // whether an unset value is written as null or omitted: for an update guild_id is sent as
    // null, while share_days and analysis_public are dropped. Zero is a value and not an absence,
    // so "shareDays":0 is sent.
    const char* body;
    std::string reply;  // the "data" of the answer
  };
  const std::string guild = kGuild;
  // The shortest answer that saving cleanup rules accepts: the list has to be there, the details
  // of the last run may be missing.
  const std::string rules = R"({"rules":[]})";
  // The longest id that is still accepted; 65 characters are refused in the test on text ids.
  const std::string id64(64, 'z');
  // Needs a name of its own because the table keeps only the pointer from c_str(), which must stay
  // valid until the loop is done.
  const std::string detail_args = R"({"recordingId":")" + id64 + R"("})";
  // Clip times become whole milliseconds, never below zero: -3 s gives 0, 10.0004 s gives 10000
  // and 2.0005 s rounds up to 2001. A cleanup rule may come as an object or as an array in the
  // order id, enabled, content, result, older_than_days, so [7,false,"clip","failure",14] is the
  // rule with id 7. Unknown keys such as "note" in a rule or "extra" in an invite are dropped,
  // whereas a published view is passed on whole with its keys sorted.
  const Case cases[] = {
      {"cloud_update_recording", R"({"cloudId":"rec-1","isPublic":true})", "PATCH",
       "/api/v1/recordings/rec-1", "", R"({"guild_id":null,"is_public":true})", kRecording},
      {"cloud_update_recording",
       R"({"cloudId":"rec-1","isPublic":false,"guildId":-4,"shareDays":0,"analysisPublic":null})",
       "PATCH", "/api/v1/recordings/rec-1", "",
       R"({"guild_id":-4,"is_public":false,"share_days":0})", kRecording},
      {"cloud_update_recording",
       R"({"cloudId":"rec-1","isPublic":false,"guildId":0,"analysisPublic":true})", "PATCH",
       "/api/v1/recordings/rec-1", "", R"({"analysis_public":true,"guild_id":0,"is_public":false})",
       kRecording},
      {"cloud_set_recording_locked", R"({"cloudId":"rec-1","locked":true})", "PATCH",
       "/api/v1/recordings/rec-1", "", R"({"locked":true})", kRecording},
      {"cloud_recording_detail", detail_args.c_str(), "GET", nullptr, "include=meta", "",
       kRecording},
      {"cloud_clip",
       R"({"recordingId":"rec-1","startSecs":-3,"endSecs":10.0004,"title":"  a  ","isPublic":true})",
       "POST", "/api/v1/recordings/rec-1/clips", "",
       R"({"end_ms":10000,"guild_id":null,"is_public":true,"start_ms":0,"title":"a"})", kRecording},
      {"cloud_clip",
       R"({"recordingId":"rec-1","startSecs":1,"endSecs":2.0005,"title":"   ","guildId":7,"isPublic":false})",
       "POST", "/api/v1/recordings/rec-1/clips", "",
       R"({"end_ms":2001,"guild_id":7,"is_public":false,"start_ms":1000,"title":null})",
       kRecording},
      {"cloud_open_shared", R"({"link":"  https://any.host/watch/abc-1//  "})", "GET",
       "/api/v1/recordings/abc-1", "include=meta", "", kRecording},
      {"cloud_open_shared", R"({"link":"dusklanterns://watch/abc-2/"})", "GET",
       "/api/v1/recordings/abc-2", "include=meta", "", kRecording},
      {"cloud_list_recordings", "{}", "GET", "/api/v1/recordings", "limit=200", "", ""},
      {"cloud_list_recordings", R"({"limit":0,"cursor":"","changedSince":"   "})", "GET",
       "/api/v1/recordings", "limit=1", "", ""},
      {"cloud_list_recordings",
       R"({"limit":4294967295,"cursor":"a+b/c= ","changedSince":" 2024-01-01T00:00:00Z "})", "GET",
       "/api/v1/recordings",
       "limit=200&cursor=a%2Bb%2Fc%3D+&changed_since=2024-01-01T00%3A00%3A00Z", "", ""},
      {"cloud_gamedata_spells", R"({"ids":[17,8936,17],"lang":"en"})", "GET",
       "/api/v1/gamedata/spells", "ids=17%2C8936%2C17&lang=en", "", "{}"},
      {"cloud_gamedata_spells", R"({"ids":[],"lang":"de","spec":0})", "GET",
       "/api/v1/gamedata/spells", "ids=&lang=de&spec=0", "", "null"},
      {"cloud_gamedata_manifest", R"({"lang":"pt br"})", "GET", "/api/v1/gamedata/manifest",
       "lang=pt+br", "", R"({"build":null,"icon_base":"https://x/","files":[]})"},
      {"cloud_share_link", R"({"recordingId":"rec-1"})", "GET", "/api/v1/recordings/rec-1/share",
       "", "", R"({"url":"https://dusklanterns.app/watch/rec-1","expires_at":null})"},
      {"cloud_create_guild", R"({"name":" \u3000Lanterns \n"})", "POST", "/api/v1/guilds", "",
       R"({"name":"Lanterns"})", guild},
      {"cloud_join_guild", R"({"code":"\t ab cd \n"})", "POST", "/api/v1/guilds/join", "",
       R"({"invite_code":"ab cd"})", guild},
      {"cloud_set_guild_member_role", R"({"guildId":-5,"userId":9,"leader":false})", "PUT",
       "/api/v1/guilds/-5/members/9/role", "", R"({"role":"member"})", kMember},
      {"cloud_set_guild_member_downloads", R"({"guildId":12,"enabled":false})", "PUT",
       "/api/v1/guilds/12/member-downloads", "", R"({"enabled":false})", guild},
      {"cloud_transfer_guild", R"({"guildId":12,"userId":9})", "POST", "/api/v1/guilds/12/transfer",
       "", R"({"user_id":9})", guild},
      {"cloud_save_guild_cleanup_rules",
       R"({"guildId":12,"rules":[{"id":null,"enabled":true,"content":"raid","result":"all","older_than_days":30,"note":"x"},[7,false,"clip","failure",14]]})",
       "PUT", "/api/v1/guilds/12/cleanup-rules", "",
       R"({"rules":[{"content":"raid","enabled":true,"older_than_days":30,"result":"all"},{"content":"clip","enabled":false,"id":7,"older_than_days":14,"result":"failure"}]})",
       rules},
      {"cloud_preview_guild_cleanup", R"({"guildId":12,"rules":[]})", "POST",
       "/api/v1/guilds/12/cleanup-rules/preview", "", R"({"rules":[]})",
       R"({"count":1,"size_bytes":2,"locked_skipped":3})"},
      {"cloud_save_guild_upload_rules", R"({"guildId":12})", "PUT",
       "/api/v1/guilds/12/upload-rules", "", R"({"permissions":null,"user_id":null})",
       R"({"user_id":null,"upload_permissions":null})"},
      {"cloud_publish_guild_view", R"({"guildId":12,"view":{"name":"v","id":"view-1","n":1.5}})",
       "PUT", "/api/v1/guilds/12/views/view-1", "", R"({"id":"view-1","n":1.5,"name":"v"})",
       "null"},
      {"cloud_rename_guild", R"({"guildId":12,"name":"  New \t"})", "PATCH", "/api/v1/guilds/12",
       "", R"({"name":"New"})", guild},
      {"cloud_set_guild_color", R"({"guildId":-5})", "PUT", "/api/v1/guilds/-5/color", "",
       R"({"color":null})", guild},
      {"cloud_set_guild_color", R"({"guildId":12,"color":"#1A2B3C"})", "PUT",
       "/api/v1/guilds/12/color", "", R"({"color":"#1A2B3C"})", guild},
      {"cloud_create_guild_invite",
       R"({"guildId":12,"invite":{"role":"leader","max_uses":0,"note":"  hi  ","extra":1}})",
       "POST", "/api/v1/guilds/12/invites", "",
       R"({"role":"leader","max_uses":0,"expires_at":null,"upload_permissions":null,"note":"hi"})",
       kInvite},
      {"cloud_revoke_guild_invite", R"({"guildId":12,"inviteId":3})", "DELETE",
       "/api/v1/guilds/12/invites/3", "", "", kInvite},
      {"cloud_delete_guild", R"({"guildId":12})", "DELETE", "/api/v1/guilds/12", "", "", "null"},
      {"cloud_leave_guild", R"({"guildId":12})", "POST", "/api/v1/guilds/12/leave", "", "", "null"},
      {"cloud_remove_guild_member", R"({"guildId":12,"userId":5})", "DELETE",
       "/api/v1/guilds/12/members/5", "", "", "null"},
      {"cloud_delete_guild_view", R"({"guildId":12,"viewId":"view-1"})", "DELETE",
       "/api/v1/guilds/12/views/view-1", "", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const std::string path = c.path ? c.path : "/api/v1/recordings/" + id64;
    // The recordings listing needs an array with paging data beside it, and its rows leave the
    // reply field empty; the other commands read a single "data" value.
    const bool page = std::string(c.command) == "cloud_list_recordings";
    const std::string reply =
        page ? R"({"data":[],"meta":{"next_cursor":""}})" : R"({"data":)" + c.reply + "}";
    // The reply has to be queued before the call, which runs to its end and takes the reply on the
    // way.
    service_->push(c.method, path, FakeReply::json(reply));
    // Several rows share a method and path, for example the updates of "rec-1", so the check is on
    // growth by one and not on a fixed count.
    const std::size_t before = service_->requests_to(c.method, path).size();
    const Answer answer = call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << answer.json;
    const auto sent = service_->requests_to(c.method, path);
    // Must stop the test on failure, since back() on an empty list is undefined. Exactly one more
    // request also shows that a successful call is not repeated.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().query, c.query);
    EXPECT_EQ(sent.back().body, c.body);
    // Looks at the first character, so it is true for a non-empty body. Requests without a body
    // are not checked for a content type.
    if (*c.body) {
      EXPECT_EQ(sent.back().header("content-type"), "application/json");
    }
    // The game data commands send no authorization header even though a user is signed in here;
    // the other commands in the table must send one.
    const bool anonymous = std::string(c.command).rfind("cloud_gamedata_", 0) == 0;
    EXPECT_EQ(sent.back().header("authorization").has_value(), !anonymous);
    // The service marks the last page with an empty cursor, and the command turns that into null,
    // so callers have one form to test for.
    if (page) {
      EXPECT_EQ(answer.json, R"({"data":[],"meta":{"next_cursor":null}})");
    }
  }
}

// Each guild command hands the service's refusal on unchanged.
TEST_F(CloudCommandTest, GuildCommandsPassTheServiceErrorThrough) {
  sign_in();
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* path;
  };
  // Each pair of method and path occurs once in this table. The count of exactly one request below
  // covers the whole test, so a second row with the same pair would fail it.
  const Case cases[] = {
      {"cloud_create_guild", R"({"name":"g"})", "POST", "/api/v1/guilds"},
      {"cloud_delete_guild", R"({"guildId":3})", "DELETE", "/api/v1/guilds/3"},
      {"cloud_remove_guild_member", R"({"guildId":3,"userId":4})", "DELETE",
       "/api/v1/guilds/3/members/4"},
      {"cloud_join_guild", R"({"code":"c"})", "POST", "/api/v1/guilds/join"},
      {"cloud_leave_guild", R"({"guildId":3})", "POST", "/api/v1/guilds/3/leave"},
      {"cloud_guild_members", R"({"guildId":3})", "GET", "/api/v1/guilds/3/members"},
      {"cloud_set_guild_member_role", R"({"guildId":3,"userId":4,"leader":true})", "PUT",
       "/api/v1/guilds/3/members/4/role"},
      {"cloud_set_guild_member_downloads", R"({"guildId":3,"enabled":true})", "PUT",
       "/api/v1/guilds/3/member-downloads"},
      {"cloud_transfer_guild", R"({"guildId":3,"userId":4})", "POST", "/api/v1/guilds/3/transfer"},
      {"cloud_guild_cleanup_rules", R"({"guildId":3})", "GET", "/api/v1/guilds/3/cleanup-rules"},
      {"cloud_save_guild_cleanup_rules", R"({"guildId":3,"rules":[]})", "PUT",
       "/api/v1/guilds/3/cleanup-rules"},
      {"cloud_preview_guild_cleanup", R"({"guildId":3,"rules":[]})", "POST",
       "/api/v1/guilds/3/cleanup-rules/preview"},
      {"cloud_guild_upload_rules", R"({"guildId":3})", "GET", "/api/v1/guilds/3/upload-rules"},
      {"cloud_save_guild_upload_rules", R"({"guildId":3,"userId":4})", "PUT",
       "/api/v1/guilds/3/upload-rules"},
      {"cloud_guild_views", R"({"guildId":3})", "GET", "/api/v1/guilds/3/views"},
      {"cloud_publish_guild_view", R"({"guildId":3,"view":{"id":"v"}})", "PUT",
       "/api/v1/guilds/3/views/v"},
      {"cloud_delete_guild_view", R"({"guildId":3,"viewId":"v"})", "DELETE",
       "/api/v1/guilds/3/views/v"},
      {"cloud_rename_guild", R"({"guildId":3,"name":"n"})", "PATCH", "/api/v1/guilds/3"},
      {"cloud_set_guild_color", R"({"guildId":3,"color":null})", "PUT", "/api/v1/guilds/3/color"},
      {"cloud_remove_guild_logo", R"({"guildId":3})", "DELETE", "/api/v1/guilds/3/logo"},
      {"cloud_create_guild_invite", R"({"guildId":3,"invite":{"role":"member"}})", "POST",
       "/api/v1/guilds/3/invites"},
      {"cloud_guild_invites", R"({"guildId":3})", "GET", "/api/v1/guilds/3/invites"},
      {"cloud_revoke_guild_invite", R"({"guildId":3,"inviteId":9})", "DELETE",
       "/api/v1/guilds/3/invites/9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The parts of the refusal move to new places: "error" becomes "code", the HTTP status becomes
    // "status", and message and details are taken over as they are.
    FakeReply refusal = FakeReply::json(
        R"({"error":"cannot_remove_owner","message":"Nope.","details":{"member":4}})", 409);
    // The request id comes from this header and not from the body, and reappears as "request_id"
    // in the answer.
    refusal.header("x-request-id", "req-77");
    service_->push(c.method, c.path, refusal);
    const Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    // Comparing the full text shows that nothing is added, translated or lost on the way,
    // including the nested details object.
    EXPECT_EQ(answer.json,
              R"({"kind":"api","code":"cannot_remove_owner","status":409,"message":"Nope.",)"
              R"("details":{"member":4},"request_id":"req-77"})");
    // Not transient: one request only, also for the repeating commands.
    EXPECT_EQ(service_->requests_to(c.method, c.path).size(), 1u);
  }
}

TEST_F(CloudCommandTest, CreatingCommandsRepeatWithTheSameKeyOnlyWhenTransient) {
  sign_in();
  // The first attempt ends in a transport fault instead of an answer, so the caller cannot know
  // whether the guild was created. That is the case in which a repeat needs the same key.
  service_->push("POST", "/api/v1/guilds", FakeReply::with_fault(FakeReply::Fault::Cut));
  service_->push("POST", "/api/v1/guilds", FakeReply::data(kGuild));
  const Answer created = call("cloud_create_guild", R"({"name":"Lanterns"})");
  EXPECT_TRUE(created.ok) << created.json;
  const auto sent = service_->requests_to("POST", "/api/v1/guilds");
  // Asserted because the entries are indexed below; two means one failed attempt and one repeat.
  ASSERT_EQ(sent.size(), 2u);
  // The header has to exist before its value is dereferenced in the next check.
  ASSERT_TRUE(sent[0].header("idempotency-key"));
  EXPECT_EQ(sent[0].header("idempotency-key")->size(), 36u);
  // An equal key with an equal body lets the service recognise the second request as the same
  // creation, so that a repeat does not make a second guild.
  EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
  EXPECT_EQ(sent[0].body, sent[1].body);

  // A wait the service asks for beyond 60 s ends the call at once.
  service_->push(
      "POST", "/api/v1/guilds/12/transfer",
      FakeReply::json(R"({"error":"rate_limited","message":"slow","details":{"retry_after_s":90}})",
                      429));
  // The reply asks for 90 s, which is over the limit, so the error is returned without a wait and
  // without a second request. Waiting here would also stall the test.
  const Answer limited = call("cloud_transfer_guild", R"({"guildId":12,"userId":4})");
  EXPECT_EQ(kind_of(limited), "api");
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/guilds/12/transfer").size(), 1u);

  // A new call draws a new key.
  service_->push("POST", "/api/v1/guilds", FakeReply::data(kGuild));
  EXPECT_TRUE(call("cloud_create_guild", R"({"name":"Other"})").ok);
  const auto all = service_->requests_to("POST", "/api/v1/guilds");
  // Two requests from the first call and one from this one, so index 2 is the new call and index 0
  // the old one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[2].header("idempotency-key"), all[0].header("idempotency-key"));
}

TEST_F(CloudCommandTest, ListingsFollowCursorsAndFailAsAWhole) {
  sign_in();
  // Both listings go through the same steps, and their path and command name differ only in this
  // word, which is why one loop can cover them.
  for (const char* kind : {"members", "invites"}) {
    SCOPED_TRACE(kind);
    const std::string path = std::string("/api/v1/guilds/12/") + kind;
    const std::string item = std::string(kind) == "members" ? kMember : kInvite;
    // The first page has one item and a cursor, the second two items and an empty cursor, which
    // ends the listing. The command joins them, so the answer is a plain array of 1 + 2 = 3 items
    // without paging data.
    service_->push(
        "GET", path,
        FakeReply::json(R"({"data":[)" + item + R"(],"meta":{"next_cursor":"a+b/c= d"}})"));
    service_->push(
        "GET", path,
        FakeReply::json(R"({"data":[)" + item + "," + item + R"(],"meta":{"next_cursor":""}})"));
    const Answer listed = call(std::string("cloud_guild_") + kind, R"({"guildId":12})");
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(json::parse(listed.json)->as_array().size(), 3u);
    auto sent = service_->requests_to("GET", path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].query, "limit=200");
    // The cursor is handed back as received apart from the query encoding: "a+b/c= d" turns into
    // "a%2Bb%2Fc%3D+d". The limit is repeated on the following page.
    EXPECT_EQ(sent[1].query, "limit=200&cursor=a%2Bb%2Fc%3D+d");

    // A failure on the third page answers the error alone.
    service_->push("GET", path,
                   FakeReply::json(R"({"data":[)" + item + R"(],"meta":{"next_cursor":"1"}})"));
    service_->push("GET", path,
                   FakeReply::json(R"({"data":[)" + item + R"(],"meta":{"next_cursor":"2"}})"));
    // Two good pages have been read by the time this one fails. Their items are dropped, because a
    // shortened list would look like a complete one to the caller.
    service_->push("GET", path, FakeReply::error(404, "not_found", "gone"));
    const Answer failed = call(std::string("cloud_guild_") + kind, R"({"guildId":12})");
    EXPECT_EQ(kind_of(failed), "api") << failed.json;
  }
  // A cursor on every page stops after 50 pages.
  service_->route("GET", "/api/v1/guilds/13/members", [](const FakeRequest&) {
    return FakeReply::json(std::string(R"({"data":[)") + kMember +
                           R"(],"meta":{"next_cursor":"more"}})");
  });
  const Answer capped = call("cloud_guild_members", R"({"guildId":13})");
  // Reaching the cap is not an error: the call succeeds with what it has, one member from each of
  // 50 pages.
  ASSERT_TRUE(capped.ok);
  EXPECT_EQ(json::parse(capped.json)->as_array().size(), 50u);
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/guilds/13/members").size(), 50u);
}

TEST_F(CloudCommandTest, PlaybackAddressesAreVetted) {
  sign_in();
  // The expected text is JSON, quotes included, so that null fits the same column. Surrounding
  // spaces are removed and an upper-case scheme is accepted and kept as written. Plain http is
  // refused, as are hosts that merely contain the right name or end in it without a dot before it.
  const std::pair<const char*, const char*> cases[] = {
      {" HTTPS://media.dusklanterns.net/v/1.m3u8 ", "\"HTTPS://media.dusklanterns.net/v/1.m3u8\""},
      {"https://eu.cdn.dusklanterns.net/a", "\"https://eu.cdn.dusklanterns.net/a\""},
      {"http://media.dusklanterns.net/v", "null"},
      {"https://evilmedia.dusklanterns.net.example/v", "null"},
      {"https://notdusklanterns.net/v", "null"},
  };
  for (const auto& [url, expected] : cases) {
    service_->push("GET", "/api/v1/recordings/rec-1/playback",
                   FakeReply::data(std::string(R"({"url":")") + url +
                                   R"(","kind":"hls","expires_at":"soon"})"));
    const Answer answer = call("cloud_playback_url", R"({"recordingId":"rec-1"})");
    // A refused address only blanks "url"; the call still answers with the kind and the expiry.
    EXPECT_EQ(answer.json,
              std::string(R"({"url":)") + expected + R"(,"kind":"hls","expires_at":"soon"})")
        << url;
  }
}

TEST_F(CloudCommandTest, DeletionAbortsTheUploadOfAConflictAndUnlinksRows) {
  sign_in();
  // This row is linked to the recording being deleted, so its link must go.
  sql("INSERT INTO recordings (id, title, content_type, started_at, cloud_record_id) "
      "VALUES ('l1', 't', 'raid', 1, 'rec-1')");
  // This row is linked to another recording, but its unfinished upload belongs to "rec-1". It must
  // lose the upload and its offset of 500, yet keep its own link.
  sql("INSERT INTO recordings (id, title, content_type, started_at, cloud_record_id, upload_id, "
      "upload_offset) "
      "VALUES ('l2', 't', 'raid', 2, 'other', 'rec-1', 500)");
  // The service refuses because an upload is still running and names it in the details. The
  // command then aborts "up-9" and counts the deletion as done.
  service_->push(
      "DELETE", "/api/v1/recordings/rec-1",
      FakeReply::json(R"({"error":"conflict","message":"busy","details":{"upload_id":"up-9"}})",
                      409));
  service_->push("POST", "/api/v1/uploads/up-9/abort", FakeReply::json("{}"));
  // Taken after the inserts, so the difference below comes from the command alone.
  const std::uint64_t before = revision();
  EXPECT_EQ(call("cloud_delete_recording", R"({"cloudId":"rec-1"})").json, "null");
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/uploads/up-9/abort").size(), 1u);
  EXPECT_EQ(query_text(
                "SELECT id, cloud_record_id, upload_id, upload_offset FROM recordings ORDER BY id"),
            "l1|NULL|NULL|NULL;l2|other|NULL|NULL");
  // Two rows changed, but the revision moves once: the clean-up counts as a single change.
  EXPECT_EQ(revision(), before + 1);

  // A conflict without a usable upload id is the answer itself.
  for (const char* details : {"null", R"({"upload_id":5})", R"({"upload_id":""})"}) {
    service_->push(
        "DELETE", "/api/v1/recordings/rec-2",
        FakeReply::json(
            std::string(R"({"error":"conflict","message":"busy","details":)") + details + "}",
            409));
    const Answer answer = call("cloud_delete_recording", R"({"cloudId":"rec-2"})");
    EXPECT_EQ(kind_of(answer), "api") << details;
  }
  // Still the one abort from the first part, so none of the three conflicts above led to another
  // one for that upload.
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/uploads/up-9/abort").size(), 1u);

  // Bulk: a freed conflict joins "deleted", other failures stay.
  sql("UPDATE recordings SET cloud_record_id = 'b1' WHERE id = 'l1'");
  // A failure in a bulk answer carries no upload id, so the abort for "b1" goes out under the
  // recording's own id. "b2" failed for another reason, which is passed on even though its code is
  // not a known one.
  service_->push(
      "DELETE", "/api/v1/recordings",
      FakeReply::data(
          R"({"deleted":["b0"],"failed":[{"id":"b1","error":"conflict"},{"id":"b2","error":"weird_code"}]})"));
  service_->push("POST", "/api/v1/uploads/b1/abort", FakeReply::json("{}"));
  const Answer bulk = call("cloud_bulk_delete_recordings", R"({"cloudIds":["b0","b1","b2"]})");
  // The freed id is appended after those the service deleted itself and disappears from "failed".
  EXPECT_EQ(bulk.json, R"({"deleted":["b0","b1"],"failed":[{"id":"b2","error":"weird_code"}]})");
  EXPECT_EQ(service_->requests_to("DELETE", "/api/v1/recordings").back().body,
            R"({"ids":["b0","b1","b2"]})");
  // The local link has to go for an id freed through an abort as well, not just for those the
  // service reported as deleted.
  EXPECT_EQ(query_text("SELECT cloud_record_id FROM recordings WHERE id = 'l1'"), "NULL");
}

TEST_F(CloudCommandTest, RelinkAndClearChangeOnlyWhatTheyShould) {
  // Nobody signs in during this test: relinking and clearing work on the local table alone. Row
  // "a" starts without a link and row "b" already has one.
  sql("INSERT INTO recordings (id, title, content_type, started_at) VALUES ('a', 't', 'raid', 1)");
  sql("INSERT INTO recordings (id, title, content_type, started_at, cloud_record_id) VALUES ('b', "
      "'t', 'raid', 2, 'kept')");
  const std::uint64_t before = revision();
  // Pairs may be objects or two-element arrays. The first pair links "a" to "c1"; the second finds
  // "a" linked already and changes nothing, "b" keeps its link for the same reason, and "nobody"
  // matches no row. The answer is the number of rows changed, here 1.
  EXPECT_EQ(
      call(
          "cloud_relink_recordings",
          R"({"pairs":[{"local_id":"a","cloud_id":"c1"},["a","c2"],{"local_id":"b","cloud_id":"c3"},{"local_id":"nobody","cloud_id":"c4"}]})")
          .json,
      "1");
  EXPECT_EQ(query_text("SELECT id, cloud_record_id FROM recordings ORDER BY id"), "a|c1;b|kept");
  // Four pairs and one change raise the revision once.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(call("cloud_clear_stale_ids", R"({"cloudIds":["x","y","kept"]})").json, "null");
  EXPECT_EQ(query_text("SELECT id, cloud_record_id FROM recordings ORDER BY id"), "a|c1;b|NULL");
  // One step from the relink plus three from the clearing, one for each id given, although "x" and
  // "y" match no row.
  EXPECT_EQ(revision(), before + 4);
  // Signed out, a match of unknown rows answers without asking anyone.
  EXPECT_EQ(call("cloud_match_pulls", R"({"items":[{"local_id":"nobody"}]})").json,
            R"({"matches":[]})");
  EXPECT_EQ(service_->requests().size(), 0u);
}

TEST_F(CloudCommandTest, MatchPullsDescribesRowsNewestFirstInBatches) {
  sign_in();
  // The two rows cover both readings of the difficulty column: for mythic_plus the 12 is the key
  // level, for a raid the 16 is a named difficulty. One row has an end time and the other has
  // none.
  sql("INSERT INTO recordings (id, title, content_type, started_at, ended_at, difficulty) VALUES "
      "('old', 't', 'mythic_plus', 1000, 96000, 12), ('new', 't', 'raid', 2000, NULL, 16)");
  service_->push("POST", "/api/v1/pulls/match",
                 FakeReply::data(R"({"matches":[{"local_id":"new","pull_id":"p1"}]})"));
  // "old" is asked for twice with different guilds, and "new" stands after it, to show how
  // duplicates and order are treated.
  const Answer answer = call(
      "cloud_match_pulls",
      R"({"items":[{"local_id":"old","guild_id":3},{"local_id":"new"},{"local_id":"old","guild_id":4}]})");
  // The service left out "recording_ids"; the answer fills in an empty array so that callers can
  // rely on the key.
  EXPECT_EQ(answer.json, R"({"matches":[{"local_id":"new","pull_id":"p1","recording_ids":[]}]})");
  const auto sent = service_->requests_to("POST", "/api/v1/pulls/match");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body);
  ASSERT_TRUE(body);
  const auto& items = body->find("items")->as_array();
  // Three entries asked for, two sent: the duplicate is merged into one item.
  ASSERT_EQ(items.size(), 2u);
  // Sorted by start time, latest first: 2000 comes before 1000, whatever the order of the request.
  EXPECT_EQ(items[0].find("local_id")->as_string(), "new");
  EXPECT_EQ(items[0].find("difficulty")->as_string(), "mythic");
  // Without an end time the duration is unknown and is sent as null, not as zero.
  EXPECT_TRUE(items[0].find("duration_ms")->is_null());
  // Of the two entries for "old", the later one wins, so the guild is 4 and not 3.
  EXPECT_EQ(items[1].find("guild_id")->as_i64(), 4);
  EXPECT_EQ(items[1].find("key_level")->as_i64(), 12);
  // End minus start: 96000 - 1000 = 95000.
  EXPECT_EQ(items[1].find("duration_ms")->as_i64(), 95000);
  // Compares the raw text, since the parsed body would not show in which order an item's keys are
  // written. The prefix is 26 characters long and ends after the first key.
  EXPECT_EQ(sent[0].body.substr(0, 26), R"({"items":[{"content_type":)");
}

TEST_F(CloudCommandTest, MatchPullsSendsBatchesOf200AndFailsAsAWhole) {
  sign_in();
  // The recursive query makes rows r1 to r450 whose start time equals their number, so r450 is the
  // latest.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
      "INSERT INTO recordings (id, title, content_type, started_at) "
      "SELECT 'r' || i, 't', 'raid', i FROM n");
  std::string items = R"({"items":[)";
  // Uses the short array form, id and then guild, with null for no guild. The ids are listed
  // oldest first, the reverse of the order in which they have to be sent.
  for (int i = 1; i <= 450; ++i)
    items += (i > 1 ? "," : "") + std::string(R"(["r)") + std::to_string(i) + R"(",null])";
  items += "]}";
  // The first batch does find a match, so there is a partial result that the failure of the third
  // batch must discard.
  service_->push("POST", "/api/v1/pulls/match",
                 FakeReply::data(R"({"matches":[{"local_id":"r450","pull_id":"p"}]})"));
  service_->push("POST", "/api/v1/pulls/match", FakeReply::data(R"({"matches":[]})"));
  service_->push("POST", "/api/v1/pulls/match", FakeReply::error(500, "server_error", "boom"));
  const Answer failed = call("cloud_match_pulls", items);
  EXPECT_EQ(kind_of(failed), "api") << failed.json;
  const auto sent = service_->requests_to("POST", "/api/v1/pulls/match");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : sent)
    sizes.push_back(json::parse(request.body)->find("items")->as_array().size());
  // 450 rows split into 200 + 200 + 50; the last batch is sent although it is not full.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  // Newest first: the first batch starts with the latest row.
  EXPECT_EQ(json::parse(sent[0].body)->find("items")->as_array()[0].find("local_id")->as_string(),
            "r450");
}

TEST_F(CloudCommandTest, GuildRuleAnswersAreWrittenInTheirOwnForms) {
  sign_in();
  struct Case {
    const char* command;
    const char* method;
    const char* path;
    const char* data;      // the answer's "data"
    const char* expected;  // the command's answer, or null for a decode failure
  };
  // Answers are rebuilt with a fixed key order and not copied. Optional values that are missing
  // are written as null, except a rule's id, which is left out. Missing required values, such as
  // "rules" or "locked_skipped", give a decode error. Views are only checked to be an array: their
  // entries pass through, even a bare "x", with object keys sorted.
  const Case cases[] = {
      {"cloud_guild_cleanup_rules", "GET", "/api/v1/guilds/12/cleanup-rules",
       R"({"rules":[{"result":"all","content":"raid","enabled":true,"older_than_days":3},)"
       R"({"older_than_days":9,"id":4,"enabled":false,"content":"clip","result":"success"}]})",
       R"({"rules":[{"enabled":true,"content":"raid","result":"all","older_than_days":3},)"
       R"({"id":4,"enabled":false,"content":"clip","result":"success","older_than_days":9}],)"
       R"("last_run_at":null,"last_run_deleted":null})"},
      {"cloud_guild_cleanup_rules", "GET", "/api/v1/guilds/12/cleanup-rules",
       R"({"last_run_at":"2024-01-01T03:00:00Z"})", nullptr},
      {"cloud_preview_guild_cleanup", "POST", "/api/v1/guilds/12/cleanup-rules/preview",
       R"({"locked_skipped":1,"size_bytes":2,"count":3})",
       R"({"count":3,"size_bytes":2,"locked_skipped":1})"},
      {"cloud_preview_guild_cleanup", "POST", "/api/v1/guilds/12/cleanup-rules/preview",
       R"({"size_bytes":2,"count":3})", nullptr},
      {"cloud_guild_upload_rules", "GET", "/api/v1/guilds/12/upload-rules", "{}",
       R"({"guild":null,"member":null})"},
      {"cloud_guild_views", "GET", "/api/v1/guilds/12/views", R"([{"b":1,"a":2},"x"])",
       R"([{"a":2,"b":1},"x"])"},
      {"cloud_guild_views", "GET", "/api/v1/guilds/12/views", R"({"a":1})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data);
    service_->push(c.method, c.path, FakeReply::data(c.data));
    // One set of arguments serves all the commands; those that take no rules ignore the extra key.
    const Answer answer = call(c.command, R"({"guildId":12,"rules":[]})");
    if (c.expected) {
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(answer.json, c.expected);
    } else {
      // An answer that cannot be read must not become a half-filled result, so only the kind of
      // the error is checked.
      EXPECT_EQ(kind_of(answer), "decode") << answer.json;
    }
  }
}

// Titles and notes are cut by characters, not bytes.
TEST_F(CloudCommandTest, LongTitlesAndNotesAreCutByCharacters) {
  sign_in();
  // Repeats a whole character, which may be several bytes long, so the counts below are
  // characters.
  auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  service_->push("POST", "/api/v1/recordings/rec-1/clips", FakeReply::data(kRecording));
  ASSERT_TRUE(call("cloud_clip", R"({"recordingId":"rec-1","startSecs":0,"endSecs":1,"title":")" +
                                     repeat("\u00e9", 300) + R"(","isPublic":false})")
                  .ok);
  auto clip = json::parse(service_->requests_to("POST", "/api/v1/recordings/rec-1/clips")[0].body);
  // Each "é" takes two bytes in UTF-8, so 255 characters are 510 bytes. A cut at 255 bytes would
  // fall in the middle of the 128th character and leave invalid text.
  EXPECT_EQ(clip->find("title")->as_string(), repeat("\u00e9", 255));

  struct Case {
    std::string note;
    json::Value sent;
  };
  // Notes are limited to 120 characters: 130 are cut, while 120 of "ü" pass whole although they
  // take 240 bytes. In the last row the doubled backslashes put JSON escapes into the arguments;
  // they decode to a tab and a wide space, so trimming leaves nothing and null is sent.
  const Case cases[] = {{repeat("a", 130), json::Value(repeat("a", 120))},
                        {repeat("\u00fc", 120), json::Value(repeat("\u00fc", 120))},
                        {" \\t\\u3000 ", json::Value()}};
  for (const Case& c : cases) {
    service_->push("POST", "/api/v1/guilds/3/invites", FakeReply::data(kInvite));
    ASSERT_TRUE(call("cloud_create_guild_invite",
                     R"({"guildId":3,"invite":{"role":"member","note":")" + c.note + R"("}})")
                    .ok);
    // The replies share one path, so the request of this round is the last one recorded.
    auto body = json::parse(service_->requests_to("POST", "/api/v1/guilds/3/invites").back().body);
    EXPECT_EQ(*body->find("note"), c.sent) << c.note;
  }
}

TEST_F(CloudCommandTest, WclLinkIsCachedInTheRow) {
  sign_in();
  sql("INSERT INTO recordings (id, title, content_type, started_at) VALUES ('a', 't', 'raid', 1)");
  service_->push("POST", "/api/v1/wcl/fight-link",
                 FakeReply::data(R"({"url":"https://www.warcraftlogs.com/reports/x#fight=3"})"));
  // The arguments use the caller's names; the request uses the service's names, writes the region
  // in upper case and sends the row id nowhere, since it only says which row keeps the link.
  const Answer found = call(
      "find_wcl_link",
      R"({"id":"a","name":"Ána","realm":"Blackhand","region":"eu","encounterId":2902,"startedAt":1700000000000})");
  EXPECT_EQ(found.json, R"("https://www.warcraftlogs.com/reports/x#fight=3")");
  EXPECT_EQ(
      service_->requests_to("POST", "/api/v1/wcl/fight-link").back().body,
      R"({"character":"Ána","encounter_id":2902,"realm":"Blackhand","region":"EU","started_at":1700000000000})");
  // The link is stored in the row named by "id" as well as returned.
  EXPECT_EQ(query_text("SELECT wcl_url FROM recordings WHERE id = 'a'"),
            "https://www.warcraftlogs.com/reports/x#fight=3");
  // Empty, missing and null all mean that no log was found, which is an answer and not an error.
  // The row got a link above, yet the result is null, so the stored link does not stand in for it.
  for (const char* data : {R"({"url":""})", R"({})", R"({"url":null})"}) {
    service_->push("POST", "/api/v1/wcl/fight-link", FakeReply::data(data));
    EXPECT_EQ(
        call("find_wcl_link",
             R"({"id":"a","name":"n","realm":"r","region":"us","encounterId":1,"startedAt":2})")
            .json,
        "null");
  }
}

TEST_F(CloudCommandTest, SharedLinksThatAreNotWatchLinksAreRefused) {
  sign_in();
  const std::string long_id(65, 'a');
  // In turn: no id, a further path segment after the id, a scheme that is not accepted, an id one
  // character too long, the app's own scheme with something other than "watch", and text that is
  // no link at all.
  const std::vector<std::string> links = {"https://x/watch/",         "https://x/watch/a/b",
                                          "ftp://x/watch/abc",        "https://x/watch/" + long_id,
                                          "dusklanterns://other/abc", "not a link"};
  for (const std::string& link : links) {
    // These refusals are plain strings with a "backend: " prefix, unlike the error objects for bad
    // ids.
    EXPECT_EQ(call("cloud_open_shared", R"({"link":")" + link + R"("})").json,
              R"("backend: not a DuskLanterns watch link")")
        << link;
  }
  // Start and end are equal, so the clip would have no length. It is refused before anything is
  // sent, and the message is in the language of the app's other texts.
  EXPECT_EQ(
      call("cloud_clip",
           R"({"recordingId":"r","startSecs":12.5,"endSecs":12.5,"title":"t","isPublic":false})")
          .json,
      R"("backend: Ungültiger Clip-Bereich")");
  EXPECT_EQ(service_->requests().size(), 0u);
}

// Stands in for the system's file dialog: it gives the same prepared answer at each call and keeps
// what it was asked, so tests run without a window.
class PickedFile final : public platform::Dialogs {
 public:
  explicit PickedFile(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
  platform::DialogAnswer pick(const platform::FileDialog& dialog) override {
    // Stored as a member so that the test can look at the title, the suggested name and the filter
    // after the command has returned.
    seen = dialog;
    return answer_;
  }
  platform::FileDialog seen;

 private:
  // An empty value plays the user closing the dialog without a choice.
  std::optional<fs::path> answer_;
};

TEST_F(CloudCommandTest, GuildLogoTypesComeFromTheExtension) {
  const fs::path folder = data_.path() / "logos";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    const char* type;  // null: refused
  };
  // The type is decided by the extension in any letter case, and the files share the same bytes,
  // so content plays no part. By the rules of std::filesystem ".png" is a name without an
  // extension, and "name." has only a dot as its extension; both are refused.
  const Case cases[] = {{"LOGO.PNG", "image/png"}, {"photo.JpEg", "image/jpeg"},
                        {"anim.gif", "image/gif"}, {"picture.jpe", nullptr},
                        {"vector.svg", nullptr},   {"noextension", nullptr},
                        {".png", nullptr},         {"name.", nullptr}};
  // Signed out, a chosen file still reaches the sign-in check after it was read.
  std::ofstream(folder / "x.webp") << "img";
  set_export_dialogs(std::make_shared<PickedFile>(folder / "x.webp"));
  EXPECT_EQ(kind_of(call("cloud_pick_guild_logo", R"({"guildId":12})")), "not_logged_in");
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the command reads it. Binary mode keeps the bytes unchanged on every platform.
    std::ofstream(folder / c.name, std::ios::binary) << "bytes\x01\x02";
    // The test keeps its own pointer to the dialog so that it can inspect what was asked after the
    // call.
    auto dialog = std::make_shared<PickedFile>(folder / c.name);
    set_export_dialogs(dialog);
    // Queued only where an upload is expected. A reply left over from a refused file would still
    // be waiting for the next case.
    if (c.type) service_->push("PUT", "/api/v1/guilds/12/logo", FakeReply::data(kGuild));
    const std::size_t before = service_->requests_to("PUT", "/api/v1/guilds/12/logo").size();
    const Answer answer = call("cloud_pick_guild_logo", R"({"guildId":12})");
    // Checked for refused files as well: the dialog is shown first and the type is judged by what
    // was picked.
    EXPECT_EQ(dialog->seen.title, "Gildenlogo wählen");
    const auto sent = service_->requests_to("PUT", "/api/v1/guilds/12/logo");
    if (!c.type) {
      EXPECT_EQ(answer.json, R"("backend: unsupported_type")");
      // Refusal happens before any request, so the count has not moved.
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    EXPECT_TRUE(answer.ok) << answer.json;
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header("content-type"), c.type);
    // The file goes out as the raw request body, control characters included, with no form
    // wrapping around it.
    EXPECT_EQ(sent.back().body, "bytes\x01\x02");
  }
  // Cancelling is not a failure: the command answers null.
  set_export_dialogs(std::make_shared<PickedFile>(std::nullopt));
  EXPECT_EQ(call("cloud_pick_guild_logo", R"({"guildId":12})").json, "null");
  // The extension is acceptable but the file was never created, so reading it is what fails. Only
  // the start of the message is compared, because the reason after the path is worded by the
  // system.
  set_export_dialogs(std::make_shared<PickedFile>(folder / "gone.png"));
  const Answer missing = call("cloud_pick_guild_logo", R"({"guildId":12})");
  EXPECT_EQ(missing.json.rfind("\"backend: read " + (folder / "gone.png").string() + ": ", 0), 0u)
      << missing.json;
}

TEST_F(CloudCommandTest, VideoPickersAskTheirDialogsAndAnswerNullOnCancel) {
  // The returned path contains a space and must come back exactly as the dialog gave it.
  auto dialog = std::make_shared<PickedFile>(fs::path("/videos/pull 3.mp4"));
  set_export_dialogs(dialog);
  EXPECT_EQ(call("pick_video_save_path", R"({"defaultName":"sub/Pull 3.mkv"})").json,
            R"("/videos/pull 3.mp4")");
  EXPECT_EQ(dialog->seen.kind, platform::FileDialog::Kind::SaveFile);
  EXPECT_EQ(dialog->seen.title, "Video speichern");
  // The default name is passed to the dialog unchanged: neither the folder part nor the .mkv
  // ending is altered, although the filter offers mp4.
  EXPECT_EQ(dialog->seen.suggested_name, "sub/Pull 3.mkv");
  // The filter is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(dialog->seen.filter);
  EXPECT_EQ(*dialog->seen.filter, std::make_pair(std::string("Video"), std::string("mp4")));
  set_export_dialogs(std::make_shared<PickedFile>(std::nullopt));
  EXPECT_EQ(call("pick_video_save_path", R"({"defaultName":"x.mp4"})").json, "null");

  std::string title;
  // The folder picker is a plain function and not a dialog object. The lambda writes to a local by
  // reference, so it may only be called while this test is running.
  set_folder_dialog([&title](const std::string& shown) -> std::optional<std::string> {
    title = shown;
    return "/videos";
  });
  EXPECT_EQ(call("pick_video_save_folder", "{}").json, R"("/videos")");
  EXPECT_EQ(title, "Ordner für die Videos wählen");
  // Replaces the lambda that refers to the local title and plays a cancelled choice, which must
  // answer null like the file picker.
  set_folder_dialog([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(call("pick_video_save_folder", "{}").json, "null");
  // The test never signs in, and no request is sent: the pickers work without the service.
  EXPECT_EQ(service_->requests().size(), 0u);
}

}  // namespace
}  // namespace dl::commands
