#include "platform/drm/drm.hpp"

#include <algorithm>
#include <fstream>
#include <string>

namespace dl::platform::drm {

namespace fs = std::filesystem;

std::vector<fs::path> drm_cards(const fs::path& sysfs_drm_root) {
  std::vector<fs::path> cards;
  std::error_code ec;
  for (fs::directory_iterator it(sysfs_drm_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("card") && name.find('-') == std::string::npos)
      cards.push_back(it->path());
  }
  std::sort(cards.begin(), cards.end());
  return cards;
}

std::optional<std::uint16_t> drm_device_vendor(const fs::path& drm_folder) {
  std::ifstream in(drm_folder / "device" / "vendor");
  std::string text;
  if (!(in >> text)) return std::nullopt;
  try {
    return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace dl::platform::drm
