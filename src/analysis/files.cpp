/*
 * Gives the analysis code its file access: whole reads, size and kind queries, and read-only
 * mappings. Reads and mappings report a failure as the system's error text, while the queries fold
 * it into false or none. A mapping lives as long as its `keep` handle, and release_pages can give
 * back parts of it before that.
 */
#include "analysis/detail/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/file_read.hpp"
#include "base/utf8.hpp"

namespace dl::analysis::detail {

// For example, ENOENT (2) gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  Result<std::string, FileReadError> bytes = read_file_bytes(path);
  if (!bytes) return Err(os_error_text(bytes.error().error));
  return std::move(*bytes);
}

Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return Err(std::string(kNotUtf8Text));
  return bytes;
}


bool is_regular_file(const std::filesystem::path& path) {
  // With an error code passed in, a failing query yields false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace dl::analysis::detail

namespace dl::analysis {

using detail::os_error_text;

Result<MappedFile, std::string> map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Err(os_error_text(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes an empty view without a mapping.
  if (size == 0) {
    ::close(fd);
    return MappedFile{};
  }
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);  // the mapping stays valid without the descriptor
  if (at == MAP_FAILED) return Err(os_error_text(error));
  // The deleter unmaps, so `bytes` may be read only while a copy of `keep` exists.
  std::shared_ptr<const void> keep(at,
                                   [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  return MappedFile{std::string_view(static_cast<const char*>(at), size), std::move(keep)};
}

void release_pages(const MappedFile& file, size_t begin, size_t end) {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  end = std::min(end, file.bytes.size());
  const auto base = reinterpret_cast<std::uintptr_t>(file.bytes.data());  // page-aligned
  // Rounds inwards, so that a page shared with bytes outside the range stays. With 4096-byte
  // pages, 5000 to 13000 becomes 8192 to 12288: one page is dropped.
  const size_t first = (begin + page - 1) / page * page;
  const size_t last = end / page * page;
  if (file.bytes.empty() || first >= last) return;
  // Read-only pages of a private file mapping: dropping them loses nothing.
  ::madvise(reinterpret_cast<void*>(base + first), last - first, MADV_DONTNEED);
}

}  // namespace dl::analysis
