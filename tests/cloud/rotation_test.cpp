// The token rotation on the virtual clock against the fake service.
#include <gtest/gtest.h>

#include <thread>

#include "base/app_handle.hpp"
#include "cloud/account.hpp"
#include "cloud/cloud_fixture.hpp"
#include "config/config_store.hpp"
#include "support/sent_events.hpp"

namespace dl::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;

constexpr auto kDay = 24h;
const std::string kRefresh = "/api/v1/auth/token/refresh";

// The windows, as the rotation sees them: one handle for the whole process.
dl::test::SentEvents& windows() {
  static std::shared_ptr<dl::test::SentEvents> handle = [] {
    auto made = std::make_shared<dl::test::SentEvents>();
    set_app_handle(made);
    return made;
  }();
  return *handle;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RotationTest : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    (void)windows().take();
  }

  void record_expiry(const std::string& expiry, std::uint64_t id = 5) {
    ASSERT_TRUE(config::commit_config(settings_path(), [&](config::AppConfig& settings) {
      settings.recorder.auth_token_expires_at = expiry;
      settings.recorder.auth_token_id = id;
    }));
  }

  std::string expiry_in(runtime::Duration ahead) {
    const auto when = std::chrono::floor<std::chrono::seconds>(clock_.wall_now() + ahead);
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

  void start() {
    runtime_->spawn(run_token_rotation(settings_path(), clock_));
    asleep();
  }
  // Waits until the task sleeps out its pause.
  void asleep() { ASSERT_TRUE(clock_.wait_for_timers(1, 60s)); }
  std::size_t refreshes() const { return service_->requests_to("POST", kRefresh).size(); }
  config::RecorderConfig settings() const { return config::read_config(settings_path()).recorder; }

  runtime::VirtualClock clock_;
};

TEST_F(RotationTest, ATokenThatNeverExpiresIsNeverRefreshed) {
  sign_in();
  record_expiry("  never ");
  start();
  for (int day = 0; day < 3; ++day) {
    clock_.advance(kDay);
    asleep();
  }
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(RotationTest, RefreshedOnceLessThanFourteenDaysRemain) {
  sign_in("tok-old");
  record_expiry(expiry_in(15 * kDay));
  service_->route("POST", kRefresh, [](const FakeRequest&) {
    return FakeReply::json(testing::grant_json("tok-new", 42, "2026-03-01T00:00:00Z"));
  });
  const std::uint64_t generation = sign_in_generation();
  start();
  clock_.advance(kDay);  // 14 days left: not yet
  asleep();
  EXPECT_EQ(refreshes(), 0u);
  clock_.advance(kDay);
  ASSERT_TRUE(eventually([] { return get_cached_auth_token() == "tok-new"; }));
  asleep();
  auto seen = service_->requests_to("POST", kRefresh);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-old");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(secrets_->peek("cloud-auth-token.com.dusklanterns.desktop"), "tok-new");
  EXPECT_EQ(sign_in_generation(), generation);
  EXPECT_EQ(settings().auth_token_expires_at, "2026-03-01T00:00:00Z");
  EXPECT_EQ(settings().auth_token_id, 42u);
  EXPECT_EQ(logs_->messages_of("dusklanterns::cloud::rotation"),
            std::vector<std::string>{"cloud token rotated, expires 2026-03-01T00:00:00Z"});
}

TEST_F(RotationTest, AnExpiryJustInsideTheThresholdRefreshesAtOnce) {
  sign_in("tok-old");
  record_expiry(expiry_in(13 * kDay + 23h));
  service_->route("POST", kRefresh, [](const FakeRequest&) {
    return FakeReply::json(testing::grant_json("tok-new", 0, std::nullopt));
  });
  start();
  ASSERT_TRUE(eventually([] { return get_cached_auth_token() == "tok-new"; }));
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(RotationTest, AnUnreadableExpiryRefreshesAndAGrantWithoutOneMeansNever) {
  sign_in("tok-old");
  record_expiry("");
  service_->route("POST", kRefresh, [](const FakeRequest&) {
    return FakeReply::json(testing::grant_json("tok-new", 0, std::nullopt));
  });
  start();
  ASSERT_TRUE(eventually([] { return get_cached_auth_token() == "tok-new"; }));
  asleep();
  EXPECT_EQ(settings().auth_token_expires_at, "never");
  EXPECT_EQ(settings().auth_token_id, 5u);  // a grant without an id keeps the old one
  EXPECT_EQ(logs_->messages_of("dusklanterns::cloud::rotation"),
            std::vector<std::string>{"cloud token rotated, expires -"});
  clock_.advance(kDay);
  asleep();
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(RotationTest, ARefusedRefreshEndsTheSignIn) {
  sign_in("tok-old");
  record_expiry("");
  service_->route("POST", kRefresh, [](const FakeRequest&) {
    return FakeReply::error(401, "unauthenticated", "revoked");
  });
  start();
  ASSERT_TRUE(eventually([this] {
    return settings().auth_token_expires_at.empty() && settings().auth_token_id == 0;
  }));
  asleep();
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(secrets_->entry_count(), 0u);
  EXPECT_EQ(windows().take(),
            (std::vector<std::pair<std::string, std::string>>{{"cloud-token-rejected", "null"}}));
  clock_.advance(kDay);
  asleep();
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(RotationTest, AFailingServiceIsAskedAgainAfterAnHour) {
  sign_in("tok-old");
  record_expiry("");
  service_->route("POST", kRefresh,
                  [](const FakeRequest&) { return FakeReply::error(500, "server_error", "down"); });
  start();
  ASSERT_TRUE(eventually([this] { return refreshes() == 1; }));
  ASSERT_TRUE(
      eventually([this] { return !logs_->messages_of("dusklanterns::cloud::rotation").empty(); }));
  asleep();
  EXPECT_EQ(logs_->messages_of("dusklanterns::cloud::rotation"),
            std::vector<std::string>{
                "token refresh failed, retrying in an hour: api 500 server_error: down"});
  clock_.advance(1h - 1s);
  EXPECT_EQ(refreshes(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([this] { return refreshes() == 2; }));
  EXPECT_EQ(get_cached_auth_token(), "tok-old");
}

TEST_F(RotationTest, AGrantArrivingAfterASignOutIsDropped) {
  sign_in("tok-old");
  record_expiry("", 9);
  service_->route("POST", kRefresh, [](const FakeRequest&) {
    store_auth_token_cached("");  // the user signs out meanwhile
    return FakeReply::json(testing::grant_json("tok-new", 1, "2030-01-01T00:00:00Z"));
  });
  start();
  ASSERT_TRUE(eventually([this] { return refreshes() == 1; }));
  clock_.advance(kDay);  // the pass after the dropped grant
  asleep();
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(secrets_->entry_count(), 0u);
  EXPECT_EQ(settings().auth_token_id, 9u);
  EXPECT_EQ(settings().auth_token_expires_at, "");
  EXPECT_TRUE(logs_->messages_of("dusklanterns::cloud::rotation").empty());
}

}  // namespace
}  // namespace dl::cloud
