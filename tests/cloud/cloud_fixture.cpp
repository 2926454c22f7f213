/*
 * Gives each cloud test a fake HTTPS-style backend and puts the process-wide client settings back
 * afterwards. SetUp points the origin, HTTP settings and credential store at per-test objects
 * before it starts the runtime and log capture. TearDown stops the runtime first, then checks the
 * captured logs, and drops the fake service last. The free functions build JSON replies and make
 * blocking loopback connections on plain sockets.
 */
#include "cloud/cloud_fixture.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "cloud/oauth.hpp"
#include "cloud/server_time.hpp"

namespace dl::testing {

std::string account_json(std::int64_t id, const std::string& name) {
  // Doubled braces are fmt escapes: the closing run of six prints three, ending storage, data and
  // the outer object.
  return fmt::format(R"({{"data":{{"id":{},"name":"{}","email":"{}@example.test","role":"user",)"
                     R"("storage":{{"used_bytes":0,"reserved_bytes":0}}}}}})",
                     id, name, name);
}

std::string grant_json(const std::string& token, std::uint64_t token_id,
                       const std::optional<std::string>& expires_at) {
  // The fragment carries its own trailing comma, so an absent expiry leaves valid JSON: token_id 5
  // is then followed directly by "user".
  std::string expiry = expires_at ? fmt::format(R"("expires_at":"{}",)", *expires_at) : "";
  return fmt::format(
      R"({{"data":{{"token":"{}","token_id":{},{}"user":{{"id":7,"name":"Ana",)"
      R"("email":"ana@example.test","role":"user","storage":{{"used_bytes":0,"reserved_bytes":0}}}}}}}})",
      token, token_id, expiry);
}

namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Port and address must both be in network byte order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string loopback_get(std::uint16_t port, const std::string& target) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  // Reads until the peer closes or an error occurs, so a server that keeps the connection open
  // would block here.
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

bool loopback_accepts(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void CloudTest::SetUp() {
  ASSERT_TRUE(ca_.ok()) << "the openssl command could not make the test certificates";
  service_ = std::make_unique<FakeService>(ca_);
  ASSERT_FALSE(service_->origin().empty());
  cloud::set_service_origin(service_->origin());
  net::set_http_settings({ca_.ca_file(), false});
  secrets_ = std::make_shared<platform::FakeSecretStore>();
  // The lambda hands out the same store on every call, so a test can inspect through secrets_ what
  // the client saved.
  cloud::install_credential_store([store = secrets_] {
    return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(store);
  });
  ::setenv("APPDATA", data_.path().c_str(), 1);
  auto started = runtime::Runtime::start({.worker_threads = 2});
  ASSERT_TRUE(started);
  runtime_ = std::move(*started);
  logs_ = std::make_unique<LogCapture>();
  service_->route("GET", "/api/v1/me",
                  [](const FakeRequest&) { return FakeReply::json(account_json()); });
}

void CloudTest::TearDown() {
  // TearDown also runs after a failed assertion in SetUp, hence the null checks here and on logs_.
  if (runtime_) runtime_->shutdown();
  // Whatever the test did, the token never reached a log line.
  if (logs_) {
    EXPECT_EQ(log_lines_with(kSecretToken), std::vector<std::string>{});
  }
  logs_.reset();
  cloud::set_browser(nullptr);
  cloud::set_service_origin(std::string(cloud::kServiceOrigin));
  net::set_http_settings({});
  (void)cloud::swap_server_clock_offset(0);
  cloud::install_credential_store([] {
    return Result<std::shared_ptr<platform::SecretStore>, platform::SecretError>(
        std::make_shared<platform::FakeSecretStore>());
  });
  service_.reset();
}

void CloudTest::sign_in(const std::string& token) { cloud::store_auth_token_cached(token); }

std::vector<std::string> CloudTest::log_lines_with(const std::string& text) const {
  std::vector<std::string> out;
  for (const LogRecord& record : logs_->all()) {
    if (record.message.find(text) != std::string::npos) out.push_back(record.message);
  }
  return out;
}

}  // namespace dl::testing
