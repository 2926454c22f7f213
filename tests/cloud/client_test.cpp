// The client against the fake service over TLS: headers, status handling, error
// bodies and Retry-After, the local sign-out and the one resend after a rotated
// token, decoding, transport faults, time-outs on the virtual clock, the trust
// store and the scheme rule, and the retry loop.
#include "cloud/client.hpp"

#include <gtest/gtest.h>

#include <future>

#include "cloud/cloud_fixture.hpp"
#include "json/write.hpp"
#include "runtime/clock.hpp"

namespace dl::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;
using testing::kSecretToken;

class ClientTest : public testing::CloudTest {
 protected:
  // The status of an accepted answer, or the error.
  Result<std::uint16_t, CloudError> status_of(CloudClient client, std::string path,
                                              Method method = Method::Get) {
    auto send = [](CloudClient c, std::string p,
                   Method m) -> runtime::Task<Result<std::uint16_t, CloudError>> {
      ApiRequest request = build_api_request(c, m, p);
      auto answer = co_await send_api_request(std::move(c), std::move(request));
      if (!answer) co_return Err(std::move(answer).error());
      co_return answer->status();
    };
    return run(send(std::move(client), std::move(path), method));
  }

  CloudError error_of(CloudClient client, std::string path) {
    auto result = status_of(std::move(client), std::move(path));
    EXPECT_FALSE(result);
    return result ? CloudError::local("no error") : result.error();
  }
};

TEST_F(ClientTest, RequestsCarryTheCommonHeaders) {
  service_->route("GET", "/api/v1/x", [](const FakeRequest&) { return FakeReply::json("{}"); });
  ASSERT_TRUE(status_of(new_cloud_client_with_token(kSecretToken), "/x"));
  ASSERT_TRUE(status_of(anonymous_client(), "/x"));
  ASSERT_TRUE(status_of(new_cloud_client_with_token(""), "/x"));
  auto seen = service_->requests_to("GET", "/api/v1/x");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("x-app-version"), "0.1.25");
  EXPECT_EQ(seen[0].header("user-agent"), "DuskLanterns/0.1.25 (linux)");
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kSecretToken);
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[2].header("authorization").value_or("").rfind("Bearer", 0), 0u);
}

TEST_F(ClientTest, OnlyStatusesFrom200To299AreAccepted) {
  for (unsigned status : {200u, 204u, 299u, 300u, 304u, 404u, 503u}) {
    service_->push("GET", "/api/v1/s", FakeReply::json("", status));
    auto result = status_of(anonymous_client(), "/s");
    SCOPED_TRACE(status);
    if (status < 300) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, status);
    } else {
      ASSERT_FALSE(result);
      ASSERT_NE(result.error().api(), nullptr);
      EXPECT_EQ(result.error().api()->status, status);
    }
  }
  service_->push("GET", "/api/v1/s", FakeReply::json("", 304));
  EXPECT_EQ(display_cloud_error(error_of(anonymous_client(), "/s")), "api 304 http_304: HTTP 304");
}

TEST_F(ClientTest, RetryAfterGoesIntoTheDetailsOfRateLimitsAndBareConflicts) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> retry_after;
    std::string details;
  };
  const Case cases[] = {
      {429, R"({"error":"rate_limited","message":"wait"})", "30", R"({"retry_after_s":30})"},
      {429, R"({"error":"rate_limited","details":{"retry_after_s":5}})", "30",
       R"({"retry_after_s":5})"},
      {429, R"({"error":"rate_limited","details":"slow down"})", "30", R"("slow down")"},
      {429, "", " 12 ", R"({"retry_after_s":12})"},
      {429, "", "+7", R"({"retry_after_s":7})"},
      {429, "", "-7", "null"},
      {429, "", "+", "null"},
      {429, "", "12a", "null"},
      {429, "", "Wed, 21 Oct 2026 07:28:00 GMT", "null"},
      {503, "", "10", "null"},
      {409, "", "10", R"({"retry_after_s":10})"},
      {409, R"({"error":"conflict","details":{"id":"x"}})", "10", R"({"id":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.retry_after.value_or("-"));
    FakeReply reply = FakeReply::json(c.body, c.status);
    if (c.retry_after) reply.header("Retry-After", *c.retry_after);
    service_->push("GET", "/api/v1/r", reply);
    CloudError error = error_of(anonymous_client(), "/r");
    ASSERT_NE(error.api(), nullptr);
    EXPECT_EQ(error.api()->details ? json::to_text(*error.api()->details) : "null", c.details);
  }
  const auto lines = logs_->messages_of("dusklanterns::cloud::client");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "cloud api 429 rate_limited (request -)");
}

