// The hardware encoders that really open on this machine, with the PCI
// vendors of their devices (platform/drm reads the cards). Every call opens
// devices (blocking); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {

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
