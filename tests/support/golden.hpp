// Golden files a test can rewrite: it compares what the code writes with a
// file kept beside it, and run with DL_UPDATE_GOLDEN=1 it first writes that
// file anew from the code's output.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace dl::testing {

// True when DL_UPDATE_GOLDEN is "1".
inline bool updating_golden_files() {
  const char* value = std::getenv("DL_UPDATE_GOLDEN");
  return value != nullptr && std::string_view(value) == "1";
}

// With DL_UPDATE_GOLDEN=1, replaces the golden file `path` with `text`;
// otherwise does nothing.
inline void update_golden_file(const std::filesystem::path& path, std::string_view text) {
  if (updating_golden_files()) std::ofstream(path, std::ios::binary) << text;
}

}  // namespace dl::testing
