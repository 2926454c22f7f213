#include "combatlog/slice_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace dl::combatlog {
namespace {
constexpr size_t kReadSize = 8192;
}

Result<std::unique_ptr<SliceLineReader>, std::string> SliceLineReader::open(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{std::string(std::strerror(errno))};
  gzFile file = gzdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return Err{std::string("cannot start the gzip reader")};
  }
  gzbuffer(file, 32 * 1024);
  return std::unique_ptr<SliceLineReader>(new SliceLineReader(file));
}

SliceLineReader::~SliceLineReader() { gzclose(static_cast<gzFile>(file_)); }

bool SliceLineReader::fill() {
  if (done_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  const size_t old = buffer_.size();
  buffer_.resize(old + kReadSize);
  const int got = gzread(static_cast<gzFile>(file_), buffer_.data() + old, kReadSize);
  if (got <= 0) {
    buffer_.resize(old);
    done_ = true;
    // A damaged stream drops the partial line it was reading.
    if (got < 0) buffer_.clear();
    return false;
  }
  buffer_.resize(old + static_cast<size_t>(got));
  return true;
}

std::optional<std::string_view> SliceLineReader::next() {
  while (true) {
    const size_t nl = buffer_.find('\n', pos_);
    if (nl != std::string::npos) {
      line_.assign(buffer_, pos_, nl - pos_);
      pos_ = nl + 1;
      break;
    }
    if (!fill()) {
      if (pos_ >= buffer_.size()) return std::nullopt;
      line_.assign(buffer_, pos_, std::string::npos);
      pos_ = buffer_.size();
      break;
    }
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return std::string_view(line_);
}

}  // namespace dl::combatlog
