// Line-by-line reading of a gzip slice file (32 KiB compressed reads, lines
// split at "\n", a trailing "\r" dropped). Used by the post-processing passes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace dl::combatlog {

class SliceLineReader {
 public:
  // Err holds the system's error text when the file cannot be opened.
  static Result<std::unique_ptr<SliceLineReader>, std::string> open(
      const std::filesystem::path& path);
  ~SliceLineReader();
  SliceLineReader(const SliceLineReader&) = delete;
  SliceLineReader& operator=(const SliceLineReader&) = delete;

  // The next line, or nothing at the end of the text or at the first read or
  // decompression error (which also ends the reading). The view stays valid
  // until the next call. Invalid UTF-8 is handed on; callers skip it.
  std::optional<std::string_view> next();

 private:
  explicit SliceLineReader(void* file) : file_(file) {}
  bool fill();

  void* file_;  // gzFile
  std::string buffer_;
  size_t pos_ = 0;
  std::string line_;
  bool done_ = false;
};

}  // namespace dl::combatlog
