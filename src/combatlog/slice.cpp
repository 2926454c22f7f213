/*
 * Cuts the running log into one gzip file per fight, match or dungeon run. While no slice is open,
 * on_line puts lines into a short window; a start line opens a slice, which takes over the
 * window's lines, and later lines are written straight to the file. A closing line, a flush or an
 * explicit close finishes the file and adds a PullSlice event to the caller's list. If the file
 * cannot be created the slice still runs, and its event has no file path.
 */
#include "combatlog/slice.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "combatlog/line.hpp"
#include "log/log.hpp"

namespace dl::combatlog {
namespace {

constexpr const char* kTarget = "dusklanterns::combatlog";
constexpr uint64_t kDayMs = 86'400'000;
constexpr size_t kWindowMaxLines = 20'000;
constexpr uint64_t kWindowMaxAgeMs = 20'000;

// Drops lines from the front until the oldest one fits both limits. Ages are taken modulo one day
// so that midnight does no harm: a line at 86,395,000 seen from 5,000 is 10,000 ms old and stays.
// A front line stamped later than now looks almost a day old and is dropped.
void trim_window(PrepullWindow& window, uint64_t now_ms) {
  while (!window.empty()) {
    const uint64_t age = (now_ms + kDayMs - window.front().time_ms % kDayMs) % kDayMs;
    if (window.size() <= kWindowMaxLines && age <= kWindowMaxAgeMs) break;
    window.pop_front();
  }
}

}  // namespace

// Sole owner of the gzip handle; a copy would close it twice, so copying is deleted.
class SliceFile {
 public:
  SliceFile(std::string path, gzFile file) : path_(std::move(path)), file_(file) {}
  ~SliceFile() { finish(); }
  SliceFile(const SliceFile&) = delete;
  SliceFile& operator=(const SliceFile&) = delete;

  void write_line(std::string_view text) {
    if (!file_) return;
    // Errors are ignored here: a damaged slice costs only its file's content.
    if (!text.empty()) gzwrite(file_, text.data(), static_cast<unsigned>(text.size()));
    gzputc(file_, '\n');
  }
  // Closing writes out the data zlib still holds, so the file is complete only after this.
  // Clearing the handle makes a second call, such as the destructor's, do nothing.
  void finish() {
    if (file_) gzclose(file_);
    file_ = nullptr;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  gzFile file_;
};

// Defined here because destroying or moving the owned SliceFile pointer needs the complete class,
// which exists only in this file.
OpenSlice::OpenSlice() = default;
OpenSlice::~OpenSlice() = default;
OpenSlice::OpenSlice(OpenSlice&&) noexcept = default;
OpenSlice& OpenSlice::operator=(OpenSlice&&) noexcept = default;

void push_prepull_line(PrepullWindow& window, uint64_t time_ms, uint64_t offset, std::string text) {
  window.push_back(PrepullLine{time_ms, offset, std::move(text)});
  // Trimmed against the new line's own time, so that line has age 0 and is kept.
  trim_window(window, time_ms % kDayMs);
}

SliceSpan prepull_window_start(PrepullWindow& window, uint64_t trigger_offset,
                               uint64_t trigger_time_ms) {
  trim_window(window, trigger_time_ms % kDayMs);
  // With an empty window both offsets are the trigger's, meaning no lines come before it.
  return SliceSpan{window.empty() ? trigger_offset : window.front().offset, trigger_offset};
}

bool is_battleground_zone(int32_t id) {
  static constexpr std::array<int32_t, 27> kIds{
      30,   489,  529,  566,  607,  628,  726,  727,  761,  968,  998,  1105, 1170, 1191,
      1280, 1681, 1691, 1803, 2106, 2107, 2118, 2177, 2197, 2245, 2656, 2755, 2799};
  // The binary search needs kIds in ascending order; insert new ids in their place.
  return std::binary_search(kIds.begin(), kIds.end(), id);
}

Result<std::filesystem::path, std::string> private_slice_dir() {
  static std::once_flag once;
  static std::optional<std::filesystem::path> dir;
  static std::string failure;
  // Runs once per process, with concurrent callers waiting for it. A failure is remembered too:
  // later calls return the same error without trying again.
  std::call_once(once, [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "dusklanterns-slices-XXXXXX").string();
    // mkdtemp picks a fresh random name and creates it with mode 0700.
    if (mkdtemp(pattern.data()) == nullptr) {
      failure = fmt::format("cannot create a private folder in {}: {}", base.string(),
                            std::strerror(errno));
      return;
    }
    // mkdtemp has replaced the X's in place, so the pattern now holds the real folder name.
    dir = pattern;
  });
  if (!dir) return Err(failure);
  return *dir;
}

void open_clog_temp_file(OpenSlice& slice, const std::filesystem::path& dir, uint64_t ts_ms,
                         std::optional<std::string_view> header_line) {
  slice.file.reset();
  std::string path;
  int fd = -1;
  // The error reported when an empty folder ends the loop before any open.
  int error = ENOENT;
  // An existing file may still belong to the orchestrator: never reuse it.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::string name = attempt == 0 ? fmt::format("vrec-clog-{}.gz", ts_ms)
                                          : fmt::format("vrec-clog-{}-{}.gz", ts_ms, attempt);
    path = (dir / name).string();
    // An empty folder would turn the name into one relative to the working directory.
    if (dir.empty()) break;
    // O_EXCL makes an existing name fail with EEXIST, and only that leads to another try: for time
    // 1000, vrec-clog-1000.gz is followed by vrec-clog-1000-1.gz. Any other error would repeat, so
    // it ends the loop.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    error = errno;
    if (fd < 0 && error != EEXIST) break;
  }
  // On success the gzip handle owns the descriptor and gzclose closes it. On failure it is still
  // ours, so it is closed and the empty file removed below.
  gzFile file = fd >= 0 ? gzdopen(fd, "wb6") : nullptr;
  if (fd >= 0 && !file) {
    error = ENOMEM;
    ::close(fd);
    ::unlink(path.c_str());
  }
  if (!file) {
    DL_WARN(kTarget, "combat-log save: cannot create {}: {}", path, std::strerror(error));
    return;
  }
  // zlib accepts a buffer size only before the first write.
  gzbuffer(file, 8192);
  slice.file = std::make_unique<SliceFile>(path, file);
  // Written ahead of the window's lines, so a reader of the slice meets it first.
  if (header_line) slice.file->write_line(*header_line);
}

