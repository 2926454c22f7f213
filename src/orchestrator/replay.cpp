#include "orchestrator/replay.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "combatlog/file_reader.hpp"
#include "combatlog/line.hpp"
#include "combatlog/slice.hpp"
#include "config/config_store.hpp"
#include "library/db.hpp"
#include "log/log.hpp"
#include "orchestrator/activity_rules.hpp"
#include "orchestrator/encounter_db.hpp"
#include "orchestrator/fake_recorder.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/watcher.hpp"
#include "platform/storage/storage.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace dl::orchestrator {

// ---- ReplayClock ---------------------------------------------------------------

ReplayClock::ReplayClock(runtime::WallTime start)
    : steady_start_(runtime::SteadyTime(std::chrono::hours(1))), wall_start_(start) {}

runtime::SteadyTime ReplayClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_start_ + elapsed_;
}

runtime::WallTime ReplayClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + wall_offset_ + elapsed_;
}

runtime::TimerId ReplayClock::schedule(runtime::SteadyTime deadline, std::function<void()> on_due) {
  runtime::TimerId id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (deadline - steady_start_ > elapsed_) elapsed_ = deadline - steady_start_;
  }
  on_due();
  return id;
}

bool ReplayClock::cancel(runtime::TimerId) { return false; }

void ReplayClock::advance_to(runtime::WallTime time) {
  std::lock_guard lock(mutex_);
  const runtime::WallTime base = wall_start_ + wall_offset_;
  if (time - base > elapsed_) elapsed_ = time - base;
}

void ReplayClock::step_wall(runtime::Duration by) {
  std::lock_guard lock(mutex_);
  wall_offset_ += by;
}

// ---- the replay ----------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using combatlog::LogEvent;

constexpr int kSilencePolls = 3'100;  // a little more than the tailer's 600 s of 200 ms polls

class QuietApp final : public AppHandle {
 public:
  Result<void, std::string> emit(std::string_view, std::string) override { return Ok(); }
};

// The date of a time text "M/D HH:MM:SS.mmm" or "M/D/YYYY HH:MM:SS.mmm".
struct LogDate {
  int month = 1;
  int day = 1;
  std::optional<int> year;
};

std::optional<LogDate> parse_log_date(std::string_view time_text) {
  const std::size_t space = time_text.find(' ');
  std::string_view date = time_text.substr(0, space);
  int parts[3] = {0, 0, 0};
  int count = 0;
  while (!date.empty() && count < 3) {
    const std::size_t slash = date.find('/');
    const std::string_view piece = date.substr(0, slash);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[count]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++count;
    date = slash == std::string_view::npos ? std::string_view() : date.substr(slash + 1);
  }
  if (count < 2 || parts[0] < 1 || parts[0] > 12 || parts[1] < 1 || parts[1] > 31) {
    return std::nullopt;
  }
  LogDate out{parts[0], parts[1], std::nullopt};
  if (count == 3) out.year = parts[2];
  return out;
}

// Reads a file line by line keeping only each line's first bytes (enough for
// its time stamp), so that lines of any length take bounded memory.
class LineHeads {
 public:
  explicit LineHeads(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~LineHeads() {
    if (file_ != nullptr) std::fclose(file_);
  }
  LineHeads(const LineHeads&) = delete;
  LineHeads& operator=(const LineHeads&) = delete;

  // The next line's head; false at the end of the file (or a read error).
  bool next(std::string& head) {
    head.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (file_ == nullptr) return any;
        len_ = std::fread(buffer_, 1, sizeof buffer_, file_);
        pos_ = 0;
        if (len_ == 0) return any;
      }
      any = true;
      const char* begin = buffer_ + pos_;
      const void* hit = std::memchr(begin, '\n', len_ - pos_);
      const std::size_t take =
          hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - begin) : len_ - pos_;
      if (head.size() < kHeadBytes) head.append(begin, std::min(take, kHeadBytes - head.size()));
      pos_ += take;
      offset_ += take;
      if (hit) {
        ++pos_;
        ++offset_;
        return true;
      }
    }
  }
  // Bytes consumed so far.
  std::uint64_t offset() const { return offset_; }

 private:
  static constexpr std::size_t kHeadBytes = 40;
  std::FILE* file_;
  char buffer_[65536];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t offset_ = 0;
};

// The first line with a readable time: its date and time of day.
std::optional<std::pair<LogDate, std::uint64_t>> first_line_time(const fs::path& path) {
  LineHeads lines(path);
  std::string head;
  while (lines.next(head)) {
    const auto split = combatlog::split_log_line(head);
    if (!split) continue;
    const auto ms = combatlog::parse_log_time_ms(split->time);
    const auto date = parse_log_date(split->time);
    if (ms && date) return std::make_pair(*date, *ms);
  }
  return std::nullopt;
}

