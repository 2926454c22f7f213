// The Transfer stage: every part the session lacks, in batches of at most 100
// part numbers, a bounded number of parts in flight, each part read once and
// sent with retries and fresh addresses.
#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <unistd.h>

#include "cloud/upload/upload.hpp"
#include "json/envelope.hpp"
#include "log/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kPipeline = "dusklanterns::cloud::upload::pipeline";
constexpr const char* kParts = "dusklanterns::cloud::upload::parts";

struct PartOutcome {
  struct Done {
    std::string etag;
  };
  struct UrlsRefused {};
  struct Stopped {
    TransferControl control;
  };
  struct Failed {
    CloudError error;
  };
  std::variant<Done, UrlsRefused, Stopped, Failed> value;
};

Result<std::string, std::string> read_range(const std::filesystem::path& path,
                                            std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  std::string buffer(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, buffer.data() + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return Err(std::string(std::strerror(error)));
    }
    if (n == 0) {
      ::close(fd);
      return Err(std::string("failed to fill whole buffer"));
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return buffer;
}

// Ticker beside one PUT attempt; never ends by itself.
runtime::Task<void> ticker(UploadContext& context) {
  for (;;) {
    co_await runtime::sleep_for(*context.clock, context.tuning.ticker_period);
    bool due = false;
    if (auto guard = context.last_ticker_report.lock()) {
      const auto now = context.clock->now();
      if (now - **guard >= context.tuning.ticker_period) {
        **guard = now;
        due = true;
      }
    }
    if (due) emit_upload_progress(context, 1);
  }
}

runtime::Task<PutOutcome> put_with_ticker(UploadContext& context, std::string address,
                                          std::shared_ptr<const std::string> body,
                                          std::shared_ptr<TransferPacing> pacing) {
  using namespace boost::asio::experimental::awaitable_operators;
  PutOptions options;
  auto sent = context.sent_bytes;
  options.progress = [sent](std::int64_t delta) { sent->fetch_add(delta); };
  options.control = context.control;
  options.pacing = std::move(pacing);
  options.chunk_size = context.tuning.chunk_size;
  options.stall_limit = context.tuning.stall_limit;
  auto raced = co_await (
      put_part_to_storage(*context.clock, std::move(address), std::move(body), std::move(options)) ||
      ticker(context));
  co_return std::move(std::get<0>(raced));
}

runtime::Task<PartOutcome> upload_drive(UploadContext& context, const Session& session,
                                        std::string address, std::uint32_t n,
                                        std::shared_ptr<TransferPacing> pacing) {
  const std::uint64_t offset = part_offset(session.part_size, n);
  const std::uint64_t length = part_length(session.part_size, context.total_bytes, n);
  auto bytes = co_await read_part(context.video_path, offset, length);
  if (!bytes) co_return PartOutcome{PartOutcome::Failed{std::move(bytes).error()}};
  auto body = std::make_shared<const std::string>(std::move(*bytes));
  const UploadTuning& tuning = context.tuning;
  std::uint32_t attempt = 1;
  std::uint32_t rounds = 0;
  for (;;) {
    PutOutcome put = co_await put_with_ticker(context, address, body, pacing);
    if (auto* stored = std::get_if<PutOutcome::Stored>(&put.value)) {
      if (stored->etag) co_return PartOutcome{PartOutcome::Done{std::move(*stored->etag)}};
      co_return PartOutcome{PartOutcome::Failed{
          CloudError::decode(fmt::format("part {}: storage sent no ETag", n))}};
    }
    if (auto* stopped = std::get_if<PutOutcome::Stopped>(&put.value)) {
      co_return PartOutcome{PartOutcome::Stopped{stopped->control}};
    }
    if (std::holds_alternative<PutOutcome::AddressRefused>(put.value)) {
      if (rounds >= tuning.address_rounds) {
        DL_WARN(kPipeline, "[cloud] part {}: auch {} neue URLs abgelehnt", n, rounds);
        co_return PartOutcome{PartOutcome::UrlsRefused{}};
      }
      ++rounds;
      auto urls = co_await request_part_urls(*context.clock, context.client, tuning.retry,
                                             session.id, n, n);
      if (!urls) co_return PartOutcome{PartOutcome::Failed{std::move(urls).error()}};
      bool found = false;
      for (const records::UploadPartUrl& url : *urls) {
        if (url.n == n) {
          address = url.url;
          found = true;
          break;
        }
      }
      if (!found) {
        co_return PartOutcome{
            PartOutcome::Failed{CloudError::decode(fmt::format("no url for part {}", n))}};
      }
      continue;
    }
    CloudError error = std::move(std::get<PutOutcome::Failed>(put.value).error);
    if (!is_retryable_error(error) || attempt >= tuning.part_attempts) {
      co_return PartOutcome{PartOutcome::Failed{std::move(error)}};
    }
    DL_WARN(kPipeline, "[cloud] part {} Versuch {}/{}: {}", n, attempt, tuning.part_attempts,
            display_cloud_error(error));
    std::optional<runtime::Duration> delay = compute_retry_delay(tuning.retry, error, attempt);
    if (!delay) co_return PartOutcome{PartOutcome::Failed{std::move(error)}};
    auto stop = co_await select_control_or_sleep(*context.clock, *delay, context.control);
    if (stop) co_return PartOutcome{PartOutcome::Stopped{*stop}};
    ++attempt;
  }
}

struct Finished {
  std::uint32_t n = 0;
  std::optional<PartOutcome> outcome;  // none: dropped
};

}  // namespace

