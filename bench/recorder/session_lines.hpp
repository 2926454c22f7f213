// What the recorder benchmarks read back from a session: the last log lines
// of one target that start with given words, the frame counts of a
// recording's summary line, the tick counts of the hardware session's
// cadence line, and the process CPU time.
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

// The line that ends a recording, "recording wrote N of M video frames ...",
// on the CPU session's target (group 0).
inline std::unique_ptr<LastLines> cpu_summary_lines() {
  return std::make_unique<LastLines>("dusklanterns::recorder::record_cpu",
                                     std::vector<std::vector<std::string>>{{"recording wrote "}});
}

// The frame counts of a summary line: written of expected and the reasons
// (those it leaves out are 0); expected is -1 when the line is missing.
struct FrameCounts {
  double frames = 0;
  double expected = -1;
  double paced_out = 0;
  double capture_missed = 0;
  double mailbox_dropped = 0;
  double dropped = 0;  // at the full queue
  double write_errors = 0;
};

inline FrameCounts frame_counts(const std::string& line) {
  FrameCounts counts;
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(wrote (\d+) of (\d+) video frames)")))
    return counts;
  counts.frames = std::stod(m[1]);
  counts.expected = std::stod(m[2]);
  const auto reason = [&line](const char* words) {
    std::smatch found;
    const bool there = std::regex_search(line, found, std::regex(std::string(R"((\d+) )") + words));
    return there ? std::stod(found[1]) : 0.0;
  };
  counts.paced_out = reason("paced out");
  counts.capture_missed = reason("missed by the capture");
  counts.mailbox_dropped = reason("dropped in the mailbox");
  counts.dropped = reason("dropped at the full queue");
  counts.write_errors = reason("write errors?");
  return counts;
}

// The hardware session's lines on its target: the cadence line that ends
// the session (group 0), the one that says it went down to a lower rate
// (group 1) and the summary that ends a recording (group 2).
inline std::unique_ptr<LastLines> gpu_session_lines() {
  return std::make_unique<LastLines>(
      "dusklanterns::recorder::record_gpu",
      std::vector<std::vector<std::string>>{
          {"cadence:"}, {"the encoder can't keep up"}, {"recording wrote "}});
}

// The tick counts of a cadence line, "cadence: N on time, M late, K with a
// lost frame, ..."; all -1 when the line is missing.
struct CadenceCounts {
  double on_time = -1;
  double late = -1;
  double lost_frame = -1;
};

inline CadenceCounts cadence_counts(const std::string& line) {
  CadenceCounts counts;
  std::smatch m;
  if (!std::regex_search(
          line, m, std::regex(R"(cadence: (\d+) on time, (\d+) late, (\d+) with a lost frame)")))
    return counts;
  counts.on_time = std::stod(m[1]);
  counts.late = std::stod(m[2]);
  counts.lost_frame = std::stod(m[3]);
  return counts;
}

// The frame rate of a lower-rate line ("... goes on at N fps"), else `fps`.
inline double lowered_fps(const std::string& line, double fps) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(R"(goes on at (\d+) fps)"))) return std::stod(m[1]);
  return fps;
}

// User and system CPU time of this process so far.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace dl::bench
