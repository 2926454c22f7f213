// Facts about the volume that holds a path: its free space and whether it is
// a spinning disk. The cleanup, the free-space checks and the disk status ask
// through `Volumes`, so tests can script the answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace dl::platform::storage {

struct FreeSpace {
  std::uint64_t available = 0;  // bytes free to the current user
  // Bytes of the volume the user can fill: what files use plus `available`
  // (blocks reserved for the system administrator are left out, so that
  // total − available is what the files on the volume take).
  std::uint64_t total = 0;
};

// FreeSpace from a volume's counts of blocks of `block_size` bytes: all of
// them, the free ones and those of the free ones open to the current user.
FreeSpace volume_space(std::uint64_t block_size, std::uint64_t blocks, std::uint64_t free_blocks,
                       std::uint64_t available_blocks);

// What `media_type` answers.
enum class MediaType : int { Ssd = 0, Hdd = 1, Unknown = 2 };

class Volumes {
 public:
  virtual ~Volumes() = default;
  // The free space of the volume that holds `path`, probed at the nearest
  // folder that exists (walking up the parents). nullopt when no folder of
  // the path exists or the system refuses the query. Any thread.
  virtual std::optional<FreeSpace> free_space(const std::filesystem::path& path) = 0;
  // Ssd or Hdd from the block device that holds `path`; Unknown when the path
  // lies on no local block device (a network share, a missing path) or the
  // device does not say. Any thread.
  virtual MediaType media_type(const std::filesystem::path& path) = 0;
};

// The system's answers: statvfs and /sys/dev/block/<major>:<minor>/queue/rotational.
// The returned object is shared and stateless.
Volumes& system_volumes();

// Scripted answers for tests: every path gets `space` and `type`.
class FakeVolumes : public Volumes {
 public:
  std::optional<FreeSpace> space;
  MediaType type = MediaType::Unknown;
  int free_space_calls = 0;

  std::optional<FreeSpace> free_space(const std::filesystem::path&) override {
    ++free_space_calls;
    return space;
  }
  MediaType media_type(const std::filesystem::path&) override { return type; }
};

}  // namespace dl::platform::storage