runtime::Task<Result<std::string, CloudError>> read_part(std::filesystem::path path,
                                                         std::uint64_t offset,
                                                         std::uint64_t length) {
  auto job = [path = std::move(path), offset, length] { return read_range(path, offset, length); };
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) {
    auto read = job();
    if (!read) co_return Err(CloudError::local("read part: " + read.error()));
    co_return std::move(*read);
  }
  auto joined = co_await rt->spawn_blocking(std::move(job));
  if (!joined) co_return Err(CloudError::local("read part: " + joined.error().text()));
  if (!*joined) co_return Err(CloudError::local("read part: " + joined->error()));
  co_return std::move(**joined);
}

runtime::Task<Result<std::vector<records::UploadPartUrl>, CloudError>> request_part_urls(
    runtime::Clock& clock, CloudClient client, RetryPolicy policy, std::string upload_id,
    std::uint32_t from, std::uint32_t to) {
  auto attempt = [&]() -> runtime::Task<Result<std::vector<records::UploadPartUrl>, CloudError>> {
    if (auto checked = check_path_id(upload_id); !checked) co_return Err(checked.error());
    ApiRequest request = build_api_request(client, Method::Post, "/uploads/" + upload_id + "/parts");
    request.json(fmt::format(R"({{"from":{},"to":{}}})", from, to));
    auto answer = co_await send_api_request(client, std::move(request));
    if (!answer) co_return Err(std::move(answer).error());
    auto body = co_await read_json_response(*answer);
    if (!body) co_return Err(std::move(body).error());
    auto parts = json::deserialize_envelope<records::Parts>(*body);
    if (!parts) co_return Err(CloudError::decode(parts.error().text()));
    co_return std::move(parts->parts);
  };
  co_return co_await retry_service_call(clock, policy, attempt);
}

