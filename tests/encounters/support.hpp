// Helpers of the encounter-database and phase tests: log capture, a temporary
// folder, driving tasks on a virtual clock, and the sqlite3 command-line reader.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/subscriber.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::orchestrator::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// While alive, every record goes here instead of to the installed subscriber.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines_of(std::string_view target) const;
  std::vector<std::string> messages_of(std::string_view target) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<log::ScopedSubscriber> scope_;
};

// A fresh folder below the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

template <typename T>
runtime::Task<void> store_into(runtime::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// A sleep's timer shows up before the sleep has finished registering itself; a
// moment of real time lets it finish before the timer is fired from here.
inline void let_sleeps_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

inline void drive_until_done(runtime::VirtualClock& clock, std::future<void>& done) {
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.pending_timers() > 0) {
      let_sleeps_settle();
      clock.advance(std::chrono::milliseconds(50));
    }
  }
  done.get();
}

// Runs `task` on the runtime's workers while moving `clock` on in 50 ms steps
// whenever a timer waits, until the task ends; gives its value.
template <typename T>
T drive(runtime::Runtime& rt, runtime::VirtualClock& clock, runtime::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    drive_until_done(clock, done);
  } else {
    std::optional<T> out;
    auto done = boost::asio::co_spawn(rt.executor(), store_into(std::move(task), &out),
                                      boost::asio::use_future);
    drive_until_done(clock, done);
    return std::move(*out);
  }
}

// The rows the sqlite3 command-line tool prints for `sql` ("|" between columns).
std::vector<std::string> sqlite_rows(const std::filesystem::path& db, const std::string& sql);

}  // namespace dl::orchestrator::testing
