// The shared real combat logs (the team's folder of logs from the game, with
// its README): DL_COMBAT_LOGS when set, else shared/data/combat-logs beside the
// checkout. A test that needs them and cannot find them skips on a developer's
// machine and fails under CI=true, naming where it looked.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace dl::testing {

inline std::filesystem::path real_logs_dir() {
  if (const char* dir = std::getenv("DL_COMBAT_LOGS"); dir != nullptr && *dir != '\0') return dir;
#ifdef DL_SOURCE_DIR
  const std::filesystem::path source = DL_SOURCE_DIR;
#else
  const char* set = std::getenv("DL_SOURCE_DIR");
  const std::filesystem::path source = set != nullptr ? set : ".";
#endif
  return (source / ".." / "shared" / "data" / "combat-logs").lexically_normal();
}

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace dl::testing

// In a test body or SetUp: `var` is the shared logs' folder (`name` empty) or
// the file `name` in it; when it is missing the test skips, or fails under
// CI=true, with the path it looked for.
#define DL_REAL_LOG(var, name)                                                      \
  [[maybe_unused]] const std::filesystem::path var =                                \
      ::dl::testing::real_logs_dir() / (name);                                      \
  if (!std::filesystem::exists(var)) {                                              \
    if (::dl::testing::running_in_ci()) FAIL() << "no shared real logs at " << var; \
    GTEST_SKIP() << "no shared real logs at " << var;                               \
  }
