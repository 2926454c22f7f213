// The DRM cards of sysfs and the PCI vendors of their devices, read from
// plain files under a given root (/sys/class/drm on the machine), so a test
// lays out its own tree. Every call reads the file system (blocking); any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace dl::platform::drm {

// The DRM cards under `sysfs_drm_root` (/sys/class/drm on the machine): the
// folders card0, card1, ... in name order, without their connectors
// (card0-DP-1) and the render nodes. Empty when the folder cannot be read.
std::vector<std::filesystem::path> drm_cards(const std::filesystem::path& sysfs_drm_root);

// The PCI vendor of the device of a DRM card or node folder (its
// device/vendor file, "0x8086"); none when that is missing or no hex number.
std::optional<std::uint16_t> drm_device_vendor(const std::filesystem::path& drm_folder);

}  // namespace dl::platform::drm