void append_log_excerpt_line(OpenSlice& slice, std::string_view text) {
  if (slice.file) slice.file->write_line(text);
}

std::optional<std::string> take_log_excerpt(OpenSlice& slice) {
  if (!slice.file) return std::nullopt;
  // Finished before the path is given out, so whoever receives it finds a complete file.
  slice.file->finish();
  std::string path = slice.file->path();
  slice.file.reset();
  return path;
}

SliceCutter::SliceCutter(std::string log_path, std::filesystem::path slice_dir)
    : log_path_(std::move(log_path)), slice_dir_(std::move(slice_dir)) {}

void SliceCutter::to_window(std::string_view text, uint64_t start_offset,
                            const std::optional<LogEvent>& event) {
  // A line without a readable time takes that of the line before. A zero would count as midnight
  // and make trim_window throw away the lines collected during the day.
  uint64_t time_ms = last_line_time_;
  if (event) {
    time_ms = event->ts_ms;
  } else if (const auto split = split_log_line(text)) {
    time_ms = parse_log_time_ms(split->time).value_or(last_line_time_);
  }
  last_line_time_ = time_ms;
  push_prepull_line(window_, time_ms, start_offset, std::string(text));
}

void SliceCutter::open_slice(SliceKind kind, uint32_t zone_id, std::string_view text,
                             uint64_t start_offset, uint64_t ts_ms,
                             std::optional<std::string_view> header_line) {
  OpenSlice slice;
  slice.kind = kind;
  slice.zone_id = zone_id;
  // Must run before the window is written, as it also drops lines too old for this trigger; the
  // offset and the written lines then agree.
  const SliceSpan span = prepull_window_start(window_, start_offset, ts_ms);
  slice.log_pre = span.log_pre;
  slice.log_start = span.log_start;
  open_clog_temp_file(slice, slice_dir_, ts_ms, header_line);
  for (const PrepullLine& line : window_) append_log_excerpt_line(slice, line.text);
  // Emptied so that these lines cannot end up in a second slice.
  window_.clear();
  append_log_excerpt_line(slice, text);
  open_ = std::move(slice);
}

