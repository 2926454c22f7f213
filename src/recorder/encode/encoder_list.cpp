/*
 * Builds the list of encoder choices, with one hardware entry at most for each codec.
 * list_hardware_encoders works only from the EncoderEnumeration it is given, so hand-filled data
 * serves as well as the real system. system_encoder_enumeration fills one from the DRM cards under
 * a sysfs root and defers encoder probing to a callback. The vendor id links the two sides: it
 * decides which encoder belongs to the primary adapter and which device name is logged.
 */
#include "recorder/encode/encoder_list.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/ascii.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "platform/drm/drm.hpp"
#include "platform/encoder/hardware_probe.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kTarget = "dusklanterns::recorder::encoder_enum";

struct CodecEntry {
  const char* id;
  const char* label;
  platform::encoder::Codec codec;
};
// The order here is the order of the hardware entries in the list. The id is both the key passed
// to the `encoders` callback and the id of the resulting option.
constexpr CodecEntry kCodecs[] = {
    {"h264", "H.264", platform::encoder::Codec::H264},
    {"hevc", "H.265/HEVC", platform::encoder::Codec::Hevc},
    {"av1", "AV1", platform::encoder::Codec::Av1},
};

std::string vendor_text(std::optional<std::uint16_t> vendor) {
  return vendor ? fmt::format("Some({:04X})", *vendor) : std::string("None");
}

std::string device_of(const EncoderEnumeration& system, std::optional<std::uint16_t> vendor) {
  if (!vendor) return "unknown device";
  for (const GraphicsAdapter& adapter : system.adapters) {
    // Adapters that share a vendor id all resolve to the first one's description.
    if (adapter.vendor_id == *vendor) return adapter.description;
  }
  return fmt::format("vendor {:04X}", *vendor);
}

}  // namespace

// The unnamed pointer only selects the overload and is never read. The descriptor is built on the
// first call and lives until the program ends, so the reference stays valid.
const json::RecordDesc& describe(const EncoderOption*) {
  static const auto desc = json::Record<EncoderOption>("EncoderOption")
                               .required("id", &EncoderOption::id)
                               .required("name", &EncoderOption::name)
                               .required("hw", &EncoderOption::hw)
                               .done();
  return desc;
}

std::string encoder_product_name(std::string_view friendly_name) {
  for (std::string_view product : {"AMD AMF", "NVIDIA NVENC", "Intel\u00AE Quick Sync Video",
                                   "Intel Quick Sync", "Microsoft"}) {
    // Earlier products in the list win, wherever they stand in the name. Without a match the first
    // two words are used: "  Foo Bar Baz" gives "Foo Bar", and a blank name gives an empty string.
    if (friendly_name.find(product) != std::string_view::npos) return std::string(product);
  }
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < 2 && at < friendly_name.size()) {
    while (at < friendly_name.size() && is_ascii_space(friendly_name[at])) ++at;
    const std::size_t start = at;
    while (at < friendly_name.size() && !is_ascii_space(friendly_name[at])) ++at;
    // Trailing spaces leave `at` equal to `start`, which would otherwise add an empty word.
    if (at > start) words.push_back(friendly_name.substr(start, at - start));
  }
  std::string out;
  for (std::string_view word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::vector<EncoderOption> list_hardware_encoders(const EncoderEnumeration& system) {
  std::vector<EncoderOption> out{{"auto", "Auto (recommended)", true}};
  for (const CodecEntry& codec : kCodecs) {
    const std::vector<HardwareEncoder> found =
        system.encoders ? system.encoders(codec.id) : std::vector<HardwareEncoder>{};
    if (found.empty()) continue;
    std::optional<std::size_t> chosen;
    for (std::size_t n = 0; n < found.size(); ++n) {
      // Both vendors must be known; two unknown ones do not count as a match.
      const bool primary = system.primary_vendor && found[n].vendor_id &&
                           *system.primary_vendor == *found[n].vendor_id;
      if (primary && !chosen) chosen = n;
      DL_INFO(kTarget, "encoder-list [{}] #{}: '{}' \u2192 {} (vendor {}){}", codec.label, n,
              found[n].friendly_name.value_or("?"), device_of(system, found[n].vendor_id),
              vendor_text(found[n].vendor_id), primary ? "  \u2190 picked (primary adapter)" : "");
    }
    if (!chosen) {
      DL_WARN(kTarget, "encoder-list [{}]: no MFT on primary adapter {} ({}); using #0 of {}",
              codec.label, device_of(system, system.primary_vendor),
              vendor_text(system.primary_vendor), found.size());
      // Index 0 exists because an empty `found` was skipped above.
      chosen = 0;
    }
    const auto& name = found[*chosen].friendly_name;
    // The label is built from the name, so a chosen encoder without one leaves its codec out of
    // the list.
    if (!name) continue;
    out.push_back({codec.id, fmt::format("{} {} (Hardware)", encoder_product_name(*name), codec.label),
                   true});
  }
  out.push_back({"cpu", "CPU H.264 (Software)", false});
  return out;
}

EncoderEnumeration system_encoder_enumeration(const std::filesystem::path& sysfs_drm_root) {
  namespace fs = std::filesystem;
  EncoderEnumeration system;
  // Captures nothing, so the callback can outlive this call; the hardware is probed each time it
  // is invoked with a known id.
  system.encoders = [](std::string_view id) {
    std::vector<HardwareEncoder> out;
    for (const CodecEntry& codec : kCodecs) {
      if (id != codec.id) continue;
      for (auto& probe : platform::encoder::probe_hardware_encoders(codec.codec)) {
        out.push_back({std::move(probe.friendly_name), probe.vendor_id});
      }
    }
    return out;
  };
  for (const fs::path& card : platform::drm::drm_cards(sysfs_drm_root)) {
    const std::optional<std::uint16_t> vendor = platform::drm::drm_device_vendor(card);
    if (!vendor) continue;
    // The first card with a readable vendor becomes primary, so the order of drm_cards decides it.
    if (!system.primary_vendor) system.primary_vendor = *vendor;
    std::error_code link_error;
    // If the link cannot be read, the error code overload returns an empty path instead of
    // throwing, and the card's own file name becomes the description.
    const std::string driver =
        fs::read_symlink(card / "device" / "driver", link_error).filename().string();
    system.adapters.push_back({*vendor, driver.empty() ? card.filename().string() : driver});
  }
  return system;
}

}  // namespace dl::recorder
