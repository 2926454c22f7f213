// The encoder choices from scripted hardware encoders.
#include "recorder/encode/encoder_list.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "json/record.hpp"
#include "support/temp_dir.hpp"

namespace dl::recorder {
namespace {

TEST(EncoderList, ProductNames) {
  struct Case {
    const char* friendly;
    const char* product;
  };
  const Case cases[] = {
      {"NVIDIA NVENC H.264 encoder", "NVIDIA NVENC"},
      {"AMDh264Encoder AMD AMF", "AMD AMF"},
      {"Intel\u00AE Quick Sync Video H.264 Encoder MFT", "Intel\u00AE Quick Sync Video"},
      {"Intel VA-API H.264 encoder", "Intel VA-API"},
      {"W1 W2 W3 W4", "W1 W2"},
      {"Single", "Single"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.friendly);
    EXPECT_EQ(encoder_product_name(c.friendly), c.product);
  }
}

TEST(EncoderList, OnlyAutoAndCpuWithoutHardware) {
  const auto list = list_hardware_encoders(EncoderEnumeration{});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*json::write_text(list),
            R"js([{"id":"auto","name":"Auto (recommended)","hw":true},)js"
            R"js({"id":"cpu","name":"CPU H.264 (Software)","hw":false}])js");
}

TEST(EncoderList, PrimaryAdapterEncoderIsChosenPerCodec) {
  EncoderEnumeration system;
  system.primary_vendor = 0x10de;
  system.adapters = {{0x8086, "i915"}, {0x10de, "nvidia"}};
  system.encoders = [](std::string_view codec) -> std::vector<HardwareEncoder> {
    if (codec == "h264") {
      return {{"Intel VA-API H.264 encoder", 0x8086}, {"NVIDIA NVENC H.264 encoder", 0x10de}};
    }
    if (codec == "hevc") return {{"Intel VA-API HEVC encoder", 0x8086}};  // none on adapter 0
    return {{std::nullopt, 0x10de}};  // AV1 without a name: no entry
  };
  const auto list = list_hardware_encoders(system);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1], (EncoderOption{"h264", "NVIDIA NVENC H.264 (Hardware)", true}));
  EXPECT_EQ(list[2], (EncoderOption{"hevc", "Intel VA-API H.265/HEVC (Hardware)", true}));
  EXPECT_EQ(list[3].id, "cpu");
}

// The machine's adapters come from the DRM cards of sysfs: each card whose
// device names a vendor, described by its driver (else by the card's name);
// the first of them is the primary adapter.
TEST(EncoderList, AdaptersAreTheDrmCardsWithAVendor) {
  namespace fs = std::filesystem;
  const dl::test::TempDir dir("dl-drm");
  const fs::path drm = dir.path() / "drm";
  const auto add_card = [&](const std::string& name, const std::string& vendor,
                            const std::string& driver) {
    fs::create_directories(drm / name / "device");
    std::ofstream(drm / name / "device" / "vendor") << vendor;
    if (driver.empty()) return;
    fs::create_directories(dir.path() / "drivers" / driver);
    fs::create_directory_symlink(dir.path() / "drivers" / driver, drm / name / "device" / "driver");
  };
  add_card("card0", "none\n", "simpledrm");
  add_card("card1", "0x10de\n", "nvidia");
  add_card("card1-DP-1", "0x10de\n", "nvidia");
  add_card("card2", "0x8086\n", "");
  const EncoderEnumeration system = system_encoder_enumeration(drm);
  EXPECT_EQ(system.primary_vendor, 0x10de);
  ASSERT_EQ(system.adapters.size(), 2u);
  EXPECT_EQ(system.adapters[0].vendor_id, 0x10de);
  EXPECT_EQ(system.adapters[0].description, "nvidia");
  EXPECT_EQ(system.adapters[1].vendor_id, 0x8086);
  EXPECT_EQ(system.adapters[1].description, "card2");
  EXPECT_TRUE(system_encoder_enumeration(dir.path() / "missing").adapters.empty());
}

}  // namespace
}  // namespace dl::recorder
