// The storage backend: a place where finished recordings are kept, chosen by
// the [backend] settings. This build has one implementation, the local
// backend, which stores into a folder. Operations are coroutines; their file
// work runs on the runtime's blocking pool (the runtime of the awaiting task).
// Backends hold no mutable state: any task may call them at any time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"
#include "library/backend_error.hpp"

namespace dl::library {

template <typename T>
using BackendTask = boost::asio::awaitable<T>;

// The descriptor of the recorded activity handed to store.
struct RecordingSummary {
  std::int64_t id = 0;  // prefixes the stored name
  std::string title;
  bool operator==(const RecordingSummary&) const = default;
};
RecordingSummary clone_recording_summary(const RecordingSummary& summary);

// "<id>-<title>.mkv" with spaces as "_"; "/", "\\" and control characters
// become "_" as well, so the name never leaves the backend's folder.
std::string store_file_task(const RecordingSummary& summary);

struct StoredEntry {
  RecordingSummary recording;
  std::string location;                  // the stored path as text
  std::optional<std::string> remote_id;  // none for local storage
};

// (bytes done, bytes in total); owned by the operation.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string id() const = 0;
  virtual std::string display_name() const = 0;
  // Whether stored files live off this computer.
  virtual bool is_remote() const = 0;
  // Creates the storage place with its parents; Io on failure.
  virtual BackendTask<Result<void, BackendError>> ensure_dir() = 0;
  // Moves `source` into the place (copy and delete across volumes), then
  // reports progress once. Io when the source is unreadable or both fail.
  virtual BackendTask<Result<StoredEntry, BackendError>> store(std::filesystem::path source,
                                                               RecordingSummary recording,
                                                               Progress progress) = 0;
  // Copies `source` to `destination` (replaced); returns the bytes copied.
  virtual BackendTask<Result<std::uint64_t, BackendError>> copy(std::filesystem::path source,
                                                                std::filesystem::path destination,
                                                                Progress progress) = 0;
  virtual BackendTask<Result<std::vector<StoredEntry>, BackendError>> list() = 0;
  // Deletes the files in order; the first failure ends the run with
  // Backend "delete <path>: <error>", leaving the rest.
  virtual BackendTask<Result<void, BackendError>> delete_files(std::vector<std::string> paths) = 0;
  // A short status text of the place, when it has one.
  virtual BackendTask<Result<std::optional<std::string>, BackendError>> status_text();
  // Whether an interrupted store can be resumed.
  virtual bool can_resume() const { return false; }
};

// The backend the settings name. Always the local backend rooted at
// `local_root`; another kind is logged at WARN. Never fails.
Result<std::shared_ptr<StorageBackend>, BackendError> storage_backend_registry(
    const config::BackendConfig& config);

}  // namespace dl::library
