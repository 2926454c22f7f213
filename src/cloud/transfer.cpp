#include "cloud/transfer.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <mutex>

#include "base/debug_text.hpp"
#include "json/write.hpp"
#include "runtime/parker.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {

struct ControlCell {
  mutable std::mutex mutex;
  TransferControl value = TransferControl::Run;           // guarded by mutex
  std::uint64_t changes = 0;                              // guarded by mutex
  bool closed = false;                                    // guarded by mutex
  std::deque<runtime::ParkerPtr> waiters;         // guarded by mutex
};

std::string_view transfer_control_name(TransferControl value) {
  switch (value) {
    case TransferControl::Run: return "Run";
    case TransferControl::Pause: return "Pause";
    case TransferControl::Cancel: return "Cancel";
  }
  return "Run";
}

TransferSender::TransferSender(std::shared_ptr<ControlCell> cell) : cell_(std::move(cell)) {}

TransferSender::~TransferSender() {
  std::lock_guard lock(cell_->mutex);
  cell_->closed = true;
  runtime::wake_all(cell_->waiters);
}

void TransferSender::send(TransferControl value) {
  std::lock_guard lock(cell_->mutex);
  cell_->value = value;
  ++cell_->changes;
  runtime::wake_all(cell_->waiters);
}

bool TransferSender::pause_if_running() {
  std::lock_guard lock(cell_->mutex);
  if (cell_->value != TransferControl::Run) return false;
  cell_->value = TransferControl::Pause;
  ++cell_->changes;
  runtime::wake_all(cell_->waiters);
  return true;
}

TransferControl TransferSender::current() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

TransferControl TransferReceiver::current() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

std::pair<std::shared_ptr<TransferSender>, TransferReceiver> new_transfer_control() {
  auto cell = std::make_shared<ControlCell>();
  return {std::make_shared<TransferSender>(cell), TransferReceiver(cell)};
}

runtime::Task<TransferControl> wait_transfer_control(TransferReceiver receiver) {
  std::shared_ptr<ControlCell> cell = receiver.cell();
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(cell->mutex);
      if (cell->value != TransferControl::Run) co_return cell->value;
      seen = cell->changes;
    }
    // A closed cell at Run wakes once at its closing and then never again.
    auto enqueue = [cell, seen](const runtime::ParkerPtr& parker) {
      std::lock_guard lock(cell->mutex);
      if (cell->changes != seen) {
        parker->wake();
      } else {
        cell->waiters.push_back(parker);
      }
    };
    co_await runtime::park(enqueue);
  }
}

runtime::Task<std::optional<TransferControl>> select_control_or_sleep(runtime::Clock& clock,
                                                                      runtime::Duration duration,
                                                                      TransferReceiver receiver) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (runtime::sleep_for(clock, duration) ||
                         wait_transfer_control(std::move(receiver)));
  if (raced.index() == 0) co_return std::nullopt;
  co_return std::get<1>(raced);
}

runtime::Task<RequestOrStop> select_control_or_request(
    runtime::Task<Result<net::HttpAnswer, net::TransportError>> request, runtime::Clock& clock,
    runtime::Duration limit, TransferReceiver receiver) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(request) || runtime::sleep_for(clock, limit) ||
                         wait_transfer_control(std::move(receiver)));
  RequestOrStop out;
  if (raced.index() == 0) {
    auto& answer = std::get<0>(raced);
    if (answer) {
      out.answer.emplace(std::move(*answer));
    } else {
      out.failure = std::move(answer).error();
    }
  } else if (raced.index() == 1) {
    out.timed_out = true;
  } else {
    out.stopped = std::get<2>(raced);
  }
  co_return out;
}

runtime::Task<ChunkOrStop> poll_body_chunk(net::HttpAnswer& answer, runtime::Clock& clock,
                                           runtime::Duration limit) {
  auto piece = co_await runtime::with_timeout(clock, limit, answer.next_chunk());
  ChunkOrStop out;
  if (!piece) {
    out.timed_out = true;
  } else if (!*piece) {
    out.failure = piece->error();
  } else if (!**piece) {
    out.end = true;
  } else {
    out.chunk = std::move(***piece);
  }
  co_return out;
}

