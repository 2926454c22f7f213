#include "runtime/clock.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "log/panic.hpp"
#include "runtime/thread.hpp"

namespace dl::runtime {

namespace asio = boost::asio;

void Clock::block_until(SteadyTime deadline) {
  struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool due = false;
  };
  auto flag = std::make_shared<Flag>();
  schedule(deadline, [flag] {
    std::lock_guard lock(flag->mutex);
    flag->due = true;
    flag->cv.notify_all();
  });
  std::unique_lock lock(flag->mutex);
  flag->cv.wait(lock, [&] { return flag->due; });
}

namespace {

class SystemClock final : public Clock {
 public:
  SystemClock() : work_(asio::make_work_guard(context_)) {
    auto thread = spawn_thread({.name = "dl-timer"}, [this] { context_.run(); });
    // Without its timer thread the real clock cannot keep any deadline.
    if (!thread) dl::panic(thread.error().text());
    thread_ = std::move(*thread);
  }

  ~SystemClock() override {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join().ignore();
  }

  SteadyTime now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  WallTime wall_now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  TimerId schedule(SteadyTime deadline, std::function<void()> on_due) override {
    auto timer = std::make_shared<asio::steady_timer>(context_, deadline);
    TimerId id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      timers_.emplace(id, timer);
    }
    timer->async_wait([this, id, on_due = std::move(on_due)](const boost::system::error_code&) {
      // Whoever removes the entry owns the timer's outcome: here it fires,
      // in cancel() it is withdrawn.
      {
        std::lock_guard lock(mutex_);
        if (timers_.erase(id) == 0) return;
      }
      on_due();
    });
    return id;
  }

  bool cancel(TimerId id) override {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      auto found = timers_.find(id);
      if (found == timers_.end()) return false;
      timer = std::move(found->second);
      timers_.erase(found);
    }
    // The timer's own operations run on the timer thread.
    asio::post(context_, [timer] { timer->cancel(); });
    return true;
  }

  void block_until(SteadyTime deadline) override { std::this_thread::sleep_until(deadline); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mutex_;
  TimerId next_id_ = 1;                                                      // guarded by mutex_
  std::unordered_map<TimerId, std::shared_ptr<asio::steady_timer>> timers_;  // guarded by mutex_
  Thread thread_;
};

}  // namespace

// Never destroyed: threads that are not joined (the preview's capture) may
// still read it while the process exits.
Clock& system_clock() {
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

VirtualClock::VirtualClock(WallTime wall_start)
    : now_(SteadyTime(std::chrono::seconds(1000))), steady_start_(now_), wall_start_(wall_start) {}

WallTime VirtualClock::default_wall_start() {
  return WallTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
}

SteadyTime VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + (now_ - steady_start_);
}

TimerId VirtualClock::schedule(SteadyTime deadline, std::function<void()> on_due) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (deadline > now_) {
      timers_.emplace(Key{deadline, id}, std::move(on_due));
      deadlines_.emplace(id, deadline);
      changed_.notify_all();
      return id;
    }
  }
  on_due();
  return id;
}

bool VirtualClock::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return false;
  auto timer = timers_.find(Key{found->second, id});
  dropped = std::move(timer->second);
  timers_.erase(timer);
  deadlines_.erase(found);
  return true;
}

void VirtualClock::advance(Duration by) {
  std::unique_lock lock(mutex_);
  const SteadyTime target = now_ + by;
  while (!timers_.empty() && timers_.begin()->first.deadline <= target) {
    auto first = timers_.begin();
    now_ = std::max(now_, first->first.deadline);
    std::function<void()> on_due = std::move(first->second);
    deadlines_.erase(first->first.id);
    timers_.erase(first);
    lock.unlock();
    on_due();
    lock.lock();
  }
  now_ = std::max(now_, target);
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

bool VirtualClock::wait_for_timers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] { return timers_.size() >= count; });
}

void blocking_sleep_until(Clock& clock, SteadyTime deadline) { clock.block_until(deadline); }

}  // namespace dl::runtime
