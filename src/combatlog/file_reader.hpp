// Following one combat-log file: opening it, assembling appended bytes into
// lines, and turning each line into the items for the orchestrator's
// channel (header, local player, slices, classified events), plus the idle
// checks that tell the caller to follow another file.
//
// The reader does no waiting itself: each `poll` reads at most one line and
// hands back the items to send, so the caller owns the channel and the
// clock (an idle poll is followed by a 200 ms wait).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "combatlog/event.hpp"
#include "combatlog/slice.hpp"
#include "combatlog/units.hpp"
#include "runtime/cells.hpp"

namespace dl::combatlog {

// The log folders of the enabled game installs, in configured order. Any
// thread may call; the lock is held only for the copy or the store. Built on
// a cell of its own, or on one shared with the application state (a poisoned
// cell reads as no folders and takes no store).
class WatchedLogDirs {
 public:
  WatchedLogDirs();
  explicit WatchedLogDirs(runtime::Locked<std::vector<std::filesystem::path>> cell);
  std::vector<std::filesystem::path> copy() const;
  void set(std::vector<std::filesystem::path> dirs);

 private:
  runtime::Locked<std::vector<std::filesystem::path>> cell_;
};

// The local player found in the followed file. Any thread may call. Built on
// a cell of its own or a shared one, as WatchedLogDirs.
class DetectedIdentity {
 public:
  DetectedIdentity();
  explicit DetectedIdentity(runtime::Locked<std::optional<Identity>> cell);
  std::optional<Identity> get() const;
  void set(std::optional<Identity> identity);

 private:
  runtime::Locked<std::optional<Identity>> cell_;
};

// Where the slice being cut now begins: the followed file, the offsets of
// its first line and of its opening line, and the opening line's log time.
struct SliceInProgress {
  std::string log_path;
  uint64_t log_pre = 0;
  uint64_t log_start = 0;
  uint64_t ts_ms = 0;
  bool operator==(const SliceInProgress&) const = default;
};

// The slice the reader cuts now, for a recording that starts with it. Any
// thread may call.
class OpenSliceSpan {
 public:
  std::optional<SliceInProgress> get() const;
  void set(std::optional<SliceInProgress> span);

 private:
  mutable std::mutex mutex_;
  std::optional<SliceInProgress> span_;
};

// The handles the reader shares with the rest of the system; they must
// outlive the reader.
struct ReaderHandles {
  WatchedLogDirs& watched_log_dirs;
  DetectedIdentity& detected_identity;
  std::atomic<bool>& tailer_flush_requested;
  OpenSliceSpan* open_slice = nullptr;  // null: not published
};

// The last line containing "COMBAT_LOG_VERSION" among the last 16 MiB of the
// file, without its line end; nothing when there is none or the file cannot
// be read. Blocking.
std::optional<std::string> read_log_version(const std::filesystem::path& path);

// The "WoWCombatLog*.txt" entry with the latest last-write time in the given
// folders (the first one met among equal times); nothing when there is none.
// Folders and entries that cannot be read are skipped.
std::optional<std::filesystem::path> newest_combat_log_file(
    const std::vector<std::filesystem::path>& dirs);

// Idle polls of 200 ms that a pull whose log was removed waits for a new log
// to go on with it (20 s).
inline constexpr uint64_t kOrphanedSlicePolls = 100;
// Ends the pull of a removed log that no other log went on with: closes the
// open slice (its notice, if any) and appends a GameClosed to `out`.
void end_orphaned_slice(SliceCutter& slices, uint64_t log_end, std::vector<LogEvent>& out);

// "42.5s", "1.5ms", "0ns": a duration as the log lines write it.
std::string format_duration(std::chrono::nanoseconds duration);

class CombatLogFileReader {
 public:
  enum class Step {
    Line,        // a complete line was handled: poll again at once
    Idle,        // nothing new: wait 200 ms, then poll again
    SwitchFile,  // follow the newest file again (folders changed, file shrank, newer file)
  };

  enum class Start {
    Auto,       // the rule below
    Beginning,  // always the first byte (replaying a whole log)
  };

