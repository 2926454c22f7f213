#include "base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace dl {

Result<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path,
                                                   FileReadOptions options) {
  const bool regular_only = options.link == FinalLink::Refuse || options.kind == FileKind::Regular;
  // Non-blocking, so that opening a FIFO does not wait for its writer.
  const int flags = O_RDONLY | O_CLOEXEC | (options.link == FinalLink::Refuse ? O_NOFOLLOW : 0) |
                    (regular_only ? O_NONBLOCK : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Err(FileReadError{FileReadStep::Open, errno});
  const auto fail = [fd](FileReadStep step, int code) {
    ::close(fd);
    return Err(FileReadError{step, code});
  };
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  if (regular_only && (!known || !S_ISREG(info.st_mode))) {
    return fail(FileReadStep::Open, EINVAL);
  }
  if (regular_only) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  if (known && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) > options.max_bytes) {
    return fail(FileReadStep::TooLarge, EFBIG);
  }
  std::string bytes;
  // A regular file's size is a hint only: /proc entries say 0, and a file may grow.
  if (known && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= options.max_bytes) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(FileReadStep::Read, errno);
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > options.max_bytes - bytes.size()) {
      return fail(FileReadStep::TooLarge, EFBIG);
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* error,
                                           FinalLink link) {
  Result<std::string, FileReadError> bytes = read_file_bytes(path, {.link = link});
  if (error) *error = bytes ? 0 : bytes.error().error;
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace dl
