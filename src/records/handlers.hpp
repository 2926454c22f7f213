// Small handlers other subsystems hand to general machinery: the progress reporter
// of a combat-log slice's conversion, the quit handler of a capture thread's message
// loop, and the part-address map of an upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "json/record_fwd.hpp"
#include "records/upload.hpp"

namespace dl::records {

// Written "found", "read", "parsed", "saved".
enum class ProgressStep : std::uint8_t { Found, Read, Parsed, Saved };

// The payload of the event "analysis-progress".
struct AnalysisProgress {
  std::string id;  // the recording being converted
  ProgressStep step = ProgressStep::Found;
  std::uint64_t bytes = 0;
  bool operator==(const AnalysisProgress&) const = default;
};

const json::EnumDesc& describe_enum(const ProgressStep*);
const json::RecordDesc& describe(const AnalysisProgress*);

// Reports the steps of one recording's conversion to every window of the interface.
class AnalysisProgressReporter {
 public:
  // REQUIRES: app outlives the reporter.
  AnalysisProgressReporter(AppHandle& app, std::string recording_id)
      : app_(&app), id_(std::move(recording_id)) {}

  // Emits "analysis-progress" {"id","step","bytes"}. A failed emission is dropped
  // without a log line; the conversion goes on. Any thread.
  void emit_analysis_progress(ProgressStep step, std::uint64_t bytes) const;

 private:
  AppHandle* app_;
  std::string id_;
};

// The message queue of the thread a handler runs on.
class ThreadMessageQueue {
 public:
  virtual ~ThreadMessageQueue() = default;
  // Posts the quit message with exit_code; the thread's message loop ends when it
  // takes it.
  virtual void post_quit(int exit_code) = 0;
};

// How an asynchronous action ended.
enum class AsyncActionStatus : std::uint8_t { Started, Completed, Canceled, Error };

// Completion handler of a capture thread's dispatcher-queue shutdown: posts quit with
// exit code 0 to queue (the queue of the thread it runs on, the capture thread) and
// reports success (true) whatever the status. Cannot fail.
bool post_quit_on_queue_shutdown(ThreadMessageQueue& queue, AsyncActionStatus status);

// The part-address map of an upload: part number to address, ascending; where a
// number repeats, the last entry of the list wins; expires_at is dropped.
std::map<std::uint32_t, std::string> collect_part_urls(std::vector<UploadPartUrl> parts);

}  // namespace dl::records
