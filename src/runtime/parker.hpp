// The waiting primitive under the channels, the async mutex, the sleeps and
// the blocking jobs: a suspended coroutine that another thread wakes.
//
// The primitives here are written on this rather than on
// asio::experimental::channel because they need what those channels lack:
// counted senders whose last drop ends the stream, a receiver whose drop hands
// the value back to the sender, and strict FIFO hand-over for the mutex.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace dl::runtime {

class Parker {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // `executor`: where the handler resumes the coroutine. The parker starts
  // held: a wake or cancel before release() resumes the coroutine only then.
  Parker(Handler handler, boost::asio::any_io_executor executor);
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Ends the wait normally; the coroutine resumes (posted to its executor,
  // never run inline) once nothing holds it. True when this call ended the
  // wait; false when it was already woken or cancelled. Any thread may call
  // it, also under the caller's own lock.
  bool wake();
  // Ends the wait with operation_aborted and runs the cancel hook; the
  // coroutine resumes only after the hook has returned. True when this call
  // ended the wait.
  bool cancel();
  bool done() const;
  // `hook` runs when the wait is cancelled (at once if it already was; the
  // coroutine then resumes only after it has returned).
  void on_cancel(std::function<void()> hook);
  // Drops the hold the parker started with; called once, by park().
  void release();

 private:
  // One hold fewer; posts the handler when none is left and the wait ended.
  void unhold();

  mutable std::mutex mutex_;
  std::optional<Handler> handler_;                // guarded by mutex_; until posted
  std::optional<boost::system::error_code> end_;  // guarded by mutex_; set once ended
  int holds_ = 1;                                 // guarded by mutex_
  boost::asio::any_io_executor executor_;
  std::function<void()> cancel_hook_;  // guarded by mutex_
  bool cancelled_ = false;             // guarded by mutex_
};

using ParkerPtr = std::shared_ptr<Parker>;

// Suspends the calling coroutine until its parker is woken. `enqueue` runs
// during the suspension with the new parker: under the primitive's own lock it
// must either wake it at once (the awaited condition already holds) or keep it
// where a later change will wake it. Cancellation (per-operation, from
// asio::cancellation_signal or awaitable_operators) ends the wait with
// boost::system::system_error(operation_aborted). Either way the coroutine
// resumes only after `enqueue` and any cancel hook have returned, so that
// neither runs on after its caller went on and freed what they touch.
//
// Name the enqueue lambda before the co_await: g++ 12 destroys a closure
// temporary that appears inside a co_await expression twice.
boost::asio::awaitable<void> park(std::function<void(const ParkerPtr&)> enqueue);

// Wakes the first parker of `queue` that still waits, dropping those that no
// longer do. True when one was woken.
bool wake_one(std::deque<ParkerPtr>& queue);
// Wakes every parker of `queue` and empties it.
void wake_all(std::deque<ParkerPtr>& queue);
// Drops parkers at the front that no longer wait.
void drop_finished(std::deque<ParkerPtr>& queue);

}  // namespace dl::runtime
