// Pull slices: the pre-pull window of recent lines, the slice rules that cut
// the followed log into raid, keystone, arena and battleground slices, and
// the compressed slice files handed to the orchestrator.
//
// Slice files are created in a private folder (mode 0700) made once per
// process, each with O_CREAT|O_EXCL|O_NOFOLLOW, so no other user can plant or
// read them. The receiver of a PullSlice owns its file; nothing here deletes it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "combatlog/event.hpp"

namespace dl::combatlog {

// One line waiting in the pre-pull window.
struct PrepullLine {
  uint64_t time_ms = 0;  // log time of day
  uint64_t offset = 0;   // offset of the line's first byte in the followed file
  std::string text;      // without its line end
};

// Oldest first; at most 20,000 entries spanning at most 20,000 ms.
using PrepullWindow = std::deque<PrepullLine>;

// Appends a line and drops entries that are too many or older than 20 s
// (ages are taken across midnight).
void push_prepull_line(PrepullWindow& window, uint64_t time_ms, uint64_t offset, std::string text);

// Trims the window against the opening line's time and gives (log_pre,
// log_start): the oldest kept offset (the trigger offset when none is left)
// and the trigger offset.
struct SliceSpan {
  uint64_t log_pre = 0;
  uint64_t log_start = 0;
};
SliceSpan prepull_window_start(PrepullWindow& window, uint64_t trigger_offset,
                               uint64_t trigger_time_ms);

// The 27 battleground instance ids; every other value is no battleground.
bool is_battleground_zone(int32_t id);

// The private folder for slice files, created on first use (mode 0700, a
// fresh random name under the system temporary folder) and the same for the
// rest of the process. Err holds the reason it could not be created.
Result<std::filesystem::path, std::string> private_slice_dir();

enum class SliceKind { Raid, Keystone, Arena, Battleground };

class SliceFile;  // gzip writer of one slice file

// The open slice.
struct OpenSlice {
  SliceKind kind = SliceKind::Raid;
  uint32_t zone_id = 0;  // Battleground only
  uint64_t log_pre = 0;
  uint64_t log_start = 0;
  std::unique_ptr<SliceFile> file;  // absent when creating it failed
  // Began in a file followed before: its lines lie in no single log file.
  bool from_other_file = false;

  OpenSlice();
  ~OpenSlice();
  OpenSlice(OpenSlice&&) noexcept;
  OpenSlice& operator=(OpenSlice&&) noexcept;
};

// Creates "vrec-clog-{ts_ms}.gz" in `dir` (with a "-{n}" suffix when that
// name is taken), gzip level 6, and writes the header line when given. On
// failure logs "combat-log save: cannot create {}: {}" and leaves the slice
// without a file.
void open_clog_temp_file(OpenSlice& slice, const std::filesystem::path& dir, uint64_t ts_ms,
                         std::optional<std::string_view> header_line);
// Writes `text` and "\n" when the slice has a file; write errors are ignored.
void append_log_excerpt_line(OpenSlice& slice, std::string_view text);
// Finishes and closes the file; its path, or nothing without a file.
std::optional<std::string> take_log_excerpt(OpenSlice& slice);

// The slice rules for the lines of one followed file.
class SliceCutter {
 public:
  // `log_path` names the followed file in the notices; slice files go to
  // `slice_dir` (an empty path makes every file creation fail).
  SliceCutter(std::string log_path, std::filesystem::path slice_dir);

  // One complete line with its offsets and classified event. Appends to
  // `out` the PullSlice the line causes, if any (always before the caller
  // sends the line's own event).
  void on_line(std::string_view text, uint64_t start_offset, uint64_t end_offset,
               const std::optional<LogEvent>& event, std::optional<std::string_view> header_line,
               std::vector<LogEvent>& out);

  // Silence: closes the open slice, if any, with `log_end` and ts_ms 0,
  // appending its PullSlice to `out`.
  void close_without_line(uint64_t log_end, std::vector<LogEvent>& out);

  // Flush request: like close_without_line, but always answers. Without an
  // open slice the PullSlice carries no slice path and no log path, so the
  // orchestrator never waits for a slice that will not come.
  void answer_flush(uint64_t log_end, std::vector<LogEvent>& out);

  // Hands the open slice, if any, over to the reader of another file; no
  // PullSlice is sent for it here.
  std::optional<OpenSlice> take_open_slice();

  // Goes on with a slice that began in another file (a cutter with no open
  // slice takes it). Its PullSlice carries the slice path only: no log path
  // and offsets 0, since its lines are only in its slice file.
  void carry_on(OpenSlice slice);

  bool slice_open() const { return open_.has_value(); }
  const std::optional<OpenSlice>& open_slice() const { return open_; }
  const PrepullWindow& window() const { return window_; }

 private:
  void open_slice(SliceKind kind, uint32_t zone_id, std::string_view text, uint64_t start_offset,
                  uint64_t ts_ms, std::optional<std::string_view> header_line);
  void close_slice(uint64_t log_end, uint64_t ts_ms, std::vector<LogEvent>& out);
  void to_window(std::string_view text, uint64_t start_offset,
                 const std::optional<LogEvent>& event);

  std::string log_path_;
  std::filesystem::path slice_dir_;
  PrepullWindow window_;
  uint64_t last_line_time_ = 0;
  std::optional<OpenSlice> open_;
};

}  // namespace dl::combatlog
