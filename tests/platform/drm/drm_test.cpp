// The DRM cards and their vendors, on a sysfs tree of the test's own laid
// out as the kernel's: the entries of the drm folder are links to device
// folders, beside the render nodes and the connectors of each card.
#include "platform/drm/drm.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace dl::platform::drm {
namespace {

namespace fs = std::filesystem;

// `drm`/`name` as a link to its folder under `devices`, whose device/vendor
// holds `vendor` (none: no such file).
void add_drm_entry(const fs::path& drm, const fs::path& devices, const std::string& name,
                   const std::optional<std::string>& vendor) {
  const fs::path folder = devices / name;
  fs::create_directories(folder / "device");
  if (vendor) std::ofstream(folder / "device" / "vendor") << *vendor;
  fs::create_directory_symlink(folder, drm / name);
}

TEST(DrmCards, TheCardFoldersInNameOrderWithoutConnectorsOrRenderNodes) {
  const dl::test::TempDir dir("dl-drm");
  const fs::path drm = dir.path() / "class" / "drm";
  fs::create_directories(drm);
  for (const char* name :
       {"renderD129", "card1-HDMI-A-1", "card2", "card0-DP-1", "card1", "renderD128", "card0"}) {
    add_drm_entry(drm, dir.path() / "devices", name, "0x8086\n");
  }
  std::ofstream(drm / "version") << "drm 1.1.0 20060810\n";
  EXPECT_EQ(drm_cards(drm), (std::vector<fs::path>{drm / "card0", drm / "card1", drm / "card2"}));

  EXPECT_TRUE(drm_cards(dir.path() / "missing").empty());
  EXPECT_TRUE(drm_cards(drm / "version").empty());  // a file, not a folder
}

TEST(DrmCards, TheVendorIsTheHexNumberOfTheDevice) {
  struct Case {
    std::optional<std::string> file;  // none: no vendor file
    std::optional<std::uint16_t> vendor;
  };
  const Case cases[] = {
      {"0x8086\n", 0x8086}, {"0x10de", 0x10de},         {"1002\n", 0x1002},
      {"", std::nullopt},   {"vendor\n", std::nullopt}, {std::nullopt, std::nullopt},
  };
  const dl::test::TempDir dir("dl-drm");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    const std::string name = "card" + std::to_string(index++);
    add_drm_entry(dir.path(), dir.path() / "devices", name, c.file);
    EXPECT_EQ(drm_device_vendor(dir.path() / name), c.vendor);
  }
}

}  // namespace
}  // namespace dl::platform::drm
