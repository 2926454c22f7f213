// Captures the records of the logging facade for a test.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "log/subscriber.hpp"

namespace dl::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// While alive, every record that passes the level filter is kept here instead
// of going to the installed subscriber.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records of `target` since construction or the last clear().
  std::vector<LogRecord> records_of(std::string_view target) const;
  // Every record of any target.
  std::vector<LogRecord> all() const;
  // The messages alone of the same records.
  std::vector<std::string> messages_of(std::string_view target) const;
  // What `form` makes of every record, in order (e.g. its level, or a line).
  template <typename Form>
  auto each(Form form) const {
    std::vector<std::invoke_result_t<Form&, const LogRecord&>> out;
    for (const LogRecord& record : all()) out.push_back(form(record));
    return out;
  }
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<log::ScopedSubscriber> scope_;
};

}  // namespace dl::testing
