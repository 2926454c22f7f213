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

void Parker::unhold() {
  std::optional<Handler> handler;
  boost::system::error_code ec;
  {
    std::lock_guard lock(mutex_);
    if (--holds_ > 0 || !end_ || !handler_) return;
    handler.swap(handler_);
    ec = *end_;
  }
  asio::post(executor_, [handler = std::move(*handler), ec]() mutable { std::move(handler)(ec); });
}

bool Parker::wake() {
  {
    std::lock_guard lock(mutex_);
    if (end_) return false;
    end_ = boost::system::error_code();
    ++holds_;
  }
  unhold();
  return true;
}

bool Parker::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (end_) return false;
    end_ = asio::error::operation_aborted;
    cancelled_ = true;
    hook = std::move(cancel_hook_);
    ++holds_;
  }
  if (hook) hook();
  unhold();
  return true;
}

bool Parker::done() const {
  std::lock_guard lock(mutex_);
  return end_.has_value();
}

void Parker::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      cancel_hook_ = std::move(hook);
      return;
    }
    ++holds_;
  }
  hook();
  unhold();
}

void Parker::release() { unhold(); }

asio::awaitable<void> park(std::function<void(const ParkerPtr&)> enqueue) {
  auto initiate = [&enqueue](auto handler) {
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
    // Until release() nothing resumes the coroutine: it cannot free its
    // frame, `enqueue` included, while `enqueue` still runs here.
    enqueue(parker);
    parker->release();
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
