// The credential store as the settings code sees it: where `load_config` finds
// the token in use and where the start-up move puts a token found in the file.
// The real store (Secret Service) belongs to the service client; until it is
// installed the process uses an in-memory store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dl::config {

class AuthTokenStore {
 public:
  virtual ~AuthTokenStore() = default;
  // The stored token, or nothing when none is stored or the store fails.
  virtual std::optional<std::string> get_cached_auth_token() = 0;
  // Stores `token` and replaces the cached copy; failures are reported by
  // the store itself. True when the token is kept beyond this process; false
  // when the credential store could not take it (the cached copy is replaced
  // all the same).
  virtual bool store_auth_token_cached(const std::string& token) = 0;
};

// Keeps the token in memory only; never writes it anywhere, so storing gives
// false. Thread-safe.
class MemoryAuthTokenStore final : public AuthTokenStore {
 public:
  std::optional<std::string> get_cached_auth_token() override;
  bool store_auth_token_cached(const std::string& token) override;

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;  // guarded by mutex_
};

// Replaces the process-wide store; nullptr puts a fresh in-memory store back.
void install_auth_token_store(std::shared_ptr<AuthTokenStore> store);
// The process-wide store (never null).
std::shared_ptr<AuthTokenStore> auth_token_store();

}  // namespace dl::config
