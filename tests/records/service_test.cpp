// Service records written back: key counts, left-out members, lenient upload rules.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "log/subscriber.hpp"
#include "records/service.hpp"

namespace dl::records {
namespace {

class WarnCount {
 public:
  WarnCount() : state_(std::make_shared<State>()), scope_(std::make_unique<Sink>(state_)) {}
  std::vector<std::string> messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> messages;  // guarded by mutex
  };
  struct Sink : log::Subscriber {
    explicit Sink(std::shared_ptr<State> s) : state(std::move(s)) {}
    void on_record(const log::Record& r) override {
      std::lock_guard lock(state->mutex);
      state->messages.emplace_back(r.message);
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
  log::ScopedSubscriber scope_;
};

std::vector<std::string> top_keys(const std::string& text) {
  // Key order as written: read the object's entries in input order.
  std::vector<std::string> keys;
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  std::size_t pos = 1;
  int depth = 0;
  bool in_string = false;
  std::string current;
  for (; pos + 1 < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\') {
        current += text[++pos];
        continue;
      }
      if (c == '"') {
        in_string = false;
        if (depth == 0 && text[pos + 1] == ':') keys.push_back(current);
        continue;
      }
      current += c;
      continue;
    }
    if (c == '"') {
      in_string = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys;
}

Recording minimal_recording() {
  Recording r;
  r.id = "c1";
  r.status = "ready";
  r.content_type = "raid";
  r.game_version = "retail";
  r.share_url = "https://x/s/c1";
  return r;
}

TEST(RecordsService, RecordingLeavesOutMetaAndTotals) {
  std::string text;
  write_cloud_recording_json(text, minimal_recording());
  auto keys = top_keys(text);
  ASSERT_EQ(keys.size(), 48u);
  EXPECT_EQ(keys.back(), "updated_at");
  EXPECT_NE(text.find(R"("phase":null,"deaths":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("clip_ids":[],"perspective_ids":[],"permissions":null,)"),
            std::string::npos);

  Recording full = minimal_recording();
  full.meta = *json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  full.boss_totals = BossTotals{3, 1000, 2, true};
  full.phase = Phase{};
  full.lowest_hp_pct = 12.5;
  std::string full_text;
  write_cloud_recording_json(full_text, full);
  keys = top_keys(full_text);
  ASSERT_EQ(keys.size(), 50u);
  EXPECT_EQ(keys[48], "meta");
  EXPECT_EQ(keys[49], "boss_totals");
  EXPECT_NE(full_text.find(R"("phase":{"id":null,"name":null})"), std::string::npos);
  EXPECT_NE(full_text.find(R"("lowest_hp_pct":12.5)"), std::string::npos);
  EXPECT_NE(full_text.find(R"("meta":{"a":{"b":3,"y":2},"z":1},"boss_totals":{"pulls":3,)"),
            std::string::npos);

  auto back = json::from_text<Recording>(full_text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
  auto null_meta = json::from_text<Recording>(
      R"({"id":"c","status":"s","is_public":false,"analysis_public":false,"locked":false,)"
      R"("content_type":"raid","game_version":"retail","share_url":"u",)"
      R"("advanced_combatlog_enabled":false,"meta":null})");
  ASSERT_TRUE(null_meta) << null_meta.error().text();
  EXPECT_FALSE(null_meta->meta);
}

constexpr const char* kGuildHead =
    R"({"id":1,"name":"G","role":"member","is_owner":false,"can_delete_recordings":false,)"
    R"("members_can_download":true,"storage":{"used_bytes":1,"reserved_bytes":0},)"
    R"("permissions":{"rename":false,"delete":false,"manage_members":false,)"
    R"("change_roles":false,"transfer":false,"edit_upload_rules":false,)"
    R"("edit_member_downloads":false,"edit_logo":false,"manage_invites":false,)"
    R"("create_leader_invites":false,"manage_billing":false,"edit_cleanup_rules":false,)"
    R"("manage_views":true})";

TEST(RecordsService, GuildUploadPermissionsAreLenient) {
  const std::string rule =
      R"({"raid":{"allowed":true},"mplus":{"allowed":true},"pvp":{"allowed":true},)"
      R"("clip":{"allowed":true},"other":{"allowed":false}})";
  struct Case {
    const char* what;
    std::string member;  // appended to the guild object ("" for none)
    bool has_permissions;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"missing", "", false, 0},
      {"null", R"(,"upload_permissions":null)", false, 0},
      {"default a number", R"(,"upload_permissions":{"default":5})", false, 1},
      {"empty rule", R"(,"upload_permissions":{"default":{}})", false, 1},
      {"readable", R"(,"upload_permissions":{"versions":{"retail":)" + rule +
                       R"(,"classic":)" + rule + R"(},"default":)" + rule + "}",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WarnCount log;
    std::string text = kGuildHead;
    text += c.member + "}";
    auto guild = json::from_text<Guild>(text);
    ASSERT_TRUE(guild) << guild.error().text();
    EXPECT_EQ(guild->upload_permissions.has_value(), c.has_permissions);
    EXPECT_EQ(log.messages().size(), c.warnings);
    if (c.has_permissions) {
      std::string written;
      write_guild_json(written, *guild);
      EXPECT_LT(written.find("\"classic\""), written.find("\"retail\""));
      auto again = json::from_text<Guild>(written);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *guild);
    }
  }
  WarnCount log;
  auto broken = json::from_text<Guild>(std::string(kGuildHead) + R"(,"upload_permissions":{"a":})");
  EXPECT_FALSE(broken);
  auto strict = json::from_text<NewInvite>(R"({"role":"member","upload_permissions":{"default":5}})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "invalid type: integer `5`, expected struct UploadRule");
  auto invite_arg = json::from_value<NewInvite>(*json::parse("7"));
  ASSERT_FALSE(invite_arg);
  EXPECT_EQ(invite_arg.error().text(), "invalid type: integer `7`, expected struct NewInvite");
  auto bad_perms = json::from_value<NewInvite>(*json::parse(R"({"role":"r","upload_permissions":"x"})"));
  ASSERT_FALSE(bad_perms);
  EXPECT_EQ(bad_perms.error().text(),
            "invalid type: string \"x\", expected struct UploadPermissions");
}

TEST(RecordsService, InvitesAndRequestBodies) {
  GuildInvite invite;
  invite.id = 4;
  invite.code = "abc";
  invite.url = "https://x/i/abc";
  invite.role = "member";
  invite.status = "active";
  invite.created_at = "2026-12-01T10:00:00Z";
  std::string text;
  write_guild_invite_json(text, invite);
  EXPECT_EQ(text,
            R"({"id":4,"code":"abc","url":"https://x/i/abc","role":"member",)"
            R"("upload_permissions":null,"max_uses":null,"uses":0,"expires_at":null,)"
            R"("revoked_at":null,"status":"active","note":null,"created_by":null,)"
            R"("created_at":"2026-12-01T10:00:00Z","joins":[]})");

  std::string body;
  write_new_invite_json(body, NewInvite{"officer", 5, std::nullopt, std::nullopt, "hi"});
  EXPECT_EQ(body, R"({"role":"officer","max_uses":5,"expires_at":null,"upload_permissions":null,)"
                  R"("note":"hi"})");

  const UploadRule rule{};
  EXPECT_EQ(json::to_text(convert_upload_rule_to_value(rule)),
            R"({"clip":{"allowed":false},"mplus":{"allowed":false,"max_key_level":null,)"
            R"("min_key_level":null},"other":{"allowed":false},"pvp":{"allowed":false,)"
            R"("brackets":[]},"raid":{"allowed":false,"difficulties":[]}})");
  std::string rule_text;
  write_upload_rule_json(rule_text, rule);
  EXPECT_EQ(rule_text.rfind(R"({"raid":{"allowed":false,"difficulties":[]},"mplus":)", 0), 0u);
  EXPECT_EQ(json::to_text(convert_cleanup_rule_to_value({std::nullopt, true, "all", "all", 30})),
            R"({"content":"all","enabled":true,"older_than_days":30,"result":"all"})");
  EXPECT_EQ(json::to_text(convert_guild_upload_rules_to_value({})).rfind(R"({"default":)", 0),
            0u);
  EXPECT_STREQ(default_announcement_display(), "modal");
}

}  // namespace
}  // namespace dl::records
