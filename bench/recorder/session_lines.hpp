// What the recorder benchmarks read back from a session: the last log lines
// of one target that start with given words, the frame counts of the CPU
// session's summary, and the process CPU time.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "log/subscriber.hpp"

namespace dl::bench {

// Keeps, per group of prefixes, the last message of `target` that starts
// with one of them.
class LastLines : public dl::log::Subscriber {
 public:
  LastLines(std::string target, std::vector<std::vector<std::string>> groups)
      : target_(std::move(target)), groups_(std::move(groups)), lines_(groups_.size()) {}

  void on_record(const dl::log::Record& record) override {
    if (record.target != target_) return;
    const std::string message(record.message);
    for (std::size_t group = 0; group < groups_.size(); ++group) {
      for (const std::string& prefix : groups_[group]) {
        if (!message.starts_with(prefix)) continue;
        std::lock_guard lock(mutex_);
        lines_[group] = message;
        return;
      }
    }
  }

  std::string line(std::size_t group) {
    std::lock_guard lock(mutex_);
    return lines_[group];
  }

 private:
  std::string target_;
  std::vector<std::vector<std::string>> groups_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The CPU session's summary line (group 0) and, when frames are missing, its
// account "recording holds N of M video frames: ..." (group 1).
inline std::unique_ptr<LastLines> cpu_summary_lines() {
  return std::make_unique<LastLines>(
      "dusklanterns::recorder::record_cpu",
      std::vector<std::vector<std::string>>{
          {"recording wrote", "recording finished with write errors"}, {"recording holds "}});
}

struct FrameCounts {
  double frames = 0;
  double expected = -1;
  double dropped = 0;
};

// The counts of the account line when frames are missing, else of the summary line.
inline FrameCounts frame_counts(const std::string& line, const std::string& account) {
  FrameCounts counts;
  std::smatch m;
  if (std::regex_search(account, m, std::regex(R"(holds (\d+) of (\d+) video frames)"))) {
    counts.frames = std::stod(m[1]);
    counts.expected = std::stod(m[2]);
    if (std::regex_search(account, m, std::regex(R"((\d+) dropped at the full queue)"))) {
      counts.dropped = std::stod(m[1]);
    }
  } else if (std::regex_search(line, m, std::regex(R"(wrote (\d+) video frames)"))) {
    counts.frames = std::stod(m[1]);
    counts.expected = counts.frames;
  } else if (std::regex_search(line, m,
                               std::regex(R"(video (\d+)/(\d+) frames, audio \d+, (\d+))"))) {
    counts.frames = std::stod(m[2]);
    counts.dropped = std::stod(m[3]);
  }
  return counts;
}

// User and system CPU time of this process so far.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace dl::bench
