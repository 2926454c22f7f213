/*
 * Carries log lines from many threads to a dated file through a bounded queue and one writer
 * thread. push_line puts a line into the queue and wakes the thread if it sleeps; run takes lines
 * out in order and hands them to the LineWriter, which for files is RollingFileWriter. The
 * counters accepted_ and written_ link the two sides, and flush compares them to see how far the
 * thread has come. The open descriptor and the latest writer are also kept process-wide, for code
 * that runs while the process is ending abnormally.
 */
#include "log/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "log/panic.hpp"

namespace dl::log {
namespace {

// The descriptor opened last by a RollingFileWriter. It is atomic because a signal handler reads
// it and cannot take a lock.
std::atomic<int> g_log_fd{-1};
std::mutex g_process_writer_mutex;
// Weak, so this global does not keep a writer alive after its owners have let go of it.
std::weak_ptr<NonBlockingWriter> g_process_writer;  // guarded by g_process_writer_mutex

std::chrono::system_clock::time_point next_utc_midnight(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  // The result is always later than `t`: 23:59 on 13 December gives 00:00 on the 14th, and 00:00
  // on the 14th gives 00:00 on the 15th.
  return day + days{1};
}

// Creation time where the file system records one, else the change time.
std::int64_t creation_ns(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) == 0) {
    // stx_mask tells which fields the file system really filled in. Without a birth time, the time
    // of the last modification is used.
    const auto& ts = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  // Zero sorts before real times, so a file that cannot be examined is the first to be pruned.
  return 0;
}

}  // namespace

std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time) {
  const std::time_t whole = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday);
}

RollingFileWriter::RollingFileWriter(std::filesystem::path folder, std::string prefix,
                                     std::size_t max_files, Now now)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), max_files_(max_files),
      now_(std::move(now)) {}

Result<std::unique_ptr<RollingFileWriter>, std::string> RollingFileWriter::open(
    std::filesystem::path folder, std::string prefix, std::size_t max_files, Now now) {
  // The constructor is private, which std::make_unique cannot call.
  std::unique_ptr<RollingFileWriter> writer(
      new RollingFileWriter(std::move(folder), std::move(prefix), max_files, std::move(now)));
  writer->prune();
  auto opened = writer->open_for(writer->now_());
  if (!opened) return Err(std::move(opened).error());
  return writer;
}

RollingFileWriter::~RollingFileWriter() {
  if (fd_ >= 0) {
    int expected = fd_;
    // Clears the global only if it still holds this writer's descriptor, since a writer opened
    // later may have replaced it. This comes before the close so that the number is no longer
    // published once it is invalid.
    g_log_fd.compare_exchange_strong(expected, -1);
    ::close(fd_);
  }
}

Result<void, std::string> RollingFileWriter::open_for(std::chrono::system_clock::time_point time) {
  const std::filesystem::path path = folder_ / daily_file_name(prefix_, time);
  // O_APPEND continues the day's existing file after a restart, and O_CLOEXEC keeps the descriptor
  // out of programs this process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Err(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  // The old file is closed only after the new one is open, so a failed open leaves the writer on
  // its old file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  g_log_fd.store(fd, std::memory_order_release);
  next_rollover_ = next_utc_midnight(time);
  return Ok{};
}

void RollingFileWriter::prune() const {
  // A limit of 0 means that nothing is ever pruned.
  if (max_files_ == 0) return;
  std::vector<std::pair<std::int64_t, std::filesystem::path>> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix_, 0) != 0) continue;
    files.emplace_back(creation_ns(entry.path()), entry.path());
  }
  if (files.size() < max_files_) return;
  // Orders by time and, for equal times, by path, so the oldest files come first.
  std::sort(files.begin(), files.end());
  // Leaves one place free for the file about to be opened. With a limit of 14 and 16 files
  // present, 16 - 13 = 3 are deleted.
  const std::size_t excess = files.size() - (max_files_ - 1);
  for (std::size_t index = 0; index < excess; ++index) {
    std::error_code remove_ec;
    // remove also returns false for a file that is already gone, which is not an error. Real
    // failures go to stderr because this code runs inside the log's own write path.
    if (!std::filesystem::remove(files[index].second, remove_ec) && remove_ec) {
      std::fprintf(stderr, "Failed to remove old log file %s: %s\n",
                   files[index].second.c_str(), remove_ec.message().c_str());
    }
  }
}

