#include "support/fake_storage.hpp"

#include <algorithm>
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
  std::optional<std::uint64_t> cut;                // guarded by mutex
  std::vector<std::optional<std::string>> ranges;  // guarded by mutex
};

FakeStorage::FakeStorage(FakeService& service, std::string path, std::uint64_t size,
                         std::uint32_t seed)
    : service_(service), path_(std::move(path)), state_(std::make_shared<State>()) {
  state_->size = size;
  state_->block = make_block(seed);
  service_.route("GET", path_, [state = state_](const FakeRequest& request) {
    std::lock_guard lock(state->mutex);
    const std::optional<std::string> range = request.header("range");
    state->ranges.push_back(range);
    std::uint64_t start = 0;
    FakeReply reply;
    reply.headers.emplace_back("Content-Type", "video/mp4");
    if (range) {
      if (range->rfind("bytes=", 0) != 0 || range->back() != '-') {
        return FakeReply::error(400, "bad_request", "only open-ended ranges");
      }
      start = std::stoull(range->substr(6, range->size() - 7));
      if (start >= state->size) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(state->size));
        return reply;
      }
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(state->size - 1) + "/" +
                                                      std::to_string(state->size));
    }
    reply.stream_length = state->size - start;
    reply.stream = [block = state->block, start](std::uint64_t offset, char* out,
                                                 std::size_t count) {
      fill_from(*block, start + offset, out, count);
    };
    reply.cut_after = std::exchange(state->cut, std::nullopt);
    return reply;
  });
}

std::string FakeStorage::url() const { return service_.origin() + path_; }

std::uint64_t FakeStorage::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->size;
}

std::string FakeStorage::bytes() const {
  std::lock_guard lock(state_->mutex);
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
  service.route("GET", base + "/tracks", [tracks_json](const FakeRequest&) {
    return FakeReply::json(R"({"data":)" + tracks_json + R"(,"meta":{"next_cursor":null}})");
  });
}

}  // namespace dl::testing
