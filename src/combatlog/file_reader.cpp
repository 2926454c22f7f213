#include "combatlog/file_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"
#include "combatlog/line.hpp"
#include "combatlog/slice.hpp"
#include "log/log.hpp"

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "dusklanterns::combatlog";
constexpr uint64_t kReadFromStartMaxBytes = 10'485'760;
constexpr auto kReadFromStartMaxAge = std::chrono::seconds(300);
constexpr size_t kPendingLimit = 1'048'576;
constexpr uint64_t kVersionWindow = 16'777'216;
constexpr uint32_t kPollsPerFileCheck = 5;
constexpr uint64_t kIdlePollsBeforeSearch = 50;
constexpr uint32_t kPollsPerIdleReport = 75;

std::string errno_text(const char* what, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void log_event_line(const LogEvent& event) {
  if (const auto* e = std::get_if<EncounterStart>(&event.kind)) {
    DL_INFO(kTarget, "combat log: ENCOUNTER_START '{}' (difficulty {})", e->encounter_name,
            e->difficulty_id);
  } else if (const auto* end = std::get_if<EncounterEnd>(&event.kind)) {
    DL_INFO(kTarget, "combat log: ENCOUNTER_END (success={})", end->success);
  } else if (const auto* cm = std::get_if<ChallengeModeStart>(&event.kind)) {
    DL_INFO(kTarget, "combat log: CHALLENGE_MODE_START '{}' +{}", cm->zone_name,
            cm->keystone_level);
  } else if (const auto* cme = std::get_if<ChallengeModeEnd>(&event.kind)) {
    DL_INFO(kTarget, "combat log: CHALLENGE_MODE_END (success={})", cme->success);
  }
}

}  // namespace

WatchedLogDirs::WatchedLogDirs() : cell_(runtime::make_locked(std::vector<fs::path>())) {}
WatchedLogDirs::WatchedLogDirs(runtime::Locked<std::vector<fs::path>> cell)
    : cell_(std::move(cell)) {}
std::vector<fs::path> WatchedLogDirs::copy() const {
  auto guard = cell_->lock();
  if (!guard) return {};
  return **guard;
}
void WatchedLogDirs::set(std::vector<fs::path> dirs) {
  if (auto guard = cell_->lock()) **guard = std::move(dirs);
}

DetectedIdentity::DetectedIdentity() : cell_(runtime::make_locked(std::optional<Identity>())) {}
DetectedIdentity::DetectedIdentity(runtime::Locked<std::optional<Identity>> cell)
    : cell_(std::move(cell)) {}
std::optional<Identity> DetectedIdentity::get() const {
  auto guard = cell_->lock();
  if (!guard) return std::nullopt;
  return **guard;
}
void DetectedIdentity::set(std::optional<Identity> identity) {
  if (auto guard = cell_->lock()) **guard = std::move(identity);
}

std::optional<SliceInProgress> OpenSliceSpan::get() const {
  std::lock_guard lock(mutex_);
  return span_;
}
void OpenSliceSpan::set(std::optional<SliceInProgress> span) {
  std::lock_guard lock(mutex_);
  span_ = std::move(span);
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  // Integer part and fraction digits of ns / unit, trailing zeros dropped.
  auto decimal = [](uint64_t value, uint64_t unit, int digits, std::string_view suffix) {
    std::string text = fmt::format("{}", value / unit);
    std::string fraction = fmt::format("{:0{}}", value % unit, digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + std::string(suffix);
  };
  if (ns >= 1'000'000'000) return decimal(ns, 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns, 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns, 1'000, 3, "\u00B5s");
  return fmt::format("{}ns", ns);
}

std::optional<std::string> read_log_version(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t from = size > kVersionWindow ? size - kVersionWindow : 0;
    ok = ::lseek(fd, static_cast<off_t>(from), SEEK_SET) >= 0;
    char chunk[65536];
    while (ok) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      bytes.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  const size_t hit = bytes.rfind("COMBAT_LOG_VERSION");
  if (hit == std::string::npos) return std::nullopt;
  const size_t begin = bytes.rfind('\n', hit);
  const size_t line_start = begin == std::string::npos ? 0 : begin + 1;
  size_t line_end = bytes.find('\n', hit);
  if (line_end == std::string::npos) line_end = bytes.size();
  std::string line =
      utf8_lossy(std::string_view(bytes).substr(line_start, line_end - line_start));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::optional<fs::path> newest_combat_log_file(const std::vector<fs::path>& dirs) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = utf8_lossy(it->path().filename().native());
      if (name.size() <= 11 || !name.starts_with("WoWCombatLog") || !name.ends_with(".txt")) {
        continue;
      }
      std::error_code time_ec;
      const auto time = it->last_write_time(time_ec);
      if (time_ec) continue;
      if (!best || time > best_time) {
        best = dir / it->path().filename();
        best_time = time;
      }
    }
  }
  return best;
}

