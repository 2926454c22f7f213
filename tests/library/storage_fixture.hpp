// Temp trees of small and sparse files for the storage tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dl::library::storage_test {

namespace fs = std::filesystem;

// A fresh folder per test, root_, removed afterwards.
class TempTree : public ::testing::Test {
 protected:
  // Writes `bytes` at `rel` (parents created) and returns the full path.
  fs::path write(const fs::path& rel, std::string_view bytes = "x") {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A sparse file of `size` bytes: no disk space, real size.
  fs::path sparse(const fs::path& rel, std::uint64_t size) {
    const fs::path path = write(rel, "");
    fs::resize_file(path, size);
    return path;
  }

  dl::test::TempDir tmp_{"dl-storage"};
  fs::path root_ = tmp_.path();
};

// One MP4 box header with a 32-bit size.
inline std::string box(std::string_view type, std::uint32_t size, std::size_t payload = 0) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  out += type;
  out.append(payload, '\0');
  return out;
}
// A whole box of `payload` zero bytes.
inline std::string full_box(std::string_view type, std::size_t payload) {
  return box(type, static_cast<std::uint32_t>(8 + payload), payload);
}

// Collects "LEVEL message" lines while it lives.
class LogCapture : public dl::testing::LogCapture {
 public:
  std::vector<std::string> lines() const {
    return each([](const dl::testing::LogRecord& r) {
      static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
      return std::string(names[static_cast<int>(r.level)]) + " " + r.message;
    });
  }
  bool has(std::string_view line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
};

}  // namespace dl::library::storage_test
