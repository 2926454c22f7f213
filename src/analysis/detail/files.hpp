// File access of the analysis module (internal): system error texts, whole
// files as text, regular-file tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/mapped_file.hpp"
#include "base/result.hpp"

namespace dl::analysis::detail {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The text for a file whose bytes are not UTF-8.
inline constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";

// The whole file; Err: the system's error text.
Result<std::string, std::string> read_file(const std::filesystem::path& path);
// The whole file as UTF-8 text; Err: the system's error text or kNotUtf8Text.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Exists and is a regular file (links followed); false when it cannot be examined.
bool is_regular_file(const std::filesystem::path& path);
// The file's length; none when its metadata cannot be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);

}  // namespace dl::analysis::detail