TEST_F(ClientTest, RequestIdOnlyWhenVisibleText) {
  service_->push("GET", "/api/v1/q",
                 FakeReply::error(404, "not_found", "m").header("X-Request-Id", "abc-123"));
  service_->push("GET", "/api/v1/q",
                 FakeReply::error(404, "not_found", "m").header("X-Request-Id", "ab\xc3\xa9"));
  EXPECT_EQ(error_of(anonymous_client(), "/q").api()->request_id, "abc-123");
  EXPECT_EQ(error_of(anonymous_client(), "/q").api()->request_id, std::nullopt);
  EXPECT_EQ(logs_->messages_of("dusklanterns::cloud::client"),
            (std::vector<std::string>{"cloud api 404 not_found (request abc-123)",
                                      "cloud api 404 not_found (request -)"}));
}

TEST_F(ClientTest, TheCodeNotTheStatusSignsOutLocally) {
  struct Case {
    unsigned status;
    std::string body;
    bool with_token;
    bool signs_out;
  };
  const Case cases[] = {
      {401, "", true, true},
      {401, "", false, false},
      {403, R"({"error":"unauthenticated"})", true, true},
      {401, R"({"error":"forbidden"})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.with_token ? " with token" : " without"));
    sign_in();
    const std::uint64_t generation = sign_in_generation();
    service_->push("GET", "/api/v1/me", FakeReply::json(c.body, c.status));
    CloudClient client = c.with_token ? stored_token_client() : anonymous_client();
    (void)error_of(client, "/me");
    EXPECT_EQ(get_cached_auth_token().has_value(), !c.signs_out);
    EXPECT_EQ(sign_in_generation(), c.signs_out ? generation + 1 : generation);
  }
}

TEST_F(ClientTest, ARefusedTokenIsResentOnceWhenTheRotationReplacedIt) {
  sign_in("tok-old");
  // The rotation swaps the token while the first request is under way.
  service_->route("GET", "/api/v1/me", [](const FakeRequest& request) {
    if (request.header("authorization") == "Bearer tok-old") {
      EXPECT_TRUE(replace_auth_token_if_current("tok-old", "tok-new"));
      return FakeReply::error(401, "unauthenticated", "expired");
    }
    return FakeReply::json(testing::account_json());
  });
  auto client = load_rotation_token(sign_in_generation());
  ASSERT_TRUE(client);
  EXPECT_TRUE(status_of(*client, "/me"));
  auto seen = service_->requests_to("GET", "/api/v1/me");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok-new");
  EXPECT_EQ(get_cached_auth_token(), "tok-new");
}

TEST_F(ClientTest, TheResendIsFinalAndNeverRepeated) {
  sign_in("tok-a");
  service_->route("GET", "/api/v1/me", [](const FakeRequest& request) {
    if (request.header("authorization") == "Bearer tok-a") {
      (void)replace_auth_token_if_current("tok-a", "tok-b");
    }
    return FakeReply::error(401, "unauthenticated", "no");
  });
  auto client = load_rotation_token(sign_in_generation());
  ASSERT_TRUE(client);
  CloudError error = error_of(*client, "/me");
  EXPECT_TRUE(error.has_code(ApiError::Unauthenticated));
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/me").size(), 2u);
  // The second refusal was of the stored token: signed out.
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
}

TEST_F(ClientTest, NoResendWhenTheStoredTokenIsStillTheRefusedOne) {
  for (CloudClient client : {stored_token_client(), new_cloud_client_with_token("tok-c")}) {
    sign_in("tok-c");
    service_->push("GET", "/api/v1/me", FakeReply::error(401, "unauthenticated", "no"));
    const std::size_t before = service_->requests_to("GET", "/api/v1/me").size();
    (void)error_of(client, "/me");
    EXPECT_EQ(service_->requests_to("GET", "/api/v1/me").size(), before + 1);
  }
  sign_in("tok-d");
  auto client = load_rotation_token(sign_in_generation());
  ASSERT_TRUE(client);
  service_->push("GET", "/api/v1/me", FakeReply::error(401, "unauthenticated", "no"));
  (void)error_of(*client, "/me");
  EXPECT_EQ(get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/me").size(), 3u);
}

TEST_F(ClientTest, ASignedInClientOfAnOlderSignInSendsNothing) {
  sign_in("tok-e");
  auto client = load_rotation_token(sign_in_generation());
  ASSERT_TRUE(client);
  EXPECT_FALSE(load_rotation_token(sign_in_generation() + 1));
  store_auth_token_cached("");
  EXPECT_EQ(error_of(*client, "/me"), CloudError::not_logged_in());
  sign_in("tok-f");  // signed in again: another generation
  EXPECT_EQ(error_of(*client, "/me"), CloudError::not_logged_in());
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ClientTest, TypedRequestsDecodeOrFailWithTheReadersText) {
  auto grant = [this] {
    CloudClient client = anonymous_client();
    ApiRequest request = build_api_request(client, Method::Post, "/auth/token");
    return run(request_token_grant(std::move(client), std::move(request)));
  };
  service_->push("POST", "/api/v1/auth/token",
                 FakeReply::json(testing::grant_json("t", 3, "2030-01-01T00:00:00Z")));
  auto ok = grant();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token_id, 3u);
  EXPECT_EQ(ok->user.id, 7);

  for (std::string body : {std::string(), std::string("{\"data\":"), std::string("{\"data\":{}}"),
                           std::string("{\"data\":{\"token\":\"t\"}} x")}) {
    SCOPED_TRACE(body);
    service_->push("POST", "/api/v1/auth/token", FakeReply::json(body));
    auto failed = grant();
    ASSERT_FALSE(failed);
    const auto* decode = std::get_if<CloudError::Decode>(&failed.error().value);
    ASSERT_NE(decode, nullptr);
    EXPECT_NE(decode->text.find(" at line "), std::string::npos) << decode->text;
  }
}

TEST_F(ClientTest, TransportFaultsBecomeNetworkErrors) {
  service_->push("GET", "/api/v1/f", FakeReply::with_fault(FakeReply::Fault::Cut));
  CloudError cut = error_of(anonymous_client(), "/f");
  EXPECT_TRUE(std::holds_alternative<CloudError::Network>(cut.value)) << display_cloud_error(cut);

  service_->push("POST", "/api/v1/auth/token",
                 FakeReply::json(testing::grant_json("t", 1, std::nullopt)));
  service_->push("POST", "/api/v1/auth/token", FakeReply::with_fault(FakeReply::Fault::CutBody));
  CloudClient client = anonymous_client();
  auto first =
      run(request_token_grant(client, build_api_request(client, Method::Post, "/auth/token")));
  EXPECT_TRUE(first);
  auto broken =
      run(request_token_grant(client, build_api_request(client, Method::Post, "/auth/token")));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<CloudError::Network>(broken.error().value))
      << display_cloud_error(broken.error());
  // The failure texts never carry the address.
  EXPECT_EQ(display_cloud_error(broken.error()).find(service_->origin()), std::string::npos);
}

