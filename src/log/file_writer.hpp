// The daily log file and the lossy background writer in front of it.
//
// RollingFileWriter appends to "<prefix>.YYYY-MM-DD" (UTC date) in its folder,
// switching files when the UTC day changes and keeping at most `max_files`
// files whose names begin with the prefix. NonBlockingWriter queues formatted
// lines (at most `capacity`; a full queue drops the new line and counts it)
// for one writer thread that alone touches the file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "log/subscriber.hpp"

namespace dl::log {

// Anything that writes whole lines, in order, from one thread.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_line(std::string_view line) = 0;
};

class RollingFileWriter final : public LineWriter {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Prunes the folder, then opens (creating or appending) today's file.
  // Err: the file cannot be opened, e.g. the folder is not writable.
  static Result<std::unique_ptr<RollingFileWriter>, std::string> open(
      std::filesystem::path folder, std::string prefix = "app.log", std::size_t max_files = 14,
      Now now = [] { return std::chrono::system_clock::now(); });

  ~RollingFileWriter() override;
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  // Rolls over first when the next UTC day has begun; write errors are
  // ignored (an interrupted write is repeated).
  void write_line(std::string_view line) override;

  // The file currently written.
  std::filesystem::path current_path() const;

 private:
  RollingFileWriter(std::filesystem::path folder, std::string prefix, std::size_t max_files,
                    Now now);
  Result<void, std::string> open_for(std::chrono::system_clock::time_point time);
  void prune() const;

  std::filesystem::path folder_;
  std::string prefix_;
  std::size_t max_files_;
  Now now_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::chrono::system_clock::time_point next_rollover_{};
};

// The file name of `time`'s UTC day: "app.log.2026-12-13".
std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

class NonBlockingWriter;

// Dropping the guard flushes the queue and stops the writer thread.
class WriterGuard {
 public:
  WriterGuard() = default;
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&&) noexcept = default;
  ~WriterGuard();

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

class NonBlockingWriter final : public LineSink {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  // Starts the writer thread over `inner`. The returned writer is the file
  // layer's sink; the guard is held by main for the life of the process.
  static std::pair<std::shared_ptr<NonBlockingWriter>, WriterGuard> start(
      std::unique_ptr<LineWriter> inner, std::size_t capacity = kDefaultCapacity);

  ~NonBlockingWriter() override;

  // Never blocks: a full queue drops the line.
  void push_line(std::string line) override;

  // Lines dropped because the queue was full.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // Waits until every line queued before the call is written, or `limit`
  // passes. Returns whether the queue drained.
  bool flush(std::chrono::milliseconds limit);

  // Flushes and ends the writer thread; later lines are dropped.
  void stop();

  struct Queue;

 private:
  NonBlockingWriter(std::unique_ptr<LineWriter> inner, std::size_t capacity);
  void run();

  std::unique_ptr<LineWriter> inner_;
  std::unique_ptr<Queue> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Best-effort flush of the process's log writer before an abnormal end
// (panic in main, std::terminate). No effect before one is started.
void flush_process_log(std::chrono::milliseconds limit);

// The descriptor of the log file currently written, or -1; read by the fatal
// signal handler, which writes its report there directly.
int current_log_fd() noexcept;

}  // namespace dl::log
