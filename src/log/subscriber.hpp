// The process-wide subscriber: one INFO level filter and two layers, the
// console (standard output, coloured unless NO_COLOR is non-empty, without
// the target "diag") and the log file (never coloured, everything).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "log/log.hpp"

namespace dl::log {

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
};

// Receives every record that passes the level filter. Any thread; must not
// block on disk I/O.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_record(const Record& record) = 0;
};

// Where the file layer's lines go (the non-blocking writer in the program).
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Takes one formatted line ending in '\n'. Never blocks; may drop.
  virtual void push_line(std::string line) = 0;
};

// One line in the facade's full format:
//   2026-12-13T10:11:12.123456Z  INFO dusklanterns::x: message key=value\n
// `time` none writes "<unknown time>". `ansi` adds the console's colours.
std::string format_line(const Record& record,
                        std::optional<std::chrono::system_clock::time_point> time, bool ansi);

// Whether the console layer colours its output: NO_COLOR unset or empty.
bool console_colour_from_env();

// The program's subscriber. `console` may be null (no console layer), `file`
// may be null (no file layer). Neither is owned beyond the subscriber's life.
std::unique_ptr<Subscriber> make_standard_subscriber(std::FILE* console, bool console_colour,
                                                     std::shared_ptr<LineSink> file);

// Installs `subscriber` as the process-wide default. Err when one is
// installed already (start-up turns that into
// "failed to set global default subscriber").
Result<void, std::string> install_global_subscriber(std::unique_ptr<Subscriber> subscriber);

// Test support: runs with `subscriber` as the default for the calling
// process until the returned guard is dropped, replacing any installed one.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::unique_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  Subscriber* previous_;
  std::unique_ptr<Subscriber> own_;
};

}  // namespace dl::log