void SliceCutter::close_slice(uint64_t log_end, uint64_t ts_ms, std::vector<LogEvent>& out) {
  if (!open_) return;
  PullSlice notice;
  notice.slice_path = take_log_excerpt(*open_);
  // Offsets of a slice begun in another log file mean nothing in this one, so the notice then
  // carries only the slice path.
  if (!open_->from_other_file) {
    notice.log_path = log_path_;
    notice.log_pre = open_->log_pre;
    notice.log_start = open_->log_start;
    notice.log_end = log_end;
  }
  open_.reset();
  out.push_back(LogEvent{ts_ms, std::move(notice)});
}

std::optional<OpenSlice> SliceCutter::take_open_slice() {
  std::optional<OpenSlice> slice = std::move(open_);
  // Moving from an optional leaves it engaged, so without the reset the cutter would still think a
  // slice is open.
  open_.reset();
  if (slice) slice->from_other_file = true;
  return slice;
}

void SliceCutter::carry_on(OpenSlice slice) {
  // A slice already open here wins; the one passed in is then destroyed, which closes its file.
  if (!open_) open_ = std::move(slice);
}

void SliceCutter::close_without_line(uint64_t log_end, std::vector<LogEvent>& out) {
  close_slice(log_end, 0, out);
}

void SliceCutter::answer_flush(uint64_t log_end, std::vector<LogEvent>& out) {
  // A flush is answered with one event in either case, an empty PullSlice when nothing was open.
  // Time 0 marks an event that no log line caused.
  if (open_) return close_slice(log_end, 0, out);
  out.push_back(LogEvent{0, PullSlice{}});
}

void SliceCutter::on_line(std::string_view text, uint64_t start_offset, uint64_t end_offset,
                          const std::optional<LogEvent>& event,
                          std::optional<std::string_view> header_line, std::vector<LogEvent>& out) {
  const LogEventKind* kind = event ? &event->kind : nullptr;
  const uint64_t ts_ms = event ? event->ts_ms : 0;
  // The argument serves only to name the type; a line without an event matches none.
  auto holds = [kind](auto tag) { return kind && std::holds_alternative<decltype(tag)>(*kind); };
  auto into_slice = [&] { append_log_excerpt_line(*open_, text); };
  // The line is written before closing, and the end offset includes it.
  auto close_with_line = [&] {
    into_slice();
    close_slice(end_offset, ts_ms, out);
  };

  if (holds(EncounterStart{}) || holds(ArenaMatchStart{})) {
    // A start inside an open slice, such as a boss in a keystone run, is part of that slice and
    // opens no new one.
    if (open_) return into_slice();
    return open_slice(holds(EncounterStart{}) ? SliceKind::Raid : SliceKind::Arena, 0, text,
                      start_offset, ts_ms, header_line);
  }
  if (holds(ChallengeModeStart{})) {
    // A keystone start ends whatever was open. It closes at this line's start offset, since the
    // line itself belongs to the new slice.
    close_slice(start_offset, ts_ms, out);
    return open_slice(SliceKind::Keystone, 0, text, start_offset, ts_ms, header_line);
  }
  if (!open_) {
    if (const auto* zone = kind ? std::get_if<ZoneChange>(kind) : nullptr;
        zone && is_battleground_zone(static_cast<int32_t>(zone->zone_id))) {
      return open_slice(SliceKind::Battleground, zone->zone_id, text, start_offset, ts_ms,
                        header_line);
    }
    return to_window(text, start_offset, event);
  }
  if (holds(EncounterEnd{})) {
    // Inside a keystone run this ends just one boss, so the slice goes on; the other kinds close
    // here.
    if (open_->kind == SliceKind::Keystone) return into_slice();
    return close_with_line();
  }
  if (holds(ChallengeModeEnd{})) return close_with_line();
  if (const auto* zone = kind ? std::get_if<ZoneChange>(kind) : nullptr) {
    // A repeated change to the same zone id keeps the battleground open; a different id ends it.
    // Other kinds ignore zone changes.
    if (open_->kind == SliceKind::Battleground && zone->zone_id != open_->zone_id) {
      return close_with_line();
    }
    return into_slice();
  }
  if (holds(ArenaMatchEnd{})) {
    if (open_->kind == SliceKind::Arena || open_->kind == SliceKind::Battleground) {
      return close_with_line();
    }
    return into_slice();
  }
  into_slice();
}

}  // namespace dl::combatlog
