// The cache of analysis packages downloaded for cloud recordings: the folder
// "analysis-cache" in the application data folder, a package per cloud
// recording named like a video ("<name>.mp4" + the package suffixes), at
// most kAnalysisCacheLimit packages after each download. Two process-wide
// name maps remember which names were checked with the service and when
// (monotonic clock). Every operation swallows its failures.
//
// Name maps: any thread (each behind its own lock, held for one lookup or
// insertion). Pruning and touching take no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/sync.hpp"

namespace dl::analysis {

inline constexpr const char* kAnalysisCacheFolder = "analysis-cache";
inline constexpr size_t kAnalysisCacheLimit = 50;
inline constexpr std::chrono::seconds kAnalysisRecheckAge{300};

class AnalysisNameMap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` empty: the steady clock.
  explicit AnalysisNameMap(Clock now = {}) : now_(std::move(now)) {}
  AnalysisNameMap(const AnalysisNameMap&) = delete;

  std::chrono::steady_clock::time_point now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
  }
  // Created on first use; a holder that fails inside breaks it for good.
  runtime::PoisonableMutex<
      std::optional<std::unordered_map<std::string, std::chrono::steady_clock::time_point>>>
      names;

 private:
  Clock now_;
};

// The loader's two maps: names checked at all, and names checked recently
// (asked with kAnalysisRecheckAge).
AnalysisNameMap& analysis_checked_names();
AnalysisNameMap& analysis_recent_checks();

// Records name -> now (insert or replace).
void remember_analysis_check(AnalysisNameMap& map, std::string_view name);
// Whether the name was recorded; with max_age, less than max_age ago.
bool analysis_seen_within(AnalysisNameMap& map, std::string_view name,
                          std::optional<std::chrono::nanoseconds> max_age);

// Keeps the `keep` newest packages (by the events file's last-write time)
// and deletes the others' events and meta files.
void prune_analysis_cache(const std::filesystem::path& folder, size_t keep);
// Sets the events file's last-write time to now.
void touch_analysis_package(const std::filesystem::path& video);

}  // namespace dl::analysis
