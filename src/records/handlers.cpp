#include "records/handlers.hpp"

#include <utility>

#include "json/record.hpp"

namespace dl::records {

const json::EnumDesc& describe_enum(const ProgressStep*) {
  static const json::EnumDesc desc{{"found", "read", "parsed", "saved"}};
  return desc;
}

const json::RecordDesc& describe(const AnalysisProgress*) {
  static const auto desc = json::Record<AnalysisProgress>("AnalysisProgress")
                               .required("id", &AnalysisProgress::id)
                               .required("step", &AnalysisProgress::step)
                               .required("bytes", &AnalysisProgress::bytes)
                               .done();
  return desc;
}

void AnalysisProgressReporter::emit_analysis_progress(ProgressStep step,
                                                      std::uint64_t bytes) const {
  const AnalysisProgress payload{id_, step, bytes};
  auto text = json::write_text(payload);
  if (!text) return;  // holds no path: cannot happen
  (void)app_->emit("analysis-progress", std::move(*text));
}

bool post_quit_on_queue_shutdown(ThreadMessageQueue& queue, AsyncActionStatus /*status*/) {
  queue.post_quit(0);
  return true;
}

std::map<std::uint32_t, std::string> collect_part_urls(std::vector<UploadPartUrl> parts) {
  std::map<std::uint32_t, std::string> by_number;
  for (UploadPartUrl& part : parts) by_number.insert_or_assign(part.n, std::move(part.url));
  return by_number;
}

}  // namespace dl::records