TEST_F(ClientTest, AStalledAnswerTimesOutOnTheRequestsClock) {
  runtime::VirtualClock clock;
  service_->push("GET", "/api/v1/time", FakeReply::with_fault(FakeReply::Fault::Stall));
  auto stalled = [&clock]() -> runtime::Task<Result<net::HttpAnswer, CloudError>> {
    CloudClient client = anonymous_client();
    ApiRequest request = build_api_request(client, Method::Get, "/time");
    request.timeout(4s).on_clock(clock);
    co_return co_await send_api_request(std::move(client), std::move(request));
  };
  std::future<Result<net::HttpAnswer, CloudError>> result =
      std::async(std::launch::async, [&] { return run(stalled()); });
  ASSERT_TRUE(service_->wait_for_requests("GET", "/api/v1/time", 1));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
  clock.advance(3999ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  auto answer = result.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), CloudError::timeout());
}

TEST_F(ClientTest, OnlyTheTrustedAuthorityAndHttpsAreSpoken) {
  testing::TestCa other_ca("Another CA");
  ASSERT_TRUE(other_ca.ok());
  testing::FakeService impostor(other_ca);
  impostor.route("GET", "/api/v1/me", [](const FakeRequest&) { return FakeReply::json("{}"); });
  set_service_origin(impostor.origin());
  sign_in();
  CloudError refused = error_of(stored_token_client(), "/me");
  EXPECT_TRUE(std::holds_alternative<CloudError::Network>(refused.value));
  EXPECT_TRUE(impostor.requests().empty());

  // Plain http: refused unless to a loopback host and allowed; never sent.
  set_service_origin("http://127.0.0.1:" + std::to_string(service_->port()));
  EXPECT_NE(display_cloud_error(error_of(stored_token_client(), "/me")).find("not allowed"),
            std::string::npos);
  net::set_http_settings({ca_.ca_file(), true});
  set_service_origin("http://example.invalid");
  EXPECT_NE(display_cloud_error(error_of(stored_token_client(), "/me")).find("not allowed"),
            std::string::npos);
  set_service_origin("ftp://127.0.0.1:1");
  EXPECT_TRUE(
      std::holds_alternative<CloudError::Network>(error_of(anonymous_client(), "/me").value));
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ClientTest, RecordingRequestsCheckTheIdFirst) {
  for (std::string bad :
       {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("a.b")}) {
    auto detail = run(get_cloud_recording(anonymous_client(), bad));
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error(), CloudError::decode("invalid id"));
    auto tracks = run(list_recording_tracks(anonymous_client(), bad));
    ASSERT_FALSE(tracks);
    EXPECT_EQ(tracks.error(), CloudError::decode("invalid id"));
  }
  EXPECT_TRUE(service_->requests().empty());

  const std::string id(64, 'b');
  service_->route("GET", "/api/v1/recordings/" + id,
                  [](const FakeRequest&) { return FakeReply::error(404, "not_found", "nope"); });
  auto missing = run(get_cloud_recording(anonymous_client(), id));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().has_code(ApiError::NotFound));
  auto seen = service_->requests_to("GET", "/api/v1/recordings/" + id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "include=meta");
}

