// The server clock offset: its arithmetic, the synchronisation task on the
// virtual clock against the fake service, and the service-time text.
#include "cloud/server_time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/cloud_fixture.hpp"

namespace dl::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;

std::string rfc3339(runtime::WallTime when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

TEST(ClockOffset, MiddleOfTheServiceTimesAgainstTheMiddleOfTheLocalOnes) {
  // sent, received, service received, service answered -> offset
  const std::array<std::int64_t, 5> cases[] = {
      {1000, 1200, 6100, 6100, 5000},  // 5 s ahead, 100 ms each way
      {1000, 1000, 1000, 1000, 0},
      {10'000, 10'200, 4'100, 4'100, -6'000},  // the local clock ahead
      {0, 1, 0, 0, 0},                         // halves truncate toward zero
      {-3, 0, 0, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_offset_ms(c[0], c[1], c[2], c[3]), c[4]);
}

class ServerTimeTest : public testing::CloudTest {
 protected:
  // Answers GET /time as a service `ahead` in front of the virtual clock, with
  // 100 ms on the way there and 100 ms back.
  void serve_time(runtime::Duration ahead) {
    service_->route("GET", "/api/v1/time", [this, ahead](const FakeRequest&) {
      clock_.advance(100ms);
      const std::string at = rfc3339(clock_.wall_now() + ahead);
      clock_.advance(100ms);
      return FakeReply::json(fmt::format(R"({{"now":"{}","request_received_at":"{}"}})", at, at));
    });
  }
  std::size_t exchanges() const { return service_->requests_to("GET", "/api/v1/time").size(); }
  bool offset_becomes(std::int64_t wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_clock_offset() != wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  runtime::VirtualClock clock_;
};

TEST_F(ServerTimeTest, OneExchangeSetsTheOffsetOrKeepsIt) {
  EXPECT_EQ(server_clock_offset(), 0);
  serve_time(5s);
  EXPECT_EQ(run(sync_server_time(clock_)), std::nullopt);
  EXPECT_EQ(server_clock_offset(), 5000);
  EXPECT_EQ(logs_->messages_of("dusklanterns::time"),
            std::vector<std::string>{"server clock offset is now 5000 ms (was 0)"});
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/time")[0].header("authorization"), std::nullopt);

  service_->push("GET", "/api/v1/time", FakeReply::error(503, "unavailable", "down"));
  EXPECT_EQ(run(sync_server_time(clock_)), "api 503 unavailable: down");
  service_->push("GET", "/api/v1/time", FakeReply::json("not json"));
  EXPECT_EQ(run(sync_server_time(clock_)).value_or("").rfind("decode: ", 0), 0u);
  // Times that do not read: no failure, no change, no line.
  service_->push("GET", "/api/v1/time",
                 FakeReply::json(R"({"now":"yesterday","request_received_at":"x"})"));
  EXPECT_EQ(run(sync_server_time(clock_)), std::nullopt);
  EXPECT_EQ(server_clock_offset(), 5000);
  EXPECT_EQ(logs_->messages_of("dusklanterns::time").size(), 1u);
}

TEST_F(ServerTimeTest, AnAnswerLaterThanFourSecondsIsAFailure) {
  (void)swap_server_clock_offset(1234);
  service_->push("GET", "/api/v1/time", FakeReply::with_fault(FakeReply::Fault::Stall));
  auto outcome = std::async(std::launch::async, [this] { return run(sync_server_time(clock_)); });
  ASSERT_TRUE(service_->wait_for_requests("GET", "/api/v1/time", 1));
  ASSERT_TRUE(clock_.wait_for_timers(1, 60s));
  clock_.advance(3999ms);
  EXPECT_EQ(outcome.wait_for(20ms), std::future_status::timeout);
  clock_.advance(1ms);
  EXPECT_EQ(outcome.get(), "timeout");
  EXPECT_EQ(server_clock_offset(), 1234);
}

TEST_F(ServerTimeTest, AskedEveryHalfHourAndLoggedOnlyForMovesAboveASecond) {
  serve_time(5s);
  runtime_->spawn(run_server_time_sync(clock_));
  ASSERT_TRUE(offset_becomes(5000));
  ASSERT_TRUE(clock_.wait_for_timers(1, 60s));
  struct Move {
    runtime::Duration ahead;
    bool logged;
  };
  const Move moves[] = {{6s, false}, {7001ms, true}, {8001ms, false}, {-3s, true}};
  std::size_t lines = 1;
  std::size_t asked = 1;
  for (const Move& move : moves) {
    serve_time(move.ahead);
    // Each exchange moved the clock by 200 ms: this lands exactly on the tick.
    clock_.advance(1800s - 200ms);
    ++asked;
    const auto wanted = std::chrono::duration_cast<std::chrono::milliseconds>(move.ahead).count();
    ASSERT_TRUE(offset_becomes(wanted));
    ASSERT_TRUE(clock_.wait_for_timers(1, 60s));
    if (move.logged) ++lines;
    EXPECT_EQ(exchanges(), asked);
    EXPECT_EQ(logs_->messages_of("dusklanterns::time").size(), lines);
  }
  EXPECT_EQ(logs_->messages_of("dusklanterns::time").back(),
            "server clock offset is now -3000 ms (was 8001)");
}

TEST_F(ServerTimeTest, ServiceTimeTextCarriesTheOffset) {
  runtime::VirtualClock clock(runtime::WallTime(std::chrono::milliseconds(1'740'852'245'123)));
  EXPECT_EQ(cloud_server_now(clock), "2025-03-01T18:04:05.123Z");
  (void)swap_server_clock_offset(1500);
  EXPECT_EQ(cloud_server_now(clock), "2025-03-01T18:04:06.623Z");
  (void)swap_server_clock_offset(-245'123);
  EXPECT_EQ(cloud_server_now(clock), "2025-03-01T18:00:00.000Z");
  // A sum that no date can hold: the local time as it is.
  (void)swap_server_clock_offset(INT64_MAX);
  EXPECT_EQ(cloud_server_now(clock), "2025-03-01T18:04:05.123Z");
}

}  // namespace
}  // namespace dl::cloud
