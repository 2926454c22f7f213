// The Battle.net sign-in end to end: the test plays the browser (it reads the
// start page's address and calls the loopback listener) and the fake service
// exchanges the code.
#include "cloud/oauth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "json/read.hpp"

namespace dl::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;

// The start page's parameters, decoded.
struct StartPage {
  std::string address;
  std::string redirect_uri;
  std::string state;
  std::string challenge;
  std::string method;
  std::uint16_t port = 0;
};

std::string query_value(const std::string& address, const std::string& key) {
  const std::string marker = key + "=";
  std::size_t at = address.find("?" + marker);
  if (at == std::string::npos) at = address.find("&" + marker);
  if (at == std::string::npos) return {};
  at += marker.size() + 1;
  return percent_decode_component(address.substr(at, address.find('&', at) - at));
}

// Plays the user's browser: each opened page runs the next script, on a thread
// of its own (the sign-in waits meanwhile).
class ScriptedBrowser final : public Browser {
 public:
  using Script = std::function<void(const StartPage&)>;

  ~ScriptedBrowser() override { finish(); }

  // Waits until every script started so far has ended.
  void finish() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    for (std::thread& thread : running) thread.join();
  }

  void then(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }

  Result<void, std::string> open(const std::string& address) override {
    StartPage page;
    page.address = address;
    page.redirect_uri = query_value(address, "redirect_uri");
    page.state = query_value(address, "state");
    page.challenge = query_value(address, "code_challenge");
    page.method = query_value(address, "code_challenge_method");
    const auto colon = page.redirect_uri.rfind(':');
    page.port = static_cast<std::uint16_t>(std::stoi(page.redirect_uri.substr(colon + 1)));
    std::lock_guard lock(mutex_);
    opened_.push_back(page);
    changed_.notify_all();
    if (!scripts_.empty()) {
      threads_.emplace_back(scripts_.front(), page);
      scripts_.erase(scripts_.begin());
    }
    return Ok();
  }

  // The n-th page opened (from 1), waiting for it.
  StartPage opened(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return opened_.size() >= n; }));
    return opened_.size() >= n ? opened_[n - 1] : StartPage{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Script> scripts_;
  std::vector<StartPage> opened_;
  std::vector<std::thread> threads_;
};

class SignInTest : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    browser_ = std::make_shared<ScriptedBrowser>();
    set_browser(browser_);
    service_->route("POST", "/api/v1/auth/battlenet/token", [this](const FakeRequest& request) {
      auto body = json::parse(request.body);
      if (!body || !body->find("code_verifier")) return FakeReply::error(400, "bad_request", "");
      const std::string verifier = body->find("code_verifier")->as_string();
      const StartPage page = browser_->opened(browser_opened_count());
      if (base64url(hash_sha256(verifier)) != page.challenge) {
        return FakeReply::error(400, "pkce_mismatch", "verifier does not match");
      }
      return FakeReply::json(testing::grant_json("tok-bnet", 11, "2030-01-01T00:00:00Z"));
    });
  }
  void TearDown() override {
    set_browser(nullptr);
    CloudTest::TearDown();
    browser_.reset();
  }

  std::size_t browser_opened_count() { return opened_; }

  std::future<Result<records::TokenGrant, SignInError>> start_sign_in() {
    ++opened_;
    return std::async(std::launch::async, [this] { return run(sign_in_with_battlenet(clock_)); });
  }

  static std::string failure_text(const Result<records::TokenGrant, SignInError>& result) {
    if (result) return "signed in";
    if (const auto* text = std::get_if<std::string>(&result.error())) return *text;
    return display_cloud_error(std::get<CloudError>(result.error()));
  }

  std::shared_ptr<ScriptedBrowser> browser_;
  runtime::VirtualClock clock_;
  std::atomic<std::size_t> opened_{0};
};

