// Named threads whose roots catch panics.
//
//   auto thread = dl::runtime::spawn_thread({.name = "dl-context", .stack_size = 8 << 20},
//                                           [] { build_context(); });
//   if (!thread) return Err(thread.error());
//   Result<void, JoinError> joined = thread->join();
//
// The root sets the thread's name (dl::log::set_thread_name) before the body
// runs; anything escaping the body is reported with
// dl::log::report_current_panic() and ends only that thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace dl::runtime {

// A job or thread that ended by a panic instead of returning.
struct JoinError {
  // The panic's text; none when the payload was not text.
  std::optional<std::string> panic_message;

  // `task panicked with message "boom"`, or `task panicked (the payload is not text)`.
  std::string text() const;
};

// "<label>: <join error text>", the form commands give a failed job
// (for example join_failure_text("npcs task", error)).
std::string join_failure_text(std::string_view label, const JoinError& error);

// The operating system refused to create a thread.
struct ThreadError {
  std::string message;  // "failed to spawn thread 'name': <reason>"
  const std::string& text() const { return message; }
};

struct ThreadOptions {
  std::string name;            // shown in panic reports and by the kernel (15 characters)
  std::size_t stack_size = 0;  // bytes; 0 keeps the system default
};

// A running (or finished) thread. Dropping a joinable Thread detaches it: the
// thread runs on by itself, as the detached workers of the shell do.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept;
  // Waits for the thread to end. Ok when the body returned; JoinError when it
  // panicked. REQUIRES: joinable(), and not called from the thread itself.
  Result<void, JoinError> join();
  // Lets the thread run on unowned. REQUIRES: joinable().
  void detach();

  struct State;  // shared by the handle and the running thread

 private:
  explicit Thread(unsigned long handle, std::shared_ptr<State> state);
  friend Result<Thread, ThreadError> spawn_thread(ThreadOptions, std::function<void()>);

  unsigned long handle_ = 0;  // pthread_t
  std::shared_ptr<State> state_;
};

// Starts `body` on a new thread with the given name and stack size. Any thread
// may call it. Fails (the body never runs) when the system cannot create it.
Result<Thread, ThreadError> spawn_thread(ThreadOptions options, std::function<void()> body);

}  // namespace dl::runtime