CombatLogFileReader::CombatLogFileReader(fs::path path, int fd, const ReaderHandles& handles,
                                         fs::path slice_dir)
    : path_(std::move(path)),
      fd_(fd),
      handles_(handles),
      buffer_(8192),
      slices_(std::make_unique<SliceCutter>(path_.string(), std::move(slice_dir))) {}

CombatLogFileReader::~CombatLogFileReader() {
  if (fd_ >= 0) ::close(fd_);
  if (handles_.open_slice != nullptr && published_) handles_.open_slice->set(std::nullopt);
}

Result<std::unique_ptr<CombatLogFileReader>, std::string> CombatLogFileReader::open(
    const fs::path& path, const ReaderHandles& handles, fs::path slice_dir,
    std::chrono::system_clock::time_point now, std::vector<LogEvent>& out, Start start,
    std::optional<std::chrono::system_clock::time_point> followed_before) {
  std::vector<fs::path> snapshot = handles.watched_log_dirs.copy();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno_text("cannot open", path, errno));
  std::unique_ptr<CombatLogFileReader> reader(
      new CombatLogFileReader(path, fd, handles, std::move(slice_dir)));
  reader->folder_snapshot_ = std::move(snapshot);

  uint64_t size = 0;
  std::chrono::nanoseconds age{0};
  // A file last written before the files followed until now is no new log:
  // its lines are old.
  bool older = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
    const auto modified = modified_time(st);
    reader->opened_last_write_ = modified;
    if (now > modified) age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
    older = followed_before && modified < *followed_before;
  }
  if (start == Start::Beginning ||
      (size <= kReadFromStartMaxBytes && age <= kReadFromStartMaxAge && !older)) {
    DL_INFO(kTarget, "combat log: watching {} (reading from start, {} bytes, age {})",
            path.string(), size, format_duration(age));
  } else {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return Err(errno_text("cannot seek", path, errno));
    reader->position_ = static_cast<uint64_t>(end);
    DL_INFO(kTarget, "combat log: watching {} (tailing from EOF, {} bytes, age {})", path.string(),
            size, format_duration(age));
  }

  reader->header_line_ = read_log_version(path);
  if (reader->header_line_) {
    if (const auto advanced = parse_log_header(*reader->header_line_)) {
      out.push_back(LogEvent{0, AdvancedLogging{*advanced}});
    }
  }
  handles.detected_identity.set(std::nullopt);
  return reader;
}