// The epoch time of `ms` of the local day on the given date, in the process's
// time zone (days past the month's end roll over).
std::int64_t local_epoch_ms(int year, int month, int day, std::uint64_t ms) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = static_cast<int>(ms / 3'600'000);
  local.tm_min = static_cast<int>(ms / 60'000 % 60);
  local.tm_sec = static_cast<int>(ms / 1'000 % 60);
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local)) * 1000 +
         static_cast<std::int64_t>(ms % 1000);
}

runtime::WallTime wall_of_ms(std::int64_t ms) {
  return runtime::WallTime(std::chrono::milliseconds(ms));
}

struct Replay {
  ReplayClock& clock;
  Orchestrator& orchestrator;
  int year = 0;  // the date of the line being replayed
  int month = 0;
  int day = 0;
  runtime::WallTime next_tick;
  bool game_closed = false;

  // Takes the date of the line just read: its own year when it has one, else
  // the year so far, moved on when the month falls back (a new year began).
  void take_line_date(const LogDate& date) {
    if (date.year) {
      year = *date.year;
    } else if (date.month < month) {
      ++year;
    }
    month = date.month;
    day = date.day;
  }

  // The wall time of a log time on the current line's date.
  runtime::WallTime wall_of_log_time(std::uint64_t ts) const {
    return wall_of_ms(local_epoch_ms(year, month, day, ts));
  }

  // The clock's ticks every 15 s up to `until`.
  boost::asio::awaitable<void> ticks_until(runtime::WallTime until) {
    while (next_tick <= until) {
      clock.advance_to(next_tick);
      next_tick += 15s;
      LogEvent tick{local_time_of_day_ms(clock.wall_now()), combatlog::Tick{}};
      co_await orchestrator.handle(std::move(tick));
    }
  }

  boost::asio::awaitable<void> feed(LogEvent event) {
    if (event.ts_ms != 0) {
      const runtime::WallTime at = wall_of_log_time(event.ts_ms);
      co_await ticks_until(at);
      clock.advance_to(at);
    }
    if (std::holds_alternative<combatlog::GameClosed>(event.kind)) game_closed = true;
    co_await orchestrator.handle(std::move(event));
  }

  boost::asio::awaitable<void> feed_all(std::vector<LogEvent>& items) {
    for (LogEvent& item : items) co_await feed(std::move(item));
    items.clear();
  }
};

boost::asio::awaitable<Result<void, std::string>> drive(
    ReplayClock& clock, OrchestratorContext context, ResolvedActivityRules rules, fs::path log_path,
    combatlog::ReaderHandles handles, LogDate date,
    std::chrono::system_clock::time_point file_time) {
  Orchestrator orchestrator(std::move(context), std::move(rules));
  Replay replay{clock, orchestrator, *date.year, date.month, date.day, clock.wall_now() + 15s};

  const fs::path folder = log_path.parent_path();
  LogEvent flavour{0,
                   combatlog::Flavour{folder.empty() ? std::string("other")
                                                     : config::game_flavor_from_log_dir(folder)}};
  co_await replay.feed(std::move(flavour));

  fs::path slice_dir;
  if (auto dir = combatlog::private_slice_dir()) slice_dir = *dir;
  std::vector<LogEvent> items;
  auto opened =
      combatlog::CombatLogFileReader::open(log_path, handles, slice_dir, file_time, items,
                                           combatlog::CombatLogFileReader::Start::Beginning);
  if (!opened) co_return Err(std::move(opened).error());
  std::unique_ptr<combatlog::CombatLogFileReader> reader = std::move(*opened);
  co_await replay.feed_all(items);

  // A second reader of the same bytes follows the tailer's reader line by
  // line and gives each line's own date.
  LineHeads dates(log_path);
  std::string head;
  auto take_date = [&] {
    while (dates.offset() < reader->position() && dates.next(head)) {
    }
    if (const auto split = combatlog::split_log_line(head)) {
      if (auto line_date = parse_log_date(split->time)) replay.take_line_date(*line_date);
    }
  };
  for (;;) {
    auto step = reader->poll(items);
    if (!step) co_return Err(std::move(step).error());
    if (*step == combatlog::CombatLogFileReader::Step::Line) take_date();
    co_await replay.feed_all(items);
    if (*step != combatlog::CombatLogFileReader::Step::Line) break;
  }
  // The whole file is read: a last line without its newline is a line too.
  if (reader->finish_line(items)) {
    take_date();
    co_await replay.feed_all(items);
  }
  // The log has ended: it falls silent, 200 ms per poll, with the clock ticking on.
  for (int poll = 0; poll < kSilencePolls && !replay.game_closed; ++poll) {
    const runtime::WallTime later = clock.wall_now() + 200ms;
    co_await replay.ticks_until(later);
    clock.advance_to(later);
    auto step = reader->poll(items);
    if (!step) co_return Err(std::move(step).error());
    co_await replay.feed_all(items);
    if (*step == combatlog::CombatLogFileReader::Step::SwitchFile) break;
  }
  if (!replay.game_closed) {
    // The tailer stopped following the file: the game counts as closed.
    co_await replay.feed(LogEvent{0, combatlog::GameClosed{}});
  }
  // One more poll answers a flush an aborted recording asked for.
  auto step = reader->poll(items);
  if (!step) co_return Err(std::move(step).error());
  co_await replay.feed_all(items);
  co_return Ok();
}

}  // namespace

