// An in-memory SecretStore for tests, with scripted failures.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret/secret_store.hpp"

namespace dl::platform {

class FakeSecretStore final : public SecretStore {
 public:
  enum class Op { Read, Write, Remove };

  // The next call of `op` fails with `message` (once per call of this).
  void fail_next(Op op, std::string message);
  // Every call of `op` fails with `message` until cleared with none.
  void fail_always(Op op, std::optional<std::string> message);

  // Direct access to the entries, bypassing counters and failures.
  void put(std::string target, std::string secret);
  std::optional<std::string> peek(const std::string& target) const;
  std::size_t entry_count() const;

  // Calls made so far (failed ones included).
  std::size_t calls(Op op) const;

  Result<std::optional<std::string>, SecretError> read(std::string_view target) override;
  Result<void, SecretError> write(std::string_view target, std::string_view user,
                                  std::string_view secret) override;
  Result<void, SecretError> remove(std::string_view target) override;

 private:
  // REQUIRES: mutex_ held. Counts the call; the scripted failure, if any.
  std::optional<SecretError> begin(Op op);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;  // guarded by mutex_
  std::map<Op, std::size_t> calls_;                          // guarded by mutex_
  std::map<Op, std::string> fail_once_;                      // guarded by mutex_
  std::map<Op, std::string> fail_always_;                    // guarded by mutex_
};

}  // namespace dl::platform
