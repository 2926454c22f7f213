// User scripts over a pull: the result record of one run, the per-thread
// stop conditions that runtimes created on a thread take over, and the error
// of failures outside the script's own code.
//
// Every run gets a JavaScript runtime of its own, created on the calling
// thread and dropped when the run ends; it never leaves that thread. The
// limits of a run: 256 MiB of engine heap, 10 s from the runtime's creation,
// a native stack quota, and the optional cancel flag and deadline below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace dl::scripting {

// The one text of a run stopped by its time limit, its memory limit, a cancel
// or a deadline.
inline constexpr const char* kAbortText = "Abgebrochen: Zeit- oder Speichergrenze erreicht";
inline constexpr std::size_t kScriptHeapBytes = 268'435'456;
inline constexpr std::chrono::seconds kScriptTimeLimit{10};
inline constexpr std::size_t kLogCapacity = 200;

struct ScriptResult {
  bool ok = false;
  std::optional<json::Value> result;  // set exactly when ok
  std::optional<std::string> error;   // set exactly when !ok
  std::vector<std::string> logs;      // at most kLogCapacity lines
  std::uint64_t ms = 0;
  bool operator==(const ScriptResult&) const = default;
};

// {"ok":..,"result":..,"error":..,"logs":[..],"ms":..}, compact.
std::string serialize_script_result(const ScriptResult& result);
// A JSON array of the results, in order.
std::string serialize_script_results(const std::vector<ScriptResult>& results);
// The fixed outcome {ok false, error `text`, no logs, ms 0}.
ScriptResult failed_result(std::string text);

// A failure outside script code; displayed as "backend: " + text.
struct BackendError {
  std::string text;
  std::string display() const { return "backend: " + text; }
};

// Cancel flag and deadline of a run over several pulls.
struct ScriptRunControl {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::chrono::steady_clock::time_point deadline;
};

// The calling thread's control (none on most threads). Runtimes copy it when
// they are created; a later change does not reach them.
void set_thread_run_control(std::optional<ScriptRunControl> control);
std::optional<ScriptRunControl> thread_run_control();

}  // namespace dl::scripting