runtime::Task<UploadEvent> run_transfer_stage(UploadContext& context, Session session) {
  const std::uint64_t total = context.total_bytes;
  const std::uint64_t present = session_confirmed_bytes(session, total);
  context.sent_bytes->store(static_cast<std::int64_t>(present));
  context.confirmed_bytes.store(present);
  emit_upload_progress(context, 1);
  auto pacing = new_transfer_pacing(context.upload_rate_limit, *context.clock);

  std::vector<std::uint32_t> missing;
  for (std::uint32_t n = 1; n <= session.part_count; ++n) {
    if (session.etags.count(n) == 0) missing.push_back(n);
    if (n == UINT32_MAX) break;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<PartOutcome> stop;
  std::optional<CloudError> address_error;

  for (const std::vector<std::uint32_t>& batch : plan_part_batches(missing, 100)) {
    auto urls = co_await request_part_urls(*context.clock, context.client, context.tuning.retry,
                                           session.id, batch.front(), batch.back());
    if (!urls) {
      address_error = std::move(urls).error();
      break;
    }
    std::map<std::uint32_t, std::string> addresses;
    for (const records::UploadPartUrl& url : *urls) {
      if (url.n >= batch.front() && url.n <= batch.back()) addresses[url.n] = url.url;
    }
    const std::uint64_t limit =
        context.upload_rate_limit->load(std::memory_order_relaxed) != 0
            ? 1
            : std::max<std::uint64_t>(1, context.tuning.parallel_parts);

    auto [tx, rx] = runtime::mpsc::channel<Finished>(batch.size() + 1);
    // The parts run on one strand, where their cancellation is emitted too.
    auto strand = boost::asio::make_strand(executor);
    std::list<std::pair<std::uint32_t, std::shared_ptr<boost::asio::cancellation_signal>>> flying;
    std::vector<std::pair<std::uint32_t, std::string>> kept;
    std::size_t next = 0;
    std::size_t running = 0;
    bool stopped = false;

    auto start_next = [&]() -> std::optional<PartOutcome> {
      const std::uint32_t n = batch[next++];
      auto found = addresses.find(n);
      if (found == addresses.end()) {
        return PartOutcome{
            PartOutcome::Failed{CloudError::decode(fmt::format("no url for part {}", n))}};
      }
      auto signal = std::make_shared<boost::asio::cancellation_signal>();
      // The handler keeps the signal alive until the part's coroutine is over.
      auto on_end = [out = tx, n, signal](std::exception_ptr error, PartOutcome outcome) mutable {
        if (error) {
          (void)out.try_send(Finished{n, std::nullopt});
        } else {
          (void)out.try_send(Finished{n, std::move(outcome)});
        }
      };
      boost::asio::co_spawn(
          strand, upload_drive(context, session, found->second, n, pacing),
          boost::asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
      flying.emplace_back(n, std::move(signal));
      ++running;
      return std::nullopt;
    };

    while (!stopped && (running > 0 || next < batch.size())) {
      while (!stopped && running < limit && next < batch.size()) {
        if (auto immediate = start_next()) {
          stop = std::move(immediate);
          stopped = true;
        }
      }
      if (stopped || running == 0) break;
      std::optional<Finished> finished = co_await rx.recv();
      if (!finished) break;
      --running;
      flying.remove_if([&](const auto& entry) { return entry.first == finished->n; });
      if (!finished->outcome) continue;
      if (auto* done = std::get_if<PartOutcome::Done>(&finished->outcome->value)) {
        context.confirmed_bytes.fetch_add(part_length(session.part_size, total, finished->n));
        kept.emplace_back(finished->n, std::move(done->etag));
        emit_upload_progress(context, 1);
        continue;
      }
      stop = std::move(finished->outcome);
      stopped = true;
    }
    // Parts still in flight are dropped where they stand; they are waited for
    // so that none outlives the stage.
    for (auto& [n, signal] : flying) {
      boost::asio::post(strand, [signal = signal] {
        signal->emit(boost::asio::cancellation_type::terminal);
      });
    }
    while (running > 0) {
      std::optional<Finished> finished = co_await rx.recv();
      if (!finished) break;
      --running;
      if (finished->outcome) {
        if (auto* done = std::get_if<PartOutcome::Done>(&finished->outcome->value)) {
          context.confirmed_bytes.fetch_add(part_length(session.part_size, total, finished->n));
          kept.emplace_back(finished->n, std::move(done->etag));
        }
      }
    }
    for (auto& [n, etag] : kept) session.etags[n] = std::move(etag);
    if (stopped) break;
  }

  if (!stop && !address_error) co_return UploadEvent{UploadEvent::Uploaded{std::move(session)}};
  const std::uint64_t confirmed = session_confirmed_bytes(session, total);
  if (address_error) co_return classify_upload_failure(context, std::move(*address_error), confirmed);
  if (auto* stopped = std::get_if<PartOutcome::Stopped>(&stop->value)) {
    co_return UploadEvent{UploadEvent::Stopped{stopped->control, confirmed}};
  }
  if (std::holds_alternative<PartOutcome::UrlsRefused>(stop->value)) {
    co_return UploadEvent{
        UploadEvent::Interrupted{TransferPauseReason::UrlRefreshFailed, confirmed}};
  }
  co_return classify_upload_failure(context, std::move(std::get<PartOutcome::Failed>(stop->value).error),
                                    confirmed);
}

}  // namespace dl::cloud
