#include "cloud/server_time.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "cloud/client.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "records/restore.hpp"
#include "records/upload.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kTarget = "dusklanterns::time";
constexpr auto kPeriod = std::chrono::seconds(1800);
constexpr auto kTimeout = std::chrono::seconds(4);

std::atomic<std::int64_t> g_offset{0};

std::int64_t epoch_ms(runtime::WallTime when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

runtime::Task<std::optional<std::string>> sync_server_time(runtime::Clock& clock) {
  const std::int64_t sent = epoch_ms(clock.wall_now());
  CloudClient client = anonymous_client();
  ApiRequest request = build_api_request(client, Method::Get, "/time");
  request.timeout(kTimeout).on_clock(clock);
  auto answer = co_await send_api_request_bg(std::move(client), std::move(request));
  if (!answer) co_return display_cloud_error(answer.error());
  auto body = co_await read_json_response(*answer);
  if (!body) co_return display_cloud_error(body.error());
  auto times = json::from_text<records::ServerTime>(*body);
  if (!times) co_return display_cloud_error(CloudError::decode(times.error().text()));
  const std::int64_t received = epoch_ms(clock.wall_now());
  auto service_now = records::parse_rfc3339_ms(times->now);
  auto service_received = records::parse_rfc3339_ms(times->request_received_at);
  if (!service_now || !service_received) co_return std::nullopt;
  const std::int64_t offset = clock_offset_ms(sent, received, *service_received, *service_now);
  const std::int64_t previous = swap_server_clock_offset(offset);
  if (std::llabs(offset - previous) > 1000) {
    DL_INFO(kTarget, "server clock offset is now {} ms (was {})", offset, previous);
  }
  co_return std::nullopt;
}

std::int64_t server_clock_offset() noexcept { return g_offset.load(); }

std::int64_t swap_server_clock_offset(std::int64_t offset) noexcept {
  return g_offset.exchange(offset);
}

std::int64_t clock_offset_ms(std::int64_t sent_ms, std::int64_t received_ms,
                             std::int64_t service_received_ms, std::int64_t service_now_ms) {
  const std::int64_t service = (service_received_ms + service_now_ms) / 2;
  const std::int64_t local = (sent_ms + received_ms) / 2;
  return service - local;
}

runtime::Task<void> run_server_time_sync(runtime::Clock& clock) {
  runtime::SteadyTime next = clock.now();
  for (;;) {
    co_await runtime::sleep_until(clock, next);
    next += kPeriod;
    if (auto failure = co_await sync_server_time(clock)) DL_DEBUG(kTarget, "time: {}", *failure);
    // Ticks missed while the machine slept are not made up one by one.
    while (next <= clock.now()) next += kPeriod;
  }
}

void start_server_time_sync(runtime::Runtime& runtime) {
  runtime.spawn(run_server_time_sync(runtime::system_clock()));
}

std::string cloud_server_now(runtime::Clock& clock) {
  const std::int64_t local = epoch_ms(clock.wall_now());
  const std::int64_t offset = server_clock_offset();
  // Years 0 to 9999 are what the text form can hold.
  constexpr std::int64_t kMin = -62'167'219'200'000;
  constexpr std::int64_t kMax = 253'402'300'799'999;
  std::int64_t corrected = 0;
  const bool fits =
      !__builtin_add_overflow(local, offset, &corrected) && corrected >= kMin && corrected <= kMax;
  if (!fits) corrected = local;
  std::int64_t seconds = corrected / 1000;
  std::int64_t millis = corrected % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

}  // namespace dl::cloud
