#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/subscriber.hpp"

namespace dl::log::testing {

// Collects the file layer's lines in memory.
class MemorySink final : public LineSink {
 public:
  void push_line(std::string line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string joined() const {
    std::string all;
    for (const auto& line : lines()) all += line;
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace dl::log::testing
