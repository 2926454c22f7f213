/*
 * Answers two questions about the volume that holds a path: how much space it has and what kind of
 * disk it is. Space comes from statvfs on the nearest existing folder, so a path that is yet to be
 * created still gets an answer. The disk kind comes from sysfs, found through the device number of
 * the path itself. A failed lookup becomes nullopt or Unknown, not an exception.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>
#include <system_error>

#include "platform/storage/storage.hpp"

namespace dl::platform::storage {
namespace {

namespace fs = std::filesystem;

// The path itself when it is a folder, else its nearest existing ancestor.
std::optional<fs::path> nearest_folder(fs::path path) {
  std::error_code ec;
  // Each round drops one component. A bare relative name has no parent and a root is its own
  // parent, so both end the loop.
  while (!fs::is_directory(path, ec)) {
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
  return path;
}

std::optional<char> read_first_char(const fs::path& file) {
  std::ifstream in(file);
  char c = 0;
  if (!(in >> c)) return std::nullopt;
  return c;
}

class SystemVolumes : public Volumes {
 public:
  std::optional<FreeSpace> free_space(const fs::path& path) override {
    const auto folder = nearest_folder(path);
    if (!folder) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(folder->c_str(), &st) != 0) return std::nullopt;
    // Block counts are in units of f_frsize; f_bsize is used only when that is zero.
    const auto unit = static_cast<std::uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    return volume_space(unit, st.f_blocks, st.f_bfree, st.f_bavail);
  }

  MediaType media_type(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return MediaType::Unknown;
    // Device 8:1 gives /sys/dev/block/8:1, a link that canonical() resolves to the real device
    // folder. A file system without a block device has no such link and ends as Unknown.
    const fs::path dev = fs::path("/sys/dev/block") / (std::to_string(major(st.st_dev)) + ":" +
                                                       std::to_string(minor(st.st_dev)));
    std::error_code ec;
    fs::path device = fs::canonical(dev, ec);
    if (ec) return MediaType::Unknown;
    // A partition has no queue of its own; its disk is the parent folder.
    if (!fs::exists(device / "queue" / "rotational", ec)) device = device.parent_path();
    const auto flag = read_first_char(device / "queue" / "rotational");
    if (flag == '1') return MediaType::Hdd;
    if (flag == '0') return MediaType::Ssd;
    return MediaType::Unknown;
  }
};

}  // namespace

FreeSpace volume_space(std::uint64_t block_size, std::uint64_t blocks, std::uint64_t free_blocks,
                       std::uint64_t available_blocks) {
  // Blocks reserved for root are in neither result. With 100 blocks, 20 free and 15 available, 80
  // are used, so the results are 15 and 95 blocks in bytes.
  const std::uint64_t used = blocks > free_blocks ? blocks - free_blocks : 0;
  return FreeSpace{available_blocks * block_size, (used + available_blocks) * block_size};
}

Volumes& system_volumes() {
  static SystemVolumes volumes;
  return volumes;
}

}  // namespace dl::platform::storage
