// Channels between tasks: a bounded multi-producer queue (mpsc), a one-shot
// slot (oneshot) and a latest-value cell with change notices (watch).
//
//   auto [tx, rx] = mpsc::channel<Message>(128);
//   co_await tx.send(msg);                          // waits while 128 are queued
//   while (auto msg = co_await rx.recv()) handle(*msg);   // none: all senders gone
//
//   auto [reply_tx, reply_rx] = oneshot::channel<int>();
//   auto [state_tx, state_rx] = watch::channel<Status>(Status::Idle);
//
// Every await here is cancellation-safe: a cancelled recv(), changed() or
// waiting send() leaves the channel as it was (a cancelled send() drops the
// value it was sending). Cancelled awaits end with
// boost::system::system_error(operation_aborted).
//
// Built on the parker of runtime/parker.hpp, not on
// asio::experimental::channel, whose close() neither counts senders nor hands
// an undelivered value back to its sender.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "log/panic.hpp"
#include "runtime/parker.hpp"

namespace dl::runtime {

// The other side of the channel is gone.
struct ChannelClosed {
  std::string text() const { return "channel closed"; }
};

namespace mpsc {

// send() failed because the receiver is gone; the value comes back.
template <typename T>
struct SendError {
  T value;
  std::string text() const { return "channel closed"; }
};

enum class TrySendFailure { Full, Closed };

template <typename T>
struct TrySendError {
  TrySendFailure kind;
  T value;
  std::string text() const {
    return kind == TrySendFailure::Full ? "channel full" : "channel closed";
  }
};

namespace detail {

template <typename T>
struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> buffer;                                   // guarded by mutex
  std::size_t senders = 1;                                // guarded by mutex
  bool receiver_alive = true;                             // guarded by mutex
  runtime::ParkerPtr receiver_waiter;             // guarded by mutex
  std::deque<runtime::ParkerPtr> sender_waiters;  // guarded by mutex
};

}  // namespace detail

template <typename T>
class Receiver;

// A sending side; copies are further senders of the same channel. Each copy
// may be used by one task at a time.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  // The last sender to go ends the stream: the receiver drains what is queued
  // and then gets none.
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0 && state_->receiver_waiter) {
      std::exchange(state_->receiver_waiter, nullptr)->wake();
    }
  }

  // Queues `value`, waiting while the channel is full. Err with the value when
  // the receiver is gone (also when it goes while this send waits).
  boost::asio::awaitable<Result<void, SendError<T>>> send(T value) {
    std::shared_ptr<detail::State<T>> state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return Err(SendError<T>{std::move(value)});
        if (state->buffer.size() < state->capacity) {
          push(*state, std::move(value));
          co_return Ok();
        }
      }
      auto enqueue = [state](const runtime::ParkerPtr& parker) {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive || state->buffer.size() < state->capacity) {
          parker->wake();
        } else {
          runtime::drop_finished(state->sender_waiters);
          state->sender_waiters.push_back(parker);
        }
      };
      co_await runtime::park(enqueue);
    }
  }

  // Queues `value` without waiting; Err (with the value) when full or closed.
  Result<void, TrySendError<T>> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) {
      return Err(TrySendError<T>{TrySendFailure::Closed, std::move(value)});
    }
    if (state_->buffer.size() >= state_->capacity) {
      return Err(TrySendError<T>{TrySendFailure::Full, std::move(value)});
    }
    push(*state_, std::move(value));
    return Ok();
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  // REQUIRES: state.mutex held, room in the buffer.
  static void push(detail::State<T>& state, T value) {
    state.buffer.push_back(std::move(value));
    if (state.receiver_waiter) std::exchange(state.receiver_waiter, nullptr)->wake();
  }

  std::shared_ptr<detail::State<T>> state_;  // null once moved from
};

// The one receiving side. Used by one task at a time.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes the channel: waiting and later sends fail with their values; what
  // was queued is dropped.
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->buffer);
    runtime::wake_all(state_->sender_waiters);
  }

  // The next value, waiting while the channel is empty; none once every sender
  // is gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::State<T>> state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->buffer.empty()) co_return pop(*state);
        if (state->senders == 0) co_return std::nullopt;
      }
      auto enqueue = [state](const runtime::ParkerPtr& parker) {
        std::lock_guard lock(state->mutex);
        if (!state->buffer.empty() || state->senders == 0) {
          parker->wake();
        } else {
          state->receiver_waiter = parker;
        }
      };
      co_await runtime::park(enqueue);
    }
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->buffer.empty()) return std::nullopt;
    return pop(*state_);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  // REQUIRES: state.mutex held, buffer not empty.
  static std::optional<T> pop(detail::State<T>& state) {
    std::optional<T> value(std::move(state.buffer.front()));
    state.buffer.pop_front();
    runtime::wake_one(state.sender_waiters);
    return value;
  }

  std::shared_ptr<detail::State<T>> state_;  // null once moved from
};

