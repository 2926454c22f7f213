// The credential store: secrets kept by the desktop's keyring under a target
// name, stand-in for the Windows Credential Manager. The Linux implementation
// talks to the Secret Service (org.freedesktop.secrets) on the session bus
// through libsecret; fake_secret_store.hpp holds an in-memory one for tests.
// Secrets never touch a plain file here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::platform {

// A failure of the store, with the service's own text.
struct SecretError {
  std::string message;
};

// One store. Every call is synchronous and may block on the bus for a while;
// any thread may call; the store serialises nothing itself.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret stored under `target`; none when there is no such entry.
  virtual Result<std::optional<std::string>, SecretError> read(std::string_view target) = 0;
  // Creates or replaces the entry `target` (with `user` as its user name).
  virtual Result<void, SecretError> write(std::string_view target, std::string_view user,
                                          std::string_view secret) = 0;
  // Deletes the entry; a missing entry is no error.
  virtual Result<void, SecretError> remove(std::string_view target) = 0;
};

// The Secret Service of the session bus (DBUS_SESSION_BUS_ADDRESS). Err when
// the bus or the service cannot be reached. The first successful call fixes
// the bus for the rest of the process.
Result<std::shared_ptr<SecretStore>, SecretError> open_secret_service();

}  // namespace dl::platform
