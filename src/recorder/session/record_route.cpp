#include "recorder/session/record_route.hpp"

#include "log/log.hpp"

namespace dl::recorder {

namespace {
constexpr const char* kTarget = "dusklanterns::recorder::wgc";

// A poisoned slot counts as empty.
bool slot_holds_path(CurrentFileSlot* slot) {
  if (slot == nullptr) return false;
  auto guard = slot->lock();
  return guard && (*guard)->has_value();
}

}  // namespace

RecordRoute choose_record_route(std::string_view encoder, config::RecorderMode mode) {
  if (encoder == "cpu" || mode == config::RecorderMode::CpuCompatibility) return RecordRoute::Cpu;
  if (encoder == "auto" && mode == config::RecorderMode::Auto) return RecordRoute::GpuThenCpu;
  return RecordRoute::Gpu;
}

void select_record_backend(RecordJob job, const RecordPaths& paths) {
  Result<FinishedRecording, BackendError> outcome = Err(BackendError{"no recording path"});
  switch (choose_record_route(job.settings.encoder, job.settings.record_mode)) {
    case RecordRoute::Cpu:
      DL_INFO(kTarget, "record backend: cpu (encoder={})", job.settings.encoder);
      outcome = paths.cpu(job.stop, job.folder, job.settings, job.slot);
      break;
    case RecordRoute::Gpu:
      DL_INFO(kTarget, "record backend: gpu (encoder={})", job.settings.encoder);
      outcome = paths.gpu(job.stop, job.folder, job.settings, job.slot);
      break;
    case RecordRoute::GpuThenCpu: {
      auto gpu_stop = job.stop;
      outcome = paths.gpu(gpu_stop, job.folder, job.settings, job.slot);
      if (outcome) {
        DL_INFO(kTarget, "record backend: gpu (auto, ok)");
      } else if (slot_holds_path(job.slot.get())) {
        DL_ERROR(kTarget, "gpu recording failed mid-file, no cpu fallback: {}",
                 outcome.error().text());
      } else {
        DL_WARN(kTarget, "record backend: cpu (auto fallback, reason: {})", outcome.error().text());
        outcome = paths.cpu(job.stop, job.folder, job.settings, job.slot);
      }
      break;
    }
  }
  if (outcome) {
    job.result.set_value(std::move(*outcome));
  } else {
    job.result.set_value(Err(outcome.error().text()));
  }
}

}  // namespace dl::recorder
