// The processors a query may use (internal): the calling thread's affinity
// mask, which a pinned process narrows, unless the caller of many queries at
// once has given the thread a share of them.
#pragma once

#include <algorithm>

#include "base/processors.hpp"

namespace dl::analysis::detail {

using dl::usable_processors;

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
