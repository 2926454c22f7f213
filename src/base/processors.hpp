// The processors the calling thread may run on: its affinity mask, which a
// pinned process narrows. Any thread.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace dl {

// At least 1; the machine's count when the mask cannot be read.
inline unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace dl
