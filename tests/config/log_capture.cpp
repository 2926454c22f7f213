// Stands in for the process-wide subscriber: the facade's two entry points are
// defined weakly here, so they capture records into memory until a log
// implementation is linked that defines them for real.
#include "config/log_capture.hpp"

#include <mutex>

namespace dl::config::testing {
namespace {
std::mutex g_mutex;
std::vector<LogRecord> g_records;  // guarded by g_mutex
}  // namespace

std::vector<LogRecord> captured_logs() {
  std::lock_guard lock(g_mutex);
  return g_records;
}

void clear_logs() {
  std::lock_guard lock(g_mutex);
  g_records.clear();
}

void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_records.push_back({level, std::string(target), std::string(message)});
}

}  // namespace dl::config::testing

namespace dl::log {

__attribute__((weak)) bool enabled(Level level) noexcept { return level >= Level::Info; }

__attribute__((weak)) void emit(Level level, std::string_view target, std::string_view message,
                                std::initializer_list<Field>) {
  dl::config::testing::capture(level, target, message);
}

}  // namespace dl::log
