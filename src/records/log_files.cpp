#include "records/log_files.hpp"

#include <chrono>
#include <memory>
#include <system_error>

namespace dl::records {

bool is_app_log_file(std::string_view name) {
  return name.size() > 6 && name.starts_with("app.log");
}

std::vector<AppLogFile> list_app_log_files(FolderListing& listing) {
  std::vector<AppLogFile> out;
  std::optional<ListingEntry> entry;
  while (listing.next(entry)) {
    if (!entry || !is_app_log_file(entry->name)) continue;
    out.push_back(AppLogFile{entry->last_write_ticks, listing.folder() / entry->name});
  }
  return out;
}

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochGapSecs = 11'644'473'600;

std::uint64_t file_time_ticks(std::filesystem::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          sys.time_since_epoch())
          .count() +
      kEpochGapSecs * 10'000'000;
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

class FsListing final : public FolderListing {
 public:
  FsListing(std::filesystem::path folder, std::filesystem::directory_iterator it)
      : folder_(std::move(folder)), it_(std::move(it)) {}
  const std::filesystem::path& folder() const override { return folder_; }
  bool next(std::optional<ListingEntry>& entry) override {
    if (started_) {
      std::error_code ec;
      it_.increment(ec);
      if (ec) return false;
    }
    started_ = true;
    if (it_ == std::filesystem::directory_iterator()) return false;
    std::error_code ec;
    const auto when = it_->last_write_time(ec);
    if (ec) {
      entry.reset();
      return true;
    }
    entry = ListingEntry{it_->path().filename().string(), file_time_ticks(when)};
    return true;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::directory_iterator it_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<FolderListing> open_folder_listing(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return nullptr;
  return std::make_unique<FsListing>(folder, std::move(it));
}

}  // namespace dl::records
