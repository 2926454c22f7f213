// The service-information commands and the diagnostics upload through the
// dispatcher, against the local fake service; the address checks directly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/paths.hpp"
#include "cloud/auth.hpp"
#include "cloud/endpoint.hpp"
#include "cloud/anonymous_requests.hpp"
#include "cloud/service_url.hpp"
#include "commands/diagnostics_bundle.hpp"
#include "commands/helpers.hpp"
#include "net/http.hpp"
#include "platform/secret/fake_secret_store.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

using dl::testing::FakeReply;
using dl::testing::FakeRequest;

constexpr const char* kToken = "dlt_support_secret_0123456789";

const char* kAnnouncements =
    R"({"meta":{"next_cursor":null,"deleted":[]},"data":[)"
    R"({"id":"a1","type":"info","title":"Hello","body":"Text","link":"https://x.example/",)"
    R"("link_label":"More","display":"banner","image_url":null},)"
    R"({"id":"a2","type":"warn","title":"T","body":"B"}]})";

class ServiceCommands : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    ASSERT_TRUE(ca_.ok());
    service_ = std::make_unique<dl::testing::FakeService>(ca_);
    ASSERT_FALSE(service_->origin().empty());
    cloud::set_service_origin(service_->origin());
    net::set_http_settings({ca_.ca_file(), false});
    secrets_ = std::make_shared<platform::FakeSecretStore>();
    cloud::install_credential_store([store = secrets_] {
      return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(store);
    });
    cloud::store_auth_token_cached("");
    manage();
  }
  void TearDown() override {
    set_diagnostics_builder(nullptr);
    cloud::store_auth_token_cached("");
    DispatcherFixture::TearDown();
    cloud::set_service_origin(std::string(cloud::kServiceOrigin));
    net::set_http_settings({});
    service_.reset();
  }

  dl::testing::TestCa ca_;
  std::unique_ptr<dl::testing::FakeService> service_;
  std::shared_ptr<platform::FakeSecretStore> secrets_;
};

TEST_F(ServiceCommands, AnnouncementsAskForEnglishOnlyWhenExactlyAsked) {
  std::vector<std::string> asked;
  service_->route("GET", "/api/v1/announcements", [&](const FakeRequest& r) {
    asked.push_back(r.target);
    EXPECT_FALSE(r.header("authorization"));
    return FakeReply::json(kAnnouncements);
  });
  cloud::store_auth_token_cached(kToken);  // signed in: still asked anonymously
  const std::pair<const char*, const char*> cases[] = {
      {R"({"lang":"en"})", "/api/v1/announcements?lang=en"},
      {R"({"lang":"EN"})", "/api/v1/announcements?lang=de"},
      {R"({"lang":"fr"})", "/api/v1/announcements?lang=de"},
      {R"({"lang":null})", "/api/v1/announcements?lang=de"},
      {"{}", "/api/v1/announcements?lang=de"},
  };
  for (const auto& [args, target] : cases) {
    SCOPED_TRACE(args);
    asked.clear();
    auto answer = call("fetch_announcements", args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
              (testing::Answer{true,
                               R"([{"id":"a1","type":"info","title":"Hello","body":"Text",)"
                               R"("link":"https://x.example/","link_label":"More",)"
                               R"("display":"banner","image_url":null},)"
                               R"({"id":"a2","type":"warn","title":"T","body":"B","link":null,)"
                               R"("link_label":null,"display":"modal","image_url":null}])"}));
    EXPECT_EQ(asked, std::vector<std::string>{target});
  }
}

TEST_F(ServiceCommands, FailedFetchesAnswerEmptyInsteadOfAnError) {
  const FakeReply failures[] = {
      FakeReply::error(500, "server_error", "down"),
      FakeReply::json(R"({"data":"not a page"})"),
      FakeReply::json(R"({"meta":{"next_cursor":null,"deleted":[]},"data":[]} trailing)"),
      FakeReply::with_fault(FakeReply::Fault::Cut),
  };
  for (const FakeReply& failure : failures) {
    SCOPED_TRACE(failure.body);
    service_->push("GET", "/api/v1/announcements", failure);
    service_->push("GET", "/api/v1/app-config", failure);
    // The failure is only logged (at DEBUG); the interface gets no error.
    EXPECT_EQ(*call("fetch_announcements", "{}"), (testing::Answer{true, "[]"}));
    EXPECT_EQ(*call("fetch_app_config", "{}"), (testing::Answer{true, "null"}));
  }
}

