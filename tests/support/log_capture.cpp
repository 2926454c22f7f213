#include "support/log_capture.hpp"

#include <mutex>

namespace dl::testing {

class LogCapture::Sink {
 public:
  void add(const log::Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<LogRecord> records_of(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<LogRecord> out;
    for (const LogRecord& record : records_) {
      if (record.target == target) out.push_back(record);
    }
    return out;
  }
  std::vector<LogRecord> all() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;  // guarded by mutex_
};

namespace {

class Forwarder final : public log::Subscriber {
 public:
  explicit Forwarder(std::shared_ptr<LogCapture::Sink> sink) : sink_(std::move(sink)) {}
  void on_record(const log::Record& record) override { sink_->add(record); }

 private:
  std::shared_ptr<LogCapture::Sink> sink_;
};

}  // namespace

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()),
      scope_(std::make_unique<log::ScopedSubscriber>(std::make_unique<Forwarder>(sink_))) {}

LogCapture::~LogCapture() = default;

std::vector<LogRecord> LogCapture::records_of(std::string_view target) const {
  return sink_->records_of(target);
}

std::vector<LogRecord> LogCapture::all() const { return sink_->all(); }

std::vector<std::string> LogCapture::messages_of(std::string_view target) const {
  std::vector<std::string> out;
  for (const LogRecord& record : records_of(target)) out.push_back(record.message);
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace dl::testing
