#include "base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dl {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* error,
                                           FinalLink link) {
  auto fail = [error](int code) -> std::optional<std::string> {
    if (error) *error = code;
    return std::nullopt;
  };
  const int flags = O_RDONLY | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(errno);
  if (link == FinalLink::Refuse) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return fail(EINVAL);
    }
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(code);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (error) *error = 0;
  return bytes;
}

}  // namespace dl
