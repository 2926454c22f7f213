// The machine's video hardware as the encoder choices see it: the DRM cards
// of sysfs with their PCI vendors, and the hardware encoders that really
// open. Every call reads files or opens devices (blocking); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {

// The DRM cards under `sysfs_drm_root` (/sys/class/drm on the machine): the
// folders card0, card1, ... in name order, without their connectors
// (card0-DP-1) and the render nodes. Empty when the folder cannot be read.
std::vector<std::filesystem::path> drm_cards(const std::filesystem::path& sysfs_drm_root);

// The PCI vendor of the device of a DRM card or node folder (its
// device/vendor file, "0x8086"); none when that is missing or no hex number.
std::optional<std::uint16_t> drm_device_vendor(const std::filesystem::path& drm_folder);

// A hardware video encoder that really opened on this machine.
struct HardwareEncoderProbe {
  std::string friendly_name;               // e.g. "Intel VA-API H.264 encoder"
  std::optional<std::uint16_t> vendor_id;  // the PCI vendor of its device
};

// The hardware encoders of `codec` that open here, each tried with a small
// frame: libavcodec's VA-API encoder on every DRM render node, then its NVENC
// encoder. Empty on a machine without them.
std::vector<HardwareEncoderProbe> probe_hardware_encoders(Codec codec);

}  // namespace dl::platform::encoder
