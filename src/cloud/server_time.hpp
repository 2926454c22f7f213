// The service's clock: a background task asks GET /time every 30 minutes and
// keeps service time minus local time, in milliseconds, in one process-wide
// value (0 until the first answer; never reset). Log target
// "dusklanterns::time".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

// The current offset; any thread, no lock.
std::int64_t server_clock_offset() noexcept;
// Replaces the offset (the task's write; tests). Returns the previous one.
std::int64_t swap_server_clock_offset(std::int64_t offset) noexcept;

// The offset from one exchange: the middle of the service's receive and answer
// times minus the middle of the local send and receive times (each halving
// truncated toward zero), all in epoch milliseconds.
std::int64_t clock_offset_ms(std::int64_t sent_ms, std::int64_t received_ms,
                             std::int64_t service_received_ms, std::int64_t service_now_ms);

// One exchange (GET /time, 4 s on `clock`): the offset is updated, or the
// failure's text comes back (none also when the answer's times do not read).
runtime::Task<std::optional<std::string>> sync_server_time(runtime::Clock& clock);

// Never returns: one exchange at once and then every 1800 s on `clock`, each
// with a 4 s time-out. A failed exchange logs DEBUG "time: {error}" and keeps
// the offset; a move of more than 1000 ms logs INFO "server clock offset is now
// {} ms (was {})".
runtime::Task<void> run_server_time_sync(runtime::Clock& clock);

// Starts run_server_time_sync on `runtime` with the system clock.
void start_server_time_sync(runtime::Runtime& runtime);

// The current UTC time plus the offset as RFC 3339 with milliseconds and "Z"
// (the uncorrected time when the sum cannot be written).
std::string cloud_server_now(runtime::Clock& clock);

}  // namespace dl::cloud
