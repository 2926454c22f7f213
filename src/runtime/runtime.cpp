#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include "log/log.hpp"
#include "log/panic.hpp"

namespace dl::runtime {
namespace {

enum class Role { None, Worker, Pool };

thread_local Runtime* t_runtime = nullptr;
thread_local Role t_role = Role::None;

}  // namespace

namespace detail {

void report_task_panic(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    dl::log::report_current_panic();
  }
}

JoinError report_job_panic() {
  dl::log::PanicInfo info = dl::log::current_panic_info();
  dl::log::report_panic(info);
  return JoinError{std::move(info.message)};
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      workers_(std::make_shared<boost::asio::io_context>()),
      workers_work_(boost::asio::make_work_guard(*workers_)),
      pool_(std::make_shared<boost::asio::io_context>()),
      pool_work_(boost::asio::make_work_guard(*pool_)) {}

Result<std::unique_ptr<Runtime>, ThreadError> Runtime::start(RuntimeOptions options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::max(2u, std::thread::hardware_concurrency());
  }
  options.max_blocking_threads = std::max<std::size_t>(1, options.max_blocking_threads);
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(options)));
  for (std::size_t index = 0; index < runtime->options_.worker_threads; ++index) {
    auto started = runtime->start_worker();
    if (!started) return Err(std::move(started).error());  // the destructor stops the others
  }
  {
    std::lock_guard lock(runtime->pool_mutex_);
    auto started = runtime->start_blocking_thread();
    if (!started) return Err(std::move(started).error());
  }
  return runtime;
}

Runtime::~Runtime() {
  shutdown();
  // Never freed: see the note on workers_. Reachable, so leak checkers stay quiet.
  static std::mutex keep_alive_mutex;
  static auto* keep_alive = new std::vector<std::shared_ptr<boost::asio::io_context>>();
  std::lock_guard lock(keep_alive_mutex);
  keep_alive->push_back(std::move(workers_));
  keep_alive->push_back(std::move(pool_));
}

Runtime* Runtime::current() noexcept { return t_runtime; }

Result<void, ThreadError> Runtime::start_worker() {
  auto thread = spawn_thread({.name = options_.worker_name}, [this] {
    t_runtime = this;
    t_role = Role::Worker;
    // Task panics are caught by their completion handlers; this loop only
    // ends at shutdown.
    workers_->run();
  });
  if (!thread) return Err(std::move(thread).error());
  worker_threads_.push_back(std::move(*thread));
  return Ok();
}

// REQUIRES: pool_mutex_ held.
Result<void, ThreadError> Runtime::start_blocking_thread() {
  auto thread = spawn_thread({.name = options_.blocking_name}, [this] {
    t_runtime = this;
    t_role = Role::Pool;
    pool_->run();
  });
  if (!thread) return Err(std::move(thread).error());
  pool_threads_.push_back(std::move(*thread));
  return Ok();
}

void Runtime::job_started() {
  std::lock_guard lock(pool_mutex_);
  ++jobs_in_flight_;
  if (stopped_ || jobs_in_flight_ <= pool_threads_.size() ||
      pool_threads_.size() >= options_.max_blocking_threads) {
    return;
  }
  auto started = start_blocking_thread();
  if (!started) {
    // The job waits for a thread that is already there.
    DL_WARN("dusklanterns::runtime", "blocking pool: {}", started.error().text());
  }
}

void Runtime::job_finished() noexcept {
  std::lock_guard lock(pool_mutex_);
  --jobs_in_flight_;
}

void Runtime::check_blocking_allowed() const {
  if (t_runtime == this && t_role == Role::Worker) {
    dl::panic("block_on called on a worker thread of the same runtime");
  }
}

void Runtime::shutdown() {
  if (t_runtime == this) dl::panic("runtime shut down from one of its own threads");
  std::vector<Thread> pool_threads;
  {
    std::lock_guard lock(pool_mutex_);
    if (stopped_) return;
    stopped_ = true;
    pool_threads = std::move(pool_threads_);
  }
  workers_work_.reset();
  workers_->stop();
  for (Thread& thread : worker_threads_) thread.join().ignore();
  worker_threads_.clear();

  pool_work_.reset();
  pool_->stop();
  for (Thread& thread : pool_threads) thread.join().ignore();
}

}  // namespace dl::runtime
