// The icon template command and the cache's downloads from the local fake
// service, through the process's HTTP client.
#include <gtest/gtest.h>

#include <future>

#include "cloud/endpoint.hpp"
#include "commands/helpers.hpp"
#include "commands/icon_server.hpp"
#include "net/http.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

namespace dl::commands {
namespace {

using testing::Answer;
using testing::DispatcherFixture;

class IconCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    library::icons::reset_icon_state();
    ASSERT_TRUE(ca_.ok());
    service_ = std::make_unique<dl::testing::FakeService>(ca_);
    ASSERT_FALSE(service_->origin().empty());
    cloud::set_service_origin(service_->origin());
    net::set_http_settings({ca_.ca_file(), false});
    manage();
  }
  void TearDown() override {
    cloud::set_service_origin(std::string(cloud::kServiceOrigin));
    net::set_http_settings({});
    library::icons::reset_icon_state();
    service_.reset();
    DispatcherFixture::TearDown();
  }
  struct Served {
    int status;
    std::string type;
    std::string body;
  };
  Served serve(const std::string& path) {
    auto done = std::make_shared<std::promise<Served>>();
    auto future = done->get_future();
    IconServer server = icon_cache_server(data_);
    platform::IconRequest request{"http://dlicon.localhost" + path,
                                  [done](int status, std::string type, std::string body) {
                                    done->set_value({status, std::move(type), std::move(body)});
                                  }};
    icon_scheme_handler(std::move(request), runtime_->executor(), server);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  dl::testing::TestCa ca_;
  std::unique_ptr<dl::testing::FakeService> service_;
};

TEST_F(IconCommands, TemplateOnTheServiceDomainFillsTheCache) {
  const std::string jpeg = "\xFF\xD8\xFF icon bytes";
  service_->route("GET", "/icons/36/spell_fire.jpg", [&](const dl::testing::FakeRequest&) {
    dl::testing::FakeReply reply;
    reply.body = jpeg;
    reply.header("Content-Type", "image/jpeg");
    return reply;
  });
  EXPECT_EQ(call("set_icon_base", R"({"base":"https://elsewhere.example/{size}/{icon}"})"),
            (Answer{true, "false"}));
  EXPECT_EQ(call("set_icon_base", R"({"base":")" + service_->origin() + R"(/icons/{size}/{icon}.jpg"})"),
            (Answer{true, "true"}));
  EXPECT_EQ(call("set_icon_base", R"({"base":5})").value().ok, false);

  const Served first = serve("/36/spell_fire?cache=1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.type, "image/jpeg");
  EXPECT_EQ(first.body, jpeg);
  const Served again = serve("/36/spell_fire");
  EXPECT_EQ(again.body, jpeg);
  EXPECT_EQ(service_->requests_to("GET", "/icons/36/spell_fire.jpg").size(), 1u);

  // Unknown to the service: 404, and not asked again at once.
  EXPECT_EQ(serve("/36/unknown").status, 404);
  EXPECT_EQ(serve("/36/unknown").status, 404);
  EXPECT_EQ(service_->requests_to("GET", "/icons/36/unknown.jpg").size(), 1u);
  EXPECT_EQ(serve("/36/UPPER").status, 400);
}

}  // namespace
}  // namespace dl::commands
