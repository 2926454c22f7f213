/*
 * Walks the recordings folder recursively, adds up file sizes per recording stem, and passes
 * questions about the volume on to a Volumes object. The walk gathers paths first; the scan then
 * filters them by name and sums their sizes, and the total is taken from that map. Each call reads
 * the disk anew, as no result is kept between calls.
 */
#include "library/storage.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "library/folder.hpp"

namespace dl::library {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxWalkDepth = 32;

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator<(const FolderId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// Lists one folder; a folder met before (the same device and inode, however
// it was reached) or one too deep is not walked again.
void walk_folder(const fs::path& folder, int depth, std::set<FolderId>& seen,
                 std::vector<fs::path>& out) {
  struct stat info {};
  // The caller's folder has depth 0, so a folder at depth 32 is still listed and one at 33 is not.
  // stat follows links, so a recordings folder that is itself a link can be walked.
  if (depth > kMaxWalkDepth || ::stat(folder.c_str(), &info) != 0) return;
  if (!seen.insert({info.st_dev, info.st_ino}).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      // Quarantined files therefore count neither as usage nor as candidates for a later sweep.
      if (it->path().filename() == kQuarantineDir) continue;
      walk_folder(it->path(), depth + 1, seen, out);
    } else {
      out.push_back(it->path());
    }
  }
}

}  // namespace

void walk_recordings_dir(const fs::path& folder, std::vector<fs::path>& out) {
  std::set<FolderId> seen;
  walk_folder(folder, 0, seen, out);
}

UsageMap scan_recordings_dir(const fs::path& recordings_dir) {
  std::vector<fs::path> files;
  walk_recordings_dir(recordings_dir, files);
  UsageMap usage;
  for (const auto& file : files) {
    const std::string name = lossy_file_name(file);
    if (!is_recording_file_name(name)) continue;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    // The stem gets an entry even when the size is unreadable, so a caller that tests the map for
    // emptiness still sees the recording.
    usage[recording_stem(name)] += ec ? 0 : size;
  }
  return usage;
}

std::uint64_t recordings_dir_usage(const fs::path& recordings_dir) {
  std::uint64_t total = 0;
  for (const auto& [stem, size] : scan_recordings_dir(recordings_dir)) total += size;
  return total;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_free_space(
    const fs::path& path, platform::storage::Volumes& volumes) {
  const auto space = volumes.free_space(path);
  if (!space) return std::nullopt;
  return std::pair{space->available, space->total};
}

int volume_media_type(const fs::path& path, platform::storage::Volumes& volumes) {
  return static_cast<int>(volumes.media_type(path));
}

}  // namespace dl::library
