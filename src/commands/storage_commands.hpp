// Storage commands' records and the volumes they ask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"
#include "library/db_scans.hpp"
#include "library/storage.hpp"

namespace dl::platform::storage {
class Volumes;
}

namespace dl::commands {

struct StorageCategory {
  std::string category;
  std::uint64_t size_bytes = 0;
  std::uint32_t count = 0;
  bool operator==(const StorageCategory&) const = default;
};

struct StorageCleanupItem {
  std::string id;
  std::string title;
  std::string content_type;
  std::int64_t started_at = 0;
  std::uint64_t size_bytes = 0;
  bool operator==(const StorageCleanupItem&) const = default;
};

const json::RecordDesc& describe(const StorageCategory*);
const json::RecordDesc& describe(const StorageCleanupItem*);

// The categories of the breakdown rows with their sizes from `sizes`, largest
// first: the content type as stored, "raid" split into "raid_kill" (success)
// and "raid_wipe" (failure or unknown). A row's size is the total under the
// stem of its file's name (0 without one).
std::vector<StorageCategory> storage_categories(
    const library::UsageMap& sizes, const std::vector<library::StorageBreakdownRow>& rows);

// The volumes that disk_status and the cleanup ask; null restores the
// system's. Any thread; tests only.
void set_storage_volumes(platform::storage::Volumes* volumes);

}  // namespace dl::commands
