// A private message bus for a test: its own dbus-daemon (session type, a
// configuration in a temporary folder that lets every connection own any
// name), reached by the address it prints. Nothing in the environment
// changes; hand address() to what is tested.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace dl::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not come up (it waits up to 60 s).
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace dl::testing
