// A file mapped read-only, for readers that take the analysis files' bytes in
// place (the event table's Parquet reader).
#pragma once

#include <cstddef>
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
// Gives back the memory of the mapped pages lying wholly inside bytes
// [begin, end) of the file; a later read maps them again from the file.
void release_pages(const MappedFile& file, size_t begin, size_t end);

}  // namespace dl::analysis
