#include "runtime/parker.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace dl::runtime {

namespace asio = boost::asio;

Parker::Parker(Handler handler, asio::any_io_executor executor)
    : handler_(std::move(handler)), executor_(std::move(executor)) {}

bool Parker::complete(boost::system::error_code ec) {
  std::optional<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    handler.swap(handler_);
  }
  asio::post(executor_, [handler = std::move(*handler), ec]() mutable { std::move(handler)(ec); });
  return true;
}

bool Parker::wake() { return complete({}); }

bool Parker::cancel() {
  if (!complete(asio::error::operation_aborted)) return false;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    hook = std::move(cancel_hook_);
  }
  if (hook) hook();
  return true;
}

bool Parker::done() const {
  std::lock_guard lock(mutex_);
  return !handler_.has_value();
}

void Parker::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      cancel_hook_ = std::move(hook);
      return;
    }
  }
  hook();
}

asio::awaitable<void> park(std::function<void(const ParkerPtr&)> enqueue) {
  auto initiate = [&enqueue](auto handler) {
    // Once the parker can be woken, the coroutine may resume on another thread
    // and free its frame, `enqueue` included, while `enqueue` still runs here:
    // run a copy that lives on this thread's stack.
    const std::function<void(const ParkerPtr&)> run = std::move(enqueue);
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto parker =
        std::make_shared<Parker>(Parker::Handler(std::move(handler)), std::move(executor));
    if (slot.is_connected()) {
      // Asio's own operations leave their slot handler in place after they
      // complete; this one holds the parker weakly and does nothing then.
      slot.assign([weak = std::weak_ptr<Parker>(parker)](asio::cancellation_type) {
        if (auto strong = weak.lock()) strong->cancel();
      });
    }
    run(parker);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiate, asio::use_awaitable);
}

void drop_finished(std::deque<ParkerPtr>& queue) {
  while (!queue.empty() && queue.front()->done()) queue.pop_front();
}

bool wake_one(std::deque<ParkerPtr>& queue) {
  while (!queue.empty()) {
    ParkerPtr first = std::move(queue.front());
    queue.pop_front();
    if (first->wake()) return true;
  }
  return false;
}

void wake_all(std::deque<ParkerPtr>& queue) {
  for (const ParkerPtr& parker : queue) parker->wake();
  queue.clear();
}

}  // namespace dl::runtime
