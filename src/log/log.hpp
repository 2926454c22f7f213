// Logging facade. Every module logs through these macros; records go to the
// process-wide subscriber (see subscriber.hpp), which filters at INFO and
// writes the console and the daily log file.
//
//   DL_INFO("dusklanterns::combatlog", "combat log: opened {}", path);
//   DL_WARN_F("dusklanterns::library", {{"id", id}}, "library: row missing");
//
// Targets are module paths under "dusklanterns"; "diag" is the recorder's
// metrics line, which reaches the file but never the console. Fields are
// written after the message as key=value. Formatting happens on the calling
// thread only when the level is enabled; a call never blocks on disk I/O.
// Any thread may log.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dl::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string value;
};

// Whether records of `level` pass the process-wide filter (INFO and above).
bool enabled(Level level) noexcept;

// Hands one record to the installed subscriber; without one it is dropped.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace dl::log

#define DL_LOG_AT(level, target, ...)                                      \
  do {                                                                     \
    if (::dl::log::enabled(level))                                         \
      ::dl::log::emit(level, target, ::fmt::format(__VA_ARGS__));          \
  } while (0)
#define DL_LOG_FIELDS_AT(level, target, fields, ...)                       \
  do {                                                                     \
    if (::dl::log::enabled(level))                                         \
      ::dl::log::emit(level, target, ::fmt::format(__VA_ARGS__),           \
                      std::initializer_list<::dl::log::Field> fields);     \
  } while (0)

#define DL_TRACE(target, ...) DL_LOG_AT(::dl::log::Level::Trace, target, __VA_ARGS__)
#define DL_DEBUG(target, ...) DL_LOG_AT(::dl::log::Level::Debug, target, __VA_ARGS__)
#define DL_INFO(target, ...) DL_LOG_AT(::dl::log::Level::Info, target, __VA_ARGS__)
#define DL_WARN(target, ...) DL_LOG_AT(::dl::log::Level::Warn, target, __VA_ARGS__)
#define DL_ERROR(target, ...) DL_LOG_AT(::dl::log::Level::Error, target, __VA_ARGS__)
#define DL_INFO_F(target, fields, ...) \
  DL_LOG_FIELDS_AT(::dl::log::Level::Info, target, fields, __VA_ARGS__)
#define DL_WARN_F(target, fields, ...) \
  DL_LOG_FIELDS_AT(::dl::log::Level::Warn, target, fields, __VA_ARGS__)
#define DL_ERROR_F(target, fields, ...) \
  DL_LOG_FIELDS_AT(::dl::log::Level::Error, target, fields, __VA_ARGS__)
