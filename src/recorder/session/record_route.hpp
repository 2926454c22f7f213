// The record-backend thread of a cold recording: picks the GPU or the CPU
// path from the settings, runs it until it returns (falling back from an
// early GPU failure to the CPU path in automatic mode) and hands the outcome
// to the backend. Log target "dusklanterns::recorder::wgc".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/records.hpp"
#include "recorder/session/record_cpu.hpp"
#include "recorder/session/recorder_backend.hpp"

namespace dl::recorder {

// One recording path: blocks for the whole recording.
using RecordPathFn = std::function<Result<FinishedRecording, BackendError>(
    std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& folder,
    const config::RecorderConfig& settings, std::shared_ptr<CurrentFileSlot> slot)>;

struct RecordPaths {
  RecordPathFn gpu;
  RecordPathFn cpu;
};

enum class RecordRoute {
  Cpu,         // the software path only
  Gpu,         // the hardware path only, no fallback
  GpuThenCpu,  // automatic: the CPU path when the GPU path fails before its file exists
};

// The route of `encoder` (exact, case-sensitive) and `mode`: "cpu" or the
// compatibility mode → Cpu; "auto" with automatic mode → GpuThenCpu; else Gpu.
RecordRoute choose_record_route(std::string_view encoder, config::RecorderMode mode);

// Either the finished recording or the error's text ("backend: ...").
using RecordOutcome = Result<FinishedRecording, std::string>;

struct RecordJob {
  config::RecorderConfig settings;
  std::filesystem::path folder;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<CurrentFileSlot> slot;
  std::promise<RecordOutcome> result;  // a receiver that went away loses the outcome quietly
};

// The thread body: runs the chosen path and sends its outcome once.
void select_record_backend(RecordJob job, const RecordPaths& paths);

}  // namespace dl::recorder
