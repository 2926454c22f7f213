// Conversion progress events, the capture loop's quit handler and the part-address map.
#include "records/handlers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "log/subscriber.hpp"
#include "support/sent_events.hpp"

namespace dl::records {
namespace {

using dl::test::SentEvents;

struct LineCount : log::Subscriber {
  void on_record(const log::Record&) override {
    std::lock_guard lock(mutex);
    ++lines;
  }
  std::mutex mutex;
  int lines = 0;  // guarded by mutex
};

TEST(HandlersTest, ProgressEventsCarryTheIdAndStepInOrder) {
  SentEvents app;
  std::string id = "rec-\"7\"";
  AnalysisProgressReporter reporter(app, id);
  id = "changed";  // the reporter keeps its own copy
  reporter.emit_analysis_progress(ProgressStep::Found, 0);
  reporter.emit_analysis_progress(ProgressStep::Read, 1048576);
  reporter.emit_analysis_progress(ProgressStep::Parsed, 18446744073709551615ULL);
  reporter.emit_analysis_progress(ProgressStep::Saved, 5);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"analysis-progress", R"({"id":"rec-\"7\"","step":"found","bytes":0})"},
      {"analysis-progress", R"({"id":"rec-\"7\"","step":"read","bytes":1048576})"},
      {"analysis-progress", R"({"id":"rec-\"7\"","step":"parsed","bytes":18446744073709551615})"},
      {"analysis-progress", R"({"id":"rec-\"7\"","step":"saved","bytes":5})"},
  };
  EXPECT_EQ(app.events(), expected);
}

TEST(HandlersTest, FailedEmissionIsDroppedSilently) {
  auto lines = std::make_unique<LineCount>();
  LineCount* counter = lines.get();
  log::ScopedSubscriber scope(std::move(lines));
  SentEvents app;
  app.fail();
  AnalysisProgressReporter reporter(app, "r1");
  reporter.emit_analysis_progress(ProgressStep::Found, 1);
  reporter.emit_analysis_progress(ProgressStep::Saved, 2);
  EXPECT_EQ(app.events().size(), 2u);
  std::lock_guard lock(counter->mutex);
  EXPECT_EQ(counter->lines, 0);
}

// A capture thread's message loop: runs posted tasks until it takes a quit message.
class FakeMessageLoop : public ThreadMessageQueue {
 public:
  void post_task(std::function<void()> task) { push(std::move(task)); }
  void post_quit(int exit_code) override {
    posted_from = std::this_thread::get_id();
    push(exit_code);
  }
  int run() {
    for (;;) {
      Message m;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        m = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto* code = std::get_if<int>(&m)) return *code;
      std::get<std::function<void()>>(m)();
    }
  }
  std::thread::id posted_from;

 private:
  using Message = std::variant<std::function<void()>, int>;
  void push(Message m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    ready_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;  // guarded by mutex_
};

TEST(HandlersTest, QueueShutdownEndsTheCaptureLoopWithCodeZero) {
  for (AsyncActionStatus status : {AsyncActionStatus::Completed, AsyncActionStatus::Error}) {
    FakeMessageLoop loop;
    int exit_code = -1;
    bool reported = false;
    std::thread::id loop_thread;
    std::thread capture([&] {
      loop_thread = std::this_thread::get_id();
      exit_code = loop.run();
    });
    loop.post_task([&] { reported = post_quit_on_queue_shutdown(loop, status); });
    capture.join();
    EXPECT_EQ(exit_code, 0);
    EXPECT_TRUE(reported);
    EXPECT_EQ(loop.posted_from, loop_thread);
  }
}

TEST(HandlersTest, PartAddressMap) {
  struct Case {
    const char* name;
    std::vector<UploadPartUrl> parts;
    std::map<std::uint32_t, std::string> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"out of order",
       {{3, "C", "t"}, {1, "A", "t"}, {2, "B", "t"}},
       {{1, "A"}, {2, "B"}, {3, "C"}}},
      {"repeat: last wins", {{2, "A", "t1"}, {1, "X", "t"}, {2, "B", "t2"}}, {{1, "X"}, {2, "B"}}},
      {"part 0 and the largest number",
       {{4294967295u, "Z", ""}, {0, "O", ""}},
       {{0, "O"}, {4294967295u, "Z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_part_urls(c.parts), c.expected);
  }
}

}  // namespace
}  // namespace dl::records
