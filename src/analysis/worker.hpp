// The conversion of finished recordings in the background and its
// bookkeeping: a detached worker thread per finished pull (the orchestrator's
// AnalysisPort), the failure columns of the recording's library row, and the
// start-up back-fill of the last 14 days' recordings whose game log still
// holds their span.
//
// Every database statement runs under the library's lock; the lock is let go
// before any conversion, log line or hand-over. A lock marked broken turns
// the bookkeeping and the back-fill into no-ops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/convert.hpp"
#include "library/db.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/cells.hpp"

namespace dl::analysis {

// Back-fill window before now, compared with started_at.
inline constexpr std::int64_t kBackfillWindowMs = 1'209'600'000;

struct WorkerContext {
  runtime::Locked<library::LibraryDb> db;
  // The configured log folders, read when a conversion starts.
  std::function<std::vector<std::filesystem::path>()> log_dirs;
  // After a successful conversion of a recording with a video (the phase
  // refresh); runs on the worker thread. Empty: nothing.
  std::function<void(const Recording&, const std::filesystem::path& video)> after_success;
  // Starts the upload of a rebuilt package of a recording already in the
  // cloud (cloud record id, video) and returns without waiting for it; false
  // when nobody is signed in. Runs on the thread that records the result.
  // Empty: nothing is uploaded.
  std::function<bool(const std::string& cloud_id, const std::filesystem::path& video)> upload;
  // Epoch milliseconds now (UTC). Empty: the system clock.
  std::function<std::int64_t()> now_ms;
};

// Converts the recording on a new detached thread and records the outcome.
void spawn_analysis_thread(std::shared_ptr<const WorkerContext> context, Recording recording,
                           std::optional<LogSpan> span);

// The conversion and its bookkeeping, on the calling thread (the body of the
// worker thread).
void run_analysis_job(const WorkerContext& context, const Recording& recording,
                      const std::optional<LogSpan>& span);

// Stores the outcome in the row `id`: a failure sets code, text, time and
// counts the attempt; a success clears them (attempts 0) and, for a row with
// a cloud record id and a video, hands the package to context.upload.
void record_analysis_result(const WorkerContext& context, const std::string& id,
                            const ConversionResult& result);

// Converts, one after another from their spans, the recordings of the last
// 14 days without a package whose log file still reaches the span's end.
void backfill_recent_analysis(const WorkerContext& context);

// The orchestrator's port: a worker thread per finished recording.
class AnalysisWorker final : public orchestrator::AnalysisPort {
 public:
  explicit AnalysisWorker(std::shared_ptr<const WorkerContext> context);
  void spawn_analysis(const records::LibraryRecording& row,
                      std::optional<orchestrator::LogFacts> log_facts) override;
  bool analysis_files_exist(const std::string& video_path) override;

 private:
  std::shared_ptr<const WorkerContext> context_;
};

}  // namespace dl::analysis
