#include "support/fake_storage.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

namespace dl::testing {

namespace {
constexpr std::size_t kBlock = 1 << 20;

std::shared_ptr<const std::vector<char>> make_block(std::uint32_t seed) {
  auto block = std::make_shared<std::vector<char>>(kBlock);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < kBlock; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(block->data() + i, &word, 8);
  }
  return block;
}

void fill_from(const std::vector<char>& block, std::uint64_t offset, char* out, std::size_t size) {
  while (size > 0) {
    const std::size_t at = static_cast<std::size_t>(offset % kBlock);
    const std::size_t n = std::min(size, kBlock - at);
    std::memcpy(out, block.data() + at, n);
    out += n;
    offset += n;
    size -= n;
  }
}
}  // namespace

struct FakeStorage::State {
  std::mutex mutex;
  std::uint64_t size = 0;                          // guarded by mutex
  std::shared_ptr<const std::vector<char>> block;  // guarded by mutex
  std::shared_ptr<const std::string> file;         // guarded by mutex; the bytes when set
  std::optional<std::uint64_t> cut;                // guarded by mutex
  std::vector<std::optional<std::string>> ranges;  // guarded by mutex
};

namespace {

// "bytes=N-" or "bytes=N-M" as first and last byte (the last clamped to the
// end; a first byte past the end stays, for a 416).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& range,
                                                                   std::uint64_t size) {
  if (range.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = range.substr(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  const std::string from = spec.substr(0, dash);
  const std::string to = spec.substr(dash + 1);
  if (from.find_first_not_of("0123456789") != std::string::npos ||
      to.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::uint64_t first = std::stoull(from);
  const std::uint64_t last = to.empty() ? UINT64_MAX : std::stoull(to);
  if (last < first) return std::nullopt;
  return std::make_pair(first, size == 0 ? 0 : std::min(last, size - 1));
}

}  // namespace

void FakeStorage::serve() {
  service_.route("GET", path_, [state = state_](const FakeRequest& request) {
    std::lock_guard lock(state->mutex);
    const std::optional<std::string> range = request.header("range");
    state->ranges.push_back(range);
    std::uint64_t start = 0;
    std::uint64_t end = state->size;  // one past the last byte sent
    FakeReply reply;
    reply.headers.emplace_back("Content-Type", "video/mp4");
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    if (range) {
      auto span = parse_range(*range, state->size);
      if (!span) return FakeReply::error(400, "bad_request", "not a byte range");
      if (span->first >= state->size) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(state->size));
        return reply;
      }
      start = span->first;
      end = span->second + 1;
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(end - 1) + "/" +
                                                      std::to_string(state->size));
    }
    reply.stream_length = end - start;
    if (state->file) {
      reply.stream = [file = state->file, start](std::uint64_t offset, char* out,
                                                 std::size_t count) {
        std::memcpy(out, file->data() + start + offset, count);
      };
    } else {
      reply.stream = [block = state->block, start](std::uint64_t offset, char* out,
                                                   std::size_t count) {
        fill_from(*block, start + offset, out, count);
      };
    }
    reply.cut_after = std::exchange(state->cut, std::nullopt);
    return reply;
  });
}

FakeStorage::FakeStorage(FakeService& service, std::string path, std::uint64_t size,
                         std::uint32_t seed)
    : service_(service), path_(std::move(path)), state_(std::make_shared<State>()) {
  state_->size = size;
  state_->block = make_block(seed);
  serve();
}

FakeStorage::FakeStorage(FakeService& service, std::string path, Contents contents)
    : service_(service), path_(std::move(path)), state_(std::make_shared<State>()) {
  state_->size = contents.bytes.size();
  state_->file = std::make_shared<const std::string>(std::move(contents.bytes));
  serve();
}

std::string FakeStorage::url() const { return service_.origin() + path_; }

std::uint64_t FakeStorage::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->size;
}

std::string FakeStorage::bytes() const {
  std::lock_guard lock(state_->mutex);
  if (state_->file) return *state_->file;
  std::string out(static_cast<std::size_t>(state_->size), '\0');
  fill_from(*state_->block, 0, out.data(), out.size());
  return out;
}

void FakeStorage::cut_next_after(std::uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->cut = bytes;
}

void FakeStorage::replace(std::uint64_t size, std::uint32_t seed) {
  auto block = make_block(seed);
  std::lock_guard lock(state_->mutex);
  state_->size = size;
  state_->block = std::move(block);
  state_->file.reset();
}

std::vector<std::optional<std::string>> FakeStorage::ranges() const {
  std::lock_guard lock(state_->mutex);
  return state_->ranges;
}

void serve_cloud_recording(FakeService& service, const std::string& id,
                           const std::string& recording_json, const FakeStorage& video,
                           const std::string& tracks_json) {
  const std::string base = "/api/v1/recordings/" + id;
  service.route("GET", base,
                [recording_json](const FakeRequest&) { return FakeReply::data(recording_json); });
  service.route("GET", base + "/download", [&video](const FakeRequest&) {
    return FakeReply::data(R"({"url":")" + video.url() + R"(","size_bytes":)" +
                           std::to_string(video.size()) +
                           R"(,"content_type":"video/mp4","expires_at":"2099-01-01T00:00:00Z"})");
  });
  service.route("GET", base + "/playback", [&video](const FakeRequest&) {
    return FakeReply::data(R"({"url":")" + video.url() +
                           R"(","kind":"mp4","expires_at":"2099-01-01T00:00:00Z"})");
  });
  service.route("GET", base + "/tracks", [tracks_json](const FakeRequest&) {
    return FakeReply::json(R"({"data":)" + tracks_json + R"(,"meta":{"next_cursor":null}})");
  });
}

}  // namespace dl::testing
