// The processors a query may use (internal): the calling thread's affinity
// mask, which a pinned process narrows, unless the caller of many queries at
// once has given the thread a share of them.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace dl::analysis::detail {

// The processors this thread may run on, at least 1.
inline unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

inline thread_local unsigned processor_share = 0;  // 0: none given

// The processors a query on this thread may use for itself: the share
// given to the thread, else usable_processors().
inline unsigned query_processors() {
  return processor_share != 0 ? processor_share : usable_processors();
}

// Gives the calling thread a share of `processors` (at least 1) while it lives.
class ProcessorShare {
 public:
  explicit ProcessorShare(unsigned processors) : before_(processor_share) {
    processor_share = std::max(1u, processors);
  }
  ~ProcessorShare() { processor_share = before_; }
  ProcessorShare(const ProcessorShare&) = delete;
  ProcessorShare& operator=(const ProcessorShare&) = delete;

 private:
  unsigned before_;
};

}  // namespace dl::analysis::detail