TEST_F(ServiceCommands, AppConfigComesOutOfItsEnvelope) {
  service_->push("GET", "/api/v1/app-config",
                 FakeReply::data(R"({"discord_url":"https://discord.gg/x"})"));
  service_->push("GET", "/api/v1/app-config", FakeReply::data("{}"));
  EXPECT_EQ(call("fetch_app_config", "{}")->json, R"({"discord_url":"https://discord.gg/x"})");
  EXPECT_EQ(call("fetch_app_config", "{}")->json, R"({"discord_url":null})");
}

std::string gunzip(const std::string& bytes) {
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST_F(ServiceCommands, DiagnosticsGoUpAsGzipWithTheTokenOnlyWhenSignedIn) {
  set_diagnostics_builder([] { return lifecycle::gzip_report("report text\n"); });
  std::vector<FakeRequest> got;
  service_->route("POST", "/api/v1/diagnostics", [&](const FakeRequest& r) {
    got.push_back(r);
    return FakeReply::data(R"({"code":"SUP-42"})", 201);
  });
  dl::testing::LogCapture logs;
  EXPECT_EQ(*call("upload_diagnostics", "{}"),
            (testing::Answer{true, R"({"code":"SUP-42","url":null,"authed":false})"}));
  cloud::store_auth_token_cached(kToken);
  EXPECT_EQ(*call("upload_diagnostics", "{}"),
            (testing::Answer{true, R"({"code":"SUP-42","url":null,"authed":true})"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].header("authorization"));
  EXPECT_EQ(got[1].header("authorization"), std::string("Bearer ") + kToken);
  for (const FakeRequest& r : got) {
    EXPECT_EQ(r.header("content-type"), "application/gzip");
    EXPECT_EQ(r.header("x-filename"), "diagnostics.log.gz");
    EXPECT_EQ(gunzip(r.body), "report text\n");
  }
  EXPECT_EQ(logs.messages_of("dusklanterns::commands"),
            (std::vector<std::string>{"diagnostics uploaded (authed=false) → code SUP-42",
                                      "diagnostics uploaded (authed=true) → code SUP-42"}));
  for (const auto& record : logs.all()) EXPECT_EQ(record.message.find(kToken), std::string::npos);
}

TEST_F(ServiceCommands, DiagnosticsSendTheFullReportWithSecretsMasked) {
  const fs::path appdata = data_ / "appdata";
  ::setenv("APPDATA", appdata.c_str(), 1);
  const fs::path dir = data_dir();
  fs::create_directories(dir / "logs");
  {
    std::ofstream(dir / "config.toml") << "language = \"de\"\nservice_token = \"hunter2\"\n";
    std::ofstream(dir / "logs" / "dusklanterns.log") << "the newest log line\n";
  }
  std::string body;
  service_->route("POST", "/api/v1/diagnostics", [&](const FakeRequest& r) {
    body = gunzip(r.body);
    return FakeReply::data(R"({"code":"SUP-7"})", 201);
  });
  auto answer = call("upload_diagnostics", "{}");
  ::unsetenv("APPDATA");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->json;
  for (const char* part : {"==== DuskLanterns Diagnostics ====", "language = \"de\"",
                           "service_token = \"***\"", "==== crashes"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
  EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
}

TEST_F(ServiceCommands, DiagnosticsFailuresComeBackAsTheirRecords) {
  set_diagnostics_builder([] { return lifecycle::gzip_report("x"); });
  service_->push("POST", "/api/v1/diagnostics", FakeReply::error(503, "unavailable", "later"));
  auto refused = call("upload_diagnostics", "{}");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json.front(), '{') << refused->json;  // the service error record
  EXPECT_NE(refused->json.find("\"status\":503"), std::string::npos) << refused->json;

  service_->push("POST", "/api/v1/diagnostics", FakeReply::json(R"({"nothing":1})"));
  auto undecodable = call("upload_diagnostics", "{}");
  ASSERT_TRUE(undecodable);
  EXPECT_FALSE(undecodable->ok);
  EXPECT_NE(undecodable->json.find("\"kind\":\"decode\""), std::string::npos) << undecodable->json;

  set_diagnostics_builder([] {
    return Result<DiagnosticsBundle, std::string>(Err(std::string("gzip finish: broken")));
  });
  EXPECT_EQ(*call("upload_diagnostics", "{}"),
            (testing::Answer{false, R"("backend: gzip finish: broken")"}));
}

TEST(ServiceAddresses, ServiceDomainMatchesItselfAndItsSubdomainsOnly) {
  struct Case {
    const char* url;
    bool domain;
  };
  const Case cases[] = {
      {"https://dusklanterns.app/x", true},
      {"https://DuskLanterns.APP/x", true},
      {"https://cdn.eu.dusklanterns.app/file?a=1", true},
      {"http://dusklanterns.app:8443/", true},
      {"https://evildusklanterns.app/", false},
      {"https://dusklanterns.app.evil.com/", false},
      {"https://dusklanterns.apps/", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(cloud::is_service_domain_url(c.url), c.domain);
  }
  EXPECT_EQ(cloud::url_host_lowercase("https://Host.Example:9/p"), "host.example");
  EXPECT_EQ(cloud::url_host_lowercase("nonsense"), "");
  // The API base's own host counts as the service too.
  cloud::set_service_origin("https://127.0.0.1:4443");
  EXPECT_TRUE(cloud::is_service_url("https://127.0.0.1:9/icons/a.png"));
  EXPECT_FALSE(cloud::is_service_url("https://127.0.0.2/"));
  EXPECT_TRUE(cloud::is_service_url("https://www.dusklanterns.app/"));
  cloud::set_service_origin(std::string(cloud::kServiceOrigin));
}

TEST_F(ServiceCommands, ReplayMapsFromTheServiceElseFromTheCache) {
  const fs::path cache = data_ / "replay_maps.json";
  int asked = 0;
  service_->route("GET", "/api/v1/replay-maps", [&](const FakeRequest& r) {
    ++asked;
    EXPECT_FALSE(r.header("authorization"));
    return FakeReply::json(R"({"data": [ {"id": 2292, "name": "Arena"} ]})");
  });
  cloud::store_auth_token_cached(kToken);  // signed in: still asked without a token
  auto fetched = call("replay_maps", "{}");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, (testing::Answer{true, R"([{"id":2292,"name":"Arena"}])"}));
  EXPECT_EQ(asked, 1);
  std::ifstream in(cache);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, R"([{"id":2292,"name":"Arena"}])");

  // An answer whose data is no list: the cached copy.
  service_->route("GET", "/api/v1/replay-maps", [](const FakeRequest&) { return FakeReply::json(R"({"data": {"id": 1}})"); });
  {
    ::dl::testing::LogCapture logs;
    auto cached = call("replay_maps", "{}");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, (testing::Answer{true, R"([{"id":2292,"name":"Arena"}])"}));
    const auto warned = logs.messages_of("dusklanterns::commands");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].rfind("replay_maps: fetch failed: ", 0), 0u) << warned[0];
  }

  // Failing service, and a cache that holds no list or is missing: [].
  service_->route("GET", "/api/v1/replay-maps", [](const FakeRequest&) { return FakeReply::error(503, "down", "down"); });
  std::ofstream(cache, std::ios::trunc) << R"({"id": 1})";
  auto object = call("replay_maps", "{}");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (testing::Answer{true, "[]"}));
  fs::remove(cache);
  auto missing = call("replay_maps", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (testing::Answer{true, "[]"}));
}

}  // namespace
}  // namespace dl::commands
