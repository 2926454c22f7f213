// The PUT of one part or track to its pre-signed storage address: the body
// streamed to the HTTP client in counted chunks, held to the upload-rate
// limit, watched for stalls and for a pause or cancel.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "base/utf8.hpp"
#include "cloud/upload/upload.hpp"
#include "log/log.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kParts = "dusklanterns::cloud::upload::parts";

struct PartActivity {
  runtime::SteadyTime start;
  std::atomic<std::uint64_t> last_ms{0};  // from start to the latest progress
  std::atomic<bool> pacing{false};        // the stream waits for the pacing
};

std::uint64_t millis_since(runtime::Clock& clock, runtime::SteadyTime start) {
  const auto elapsed = clock.now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The body in chunks; runs on the HTTP client's thread.
class ChunkStream final : public net::HttpBodyStream,
                          public std::enable_shared_from_this<ChunkStream> {
 public:
  ChunkStream(runtime::Clock& clock, std::shared_ptr<const std::string> body,
              std::uint64_t chunk_size, std::function<void(std::int64_t)> progress,
              std::shared_ptr<TransferPacing> pacing,
              std::shared_ptr<std::atomic<std::uint64_t>> counter,
              std::shared_ptr<PartActivity> activity)
      : clock_(clock),
        body_(std::move(body)),
        chunk_size_(chunk_size == 0 ? 1 : chunk_size),
        progress_(std::move(progress)),
        pacing_(std::move(pacing)),
        counter_(std::move(counter)),
        activity_(std::move(activity)) {}

  ~ChunkStream() override {
    if (timer_) clock_.cancel(*timer_);
  }

  std::size_t read(char* dest, std::size_t size) override {
    for (;;) {
      if (waiting_) {
        if (!paced_.load()) return kPause;
        waiting_ = false;
        timer_.reset();
        touch();
        activity_->pacing.store(false);
      }
      if (position_ < chunk_end_) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk_end_ - position_));
        std::memcpy(dest, body_->data() + position_, n);
        position_ += n;
        // The client asks for nothing after the body's last byte, so the last
        // chunk counts as it is handed over (with nothing left to hold back).
        if (position_ == body_->size() && in_chunk_) {
          in_chunk_ = false;
          count_chunk(false);
        }
        return n;
      }
      if (in_chunk_) {
        in_chunk_ = false;
        if (count_chunk(true)) return kPause;
      }
      if (offset_ >= body_->size()) return 0;
      position_ = offset_;
      chunk_start_ = offset_;
      chunk_end_ = std::min<std::uint64_t>(offset_ + chunk_size_, body_->size());
      offset_ = chunk_end_;
      in_chunk_ = true;
    }
  }

 private:
  void touch() { activity_->last_ms.store(millis_since(clock_, activity_->start)); }

  // The chunk just handed over counts as sent; true when the pacing holds the
  // next one back (only when `may_wait`).
  bool count_chunk(bool may_wait) {
    const std::uint64_t length = chunk_end_ - chunk_start_;
    touch();
    counter_->fetch_add(length);
    if (progress_) progress_(static_cast<std::int64_t>(length));
    if (!pacing_) return false;
    activity_->pacing.store(true);
    const std::uint64_t total = pacing_->sent.fetch_add(length) + length;
    const std::uint32_t limit = pacing_->limit->load(std::memory_order_relaxed);
    if (limit != 0 && may_wait) {
      const double seconds = static_cast<double>(total) / (static_cast<double>(limit) * 1024.0);
      const auto target = runtime::Duration(static_cast<std::int64_t>(seconds * 1e9));
      const auto elapsed = clock_.now() - pacing_->start;
      if (elapsed < target) {
        waiting_ = true;
        paced_.store(false);
        std::weak_ptr<ChunkStream> weak = weak_from_this();
        timer_ = clock_.schedule(pacing_->start + target, [weak] {
          if (auto self = weak.lock()) {
            self->paced_.store(true);
            self->wake();
          }
        });
        return true;
      }
    }
    touch();
    activity_->pacing.store(false);
    return false;
  }

  runtime::Clock& clock_;
  std::shared_ptr<const std::string> body_;
  std::uint64_t chunk_size_;
  std::function<void(std::int64_t)> progress_;
  std::shared_ptr<TransferPacing> pacing_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::shared_ptr<PartActivity> activity_;
  std::uint64_t offset_ = 0;     // start of the next chunk
  std::uint64_t position_ = 0;   // next byte of the current chunk
  std::uint64_t chunk_start_ = 0;
  std::uint64_t chunk_end_ = 0;  // end of the current chunk
  bool in_chunk_ = false;
  bool waiting_ = false;
  std::atomic<bool> paced_{false};
  std::optional<runtime::TimerId> timer_;
};

