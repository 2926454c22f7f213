// Power and session notices from logind (org.freedesktop.login1 on the
// system bus): PrepareForSleep and PrepareForShutdown. A delay inhibitor
// ("sleep:shutdown") is held from the start, so the machine waits for
// `before_sleep` / `before_shutdown` to return; the inhibitor is released
// right after and taken again on wake. Handlers run on the watcher's own bus
// thread and may block (logind waits up to its InhibitDelayMaxSec).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace dl::platform {

struct PowerHandlers {
  std::function<void()> before_sleep;
  std::function<void()> after_wake;
  std::function<void()> before_shutdown;
};

struct PowerOptions {
  std::string bus_address;  // empty: the system bus
  std::string who = "DuskLanterns";
  std::string why = "DuskLanterns schließt die laufende Aufnahme ab.";
};

class PowerWatch {
 public:
  virtual ~PowerWatch() = default;
  // Whether a delay inhibitor is held right now.
  virtual bool inhibiting() const = 0;
};

// Err when the bus cannot be reached. A logind that refuses the inhibitor is
// logged; the notices are still followed.
Result<std::unique_ptr<PowerWatch>, std::string> watch_power(PowerOptions options,
                                                             PowerHandlers handlers);

}  // namespace dl::platform
