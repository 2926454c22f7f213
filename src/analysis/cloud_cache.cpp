#include "analysis/cloud_cache.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "analysis/package.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

AnalysisNameMap& analysis_checked_names() {
  static AnalysisNameMap map;
  return map;
}
AnalysisNameMap& analysis_recent_checks() {
  static AnalysisNameMap map;
  return map;
}

void remember_analysis_check(AnalysisNameMap& map, std::string_view name) {
  auto guard = map.names.lock();
  if (!guard) return;
  auto& names = **guard;
  if (!names) names.emplace();
  (*names)[std::string(name)] = map.now();
}

bool analysis_seen_within(AnalysisNameMap& map, std::string_view name,
                          std::optional<std::chrono::nanoseconds> max_age) {
  auto guard = map.names.lock();
  if (!guard) return false;
  const auto& names = **guard;
  if (!names) return false;
  auto found = names->find(std::string(name));
  if (found == names->end()) return false;
  if (!max_age) return true;
  return map.now() - found->second < *max_age;
}

void prune_analysis_cache(const fs::path& folder, size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  constexpr std::string_view kSuffix = ".events.parquet";
  std::vector<std::pair<fs::file_time_type, fs::path>> packages;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= 14 || !std::string_view(name).ends_with(kSuffix)) continue;
    std::error_code time_ec;
    const fs::file_time_type when = entry.last_write_time(time_ec);
    if (time_ec) continue;
    packages.emplace_back(when, entry.path());
  }
  std::stable_sort(packages.begin(), packages.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < packages.size(); ++i) {
    const fs::path& events = packages[i].second;
    std::string meta = events.filename().string();
    meta.replace(meta.size() - kSuffix.size(), kSuffix.size(), ".meta.json");
    std::error_code rm;
    fs::remove(events, rm);
    fs::remove(events.parent_path() / meta, rm);
  }
}

void touch_analysis_package(const fs::path& video) {
  std::error_code ec;
  fs::last_write_time(analysis_paths(video).events, fs::file_time_type::clock::now(), ec);
}

}  // namespace dl::analysis
