#include "orchestrator/watcher.hpp"

#include <chrono>
#include <ctime>
#include <utility>

#include "config/config_store.hpp"
#include "log/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/sleep.hpp"

namespace dl::orchestrator {

namespace {

constexpr const char* kTarget = "dusklanterns";

runtime::Task<bool> automatic_recording_runs(const RecordingSlot& slot) {
  auto guard = co_await slot->lock();
  const std::optional<ActiveRecording>& recording = *guard;
  co_return recording.has_value() && recording->content_type != ContentType::Manual;
}

}  // namespace

runtime::Task<void> watch_game_exit(runtime::Runtime& runtime, runtime::Clock& clock,
                                    RecordingSlot slot, GameProcessQuery query,
                                    EventSender events) {
  bool notified = false;
  for (;;) {
    co_await runtime::sleep_for(clock, std::chrono::seconds(5));
    if (!co_await automatic_recording_runs(slot)) {
      notified = false;
      continue;
    }
    if (notified) continue;
    auto job = [query] { return query(); };
    auto found = co_await runtime.spawn_blocking(std::move(job));
    if (found && found->has_value()) continue;
    notified = true;
    DL_INFO(kTarget, "game closed mid-recording \u2014 aborting active auto-recording");
    (void)co_await events.send(combatlog::LogEvent{0, combatlog::GameClosed{}});
  }
}

std::uint64_t local_time_of_day_ms(runtime::WallTime when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  std::int64_t ms = since_epoch.count();
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  std::uint64_t seconds_of_day =
      static_cast<std::uint64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
  return seconds_of_day * 1000 + static_cast<std::uint64_t>(ms - secs * 1000);
}

runtime::Task<void> send_clock_ticks(runtime::Clock& clock, EventSender events) {
  constexpr auto kPeriod = std::chrono::seconds(15);
  runtime::SteadyTime next = clock.now();
  for (;;) {
    co_await runtime::sleep_until(clock, next);
    next += kPeriod;
    auto sent = co_await events.send(
        combatlog::LogEvent{local_time_of_day_ms(clock.wall_now()), combatlog::Tick{}});
    if (!sent) co_return;
    // Ticks missed while the channel was full are not made up: one fresh tick follows.
    while (next <= clock.now()) next += kPeriod;
  }
}

runtime::Task<void> run_heartbeat(runtime::Runtime& runtime, runtime::Clock& clock,
                                  std::filesystem::path config_path, ServicePort& service) {
  constexpr auto kPeriod = std::chrono::seconds(45);
  runtime::SteadyTime next = clock.now();
  for (;;) {
    co_await runtime::sleep_until(clock, next);
    next += kPeriod;
    auto job = [config_path] { return config::read_config(config_path).recorder; };
    auto settings = co_await runtime.spawn_blocking(std::move(job));
    if (!settings || !settings->telemetry_enabled || settings->client_id.empty()) continue;
    auto sent = co_await service.post_heartbeat(settings->client_id);
    if (!sent) DL_DEBUG(kTarget, "heartbeat: {}", sent.error().text());
  }
}

}  // namespace dl::orchestrator
