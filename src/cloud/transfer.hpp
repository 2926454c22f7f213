// Running transfers (uploads and downloads): the control each one watches, the
// registries that refuse a second transfer of a running id, and the outcomes a
// transfer answers its command with.
//
// A control is one value (Run, Pause or Cancel) that one TransferSender writes
// and any number of TransferReceivers watch. Every write counts as a change
// and wakes every waiting receiver; when the sender goes, the cell is closed
// and its waiters are woken once more (a wait on a closed cell at Run never
// completes). The registries map an id to the sender of that transfer; a claim
// owns the slot and frees it when dropped. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "net/http.hpp"
#include "runtime/cells.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

enum class TransferControl : std::uint8_t { Run = 0, Pause = 1, Cancel = 2 };

// "Run", "Pause", "Cancel".
std::string_view transfer_control_name(TransferControl value);

struct ControlCell;

// The writing side; dropping the last one closes the cell.
class TransferSender {
 public:
  explicit TransferSender(std::shared_ptr<ControlCell> cell);
  TransferSender(const TransferSender&) = delete;
  TransferSender& operator=(const TransferSender&) = delete;
  ~TransferSender();

  // Writes `value` (counted as a change, whatever the old value) and wakes
  // every waiting receiver.
  void send(TransferControl value);
  // Writes Pause only while the value is Run; true when it wrote.
  bool pause_if_running();
  TransferControl current() const;

 private:
  std::shared_ptr<ControlCell> cell_;
};

// A watching side; copies watch the same cell.
class TransferReceiver {
 public:
  explicit TransferReceiver(std::shared_ptr<ControlCell> cell) : cell_(std::move(cell)) {}
  // The value now, without waiting.
  TransferControl current() const;
  const std::shared_ptr<ControlCell>& cell() const { return cell_; }

 private:
  std::shared_ptr<ControlCell> cell_;
};

// A new control at Run.
std::pair<std::shared_ptr<TransferSender>, TransferReceiver> new_transfer_control();

// Completes with the value as soon as it is Pause or Cancel (at once when it
// already is); never while it stays Run. Cancellable.
runtime::Task<TransferControl> wait_transfer_control(TransferReceiver receiver);

// Sleeps `duration` on `clock` unless the control stops first: none when the
// sleep ended, else the value.
runtime::Task<std::optional<TransferControl>> select_control_or_sleep(runtime::Clock& clock,
                                                                      runtime::Duration duration,
                                                                      TransferReceiver receiver);

// A pending request raced against its time limit and the control; exactly
// one of the members is set (timed_out true for the time limit).
struct RequestOrStop {
  std::optional<net::HttpAnswer> answer;
  std::optional<net::TransportError> failure;
  bool timed_out = false;
  std::optional<TransferControl> stopped;
};
runtime::Task<RequestOrStop> select_control_or_request(
    runtime::Task<Result<net::HttpAnswer, net::TransportError>> request, runtime::Clock& clock,
    runtime::Duration limit, TransferReceiver receiver);

// The next piece of an answer's body within a time limit (a piece that is
// ready when the limit passes is still delivered), optionally raced against
// the control. `end` true at the body's end.
struct ChunkOrStop {
  std::optional<std::string> chunk;
  bool end = false;
  std::optional<net::TransportError> failure;
  bool timed_out = false;
  std::optional<TransferControl> stopped;
};
runtime::Task<ChunkOrStop> select_control_or_chunk(net::HttpAnswer& answer, runtime::Clock& clock,
                                                   runtime::Duration limit,
                                                   TransferReceiver receiver);
runtime::Task<ChunkOrStop> poll_body_chunk(net::HttpAnswer& answer, runtime::Clock& clock,
                                           runtime::Duration limit);

// Ids of running transfers, each with its control's sender.
using TransferMap = std::map<std::string, std::shared_ptr<TransferSender>>;
using TransferRegistry = runtime::Locked<TransferMap>;
TransferRegistry new_transfer_registry();

// Holds a registry slot; dropping it removes the id (the sender goes with it,
// closing the cell) unless the registry lock is poisoned.
class TransferClaim {
 public:
  TransferClaim(std::string id, TransferRegistry registry)
      : id_(std::move(id)), registry_(std::move(registry)) {}
  TransferClaim(TransferClaim&& other) noexcept = default;
  TransferClaim& operator=(TransferClaim&&) = delete;
  TransferClaim(const TransferClaim&) = delete;
  ~TransferClaim();
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  TransferRegistry registry_;  // null once moved from
};

// Registers `sender` under `id`. None (the sender is dropped, the running
// transfer untouched) when the id is running or the lock is poisoned.
std::optional<TransferClaim> claim_transfer_slot(const TransferRegistry& registry,
                                                 std::string_view id,
                                                 std::shared_ptr<TransferSender> sender);
// Run becomes Pause; Pause and Cancel stay. True when the id was found.
bool pause_transfer(const TransferRegistry& registry, std::string_view id);
// Always writes Cancel. True when the id was found.
bool cancel_transfer(const TransferRegistry& registry, std::string_view id);
// Whether the id is registered; none when the lock is poisoned.
std::optional<bool> transfer_running(const TransferRegistry& registry, std::string_view id);

// Why a transfer stopped and can be continued later.
enum class TransferPauseReason : std::uint8_t {
  User = 0,
  Network = 1,
  UrlRefreshFailed = 2,
  ObjectMissing = 3,
};
// "User", ... and "user", "network", "url_refresh_failed", "object_missing".
std::string_view pause_reason_name(TransferPauseReason reason);
std::string_view pause_reason_text(TransferPauseReason reason);

struct UploadOutcome {
  struct Processing {
    std::string record_id;
    bool existed = false;
    bool operator==(const Processing&) const = default;
  };
  struct Paused {
    std::optional<std::string> upload_id;
    TransferPauseReason reason = TransferPauseReason::User;
    std::uint64_t uploaded_bytes = 0;
    bool operator==(const Paused&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct AbortPending {
    std::string upload_id;
    bool operator==(const AbortPending&) const = default;
  };
  std::variant<Processing, Paused, Cancelled, AbortPending> value;
  bool operator==(const UploadOutcome&) const = default;
};

struct DownloadOutcome {
  struct Done {
    std::string local_id;
    bool operator==(const Done&) const = default;
  };
  struct Skipped {
    std::string local_id;
    bool operator==(const Skipped&) const = default;
  };
  struct Paused {
    TransferPauseReason reason = TransferPauseReason::User;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    bool operator==(const Paused&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct NoSpace {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    bool operator==(const NoSpace&) const = default;
  };
  struct Saved {
    std::string path;
    bool operator==(const Saved&) const = default;
  };
  std::variant<Done, Skipped, Paused, Cancelled, NoSpace, Saved> value;
  bool operator==(const DownloadOutcome&) const = default;
};

// The compact JSON objects the interface receives; every one starts with
// "outcome". AbortPending is written as Cancelled.
Result<std::string, std::string> serialize_upload_outcome(const UploadOutcome& outcome);
Result<std::string, std::string> serialize_download_outcome(const DownloadOutcome& outcome);

// The forms of the log lines: "Paused { upload_id: None, reason: Network,
// uploaded_bytes: 5 }", "Cancelled".
std::string debug_upload_outcome(const UploadOutcome& outcome);
std::string debug_download_outcome(const DownloadOutcome& outcome);

}  // namespace dl::cloud
