/*
 * Turns log calls into text lines and hands them to one process-wide subscriber. emit() drops
 * records below Info, loads the subscriber pointer and calls on_record() on the logging thread;
 * the standard subscriber takes the time once and runs format_line() separately for the file sink
 * and the console. emit() sees only the raw atomic pointer, while ownership sits in g_installed or
 * in a ScopedSubscriber. Records emitted before a subscriber is installed are lost.
 */
#include "log/log.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "log/subscriber.hpp"

namespace dl::log {
namespace {

std::atomic<Subscriber*> g_subscriber{nullptr};
std::unique_ptr<Subscriber> g_installed;  // owner of the global default, never released

// ANSI styles of the console layer.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Each name is five characters wide, short ones padded on the left, so the targets line up.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// floor, unlike a truncating cast, keeps the microseconds non-negative before 1970: -0.25 s
// becomes second -1 plus 750000 microseconds.
void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, micros);
}

class StandardSubscriber final : public Subscriber {
 public:
  StandardSubscriber(std::FILE* console, bool colour, std::shared_ptr<LineSink> file)
      : console_(console), colour_(colour), file_(std::move(file)) {}

  void on_record(const Record& record) override {
    const auto now = std::chrono::system_clock::now();
    if (file_) file_->push_line(format_line(record, now, false));
    if (console_ != nullptr && record.target != "diag") {
      const std::string line = format_line(record, now, colour_);
      // One fwrite per line keeps lines from different threads whole, since stdio locks the stream
      // for each call.
      std::fwrite(line.data(), 1, line.size(), console_);
      std::fflush(console_);
    }
  }

 private:
  std::FILE* console_;
  bool colour_;
  std::shared_ptr<LineSink> file_;
};

}  // namespace

bool enabled(Level level) noexcept { return level >= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  // The record only views the caller's text and fields, so a subscriber must copy what it keeps
  // after on_record() returns.
  subscriber->on_record(Record{level, target, message, fields});
}

std::string format_line(const Record& record,
                        std::optional<std::chrono::system_clock::time_point> time, bool ansi) {
  std::string out;
  out.reserve(64 + record.target.size() + record.message.size());
  if (ansi) out += kDim;
  if (time) {
    append_time(out, *time);
  } else {
    out += "<unknown time>";
  }
  if (ansi) out += kReset;
  out += ' ';
  if (ansi) out += level_colour(record.level);
  out += level_text(record.level);
  if (ansi) out += kReset;
  out += ' ';
  if (ansi) out += kDim;
  out += record.target;
  if (ansi) {
    out += kReset;
    out += kDim;
  }
  out += ':';
  if (ansi) out += kReset;
  out += ' ';
  out += record.message;
  // With an empty message the space after the colon is already there, so the first field adds
  // none: fields a=1 and b=2 give "x: a=1 b=2".
  bool first = record.message.empty();
  for (const Field& field : record.fields) {
    if (!first) out += ' ';
    first = false;
    if (ansi) {
      out += kItalic;
      out += field.key;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += field.key;
      out += '=';
    }
    out += field.value;
  }
  out += '\n';
  return out;
}

bool console_colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

std::unique_ptr<Subscriber> make_standard_subscriber(std::FILE* console, bool console_colour,
                                                     std::shared_ptr<LineSink> file) {
  return std::make_unique<StandardSubscriber>(console, console_colour, std::move(file));
}

Result<void, std::string> install_global_subscriber(std::unique_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  Subscriber* raw = subscriber.get();
  // Swaps the pointer in only when none is set, so of two racing callers one gets Err. It also
  // fails while a ScopedSubscriber holds the slot.
  if (!g_subscriber.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    return Err(std::string("a global default subscriber has already been set"));
  }
  g_installed = std::move(subscriber);
  return Ok{};
}

// previous_ is declared before own_, so the pointer is read and published before the unique_ptr is
// moved from.
ScopedSubscriber::ScopedSubscriber(std::unique_ptr<Subscriber> subscriber)
    : previous_(g_subscriber.exchange(subscriber.get(), std::memory_order_acq_rel)),
      own_(std::move(subscriber)) {}

ScopedSubscriber::~ScopedSubscriber() {
  // Runs before own_ is destroyed, so the pointer is back on the previous subscriber first. Nested
  // guards must end in reverse order of creation.
  g_subscriber.store(previous_, std::memory_order_release);
}

}  // namespace dl::log
