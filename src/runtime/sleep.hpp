// Awaitable sleeps and time-outs on a Clock.
//
//   co_await sleep_for(clock, std::chrono::seconds(2));
//   Result<std::optional<Msg>, Elapsed> r = co_await with_timeout(clock, 30s, rx.recv());
//
// The sleeps take part in Asio's per-operation cancellation, so
// `co_await (op || sleep_for(clock, d))` from awaitable_operators ends the
// sleep when `op` finishes first. A cancelled sleep ends with
// boost::system::system_error(operation_aborted), as Asio's timers do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "runtime/clock.hpp"

namespace dl::runtime {

// Suspends the calling coroutine until `clock` reaches `deadline` (at once when
// it already has). `clock` must outlive the sleep.
boost::asio::awaitable<void> sleep_until(Clock& clock, SteadyTime deadline);
boost::asio::awaitable<void> sleep_for(Clock& clock, Duration duration);

// The time-out of with_timeout ran out first.
struct Elapsed {
  std::string text() const { return "deadline has elapsed"; }
};

namespace detail {

template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
inline boost::asio::awaitable<void> store_into(boost::asio::awaitable<void> op, bool* finished) {
  co_await std::move(op);
  *finished = true;
}

}  // namespace detail

// Runs `op` until it finishes or `limit` passes on `clock`, whichever is first;
// the other one is cancelled. Ok with op's value; Err(Elapsed) on time-out.
// An exception thrown by `op` propagates.
template <typename T>
boost::asio::awaitable<Result<T, Elapsed>> with_timeout(Clock& clock, Duration limit,
                                                        boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if constexpr (std::is_void_v<T>) {
    bool finished = false;
    co_await (detail::store_into(std::move(op), &finished) || sleep_for(clock, limit));
    if (finished) co_return Ok();
    co_return Err(Elapsed{});
  } else {
    std::optional<T> value;
    co_await (detail::store_into(std::move(op), &value) || sleep_for(clock, limit));
    // Both sides have ended here. A value that arrived together with the
    // deadline is still handed out rather than lost.
    if (value) co_return std::move(*value);
    co_return Err(Elapsed{});
  }
}

}  // namespace dl::runtime
