// One instance per user session. The first start listens on a Unix socket
// (mode 0600) in $XDG_RUNTIME_DIR; a later start connects, hands over its
// working folder and arguments, waits for the receipt and exits. Connections
// from another user are refused (peer credentials) and logged. A lock file
// beside the socket makes the check-and-listen of two simultaneous starts one
// step. A socket nobody listens on (left by a dead process) is replaced; a
// start that reaches an instance but cannot hand over to it is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dl::platform {

// What a later start hands to the running instance.
struct InstanceMessage {
  std::string cwd;
  std::vector<std::string> args;
};

// The running instance's listening side: its thread calls the handler for
// each message; destroying it stops the thread and removes the socket.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
};

struct InstanceClaim {
  // Null: another instance runs and has received `mine`.
  std::unique_ptr<InstanceListener> listener;
};

struct InstanceClaimError {
  enum class Kind {
    // An instance listens, but `mine` did not reach it (too long, refused,
    // no receipt).
    NotHandedOver,
    // Whether an instance runs could not be settled, or listening failed.
    CheckFailed,
  };
  Kind kind;
  std::string reason;
};

// "$XDG_RUNTIME_DIR/{identifier}.instance" when XDG_RUNTIME_DIR is an
// absolute path. Otherwise "{identifier}.instance" in the folder
// "/tmp/{identifier}-{uid}", which is created (0700) when missing. Err,
// naming the folder: it cannot be created, is a symbolic link or no folder,
// belongs to another user or has any mode but 0700.
Result<std::filesystem::path, std::string> instance_socket_path(std::string_view identifier);

// Becomes the instance (only when nobody listens on `socket_path`), or hands
// `mine` to the running one. `on_message` runs on the listener's own thread,
// once per later start, after that start has been answered. Err: neither
// happened; the caller must not run as an instance. The lock file
// "{socket_path}.lock" is never followed when it is a symbolic link (Err).
Result<InstanceClaim, InstanceClaimError> claim_single_instance(
    const std::filesystem::path& socket_path, const InstanceMessage& mine,
    std::function<void(InstanceMessage)> on_message);

// The data folder's own lock: the file "instance.lock" inside `folder`
// (created, mode 0600, never followed when it is a symbolic link), held with
// flock for as long as the object lives and never inherited by children.
// Whatever way the folder is named (a link, "X/.", another runtime folder),
// only one process holds it.
class DataFolderLock {
 public:
  virtual ~DataFolderLock() = default;
};

struct DataFolderLockError {
  enum class Kind {
    Held,    // another process holds the lock
    Failed,  // the lock file could not be opened or locked
  };
  Kind kind;
  std::string reason;
};

// Creates `folder` when it is missing, then takes its lock without waiting.
Result<std::unique_ptr<DataFolderLock>, DataFolderLockError> lock_data_folder(
    const std::filesystem::path& folder);

// The wire form: a 4-byte big-endian length, then the folder and each
// argument, each ended by a NUL byte. Parse fails on a truncated or
// oversized (over 64 KiB) message.
std::string encode_instance_message(const InstanceMessage& message);
Result<InstanceMessage, std::string> decode_instance_message(std::string_view body);

}  // namespace dl::platform
