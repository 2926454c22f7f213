// The common set-up of the service client's tests: a test CA and a fake service
// the client is pointed at (and trusts alone), an in-memory credential store,
// a runtime, and a data folder of its own for the settings file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/auth.hpp"
#include "cloud/endpoint.hpp"
#include "net/http.hpp"
#include "platform/secret/fake_secret_store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace dl::testing {

// A token-shaped text that must never show up in a log line or a plain file.
inline constexpr const char* kSecretToken = "tok-7f3a9c1e5b2d4680aabbccddeeff0011";

// {"data": account} for id 7 (the account the fake service's /me answers).
std::string account_json(std::int64_t id = 7, const std::string& name = "Ana");
// {"data": grant} with the given token, id and expiry (none: no expires_at).
std::string grant_json(const std::string& token, std::uint64_t token_id,
                       const std::optional<std::string>& expires_at);

// One raw HTTP/1.1 GET of `target` on 127.0.0.1:port, as a browser sends it;
// the whole answer, "" when nothing listens.
std::string loopback_get(std::uint16_t port, const std::string& target);
// Whether anything accepts connections on 127.0.0.1:port.
bool loopback_accepts(std::uint16_t port);

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `task` on the runtime and waits for it.
  template <typename T>
  T run(runtime::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Stores `token` as the signed-in token (the generation moves).
  void sign_in(const std::string& token = kSecretToken);
  std::filesystem::path settings_path() const {
    return data_.path() / "DuskLanterns" / "config.toml";
  }
  // Every captured log line (any target) that holds `text`.
  std::vector<std::string> log_lines_with(const std::string& text) const;

  TestCa ca_;
  std::unique_ptr<FakeService> service_;
  std::shared_ptr<platform::FakeSecretStore> secrets_;
  std::unique_ptr<runtime::Runtime> runtime_;
  TempDir data_{"dl-cloud-data"};
  std::unique_ptr<LogCapture> logs_;
};

}  // namespace dl::testing
