// The encoder choices the settings offer: "auto", one hardware entry per
// codec whose hardware encoder really opens here (labelled with its maker's
// product name), and the software H.264 encoder "cpu". Log target
// "dusklanterns::recorder::encoder_enum".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record_fwd.hpp"

namespace dl::recorder {

struct EncoderOption {
  std::string id;  // "auto", "h264", "hevc", "av1", "cpu"
  std::string name;
  bool hw = false;
  bool operator==(const EncoderOption&) const = default;
};
const json::RecordDesc& describe(const EncoderOption*);

// One hardware encoder as the system reports it.
struct HardwareEncoder {
  std::optional<std::string> friendly_name;
  std::optional<std::uint16_t> vendor_id;
};
struct GraphicsAdapter {
  std::uint16_t vendor_id = 0;
  std::string description;
};

// What the list is built from; the system's by default.
struct EncoderEnumeration {
  // The hardware encoders of a codec id ("h264", "hevc", "av1").
  std::function<std::vector<HardwareEncoder>(std::string_view codec_id)> encoders;
  std::optional<std::uint16_t> primary_vendor;  // the first adapter's PCI vendor
  std::vector<GraphicsAdapter> adapters;
};

// The product name in a friendly name: the first of "AMD AMF", "NVIDIA
// NVENC", "Intel® Quick Sync Video", "Intel Quick Sync", "Microsoft" it
// contains, else its first two words.
std::string encoder_product_name(std::string_view friendly_name);

// The list in display order; never empty ("auto" first, "cpu" last). For each
// codec the encoder on the primary adapter is chosen, else the first one.
std::vector<EncoderOption> list_hardware_encoders(const EncoderEnumeration& system);

// The machine's own: libavcodec's VA-API and NVENC encoders that open (probed
// when `encoders` is called), and as adapters the DRM cards under
// `sysfs_drm_root` whose device names a PCI vendor, in the cards' order, each
// described by its driver's name (else the card's); the first is the primary.
EncoderEnumeration system_encoder_enumeration(
    const std::filesystem::path& sysfs_drm_root = "/sys/class/drm");

}  // namespace dl::recorder
