// Packages for the analysis tests: a temporary folder per test with a video
// file, events tables written by the event-table library's own writer (or
// with chosen columns, for the frame's missing-column rules) and side-table
// documents written as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "columnar/arrow.hpp"
#include "support/temp_dir.hpp"
#include "wcl-parser/records.hpp"

namespace dl::analysis::testing {

using dl::test::TempDir;

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// One events-table row with the columns most tests need; the rest stay null.
wcl::WclEvent event(std::uint32_t t_ms, std::string_view type, std::uint32_t source,
                    std::uint32_t dest);

// Column `name` of `type`, filled from `values` (none: null).
template <typename T>
columnar::Array column_of(columnar::Type type, const std::vector<std::optional<T>>& values) {
  columnar::Array a(type);
  for (const auto& v : values) {
    if (!v) {
      a.append_null();
    } else if constexpr (std::is_same_v<T, std::string>) {
      (void)a.append_text(*v);
    } else {
      a.append(*v);
    }
  }
  return a;
}

// A package beside `video()` in its own folder.
class PackageTest : public ::testing::Test {
 protected:
  std::filesystem::path video() const { return dir_.path() / "pull.mp4"; }
  std::filesystem::path events_path() const;
  std::filesystem::path meta_path() const;

  // The video file itself (contents do not matter).
  void write_video() const;
  // The 39-column events table of the rows, as the library writes it.
  void write_events(const std::vector<wcl::WclEvent>& rows) const;
  // An events table of exactly these columns (one row group), with extra
  // key-value metadata.
  void write_columns(const std::vector<std::pair<std::string, columnar::Array>>& columns,
                     const columnar::KeyValueList& metadata = {}) const;
  void write_meta(std::string_view json) const;

  TempDir dir_;
};

}  // namespace dl::analysis::testing