// A channel that holds up to `capacity` queued values. REQUIRES: capacity > 0.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  // A channel that can hold nothing would block every send forever.
  if (capacity == 0) dl::panic("mpsc channel needs a capacity above zero");
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace mpsc

namespace oneshot {

namespace detail {

template <typename T>
struct State {
  std::mutex mutex;
  std::optional<T> value;             // guarded by mutex
  bool sender_alive = true;           // guarded by mutex
  bool receiver_alive = true;         // guarded by mutex
  runtime::ParkerPtr waiter;  // guarded by mutex
};

}  // namespace detail

template <typename T>
class Receiver;

// Sends one value. Dropping it unsent makes the receiver fail.
template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Delivers `value`; the sender is spent afterwards. Err with the value when
  // the receiver is gone. REQUIRES: not sent before.
  Result<void, T> send(T value) {
    std::shared_ptr<detail::State<T>> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return Err(std::move(value));
    state->value.emplace(std::move(value));
    if (state->waiter) std::exchange(state->waiter, nullptr)->wake();
    return Ok();
  }

  // Whether the receiver is gone (or the value was sent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    if (state_->waiter) std::exchange(state_->waiter, nullptr)->wake();
  }

  std::shared_ptr<detail::State<T>> state_;  // null once sent or moved from
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
  }

  // The sent value, waiting until it comes. Err(ChannelClosed) when the sender
  // was dropped unsent, or the value was already taken.
  boost::asio::awaitable<Result<T, ChannelClosed>> recv() {
    std::shared_ptr<detail::State<T>> state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          Result<T, ChannelClosed> out(std::move(*state->value));
          state->value.reset();
          co_return out;
        }
        if (!state->sender_alive) co_return Err(ChannelClosed{});
      }
      auto enqueue = [state](const runtime::ParkerPtr& parker) {
        std::lock_guard lock(state->mutex);
        if (state->value || !state->sender_alive) {
          parker->wake();
        } else {
          state->waiter = parker;
        }
      };
      co_await runtime::park(enqueue);
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::State<T>> state_;  // null once moved from
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace oneshot

namespace watch {

namespace detail {

template <typename T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;                                         // guarded by mutex
  std::uint64_t version = 0;                       // guarded by mutex
  bool sender_alive = true;                        // guarded by mutex
  std::deque<runtime::ParkerPtr> waiters;  // guarded by mutex
};

}  // namespace detail

// Read access to the current value; holds the channel's lock while it lives,
// so keep it short and never across a co_await or a send().
template <typename T>
class Ref {
 public:
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  template <typename>
  friend class Sender;
  template <typename>
  friend class Receiver;
  Ref(std::unique_lock<std::mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
  std::unique_lock<std::mutex> lock_;
  const T* value_;
};

template <typename T>
class Receiver;

// The one writing side.
template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Receivers keep the last value; their changed() fails once they have seen it.
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    runtime::wake_all(state_->waiters);
  }

  // Replaces the value, bumps the version and wakes every waiting receiver.
  void send(T value) {
    std::optional<T> old;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    old.emplace(std::exchange(state_->value, std::move(value)));
    ++state_->version;
    runtime::wake_all(state_->waiters);
  }

  Ref<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    return Ref<T>(std::move(lock), &state_->value);
  }

  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const;

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::State<T>> state_;  // null once moved from
};

// A reading side; copies read independently (each remembers what it saw).
template <typename T>
class Receiver {
 public:
  // The current value; does not count as seeing it.
  Ref<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    return Ref<T>(std::move(lock), &state_->value);
  }
  // The current value, which now counts as seen.
  Ref<T> borrow_and_update() {
    std::unique_lock lock(state_->mutex);
    seen_ = state_->version;
    return Ref<T>(std::move(lock), &state_->value);
  }
  // The number of sends so far.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value this receiver has not seen is there, and marks it
  // seen. Err(ChannelClosed) when the sender is gone and nothing new is left.
  boost::asio::awaitable<Result<void, ChannelClosed>> changed() {
    std::shared_ptr<detail::State<T>> state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return Ok();
        }
        if (!state->sender_alive) co_return Err(ChannelClosed{});
      }
      const std::uint64_t seen = seen_;
      auto enqueue = [state, seen](const runtime::ParkerPtr& parker) {
        std::lock_guard lock(state->mutex);
        if (state->version != seen || !state->sender_alive) {
          parker->wake();
        } else {
          runtime::drop_finished(state->waiters);
          state->waiters.push_back(parker);
        }
      };
      co_await runtime::park(enqueue);
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return Receiver<T>(state_, state_->version);
}

// A channel whose receivers start out having seen `initial`.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace watch
}  // namespace dl::runtime
