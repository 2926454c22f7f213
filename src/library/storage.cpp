#include "library/storage.hpp"

#include <system_error>

#include "library/folder.hpp"

namespace dl::library {

namespace fs = std::filesystem;

void walk_recordings_dir(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      if (it->path().filename() == kQuarantineDir) continue;
      walk_recordings_dir(it->path(), out);
    } else {
      out.push_back(it->path());
    }
  }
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
