// The application's log files ("app.log…") in a folder, with their last-write times,
// so that the diagnostics report can pick the newest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dl::records {

// True when name is longer than six characters and begins with "app.log" (exact
// case).
bool is_app_log_file(std::string_view name);

struct AppLogFile {
  std::uint64_t last_write_ticks = 0;  // 100 ns ticks since 1601-01-01 (file-time count)
  std::filesystem::path path;
  bool operator==(const AppLogFile&) const = default;
};

// One entry of an open folder listing; nullopt entry for one the listing reports
// as unreadable.
struct ListingEntry {
  std::string name;
  std::uint64_t last_write_ticks = 0;
};

// An open listing of one folder, read entry by entry.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  virtual const std::filesystem::path& folder() const = 0;
  // The next entry: false at the end; an entry that cannot be read sets entry to
  // nullopt and still returns true.
  virtual bool next(std::optional<ListingEntry>& entry) = 0;
};

// The listing of a real folder (std::filesystem), or nullptr when it cannot be
// opened.
std::unique_ptr<FolderListing> open_folder_listing(const std::filesystem::path& folder);

// The qualifying files in listing order; unreadable entries are passed over.
// Never fails.
std::vector<AppLogFile> list_app_log_files(FolderListing& listing);

}  // namespace dl::records