TEST_F(ClientTest, TrackListsKeepOnlyHttpsAddresses) {
  service_->route("GET", "/api/v1/recordings/r1/tracks", [](const FakeRequest&) {
    auto track = [](const std::string& id, const std::string& url) {
      return R"({"id":")" + id +
             R"(","kind":"audio","name":"a","content_type":"audio/aac",)"
             R"("status":"ready","size_bytes":1,"url":)" +
             url + R"(,"expires_at":"x"})";
    };
    return FakeReply::json(R"({"data":[)" + track("t1", R"("HTTPS://cdn.example/a")") + "," +
                           track("t2", R"("http://cdn.example/b")") + "," +
                           track("t3", R"("https://")") + "," + track("t4", "null") +
                           R"(],"meta":{"next_cursor":"c"}})");
  });
  auto tracks = run(list_recording_tracks(anonymous_client(), "r1"));
  ASSERT_TRUE(tracks) << display_cloud_error(tracks.error());
  ASSERT_EQ(tracks->size(), 4u);
  EXPECT_EQ((*tracks)[0].url, "HTTPS://cdn.example/a");
  EXPECT_EQ((*tracks)[1].url, std::nullopt);
  EXPECT_EQ((*tracks)[2].url, std::nullopt);
  EXPECT_EQ((*tracks)[3].url, std::nullopt);
}

TEST_F(ClientTest, RetriesWaitOnTheClockAndStopAfterThreeAttempts) {
  runtime::VirtualClock clock;
  auto call = [&clock]() -> runtime::Task<Result<std::uint16_t, CloudError>> {
    auto once = []() -> runtime::Task<Result<std::uint16_t, CloudError>> {
      CloudClient client = anonymous_client();
      ApiRequest request = build_api_request(client, Method::Post, "/guilds");
      auto answer = co_await send_api_request(std::move(client), std::move(request));
      if (!answer) co_return Err(std::move(answer).error());
      co_return answer->status();
    };
    co_return co_await retry_service_call(clock, RetryPolicy{}, once);
  };
  auto drive = [&](std::size_t failures) {
    const std::size_t base = service_->requests_to("POST", "/api/v1/guilds").size();
    std::future<Result<std::uint16_t, CloudError>> result =
        std::async(std::launch::async, [&] { return run(call()); });
    // Each failed attempt waits 2 s times its number before the next.
    for (std::size_t attempt = 1; attempt <= failures && attempt < 3; ++attempt) {
      EXPECT_TRUE(service_->wait_for_requests("POST", "/api/v1/guilds", base + attempt));
      EXPECT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
      clock.advance(std::chrono::seconds(2 * attempt) - 1ms);
      EXPECT_EQ(service_->requests_to("POST", "/api/v1/guilds").size(), base + attempt);
      clock.advance(1ms);
    }
    return result.get();
  };
  service_->push("POST", "/api/v1/guilds", FakeReply::error(503, "unavailable", "a"));
  service_->push("POST", "/api/v1/guilds", FakeReply::error(503, "unavailable", "b"));
  service_->route("POST", "/api/v1/guilds",
                  [](const FakeRequest&) { return FakeReply::json("{}", 201); });
  EXPECT_EQ(drive(2).value_or(0), 201);

  service_->route("POST", "/api/v1/guilds",
                  [](const FakeRequest&) { return FakeReply::error(500, "server_error", "down"); });
  auto failed = drive(3);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().has_code(ApiError::ServerError));
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/guilds").size(), 6u);

  service_->route("POST", "/api/v1/guilds", [](const FakeRequest&) {
    return FakeReply::error(422, "validation_failed", "name");
  });
  EXPECT_FALSE(drive(0));
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/guilds").size(), 7u);
}

