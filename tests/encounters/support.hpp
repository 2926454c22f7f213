// Helpers of the encounter-database and phase tests: a temporary folder, driving
// tasks on a virtual clock, and the sqlite3 command-line reader.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dl::orchestrator::testing {

using dl::testing::LogCapture;
using dl::testing::LogRecord;

using dl::test::TempDir;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

template <typename T>
runtime::Task<void> store_into(runtime::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

inline void drive_until_done(runtime::VirtualClock& clock, std::future<void>& done) {
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.pending_timers() > 0) clock.advance(std::chrono::milliseconds(50));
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