Result<void, std::string> replay_combat_log(const ReplayOptions& options,
                                            const std::function<void(const std::string&)>& report) {
  const fs::path& log_path = options.log_path;
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Err(fmt::format("cannot read {}", log_path.string()));
  }
  const auto first = first_line_time(log_path);
  if (!first) return Err(fmt::format("{} has no line with a readable time", log_path.string()));
  const std::time_t mtime = st.st_mtime;
  std::tm file_local{};
  localtime_r(&mtime, &file_local);
  // A log without years ends in the year it was last written; it began in
  // the year before when its first month lies after that month.
  int year = file_local.tm_year + 1900;
  if (first->first.month > file_local.tm_mon + 1) --year;
  year = first->first.year.value_or(year);
  LogDate date = first->first;
  date.year = year;
  ReplayClock clock(wall_of_ms(local_epoch_ms(year, date.month, date.day, first->second)));

  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  auto opened = library::open_library_db(options.data_dir / "library.db");
  if (!opened) return Err("library: " + opened.error().message);
  auto library = std::make_shared<runtime::PoisonableMutex<library::LibraryDb>>();
  {
    auto guard = library->lock();
    // A new cell is never poisoned.
    (*guard)->connection = std::move((*opened)->connection);
    (*guard)->revision.store((*opened)->revision.load());
  }

  const fs::path config_path = options.data_dir / "config.toml";
  const fs::path recordings_dir = options.data_dir / "recordings";
  const auto read_settings = [config_path, recordings_dir] {
    config::AppConfig settings = config::read_config(config_path);
    settings.recordings_dir = recordings_dir;
    return settings;
  };
  auto encounter_db =
      runtime::make_read_write(load_encounter_db(options.data_dir / kEncounterDbFileName));

  combatlog::WatchedLogDirs watched;
  watched.set({log_path.parent_path()});
  combatlog::DetectedIdentity identity;
  std::atomic<bool> flush_requested{false};
  QuietApp app;

  OrchestratorContext context{clock};
  context.app = &app;
  context.data_dir = options.data_dir;
  context.read_settings = read_settings;
  context.settings_revision = [] { return config::config_revision(); };
  context.service_clock_offset_ms = [] { return std::int64_t{0}; };
  context.game_running = [] { return true; };
  context.library = library;
  context.encounter_db = encounter_db;
  context.recorder = std::make_shared<FakeRecorder>(recordings_dir, clock);
  context.active_recording = runtime::make_async_locked(std::optional<ActiveRecording>());
  context.advanced_logging = runtime::make_locked(std::optional<bool>());
  context.abandon_deadline = runtime::make_locked(std::optional<std::int64_t>());
  context.pending_flush = runtime::make_locked(std::optional<PendingFlush>());
  context.flush_requested = &flush_requested;
  context.local_player = [&identity]() -> std::optional<std::string> {
    if (auto who = identity.get()) return who->name;
    return std::nullopt;
  };
  context.report = report;

  const ResolvedActivityRules rules =
      build_activity_rules(read_settings(), *encounter_db, "retail");
  auto runtime = runtime::Runtime::start({.worker_threads = 2});
  if (!runtime) return Err(std::string("cannot start the runtime"));
  combatlog::ReaderHandles handles{watched, identity, flush_requested};
  const auto file_time = std::chrono::system_clock::from_time_t(mtime);
  return (*runtime)->block_on(
      drive(clock, std::move(context), rules, log_path, handles, date, file_time));
}

}  // namespace dl::orchestrator