Result<CombatLogFileReader::Step, std::string> CombatLogFileReader::poll(
    std::vector<LogEvent>& out) {
  // Read up to and including the next newline, or to the current end. Bytes
  // past the pending limit are counted, not kept.
  uint64_t read_count = 0;
  bool newline = false;
  size_t overflow = 0;  // bytes of a line being dropped, 0 when none
  while (!newline) {
    if (buffer_pos_ == buffer_len_) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(errno_text("cannot read", path_, errno));
      if (n == 0) break;
      buffer_pos_ = 0;
      buffer_len_ = static_cast<size_t>(n);
    }
    const char* begin = buffer_.data() + buffer_pos_;
    const size_t available = buffer_len_ - buffer_pos_;
    const void* hit = std::memchr(begin, '\n', available);
    const size_t take =
        hit ? static_cast<size_t>(static_cast<const char*>(hit) - begin) + 1 : available;
    newline = hit != nullptr;
    if (overflow == 0 && pending_.size() + take > kPendingLimit) {
      overflow = pending_.size();
      pending_.clear();
    }
    if (overflow) {
      overflow += take;
    } else {
      pending_.append(begin, take);
    }
    buffer_pos_ += take;
    read_count += take;
  }
  position_ += read_count;

  if (overflow) {
    DL_WARN(kTarget, "combat log: dropping {} bytes of an unterminated line", overflow);
    pending_.clear();
    return handle_idle(out);
  }
  if (read_count > 0 && newline) {
    handle_line(out);
    return Step::Line;
  }
  return handle_idle(out);
}

void CombatLogFileReader::handle_line(std::vector<LogEvent>& out) {
  std::string text = utf8_lossy(pending_);
  const uint64_t end_offset = position_;
  const uint64_t start_offset = position_ - pending_.size();
  pending_.clear();
  idle_polls_ = 0;
  polls_since_file_check_ = 0;
  polls_since_idle_report_ = 0;
  silence_reported_ = false;
  orphan_polls_.reset();  // the carried slice goes on in this file
  ++lines_read_;
  if (!live_reported_) {
    live_reported_ = true;
    DL_INFO(kTarget, "combat log: receiving lines — logging is live");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }

  if (const auto advanced = parse_log_header(text)) {
    header_line_ = text;
    out.push_back(LogEvent{0, AdvancedLogging{*advanced}});
  }
  if (text.size() >= 7 && text.find("Player-") != std::string::npos &&
      !handles_.detected_identity.get()) {
    if (auto identity = detect_local_player(text)) {
      DL_INFO(kTarget, "combat log: local player detected — {}{}", identity->name,
              identity->realm ? "-" + *identity->realm : std::string());
      handles_.detected_identity.set(std::move(identity));
    }
  }
  if (handles_.tailer_flush_requested.load()) {
    handles_.tailer_flush_requested.store(false);
    // The slice ends before this line, which is not part of it.
    slices_->answer_flush(start_offset, out);
  }
  std::optional<LogEvent> event = classify_log_line(text);
  const auto header = header_line_ ? std::optional<std::string_view>(*header_line_) : std::nullopt;
  slices_->on_line(text, start_offset, end_offset, event, header, out);
  if (event) {
    if (slices_->open_slice() && slices_->open_slice()->log_start == start_offset) {
      opened_at_ms_ = event->ts_ms;
    }
    publish_open_slice();
    log_event_line(*event);
    out.push_back(std::move(*event));
  } else {
    publish_open_slice();
  }
}

void CombatLogFileReader::publish_open_slice() {
  if (handles_.open_slice == nullptr) return;
  std::optional<SliceInProgress> span;
  if (const auto& open = slices_->open_slice(); open && !open->from_other_file) {
    span = SliceInProgress{path_.string(), open->log_pre, open->log_start, opened_at_ms_};
  }
  if (span == published_) return;
  published_ = span;
  handles_.open_slice->set(std::move(span));
}

