// Records of the logging facade, captured for the tests of this folder.
#pragma once

#include <string>
#include <vector>

#include "log/log.hpp"

namespace dl::config::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Every record emitted since the last clear_logs().
std::vector<LogRecord> captured_logs();
void clear_logs();

}  // namespace dl::config::testing