void RollingFileWriter::write_line(std::string_view line) {
  const auto now = now_();
  if (now >= next_rollover_) {
    prune();
    (void)open_for(now);  // keep writing the old file when the new one cannot be opened
    // Set even when the open failed, so the next attempt waits for the next midnight instead of
    // pruning and opening again on every line.
    next_rollover_ = next_utc_midnight(now);
  }
  if (fd_ < 0) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    // write may take only part of the data. If 60 of 100 bytes went out, the loop goes on with the
    // remaining 40.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::filesystem::path RollingFileWriter::current_path() const { return path_; }

int current_log_fd() noexcept { return g_log_fd.load(std::memory_order_acquire); }

// Bounded multi-producer queue (Vyukov's array queue): producers claim a
// slot with one compare-and-swap and never wait for each other.
struct NonBlockingWriter::Queue {
  struct Slot {
    // Tells whose turn the slot is. A value equal to the producer's position means free, position
    // + 1 means filled, and position + capacity means free for the next lap. With capacity 4, slot
    // 1 goes from 1 to 2 when filled and to 5 when emptied, which is the next position that maps
    // to it.
    std::atomic<std::size_t> sequence;
    std::string line;
  };

  explicit Queue(std::size_t capacity) : capacity(capacity), slots(new Slot[capacity]) {
    for (std::size_t index = 0; index < capacity; ++index) {
      slots[index].sequence.store(index, std::memory_order_relaxed);
    }
  }

  bool try_push(std::string& line) {
    std::size_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots[pos % capacity];
      const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        // On failure the exchange loads the current tail into `pos`, and the loop tries again from
        // there. Relaxed order is enough because the line itself is published through the slot's
        // sequence.
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.line = std::move(line);
          // The release store must come after the line is in place; it is what lets the consumer
          // read the slot.
          slot.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        // The slot still holds a line from the previous lap. `line` has not been moved from at
        // this point.
        return false;  // full
      } else {
        // Another producer has already taken this position, so start over from the current tail.
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }

  // Single consumer.
  bool try_pop(std::string& out) {
    Slot& slot = slots[head % capacity];
    const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
    // True for an empty queue and also for a slot that is claimed but not yet filled. The consumer
    // does not skip ahead to later slots, which keeps the lines in order.
    if (seq != head + 1) return false;
    out = std::move(slot.line);
    slot.line = std::string();
    slot.sequence.store(head + capacity, std::memory_order_release);
    ++head;
    return true;
  }

  const std::size_t capacity;
  std::unique_ptr<Slot[]> slots;
  // Separate cache lines keep producers that advance `tail` from slowing the consumer's access to
  // `head`.
  alignas(64) std::atomic<std::size_t> tail{0};
  // Needs no atomic, as only the writer thread uses it.
  alignas(64) std::size_t head = 0;
};

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineWriter> inner, std::size_t capacity)
    : inner_(std::move(inner)), queue_(std::make_unique<Queue>(capacity == 0 ? 1 : capacity)) {}

std::pair<std::shared_ptr<NonBlockingWriter>, WriterGuard> NonBlockingWriter::start(
    std::unique_ptr<LineWriter> inner, std::size_t capacity) {
  std::shared_ptr<NonBlockingWriter> writer(new NonBlockingWriter(std::move(inner), capacity));
  // The thread holds a plain pointer, so it does not keep the writer alive. That requires the
  // destructor to join it before the members go away.
  writer->thread_ = std::thread([raw = writer.get()] {
    set_thread_name("dl-log-writer");
    raw->run();
  });
  {
    std::lock_guard lock(g_process_writer_mutex);
    g_process_writer = writer;
  }
  return {writer, WriterGuard(writer)};
}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

void NonBlockingWriter::push_line(std::string line) {
  if (stopping_.load(std::memory_order_relaxed) || !queue_->try_push(line)) {
    // Counts lines refused after a stop as well as those refused by a full queue.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  accepted_.fetch_add(1, std::memory_order_release);
  // The line is published before this fence and sleeping_ is read after it, while run() sets
  // sleeping_ and then looks at the queue again. At least one side therefore sees the other, and a
  // line cannot stay behind with the thread asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the fence in run()
  if (sleeping_.load(std::memory_order_seq_cst)) {
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
  }
}

void NonBlockingWriter::run() {
  std::string line;
  for (;;) {
    while (queue_->try_pop(line)) {
      inner_->write_line(line);
      written_.fetch_add(1, std::memory_order_release);
      written_.notify_all();
    }
    if (stopping_.load(std::memory_order_acquire)) {
      // Producers that claimed a slot before the stop may still be filling it.
      if (written_.load() >= accepted_.load()) return;
      std::this_thread::yield();
      continue;
    }
    // Read before the last look at the queue. A push that raises wake_ after this point makes the
    // wait below return at once.
    const std::uint32_t seen = wake_.load(std::memory_order_seq_cst);
    sleeping_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Catches a line that was queued after the loop above found nothing but before sleeping_ was
    // set, whose producer saw no need to wake the thread.
    if (queue_->try_pop(line)) {
      sleeping_.store(false, std::memory_order_relaxed);
      inner_->write_line(line);
      written_.fetch_add(1, std::memory_order_release);
      written_.notify_all();
      continue;
    }
    wake_.wait(seen, std::memory_order_seq_cst);
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

bool NonBlockingWriter::flush(std::chrono::milliseconds limit) {
  // The target is fixed at the call, so lines that other threads add later do not prolong the
  // wait.
  const std::uint64_t target = accepted_.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (written_.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void NonBlockingWriter::stop() {
  // Only the first call sets the flag. Later ones, such as the destructor's after the guard's,
  // just join a thread that is still joinable, and a thread cannot join itself.
  if (stopping_.exchange(true)) {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return;
  }
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

WriterGuard::~WriterGuard() {
  // A default-built or moved-from guard holds no writer and does nothing.
  if (writer_) writer_->stop();
}

void flush_process_log(std::chrono::milliseconds limit) {
  std::shared_ptr<NonBlockingWriter> writer;
  {
    std::lock_guard lock(g_process_writer_mutex);
    // The strong pointer keeps the writer alive during the flush, which runs after the mutex is
    // released so that it does not hold up a start.
    writer = g_process_writer.lock();
  }
  if (writer) writer->flush(limit);
}

}  // namespace dl::log
