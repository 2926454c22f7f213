// The asynchronous runtime: an io_context run by N named worker threads, and a
// separate pool of named threads for blocking work.
//
//   auto rt = Runtime::start();                 // Result<std::unique_ptr<Runtime>, ThreadError>
//   (*rt)->spawn(watch_game_exit(cells));       // detached task
//   auto job = [path] { return query_npcs(path); };
//   auto rows = co_await runtime.spawn_blocking(std::move(job));
//   if (!rows) return Err(join_failure_text("npcs task", rows.error()));
//   int n = (*rt)->block_on(count_things());    // main, tests, tools
//
// Tasks are C++20 coroutines (boost::asio::awaitable). Anything a detached task
// lets escape is reported as a panic (dl::log::report_current_panic) and ends
// that task only. A blocking job runs exactly once on a pool thread; if it
// throws, the panic is reported there and its caller gets a JoinError.
//
// g++ 12: never write a lambda expression inside a co_await expression (as in
// `co_await rt.spawn_blocking([p] {...})`). That compiler destroys such a
// closure twice, so its captures are freed twice. Name the lambda first, as
// above.
//
// Lifetime: a task still waiting when the runtime shuts down is abandoned,
// never resumed; its frame is not freed. The runtime's io_contexts stay
// allocated (stopped) until the process ends, so objects holding such tasks
// (channels, mutexes, clocks with pending sleeps) may outlive the Runtime.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "runtime/parker.hpp"
#include "runtime/thread.hpp"

namespace dl::runtime {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per hardware thread, at least 2
  std::string worker_name = "dl-worker";
  // The pool starts with one thread and grows while every thread is busy, up
  // to this many; later jobs queue. Pool threads stay until shutdown.
  std::size_t max_blocking_threads = 64;
  std::string blocking_name = "dl-blocking";
};

namespace detail {

// Reports the exception in `error` as a panic on the calling thread.
void report_task_panic(std::exception_ptr error);
// For catch blocks of job roots: reports the panic, returns its join failure.
JoinError report_job_panic();

template <typename T>
Task<void> discard(Task<T> task) {
  co_await std::move(task);
}

template <typename T>
Task<void> store_result(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Where a blocking job leaves its result for the awaiting task.
template <typename Out>
class JobSlot {
 public:
  void finish(Out out) {
    ParkerPtr waiter;
    {
      std::lock_guard lock(mutex_);
      out_.emplace(std::move(out));
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->wake();
  }
  void wait(const ParkerPtr& parker) {
    std::lock_guard lock(mutex_);
    if (out_) {
      parker->wake();
    } else {
      waiter_ = parker;
    }
  }
  Out take() {
    std::lock_guard lock(mutex_);
    return std::move(*out_);
  }

 private:
  std::mutex mutex_;
  std::optional<Out> out_;  // guarded by mutex_
  ParkerPtr waiter_;        // guarded by mutex_
};

template <typename Out>
Task<Out> await_job(std::shared_ptr<JobSlot<Out>> slot) {
  auto enqueue = [slot](const ParkerPtr& parker) { slot->wait(parker); };
  co_await park(enqueue);
  co_return slot->take();
}

template <typename R, typename F>
Result<R, JoinError> run_job(F& job) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return Ok();
    } else {
      return Result<R, JoinError>(job());
    }
  } catch (...) {
    return Err(report_job_panic());
  }
}

}  // namespace detail

// Starts `task` as a detached task on `executor`. Thread-safe.
template <typename T>
void spawn(const Executor& executor, Task<T> task) {
  boost::asio::co_spawn(executor, detail::discard(std::move(task)), [](std::exception_ptr error) {
    if (error) detail::report_task_panic(error);
  });
}

class Runtime {
 public:
  // Starts the worker threads and the first pool thread. Err when the system
  // refuses a thread (those already started are stopped again).
  static Result<std::unique_ptr<Runtime>, ThreadError> start(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // shutdown().
  ~Runtime();

  Executor executor() noexcept { return workers_->get_executor(); }

  // The runtime that owns the calling worker or pool thread; null elsewhere.
  static Runtime* current() noexcept;

  // Starts `task` detached on the workers. Thread-safe.
  template <typename T>
  void spawn(Task<T> task) {
    runtime::spawn(executor(), std::move(task));
  }

  // Runs `task` on the workers and blocks the calling thread until it ends;
  // returns its value or rethrows what it threw. For main, tests and tools.
  // REQUIRES: not called on this runtime's worker threads (it would stall one).
  template <typename T>
  T block_on(Task<T> task) {
    check_blocking_allowed();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(*workers_, std::move(task), boost::asio::use_future).get();
    } else {
      std::optional<T> out;
      boost::asio::co_spawn(*workers_, detail::store_result(std::move(task), &out),
                            boost::asio::use_future)
          .get();
      return std::move(*out);
    }
  }

  // Starts `job` at once, to run exactly once on a pool thread; `job` owns its
  // inputs (move them into the callable). The returned task resumes its
  // awaiter with the job's value, or with a JoinError when the job threw (the
  // panic is reported on the pool thread). A task that stops waiting (is
  // cancelled) does not stop the job; its value is then dropped. Thread-safe.
  template <typename F>
  auto spawn_blocking(F job) -> Task<Result<std::invoke_result_t<F&>, JoinError>> {
    using Out = Result<std::invoke_result_t<F&>, JoinError>;
    auto slot = std::make_shared<detail::JobSlot<Out>>();
    post_blocking([slot, job = std::move(job)]() mutable {
      slot->finish(detail::run_job<std::invoke_result_t<F&>>(job));
    });
    return detail::await_job(std::move(slot));
  }

  // Stops the workers (waiting tasks are abandoned), then the pool: queued
  // jobs are dropped, running ones are waited for. Idempotent.
  // REQUIRES: not called on one of this runtime's threads.
  void shutdown();

 private:
  explicit Runtime(RuntimeOptions options);
  Result<void, ThreadError> start_worker();
  Result<void, ThreadError> start_blocking_thread();
  void check_blocking_allowed() const;
  void job_started();
  void job_finished() noexcept;

  template <typename F>
  void post_blocking(F job) {
    job_started();
    boost::asio::post(*pool_, [this, job = std::move(job)]() mutable {
      job();
      job_finished();
    });
  }

  RuntimeOptions options_;
  // Shared so that the destructor can hand them to a process-wide keep-alive
  // list: tasks abandoned at shutdown may still be dropped later (by a clock's
  // timer, a channel) and then post to their context, which must still exist.
  std::shared_ptr<boost::asio::io_context> workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workers_work_;
  std::shared_ptr<boost::asio::io_context> pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> pool_work_;
  std::vector<Thread> worker_threads_;  // written only by start() and shutdown()

  std::mutex pool_mutex_;
  std::vector<Thread> pool_threads_;  // guarded by pool_mutex_
  std::size_t jobs_in_flight_ = 0;    // queued or running; guarded by pool_mutex_
  bool stopped_ = false;              // guarded by pool_mutex_
};

}  // namespace dl::runtime
