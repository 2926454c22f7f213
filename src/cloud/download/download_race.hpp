// Waits of the download transfers that a pause or cancel ends early.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "cloud/transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {

template <typename T>
struct Raced {
  std::optional<T> value;                  // the operation finished first
  std::optional<TransferControl> control;  // a pause or cancel came first
  // Neither: the time limit passed.
};

// Whichever comes first of `op`, a stop of the control and `limit` on `clock`.
// A value that is ready is never dropped for a stop that came with it.
template <typename T>
runtime::Task<Raced<T>> race_control(const TransferReceiver& control, runtime::Clock& clock,
                                     runtime::Duration limit, runtime::Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  Raced<T> out;
  co_await (runtime::detail::store_into(std::move(op), &out.value) ||
            runtime::detail::store_into(wait_transfer_control(control), &out.control) ||
            runtime::sleep_for(clock, limit));
  if (out.value) out.control.reset();
  co_return out;
}

}  // namespace dl::cloud