  // Opens `path` and chooses the start: its first byte when it holds at most
  // 10 MiB, was modified at most 300 s before `now` and not before
  // `followed_before` (the last write of the files followed until now), or
  // when `start` asks for it; else its end. Reads the header line, clears
  // the detected identity and appends the opening items (AdvancedLogging
  // from the header) to `out`. Slice files go to `slice_dir`. Err holds the
  // I/O error's text.
  static Result<std::unique_ptr<CombatLogFileReader>, std::string> open(
      const std::filesystem::path& path, const ReaderHandles& handles,
      std::filesystem::path slice_dir, std::chrono::system_clock::time_point now,
      std::vector<LogEvent>& out, Start start = Start::Auto,
      std::optional<std::chrono::system_clock::time_point> followed_before = std::nullopt);

  ~CombatLogFileReader();
  CombatLogFileReader(const CombatLogFileReader&) = delete;
  CombatLogFileReader& operator=(const CombatLogFileReader&) = delete;

  // One poll. Appends the items to send, in order, to `out`; the caller
  // sends all of them before acting on the step. Err holds a read error's
  // text (the caller retries with a fresh open).
  Result<Step, std::string> poll(std::vector<LogEvent>& out);

  // The file is known to be finished: bytes read after its last newline are
  // handled as its last line (appending that line's items to `out`). False
  // when there were none.
  bool finish_line(std::vector<LogEvent>& out);

  // Goes on with a slice left open in the file followed before. With
  // `orphan_polls`, that file was removed: unless a line of this file goes on
  // with the slice within that many idle polls, the slice is closed and a
  // GameClosed ends its activity.
  void carry_on(OpenSlice slice, std::optional<uint64_t> orphan_polls = std::nullopt);
  // After a SwitchFile because the file shrank, vanished or another file took
  // over: the slice still open, to go on in the next file. Nothing after a
  // change of the folder list (the same file may be read again from its
  // start) or when no slice is open.
  std::optional<OpenSlice> take_carried_slice();

  // The open file's last-write time; the one read at the opening when it
  // cannot be read now, nothing when neither could.
  std::optional<std::chrono::system_clock::time_point> last_write_time() const;

  // Bytes consumed from the file so far.
  uint64_t position() const { return position_; }
  // After a SwitchFile: the idle polls left before the carried slice, whose
  // file was removed, is closed for good; nothing when no such slice waits.
  std::optional<uint64_t> orphan_polls() const {
    return slice_goes_on_ ? orphan_polls_ : std::nullopt;
  }
  // Idle polls since the last line; nothing once the silence was reported.
  std::optional<uint64_t> quiet_polls() const {
    return silence_reported_ ? std::nullopt : std::optional<uint64_t>(idle_polls_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  CombatLogFileReader(std::filesystem::path path, int fd, const ReaderHandles& handles,
                      std::filesystem::path slice_dir);
  void handle_line(std::vector<LogEvent>& out);
  Step handle_idle(std::vector<LogEvent>& out);
  void publish_open_slice();

  std::filesystem::path path_;
  int fd_;
  ReaderHandles handles_;
  std::vector<std::filesystem::path> folder_snapshot_;
  std::vector<char> buffer_;  // 8 KiB read buffer
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
  uint64_t position_ = 0;
  std::string pending_;
  std::optional<std::string> header_line_;
  uint64_t idle_polls_ = 0;
  uint32_t polls_since_file_check_ = 0;
  uint32_t polls_since_idle_report_ = 0;
  uint64_t lines_read_ = 0;
  bool live_reported_ = false;
  bool silence_reported_ = false;
  uint64_t silence_threshold_ = 3000;
  std::optional<std::chrono::system_clock::time_point> opened_last_write_;
  bool slice_goes_on_ = false;  // the last switch hands the open slice on
  // The open slice's file was removed: idle polls left for a line to go on with it.
  std::optional<uint64_t> orphan_polls_;
  std::optional<SliceInProgress> published_;
  uint64_t opened_at_ms_ = 0;  // log time of the open slice's opening line
  std::unique_ptr<SliceCutter> slices_;
};

}  // namespace dl::combatlog
