// The query-result memo (internal): one process-wide slot with the video path
// and the rows of the last successful meter-event query, behind one lock.
// Package writers empty it (forget_cached_analysis); the meter query fills it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "records/meter_events.hpp"
#include "runtime/sync.hpp"

namespace dl::analysis::detail {

struct MeterMemoEntry {
  std::filesystem::path video;
  // Shared so that copies and frees happen outside the lock.
  std::shared_ptr<const records::MeterEvents> rows;
};

// Empty at start. A holder that fails inside marks the lock broken for good.
runtime::PoisonableMutex<std::optional<MeterMemoEntry>>& meter_memo();

// Equal as file-system paths: a quick byte comparison, then component by component.
bool same_video_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace dl::analysis::detail
