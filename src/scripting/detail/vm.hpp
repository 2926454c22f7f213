// Inside the script host: one JavaScript runtime and context with their
// limits, and the few operations the entry points and the engine host need.
// The engine's own headers stay in vm.cpp, vm_rows.cpp and detail/vm_impl.hpp;
// this contract names none of them.
//
// A Vm belongs to the thread that created it; every call must come from that
// thread. Values are handed out as Refs, rooted until the Vm is dropped.
// Every Err text follows the failure rules of the runs: the abort text after
// a stop by the interrupt rule or an out-of-memory, an Error's message and
// stack, a rendering of another thrown value, or the binding's own text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "scripting/script.hpp"
#include "scripting/store.hpp"

namespace dl::scripting::detail {

// A run's log lines; lines offered beyond the capacity are dropped.
struct LogBuffer {
  std::vector<std::string> lines;
  void offer(std::string line) {
    if (lines.size() < kLogCapacity) lines.push_back(std::move(line));
  }
};

struct VmLimits {
  std::size_t heap_bytes = kScriptHeapBytes;
  std::chrono::nanoseconds time_limit = kScriptTimeLimit;
  std::optional<ScriptRunControl> control;  // the creating thread's, copied
};

// Threads that drop a runtime after their run has answered. The engine is
// shut down at exit only once every one of them has ended.
void begin_background_teardown();
void end_background_teardown();

// The language features and globals of newer engines that this one lacks,
// by their qualified names ("Array.prototype.findLast", "structuredClone").
std::span<const std::string_view> missing_engine_features();
// The missing feature an error message ("x.findLast is not a function",
// "structuredClone is not defined", the regular expression flag v) stumbled
// on; none for any other message.
std::optional<std::string_view> missing_feature_in(std::string_view message);

// Texts of the binding's own errors.
inline constexpr const char* kExceptionText = "exception thrown by script code";
inline constexpr const char* kNeverSettledText = "Ergebnis ist ein Promise, das nie erfüllt oder abgelehnt wird";
inline constexpr const char* kUnhandledRejectionText = "Promise abgelehnt, ohne dass es jemand behandelt: ";

class Vm {
 public:
  using Ref = std::size_t;

  // Err: "js: " and the engine's text; also while another Vm is alive on
  // this thread (the engine keeps one context per thread).
  static Result<std::unique_ptr<Vm>, std::string> create(const VmLimits& limits);
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  LogBuffer& logs();
  // True once the interrupt rule said stop or an allocation failed.
  bool aborted() const;

  Result<void, std::string> install_log();
  // __find, __all, __track and __lastT over `store` (kept alive by the Vm).
  Result<void, std::string> install_event_natives(std::shared_ptr<const PullEventStore> store);
  // Global code in strict mode under the file name "eval_script", followed
  // by the promise jobs it queued.
  Result<void, std::string> eval(std::string_view source);
  // Runs the queued promise jobs, then the value as an await would see it:
  // a fulfilled promise's value, a rejected one's reason as the error, a
  // promise still pending as an error. A rejection nobody handled fails too.
  Result<Ref, std::string> settle(Ref value);

  Result<Ref, std::string> global(std::string_view name);
  Result<Ref, std::string> get(Ref object, std::string_view name);
  Result<void, std::string> set(Ref object, std::string_view name, Ref value);
  bool is_function(Ref value);
  bool is_object(Ref value);
  Ref undefined();
  Result<Ref, std::string> new_object();
  Result<Ref, std::string> json_parse(std::string_view text);
  // `self` is the call's this (undefined when none).
  Result<Ref, std::string> call(Ref function, std::optional<Ref> self, const std::vector<Ref>& args);
  // The engine's JSON.stringify; none when it gives no text.
  Result<std::optional<std::string>, std::string> stringify(Ref value);
  // The value's text when it is a string.
  std::optional<std::string> text_of(Ref value);
  // ToInt32 when the value is a number or converts without calling script
  // code (booleans, strings); none otherwise.
  std::optional<std::int32_t> int32_of(Ref value);
  Result<Ref, std::string> row_objects(const PullEventStore& store,
                                       const PullEventStore::RowList& rows);
  Result<Ref, std::string> number_array(const std::vector<double>& numbers);

  struct Impl;

 private:
  explicit Vm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dl::scripting::detail
