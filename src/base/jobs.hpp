// Jobs run on a few threads at once, the caller's among them.
#pragma once

#include <cstddef>
#include <functional>

namespace dl {

// Runs job(0) … job(count - 1), each once, on up to `threads` threads (the
// caller's among them); returns when all are done. Where a thread cannot be
// started the others take its jobs. The first exception a job throws is
// rethrown here once every thread has stopped; jobs not yet begun are then
// left out.
void run_jobs(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job);

}  // namespace dl
