#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/jobs.hpp"

namespace {

TEST(RunJobs, EveryJobRunsOnceWhateverTheThreads) {
  struct Case {
    std::size_t jobs;
    unsigned threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 0}, Case{1, 4}, Case{5, 1}, Case{3, 8}, Case{1000, 4}}) {
    std::vector<std::atomic<int>> runs(c.jobs);
    dl::run_jobs(c.jobs, c.threads, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.jobs; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << c.jobs << " jobs, " << c.threads << " threads, job " << i;
    }
  }
}

TEST(RunJobs, AFailingJobsExceptionReachesTheCaller) {
  std::atomic<int> ran{0};
  EXPECT_THROW(dl::run_jobs(64, 4,
                            [&](std::size_t i) {
                              ++ran;
                              if (i == 7) throw std::runtime_error("job 7");
                            }),
               std::runtime_error);
  EXPECT_GE(ran.load(), 8);
}

}  // namespace
