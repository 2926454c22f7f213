// A private Secret Service for a test: its own dbus-daemon (session type, our
// own configuration in a temporary folder, the address it prints) with an
// unlocked gnome-keyring-daemon on it, whose keyrings live in the same folder.
// The process's DBUS_SESSION_BUS_ADDRESS points at it while the object lives.
//
// GLib keeps the first session-bus connection for the rest of the process, so
// make at most one of these per test process, before the first bus use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace dl::testing {

class PrivateSecretService {
 public:
  // Starts both daemons and waits (up to 60 s) until the keyring answers on
  // the bus. address() stays empty when either did not come up.
  PrivateSecretService();
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }
  // Where the keyring keeps its files (to check that no token lies in clear).
  std::string keyring_dir() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string address_;
  std::optional<std::string> previous_address_;
};

}  // namespace dl::testing
