// A file mapped read-only, for readers that take the analysis files' bytes in
// place (the event table's Parquet reader).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::analysis {

// The mapping lives as long as any copy of `keep`.
struct MappedFile {
  std::string_view bytes;
  std::shared_ptr<const void> keep;
};
// Err: the system's error text. An empty file maps to no bytes.
Result<MappedFile, std::string> map_file(const std::filesystem::path& path);

}  // namespace dl::analysis