TEST_F(SignInTest, TheWholeRoundTripWithAFaviconOnTheWay) {
  std::string favicon, callback;
  browser_->then([&](const StartPage& page) {
    favicon = testing::loopback_get(page.port, "/favicon.ico");
    callback = testing::loopback_get(page.port, "/callback?code=c0de&state=" + page.state);
  });
  auto signed_in = start_sign_in();
  auto result = signed_in.get();
  browser_->finish();
  ASSERT_TRUE(result) << failure_text(result);
  EXPECT_EQ(result->token, "tok-bnet");

  const StartPage page = browser_->opened(1);
  EXPECT_EQ(page.address, service_->origin() +
                              "/auth/blizzard/start?redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                              std::to_string(page.port) + "%2Fcallback&state=" + page.state +
                              "&code_challenge=" + page.challenge + "&code_challenge_method=S256");
  EXPECT_EQ(page.state.size(), 32u);
  EXPECT_EQ(page.challenge.size(), 43u);
  EXPECT_EQ(favicon, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  const std::string page_body = success_page();
  EXPECT_EQ(callback,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: " +
                std::to_string(page_body.size()) + "\r\n\r\n" + page_body);
  auto exchange = service_->requests_to("POST", "/api/v1/auth/battlenet/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].header("authorization"), std::nullopt);
  EXPECT_EQ(exchange[0].header("content-type"), "application/json");
  EXPECT_EQ(exchange[0].body.rfind(R"({"code":"c0de","code_verifier":")", 0), 0u);
  EXPECT_NE(exchange[0].body.find(R"x(","device_name":"Dusk Lanterns Recorder (Linux)"})x"),
            std::string::npos);
  // One answer, then the listener is gone.
  EXPECT_FALSE(testing::loopback_accepts(page.port));
}

TEST_F(SignInTest, WhatTheBrowserBringsBackDecidesPageAndOutcome) {
  struct Case {
    std::string target;  // "{state}" stands for the attempt's state
    std::string outcome;
    bool success_page;
  };
  const Case cases[] = {
      {"/callback?error=access_denied&code=x&state={state}", "oauth_error: access_denied", false},
      {"/callback?error=a%20b", "oauth_error: a b", false},
      {"/callback?", "state_mismatch", false},
      {"/callback?code=x&state=wrong", "state_mismatch", true},
      {"/callback?code=&state={state}", "no_code", true},
      {"/callback?state={state}", "no_code", false},
      {"/callback?code=first&state=old&code=c&state={state}&other=1", "signed in", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer;
    browser_->then([&](const StartPage& page) {
      std::string target = c.target;
      if (auto at = target.find("{state}"); at != std::string::npos) {
        target.replace(at, 7, page.state);
      }
      answer = testing::loopback_get(page.port, target);
    });
    auto result = start_sign_in().get();
    browser_->finish();
    EXPECT_EQ(failure_text(result), c.outcome);
    const std::string page = c.success_page ? success_page() : failure_page();
    EXPECT_EQ(answer.substr(answer.size() - page.size()), page);
  }
}

TEST_F(SignInTest, APercentEncodedStateMatchesAndABareCallbackIsNotFound) {
  std::string bare;
  browser_->then([&](const StartPage& page) {
    bare = testing::loopback_get(page.port, "/callback");
    std::string encoded;
    for (char c : page.state) encoded += "%" + fmt::format("{:02X}", static_cast<unsigned char>(c));
    testing::loopback_get(page.port, "/callback?code=c0de&state=" + encoded);
  });
  auto result = start_sign_in().get();
  browser_->finish();
  EXPECT_TRUE(result) << failure_text(result);
  EXPECT_EQ(bare.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

TEST_F(SignInTest, ANewerSignInOrTheCancelEndsTheWaitingOne) {
  cancel_battlenet_sign_in();  // nothing pending: nothing happens
  auto first = start_sign_in();
  const StartPage first_page = browser_->opened(1);
  browser_->then([](const StartPage& page) {
    testing::loopback_get(page.port, "/callback?code=c0de&state=" + page.state);
  });
  auto second = start_sign_in();
  EXPECT_EQ(failure_text(first.get()), "oauth_cancelled");
  EXPECT_EQ(failure_text(second.get()), "signed in");
  EXPECT_NE(browser_->opened(2).port, first_page.port);

  auto third = start_sign_in();
  (void)browser_->opened(3);
  cancel_battlenet_sign_in();
  EXPECT_EQ(failure_text(third.get()), "oauth_cancelled");
  EXPECT_FALSE(testing::loopback_accepts(browser_->opened(3).port));
}

TEST_F(SignInTest, NoReturnWithinFiveMinutesTimesOut) {
  auto waiting = start_sign_in();
  const StartPage page = browser_->opened(1);
  ASSERT_TRUE(clock_.wait_for_timers(1, 60s));
  clock_.advance(299s);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(failure_text(waiting.get()), "oauth_timeout");
  EXPECT_FALSE(testing::loopback_accepts(page.port));
}

TEST_F(SignInTest, ARefusedExchangeIsTheServicesError) {
  service_->push("POST", "/api/v1/auth/battlenet/token",
                 FakeReply::error(400, "pkce_mismatch", "verifier does not match"));
  browser_->then([](const StartPage& page) {
    testing::loopback_get(page.port, "/callback?code=c0de&state=" + page.state);
  });
  auto result = start_sign_in().get();
  ASSERT_FALSE(result);
  const auto* error = std::get_if<CloudError>(&result.error());
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->has_code(ApiError::PkceMismatch));
}

TEST_F(SignInTest, ABrowserThatCannotStartEndsTheSignIn) {
  class BrokenBrowser final : public Browser {
   public:
    Result<void, std::string> open(const std::string&) override {
      return Err(std::string("open browser failed (2)"));
    }
  };
  set_browser(std::make_shared<BrokenBrowser>());
  EXPECT_EQ(failure_text(start_sign_in().get()), "open browser failed (2)");
}

}  // namespace
}  // namespace dl::cloud
