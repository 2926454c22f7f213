#include "runtime/sleep.hpp"

#include "runtime/parker.hpp"

namespace dl::runtime {

boost::asio::awaitable<void> sleep_until(Clock& clock, SteadyTime deadline) {
  auto enqueue = [&clock, deadline](const ParkerPtr& parker) {
    const TimerId id = clock.schedule(deadline, [parker] { parker->wake(); });
    parker->on_cancel([&clock, id] { clock.cancel(id); });
  };
  co_await park(enqueue);
}

boost::asio::awaitable<void> sleep_for(Clock& clock, Duration duration) {
  return sleep_until(clock, clock.now() + duration);
}

}  // namespace dl::runtime
