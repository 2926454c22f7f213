// The account commands through the dispatcher, against the fake service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <thread>

#include "cloud/command_fixture.hpp"
#include "cloud/oauth.hpp"
#include "cloud/server_time.hpp"
#include "config/config_store.hpp"

namespace dl::commands {
namespace {

using namespace std::chrono_literals;
using dl::testing::FakeReply;
using dl::testing::FakeRequest;
using dl::testing::kSecretToken;
using testing::Answer;

class CloudCommands : public testing::CommandFixture {
 protected:
  std::int64_t count(const std::string& query) {
    auto guard = state_->db->lock();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2((*guard)->connection.get(), query.c_str(), -1, &stmt, nullptr);
    std::int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }
  config::RecorderConfig settings() const { return config::read_config(settings_path()).recorder; }
};

const std::string kNotLoggedIn =
    R"({"kind":"not_logged_in","code":null,"status":null,"message":"not_logged_in","details":null,"request_id":null})";

TEST_F(CloudCommands, SignedOutCommandsSendNothing) {
  EXPECT_EQ(call("cloud_get_me"), (Answer{false, kNotLoggedIn}));
  EXPECT_EQ(call("cloud_broadcast_auth", R"({"channelName":"private-x","socketId":"1.2"})"),
            (Answer{false, kNotLoggedIn}));
  EXPECT_EQ(call("cloud_login_with_token", R"({"token":" \t "})"), (Answer{false, kNotLoggedIn}));
  EXPECT_TRUE(service_->requests().empty());
  // A missing argument is a plain text, not the error object.
  EXPECT_EQ(call("cloud_broadcast_auth", R"({"channelName":"x"})"),
            (Answer{false, R"("invalid args `socketId` for command `cloud_broadcast_auth`: )"
                           R"(command cloud_broadcast_auth missing required key socketId")"}));
}

TEST_F(CloudCommands, ServiceErrorsReachTheInterfaceAsTheErrorObject) {
  sign_in();
  service_->push("GET", "/api/v1/me",
                 FakeReply::error(404, "not_found", "no account").header("X-Request-Id", "q1"));
  EXPECT_EQ(
      call("cloud_get_me"),
      (Answer{
          false,
          R"({"kind":"api","code":"not_found","status":404,"message":"no account","details":null,"request_id":"q1"})"}));
}

TEST_F(CloudCommands, SignInWithAPersonalToken) {
  auto answer =
      call("cloud_login_with_token", std::string(R"({"token":"  )") + kSecretToken + R"( "})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(
      answer.json.rfind(R"({"id":7,"name":"Ana","email":"Ana@example.test","role":"user",)", 0),
      0u);
  EXPECT_EQ(answer.json.find(kSecretToken), std::string::npos);
  auto seen = service_->requests_to("GET", "/api/v1/me");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kSecretToken);
  EXPECT_EQ(cloud::get_cached_auth_token(), kSecretToken);
  EXPECT_EQ(settings().auth_token_expires_at, "");
  EXPECT_EQ(settings().auth_token_id, 0u);

  // A token the service refuses stores nothing and keeps the earlier sign-in.
  service_->push("GET", "/api/v1/me", FakeReply::error(401, "unauthenticated", "bad token"));
  EXPECT_FALSE(call("cloud_login_with_token", R"({"token":"wrong"})").ok);
  EXPECT_EQ(cloud::get_cached_auth_token(), kSecretToken);
}

TEST_F(CloudCommands, SignInWithEmailStoresTheGrant) {
  service_->route("POST", "/api/v1/auth/token", [](const FakeRequest&) {
    return FakeReply::json(dl::testing::grant_json(kSecretToken, 0, std::nullopt));
  });
  ASSERT_TRUE(config::commit_config(settings_path(),
                                    [](config::AppConfig& s) { s.recorder.auth_token_id = 99; }));
  auto answer = call("cloud_login", R"({"email":" ana@example.test","password":"p w "})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json.rfind(R"({"id":7,)", 0), 0u);
  auto seen = service_->requests_to("POST", "/api/v1/auth/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0].body,
      R"x({"device_name":"Dusk Lanterns Recorder (Linux)","email":" ana@example.test","password":"p w "})x");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(cloud::get_cached_auth_token(), kSecretToken);
  EXPECT_EQ(settings().auth_token_expires_at, "never");
  EXPECT_EQ(settings().auth_token_id, 0u);
  EXPECT_EQ(settings().auth_token, "");  // the token is never written to the file
  EXPECT_EQ(log_lines_with("p w").size(), 0u);
}

TEST_F(CloudCommands, AFailedEmailSignInChangesNothing) {
  sign_in("tok-before");
  ASSERT_TRUE(
      config::store_token_metadata(settings_path(), std::string("2030-01-01T00:00:00Z"), 4));
  service_->push("POST", "/api/v1/auth/token",
                 FakeReply::error(422, "invalid_credentials", "wrong password"));
  auto answer = call("cloud_login", R"({"email":"a","password":"b"})");
  EXPECT_EQ(
      answer,
      (Answer{
          false,
          R"({"kind":"api","code":"invalid_credentials","status":422,"message":"wrong password","details":null,"request_id":null})"}));
  EXPECT_EQ(cloud::get_cached_auth_token(), "tok-before");
  EXPECT_EQ(settings().auth_token_expires_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(settings().auth_token_id, 4u);
}

TEST_F(CloudCommands, AGrantWithABlankTokenLeavesNoSignIn) {
  service_->push("POST", "/api/v1/auth/token",
                 FakeReply::json(dl::testing::grant_json("   ", 3, "2030-01-01T00:00:00Z")));
  EXPECT_TRUE(call("cloud_login", R"({"email":"a","password":"b"})").ok);
  EXPECT_EQ(cloud::get_cached_auth_token(), std::nullopt);
}

TEST_F(CloudCommands, GetMeForgetsTheCloudLinksOfAnotherAccount) {
  sign_in();
  sql("INSERT INTO recordings (id, content_type, title, started_at, pull_number, cloud_record_id, "
      "upload_id, upload_offset) VALUES ('r1', 'raid', 't', 0, 1, 'c1', 'u1', 5)");
  sql("INSERT INTO pending_aborts (upload_id) VALUES ('u9')");
  sql("INSERT INTO pending_cloud_deletes (cloud_id) VALUES ('c9')");
  const std::string linked = "SELECT COUNT(*) FROM recordings WHERE cloud_record_id IS NOT NULL";

  // No owner yet: it is stored, nothing is cleared.
  EXPECT_TRUE(call("cloud_get_me").ok);
  EXPECT_EQ(settings().cloud_owner_id, 7);
  EXPECT_EQ(count(linked), 1);
  // The same owner: nothing changes.
  const std::uint64_t before = revision();
  EXPECT_TRUE(call("cloud_get_me").ok);
  EXPECT_EQ(revision(), before);
  // Another account: every link goes, then the new owner is stored.
  service_->push("GET", "/api/v1/me", FakeReply::json(dl::testing::account_json(8, "Bo")));
  auto answer = call("cloud_get_me");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json.rfind(R"({"id":8,"name":"Bo",)", 0), 0u);
  EXPECT_EQ(count(linked), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings WHERE upload_id IS NOT NULL OR upload_offset IS "
                  "NOT NULL"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_aborts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_deletes"), 0);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(settings().cloud_owner_id, 8);
  EXPECT_EQ(logs_->messages_of("dusklanterns::commands"),
            std::vector<std::string>{"cloud account changed (Some(7) -> 8): clearing cloud links"});
}

TEST_F(CloudCommands, GetMeAnswersWhenTheLinksCannotBeCleared) {
  sign_in();
  ASSERT_TRUE(config::commit_config(settings_path(),
                                    [](config::AppConfig& s) { s.recorder.cloud_owner_id = 3; }));
  sql("DROP TABLE pending_aborts");
  EXPECT_TRUE(call("cloud_get_me").ok);
  EXPECT_EQ(settings().cloud_owner_id, 3);  // kept, so the next call tries again
  ASSERT_EQ(logs_->records_of("dusklanterns::commands").size(), 2u);
  EXPECT_EQ(logs_->records_of("dusklanterns::commands")[1].message.rfind(
                "clearing cloud links failed: ", 0),
            0u);
}

TEST_F(CloudCommands, TheRealtimeAuthorisationIsPassedThrough) {
  sign_in();
  service_->push("POST", "/api/v1/broadcasting/auth",
                 FakeReply::json(R"({"auth":"k:sig","channel_data":{"z":1,"a":[true]}})"));
  EXPECT_EQ(call("cloud_broadcast_auth", R"({"channelName":"private-u.7","socketId":"12.34"})"),
            (Answer{true, R"({"auth":"k:sig","channel_data":{"a":[true],"z":1}})"}));
  auto seen = service_->requests_to("POST", "/api/v1/broadcasting/auth");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"channel_name":"private-u.7","socket_id":"12.34"})");
  service_->push("POST", "/api/v1/broadcasting/auth", FakeReply::json("<html>"));
  auto broken = call("cloud_broadcast_auth", R"({"channelName":"c","socketId":"s"})");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.json.rfind(R"({"kind":"decode",)", 0), 0u);
}

TEST_F(CloudCommands, SignOutForgetsFirstAndRevokesAfterwards) {
  sign_in();
  ASSERT_TRUE(
      config::store_token_metadata(settings_path(), std::string("2030-01-01T00:00:00Z"), 4));
  service_->push("DELETE", "/api/v1/auth/token", FakeReply::error(500, "server_error", "x"));
  EXPECT_EQ(call("cloud_logout"), (Answer{true, "null"}));
  auto seen = service_->requests_to("DELETE", "/api/v1/auth/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kSecretToken);
  EXPECT_EQ(cloud::get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(secrets_->entry_count(), 0u);
  EXPECT_EQ(settings().auth_token_expires_at, "");
  EXPECT_EQ(settings().auth_token_id, 0u);

  // Without a token: nothing is sent.
  EXPECT_EQ(call("cloud_logout"), (Answer{true, "null"}));
  EXPECT_EQ(service_->requests_to("DELETE", "/api/v1/auth/token").size(), 1u);
}

TEST_F(CloudCommands, SignOutWithAnUnreadableSettingsFileStillSignsOut) {
  sign_in();
  std::filesystem::create_directories(settings_path().parent_path());
  { std::ofstream(settings_path()) << "this is = not [toml"; }
  (void)config::read_config(settings_path());  // marks it unreadable
  EXPECT_EQ(call("cloud_logout"), (Answer{true, "null"}));
  EXPECT_EQ(cloud::get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(service_->requests_to("DELETE", "/api/v1/auth/token").size(), 1u);
  std::ifstream in(settings_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "this is = not [toml");
}

TEST_F(CloudCommands, BattleNetSignInThroughTheCommands) {
  class OneClickBrowser final : public cloud::Browser {
   public:
    explicit OneClickBrowser(std::string target_suffix) : suffix_(std::move(target_suffix)) {}
    ~OneClickBrowser() override {
      if (thread_.joinable()) thread_.join();
    }
    Result<void, std::string> open(const std::string& address) override {
      auto value = [&](const std::string& key) {
        const auto at = address.find(key + "=") + key.size() + 1;
        return cloud::percent_decode_component(address.substr(at, address.find('&', at) - at));
      };
      const std::string redirect = value("redirect_uri");
      const std::string state = value("state");
      const int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
      thread_ = std::thread([port, state, suffix = suffix_] {
        const std::string target = "/callback?code=c0de&state=" + state + suffix;
        (void)dl::testing::loopback_get(static_cast<std::uint16_t>(port), target);
      });
      return Ok();
    }

   private:
    std::string suffix_;
    std::thread thread_;
  };

  service_->route("POST", "/api/v1/auth/battlenet/token", [](const FakeRequest&) {
    return FakeReply::json(dl::testing::grant_json(kSecretToken, 12, "2030-02-01T00:00:00Z"));
  });
  auto browser = std::make_shared<OneClickBrowser>("");
  cloud::set_browser(browser);
  auto answer = call("cloud_login_battlenet");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json.rfind(R"({"id":7,)", 0), 0u);
  EXPECT_EQ(cloud::get_cached_auth_token(), kSecretToken);
  EXPECT_EQ(settings().auth_token_id, 12u);
  EXPECT_EQ(settings().auth_token_expires_at, "2030-02-01T00:00:00Z");

  // A refused exchange: the service's error object, and nothing stored.
  cloud::store_auth_token_cached("");
  service_->push("POST", "/api/v1/auth/battlenet/token",
                 FakeReply::error(400, "pkce_mismatch", "no"));
  auto refused_browser = std::make_shared<OneClickBrowser>("");
  cloud::set_browser(refused_browser);
  auto refused = call("cloud_login_battlenet");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json.rfind(R"({"kind":"api","code":"pkce_mismatch",)", 0), 0u);
  EXPECT_EQ(cloud::get_cached_auth_token(), std::nullopt);

  // A local failure is the plain "backend: " text; the cancel answers null.
  auto wrong_state = std::make_shared<OneClickBrowser>("x");
  cloud::set_browser(wrong_state);
  EXPECT_EQ(call("cloud_login_battlenet"), (Answer{false, R"("backend: state_mismatch")"}));
  EXPECT_EQ(call("cloud_login_battlenet_cancel"), (Answer{true, "null"}));
}

TEST_F(CloudCommands, ServerNowIsTheCorrectedTimeAsText) {
  (void)cloud::swap_server_clock_offset(0);
  const auto before = std::chrono::system_clock::now();
  auto answer = call("cloud_server_now");
  ASSERT_TRUE(answer.ok);
  ASSERT_EQ(answer.json.size(), 26u) << answer.json;  // "YYYY-MM-DDTHH:MM:SS.mmmZ"
  EXPECT_EQ(answer.json[20], '.');
  EXPECT_EQ(answer.json[24], 'Z');
  std::tm parsed{};
  ASSERT_NE(strptime(answer.json.c_str() + 1, "%Y-%m-%dT%H:%M:%S", &parsed), nullptr);
  const auto seconds = timegm(&parsed);
  const auto local = std::chrono::system_clock::to_time_t(before);
  EXPECT_LE(std::llabs(seconds - local), 60);
  (void)cloud::swap_server_clock_offset(3'600'000);
  auto ahead = call("cloud_server_now");
  ASSERT_NE(strptime(ahead.json.c_str() + 1, "%Y-%m-%dT%H:%M:%S", &parsed), nullptr);
  EXPECT_NEAR(static_cast<double>(timegm(&parsed) - seconds), 3600.0, 60.0);
}

TEST_F(CloudCommands, VideoProbeTakesOnlyHttpsAddressesOnMediaHosts) {
  EXPECT_EQ(call("video_probe", R"({"url":"http://cdn.dusklanterns.net/a.mp4"})"),
            (Answer{false, R"("backend: not a media URL")"}));
  EXPECT_EQ(call("video_probe", R"({"url":"https://evil.example/a.mp4"})"),
            (Answer{false, R"("backend: not a media URL")"}));
  EXPECT_EQ(call("video_probe", R"({"url":"https://notdusklanterns.net/a.mp4"})"),
            (Answer{false, R"("backend: not a media URL")"}));
}

}  // namespace
}  // namespace dl::commands
