// The combat-log tailer: one long-running task that follows the newest
// combat-log file of the watched folders and feeds the orchestrator's
// channel (Flavour, AdvancedLogging, classified events, PullSlice notices and
// a GameClosed after 600 s of silence). Every wait is on the given clock.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "combatlog/event.hpp"
#include "combatlog/file_reader.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace dl::combatlog {

// What the tailer shares with the rest of the system. The handles and the
// clock must outlive the task.
struct TailerContext {
  WatchedLogDirs& watched_log_dirs;
  runtime::mpsc::Sender<LogEvent> events;
  DetectedIdentity& detected_identity;
  std::atomic<bool>& tailer_flush_requested;
  runtime::Clock& clock;
  // Where slice files go; empty: the process's private slice folder.
  std::filesystem::path slice_dir;
  // The game flavour of a log folder as its install is set up; empty, or an
  // empty answer: the flavour the folder's parent name gives.
  std::function<std::string(const std::filesystem::path&)> flavour_of;
  // Where the slice being cut now begins; null: not published.
  OpenSliceSpan* open_slice = nullptr;
};

// How one run of the per-file reader ended.
struct TailOutcome {
  enum class Kind { ChannelClosed, SwitchFile, Error } kind;
  std::string error;  // Error only: the I/O error's text
};

// What one run of the per-file reader leaves for the next.
struct Handover {
  // The latest last-write time of the files followed so far: a file last
  // written before it holds old lines and is followed from its end.
  std::optional<std::chrono::system_clock::time_point> last_write;
  // The slice still open when its file shrank, vanished or gave way to a
  // newer one: it goes on in the next file.
  std::optional<OpenSlice> open_slice;
  // Idle polls since the last line of the file left, while no file follows
  // it: the silence backstop keeps counting through the wait.
  std::optional<uint64_t> quiet_polls;
  // The open slice's file was removed: idle polls left for a new log to go on
  // with it before the pull is ended.
  std::optional<uint64_t> orphan_polls;
};

// Follows `path` until the channel closes, another file should be followed,
// or an I/O error. Takes the open slice from `handover` once the file is
// open (it stays there when the opening fails) and leaves its own there. The
// opening (with its version-line read) runs on the runtime's blocking pool
// when called on a runtime thread.
boost::asio::awaitable<TailOutcome> tail_combat_log_file(std::filesystem::path path,
                                                         TailerContext& context,
                                                         Handover& handover);

// The task body: runs until the channel is closed. Logs and retries on
// every other failure; never throws.
boost::asio::awaitable<void> run_combat_log_tailer(TailerContext context);

}  // namespace dl::combatlog
