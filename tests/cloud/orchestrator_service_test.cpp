// The orchestrator's service port on the real client.
#include "cloud/orchestrator_service.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"

namespace dl::cloud {
namespace {

using orchestrator::ServiceErrorKind;
using testing::FakeReply;
using testing::FakeRequest;
using testing::kSecretToken;

class ServicePortTest : public testing::CloudTest {
 protected:
  std::unique_ptr<orchestrator::ServicePort> port_ = make_service_port();
};

TEST_F(ServicePortTest, HeartbeatCarriesTheStoredTokenWhenThereIsOne) {
  service_->route("POST", "/api/v1/heartbeat",
                  [](const FakeRequest&) { return FakeReply::json("", 204); });
  EXPECT_TRUE(run(port_->post_heartbeat("client-1")));
  sign_in();
  EXPECT_TRUE(run(port_->post_heartbeat("client-2")));
  auto seen = service_->requests_to("POST", "/api/v1/heartbeat");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"client_id":"client-1"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + std::string(kSecretToken));

  service_->push("POST", "/api/v1/heartbeat", FakeReply::error(503, "unavailable", "down"));
  auto refused = run(port_->post_heartbeat("client-3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ServiceErrorKind::Api);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().code, "unavailable");
}

TEST_F(ServicePortTest, EncountersAreFetchedWithoutAToken) {
  sign_in();
  service_->route("GET", "/api/v1/encounters",
                  [](const FakeRequest&) { return FakeReply::json(R"({"data":{"version":3}})"); });
  EXPECT_EQ(run(port_->get_encounters()).value_or(""), R"({"data":{"version":3}})");
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/encounters")[0].header("authorization"),
            std::nullopt);
  service_->push("GET", "/api/v1/encounters", FakeReply::with_fault(FakeReply::Fault::CutBody));
  auto cut = run(port_->get_encounters());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ServiceErrorKind::Network);
}

TEST_F(ServicePortTest, SpanPushesBelongToTheSignInTheyWereStartedUnder) {
  EXPECT_EQ(port_->signed_in_session().error().kind, ServiceErrorKind::NotLoggedIn);
  sign_in();
  auto session = port_->signed_in_session();
  ASSERT_TRUE(session);
  service_->route("PATCH", "/api/v1/recordings/rec-1/spans",
                  [](const FakeRequest&) { return FakeReply::json(R"({"data":{}})"); });
  EXPECT_TRUE(run(port_->patch_recording_spans(*session, "rec-1", R"({"spans":[]})")));
  auto seen = service_->requests_to("PATCH", "/api/v1/recordings/rec-1/spans");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"spans":[]})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + std::string(kSecretToken));

  sign_in("tok-someone-else");
  auto stale = run(port_->patch_recording_spans(*session, "rec-1", "{}"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ServiceErrorKind::NotLoggedIn);
  EXPECT_EQ(service_->requests_to("PATCH", "/api/v1/recordings/rec-1/spans").size(), 1u);
}

}  // namespace
}  // namespace dl::cloud