runtime::Task<void> stall_watchdog(runtime::Clock& clock, runtime::Duration limit,
                                   std::shared_ptr<PartActivity> activity) {
  for (;;) {
    runtime::Duration idle{0};
    if (!activity->pacing.load()) {
      const auto since = clock.now() - activity->start;
      idle = since - std::chrono::milliseconds(activity->last_ms.load());
      if (idle.count() < 0) idle = runtime::Duration(0);
    }
    if (idle >= limit) co_return;
    co_await runtime::sleep_for(clock, limit - idle);
  }
}

}  // namespace

std::string parse_s3_error(std::string_view text) {
  const std::size_t open = text.find("<Code>");
  if (open != std::string_view::npos) {
    const std::size_t from = open + 6;
    const std::size_t close = text.find("</Code>", from);
    if (close != std::string_view::npos) {
      return std::string(utf8_first_chars(text.substr(from, close - from), 64));
    }
  }
  if (text.find("X-Amz-") != std::string_view::npos ||
      text.find("token=") != std::string_view::npos) {
    return "(body redacted)";
  }
  return std::string(utf8_first_chars(text, 200));
}

runtime::Task<PutOutcome> put_part_to_storage(runtime::Clock& clock, std::string address,
                                              std::shared_ptr<const std::string> body,
                                              PutOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto activity = std::make_shared<PartActivity>();
  activity->start = clock.now();

  net::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(address);
  if (options.content_type) request.headers.push_back({"content-type", *options.content_type});
  request.stream_length = body->size();
  request.stream = std::make_shared<ChunkStream>(clock, body, options.chunk_size, options.progress,
                                                 options.pacing, counter, activity);

  std::optional<Result<net::HttpAnswer, net::TransportError>> answer;
  std::optional<TransferControl> stopped;
  auto send = [](net::HttpRequest r) { return net::HttpClient::shared().send(std::move(r)); };
  if (options.control) {
    auto raced = co_await (send(std::move(request)) ||
                           stall_watchdog(clock, options.stall_limit, activity) ||
                           wait_transfer_control(*options.control));
    if (raced.index() == 0) answer.emplace(std::move(std::get<0>(raced)));
    if (raced.index() == 2) stopped = std::get<2>(raced);
  } else {
    auto raced = co_await (send(std::move(request)) ||
                           stall_watchdog(clock, options.stall_limit, activity));
    if (raced.index() == 0) answer.emplace(std::move(std::get<0>(raced)));
  }

  const bool stored = answer && *answer && (*answer)->status() >= 200 && (*answer)->status() < 300;
  if (!stored && options.progress) options.progress(-static_cast<std::int64_t>(counter->load()));
  if (stopped) co_return PutOutcome{PutOutcome::Stopped{*stopped}};
  if (!answer) co_return PutOutcome{PutOutcome::Failed{CloudError::timeout()}};
  if (!*answer) {
    co_return PutOutcome{PutOutcome::Failed{cloud_error_from_transport(answer->error())}};
  }
  net::HttpAnswer& head = **answer;
  const std::uint16_t status = head.status();
  if (stored) {
    std::optional<std::string> etag = read_etag_header(head.header("etag"));
    // The answer is read to its (empty) end, so that the connection is kept.
    (void)co_await runtime::with_timeout(clock, options.stall_limit, head.read_all());
    co_return PutOutcome{PutOutcome::Stored{std::move(etag)}};
  }
  auto text = co_await runtime::with_timeout(clock, options.stall_limit, head.read_all());
  std::string raw;
  if (text && *text) raw = std::move(**text);
  DL_WARN(kParts, "[cloud] storage PUT {} {}", status, parse_s3_error(utf8_lossy(raw)));
  if (status == 403) co_return PutOutcome{PutOutcome::AddressRefused{}};
  co_return PutOutcome{PutOutcome::Failed{build_api_error(status, std::nullopt, "")}};
}

}  // namespace dl::cloud