CombatLogFileReader::Step CombatLogFileReader::handle_idle(std::vector<LogEvent>& out) {
  ++idle_polls_;
  ++polls_since_file_check_;
  ++polls_since_idle_report_;
  const uint64_t handled_end = position_ - pending_.size();

  if (handles_.tailer_flush_requested.load()) {
    handles_.tailer_flush_requested.store(false);
    slices_->answer_flush(handled_end, out);
    publish_open_slice();
  }

  if (polls_since_file_check_ >= kPollsPerFileCheck) {
    polls_since_file_check_ = 0;
    const std::vector<fs::path> dirs = handles_.watched_log_dirs.copy();
    if (dirs != folder_snapshot_) {
      // A new folder list that still leads to this file keeps the position:
      // reopening would read its recent lines again.
      const auto newest = newest_combat_log_file(dirs);
      if (!newest || newest->lexically_normal() != path_.lexically_normal()) {
        return Step::SwitchFile;
      }
      folder_snapshot_ = dirs;
    }
    struct stat st {};
    const bool present = ::stat(path_.c_str(), &st) == 0;
    if (!present && errno == ENOENT) {
      // Removed (or renamed) while quiet: no more lines come through its
      // name. A pull it held gets a while for a new log to go on with it.
      slice_goes_on_ = true;
      if (slices_->open_slice() && !orphan_polls_) {
        orphan_polls_ = kOrphanedSlicePolls;
        DL_INFO(kTarget,
                "combat log: {} was removed during a pull — the pull ends unless a new log "
                "goes on with it within {} s",
                path_.string(), kOrphanedSlicePolls / 5);
      }
      return Step::SwitchFile;
    }
    if (present && static_cast<uint64_t>(st.st_size) < position_) {
      DL_WARN(kTarget, "combat log: {} shrank below {} bytes — reopening", path_.string(),
              position_);
      slice_goes_on_ = true;
      return Step::SwitchFile;
    }
    if (idle_polls_ >= kIdlePollsBeforeSearch) {
      const auto newest = newest_combat_log_file(dirs);
      if (!newest || *newest != path_) {
        // A newer file took over from this one, which the game has finished.
        if (present && newest) finish_line(out);
        slice_goes_on_ = true;
        return Step::SwitchFile;
      }
    }
  }

  if (polls_since_idle_report_ >= kPollsPerIdleReport) {
    polls_since_idle_report_ = 0;
    struct stat st {};
    const uint64_t size = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    DL_DEBUG(kTarget, "combat log: idle — {} lines read, pos {}/{} bytes ({} behind) in {}",
             lines_read_, position_, size, size > position_ ? size - position_ : 0, path_.string());
  }

  if (orphan_polls_ && --*orphan_polls_ == 0) {
    orphan_polls_.reset();
    end_orphaned_slice(*slices_, position_, out);
    publish_open_slice();
  }

  if (idle_polls_ >= silence_threshold_ && !silence_reported_) {
    // Nothing came for 600 s: a line still without its newline is finished.
    finish_line(out);
    silence_reported_ = true;
    DL_INFO(kTarget, "combat log: silent ~{}s — backstop stop of a stuck recording", 600);
    slices_->close_without_line(position_, out);
    publish_open_slice();
    out.push_back(LogEvent{0, GameClosed{}});
  }
  return Step::Idle;
}

bool CombatLogFileReader::finish_line(std::vector<LogEvent>& out) {
  if (pending_.empty()) return false;
  handle_line(out);
  return true;
}

void CombatLogFileReader::carry_on(OpenSlice slice, std::optional<uint64_t> orphan_polls) {
  slices_->carry_on(std::move(slice));
  orphan_polls_ = orphan_polls;
}

void end_orphaned_slice(SliceCutter& slices, uint64_t log_end, std::vector<LogEvent>& out) {
  DL_INFO(kTarget, "combat log: no log went on with the pull of a removed one — ending it");
  slices.close_without_line(log_end, out);
  out.push_back(LogEvent{0, GameClosed{}});
}

std::optional<OpenSlice> CombatLogFileReader::take_carried_slice() {
  if (!slice_goes_on_) return std::nullopt;
  return slices_->take_open_slice();
}

std::optional<std::chrono::system_clock::time_point> CombatLogFileReader::last_write_time() const {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) return modified_time(st);
  return opened_last_write_;
}

}  // namespace dl::combatlog