TEST_F(ClientTest, ManyRequestsAreInFlightAtOnce) {
  service_->route("GET", "/api/v1/slow", [](const FakeRequest& request) {
    return FakeReply::json(R"({"data":")" + request.query + R"("})").after(50ms);
  });
  constexpr int kRequests = 24;
  auto one = [](int n) -> runtime::Task<Result<json::Value, CloudError>> {
    CloudClient client = anonymous_client();
    ApiRequest request = build_api_request(client, Method::Get, "/slow?" + std::to_string(n));
    co_return co_await request_json_value(std::move(client), std::move(request));
  };
  std::vector<std::future<Result<json::Value, CloudError>>> answers;
  for (int n = 0; n < kRequests; ++n) {
    answers.push_back(std::async(std::launch::async, [this, &one, n] { return run(one(n)); }));
  }
  for (int n = 0; n < kRequests; ++n) {
    auto answer = answers[n].get();
    ASSERT_TRUE(answer) << display_cloud_error(answer.error());
    EXPECT_EQ(answer->as_string(), std::to_string(n));
  }
}

TEST_F(ClientTest, NeitherTokenNorQueryReachesTheLog) {
  sign_in();
  service_->push("GET", "/api/v1/secret", FakeReply::error(500, "server_error", "x"));
  (void)error_of(stored_token_client(), std::string("/secret?key=") + kSecretToken);
  service_->push("GET", "/api/v1/secret", FakeReply::with_fault(FakeReply::Fault::Cut));
  CloudError cut = error_of(stored_token_client(), std::string("/secret?key=") + kSecretToken);
  EXPECT_EQ(display_cloud_error(cut).find(kSecretToken), std::string::npos);
  EXPECT_FALSE(logs_->messages_of("dusklanterns::cloud::client").empty());
  // The fixture checks every captured line for the token at the end.
}

}  // namespace
}  // namespace dl::cloud