runtime::Task<ChunkOrStop> select_control_or_chunk(net::HttpAnswer& answer, runtime::Clock& clock,
                                                   runtime::Duration limit,
                                                   TransferReceiver receiver) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (poll_body_chunk(answer, clock, limit) ||
                         wait_transfer_control(std::move(receiver)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  ChunkOrStop out;
  out.stopped = std::get<1>(raced);
  co_return out;
}

TransferRegistry new_transfer_registry() { return runtime::make_locked(TransferMap()); }

TransferClaim::~TransferClaim() {
  if (!registry_) return;
  std::shared_ptr<TransferSender> removed;
  auto guard = registry_->lock();
  if (!guard) return;
  auto found = (*guard)->find(id_);
  if (found != (*guard)->end()) {
    removed = std::move(found->second);
    (*guard)->erase(found);
  }
  // The sender goes (and closes its cell) while the lock is held.
  removed.reset();
}

std::optional<TransferClaim> claim_transfer_slot(const TransferRegistry& registry,
                                                 std::string_view id,
                                                 std::shared_ptr<TransferSender> sender) {
  auto guard = registry->lock();
  if (!guard) return std::nullopt;
  if ((*guard)->count(std::string(id)) != 0) return std::nullopt;
  (*guard)->emplace(std::string(id), std::move(sender));
  return TransferClaim(std::string(id), registry);
}

bool pause_transfer(const TransferRegistry& registry, std::string_view id) {
  auto guard = registry->lock();
  if (!guard) return false;
  auto found = (*guard)->find(std::string(id));
  if (found == (*guard)->end()) return false;
  found->second->pause_if_running();
  return true;
}

bool cancel_transfer(const TransferRegistry& registry, std::string_view id) {
  auto guard = registry->lock();
  if (!guard) return false;
  auto found = (*guard)->find(std::string(id));
  if (found == (*guard)->end()) return false;
  found->second->send(TransferControl::Cancel);
  return true;
}

std::optional<bool> transfer_running(const TransferRegistry& registry, std::string_view id) {
  auto guard = registry->lock();
  if (!guard) return std::nullopt;
  return (*guard)->count(std::string(id)) != 0;
}

std::string_view pause_reason_name(TransferPauseReason reason) {
  switch (reason) {
    case TransferPauseReason::User: return "User";
    case TransferPauseReason::Network: return "Network";
    case TransferPauseReason::UrlRefreshFailed: return "UrlRefreshFailed";
    case TransferPauseReason::ObjectMissing: return "ObjectMissing";
  }
  return "User";
}

std::string_view pause_reason_text(TransferPauseReason reason) {
  switch (reason) {
    case TransferPauseReason::User: return "user";
    case TransferPauseReason::Network: return "network";
    case TransferPauseReason::UrlRefreshFailed: return "url_refresh_failed";
    case TransferPauseReason::ObjectMissing: return "object_missing";
  }
  return "user";
}

namespace {

std::string json_quoted(std::string_view text) { return json::to_text(json::Value(text)); }

std::string debug_opt(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

Result<std::string, std::string> serialize_upload_outcome(const UploadOutcome& outcome) {
  std::string out;
  out.reserve(128);
  std::visit(Overload{
                 [&](const UploadOutcome::Processing& p) {
                   out = R"({"outcome":"processing","record_id":)" + json_quoted(p.record_id) + "}";
                 },
                 [&](const UploadOutcome::Paused& p) {
                   out = R"({"outcome":"paused","upload_id":)" +
                         (p.upload_id ? json_quoted(*p.upload_id) : std::string("null")) +
                         R"(,"reason":")" + std::string(pause_reason_text(p.reason)) +
                         R"(","uploaded_bytes":)" + std::to_string(p.uploaded_bytes) + "}";
                 },
                 [&](const UploadOutcome::Cancelled&) { out = R"({"outcome":"cancelled"})"; },
                 [&](const UploadOutcome::AbortPending&) { out = R"({"outcome":"cancelled"})"; },
             },
             outcome.value);
  return out;
}

Result<std::string, std::string> serialize_download_outcome(const DownloadOutcome& outcome) {
  std::string out;
  out.reserve(128);
  std::visit(Overload{
                 [&](const DownloadOutcome::Done& d) {
                   out = R"({"outcome":"done","local_id":)" + json_quoted(d.local_id) + "}";
                 },
                 [&](const DownloadOutcome::Skipped& d) {
                   out = R"({"outcome":"skipped","local_id":)" + json_quoted(d.local_id) + "}";
                 },
                 [&](const DownloadOutcome::Paused& p) {
                   out = R"({"outcome":"paused","reason":")" +
                         std::string(pause_reason_text(p.reason)) + R"(","received":)" +
                         std::to_string(p.received) + R"(,"total":)" + std::to_string(p.total) +
                         "}";
                 },
                 [&](const DownloadOutcome::Cancelled&) { out = R"({"outcome":"cancelled"})"; },
                 [&](const DownloadOutcome::NoSpace& n) {
                   out = R"({"outcome":"no_space","needed":)" + std::to_string(n.needed) +
                         R"(,"free":)" + std::to_string(n.free) + "}";
                 },
                 [&](const DownloadOutcome::Saved& s) {
                   out = R"({"outcome":"saved","path":)" + json_quoted(s.path) + "}";
                 },
             },
             outcome.value);
  return out;
}

std::string debug_upload_outcome(const UploadOutcome& outcome) {
  return std::visit(
      Overload{
          [](const UploadOutcome::Processing& p) {
            return fmt::format("Processing {{ record_id: {}, existed: {} }}",
                               debug_quoted(p.record_id), p.existed);
          },
          [](const UploadOutcome::Paused& p) {
            return fmt::format("Paused {{ upload_id: {}, reason: {}, uploaded_bytes: {} }}",
                               debug_opt(p.upload_id), pause_reason_name(p.reason),
                               p.uploaded_bytes);
          },
          [](const UploadOutcome::Cancelled&) { return std::string("Cancelled"); },
          [](const UploadOutcome::AbortPending& a) {
            return fmt::format("AbortPending {{ upload_id: {} }}", debug_quoted(a.upload_id));
          },
      },
      outcome.value);
}

std::string debug_download_outcome(const DownloadOutcome& outcome) {
  return std::visit(
      Overload{
          [](const DownloadOutcome::Done& d) {
            return fmt::format("Done {{ local_id: {} }}", debug_quoted(d.local_id));
          },
          [](const DownloadOutcome::Skipped& d) {
            return fmt::format("Skipped {{ local_id: {} }}", debug_quoted(d.local_id));
          },
          [](const DownloadOutcome::Paused& p) {
            return fmt::format("Paused {{ reason: {}, received: {}, total: {} }}",
                               pause_reason_name(p.reason), p.received, p.total);
          },
          [](const DownloadOutcome::Cancelled&) { return std::string("Cancelled"); },
          [](const DownloadOutcome::NoSpace& n) {
            return fmt::format("NoSpace {{ needed: {}, free: {} }}", n.needed, n.free);
          },
          [](const DownloadOutcome::Saved& s) {
            return fmt::format("Saved {{ path: {} }}", debug_quoted(s.path));
          },
      },
      outcome.value);
}

}  // namespace dl::cloud
