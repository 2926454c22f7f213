#include "combatlog/tailer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "combatlog/slice.hpp"
#include "config/config_store.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTarget = "dusklanterns::combatlog";
constexpr uint64_t kSilencePolls = 3000;  // 600 s of 200 ms polls

// ["C:\\Logs", "D:\\x"]: the folder list as the waiting line shows it.
std::string quoted_path_list(const std::vector<fs::path>& dirs) {
  std::string out = "[";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (const char c : dirs[i].string()) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

fs::path slice_dir_of(const TailerContext& context) {
  if (!context.slice_dir.empty()) return context.slice_dir;
  auto dir = private_slice_dir();
  if (!dir) {
    DL_WARN(kTarget, "combat-log save: {}", dir.error());
    return {};
  }
  return *dir;
}

// Sends every item in order; false when the channel is closed.
boost::asio::awaitable<bool> send_all(TailerContext& context, std::vector<LogEvent>& items) {
  for (LogEvent& item : items) {
    auto sent = co_await context.events.send(std::move(item));
    if (!sent) co_return false;
  }
  items.clear();
  co_return true;
}

// While no file follows a vanished one: a flush request closes the slice
// carried over; a pull whose log was removed ends once no new log went on
// with it in time, and any other after 600 s without a line (the silence
// backstop; a recording would stay open for good otherwise). False when the
// channel is closed.
boost::asio::awaitable<bool> wait_without_file(TailerContext& context, Handover& handover,
                                               std::chrono::milliseconds pause) {
  co_await runtime::sleep_for(context.clock, pause);
  const auto polls = static_cast<uint64_t>(pause / 200ms);
  bool orphan_over = false;
  if (handover.orphan_polls) {
    *handover.orphan_polls = *handover.orphan_polls > polls ? *handover.orphan_polls - polls : 0;
    orphan_over = *handover.orphan_polls == 0;
  }
  bool silent = false;
  if (handover.quiet_polls) {
    *handover.quiet_polls += polls;
    silent = *handover.quiet_polls >= kSilencePolls && !orphan_over;
  }
  const bool flush = context.tailer_flush_requested.load() && handover.open_slice;
  if (!flush && !silent && !orphan_over) co_return true;
  std::vector<LogEvent> items;
  if (flush) context.tailer_flush_requested.store(false);
  if (silent) DL_INFO(kTarget, "combat log: silent ~{}s — backstop stop of a stuck recording", 600);
  SliceCutter cutter(std::string(), slice_dir_of(context));
  if (handover.open_slice) {
    cutter.carry_on(std::move(*handover.open_slice));
    handover.open_slice.reset();
  }
  if (orphan_over) {
    handover.orphan_polls.reset();
    handover.quiet_polls.reset();
    end_orphaned_slice(cutter, 0, items);
  } else {
    cutter.close_without_line(0, items);
  }
  if (silent) {
    items.push_back(LogEvent{0, GameClosed{}});
    handover.quiet_polls.reset();
  }
  co_return co_await send_all(context, items);
}

using OpenResult = Result<std::unique_ptr<CombatLogFileReader>, std::string>;
struct Opened {
  OpenResult reader;
  std::vector<LogEvent> items;
};

}  // namespace

boost::asio::awaitable<TailOutcome> tail_combat_log_file(fs::path path, TailerContext& context,
                                                         Handover& handover) {
  ReaderHandles handles{context.watched_log_dirs, context.detected_identity,
                        context.tailer_flush_requested, context.open_slice};
  const auto now =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(context.clock.wall_now());
  auto open = [path, handles, dir = slice_dir_of(context), now, before = handover.last_write]() {
    Opened opened{Err(std::string()), {}};
    opened.reader = CombatLogFileReader::open(path, handles, dir, now, opened.items,
                                              CombatLogFileReader::Start::Auto, before);
    return opened;
  };

  std::optional<Opened> opened;
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    auto job = co_await rt->spawn_blocking(open);
    if (!job) co_return TailOutcome{TailOutcome::Kind::Error, "the opening job failed"};
    opened.emplace(std::move(*job));
  } else {
    opened.emplace(open());
  }
  if (!opened->reader) {
    co_return TailOutcome{TailOutcome::Kind::Error, std::move(opened->reader).error()};
  }
  std::unique_ptr<CombatLogFileReader> reader = std::move(*opened->reader);
  handover.quiet_polls.reset();
  if (handover.open_slice) {
    reader->carry_on(std::move(*handover.open_slice), handover.orphan_polls);
    handover.open_slice.reset();
  }
  handover.orphan_polls.reset();
  // Every way out of the file records its last write for the next opening.
  auto leave = [&](TailOutcome outcome) {
    if (const auto written = reader->last_write_time();
        written && (!handover.last_write || *written > *handover.last_write)) {
      handover.last_write = *written;
    }
    return outcome;
  };
  std::vector<LogEvent> items = std::move(opened->items);
  if (!co_await send_all(context, items))
    co_return leave(TailOutcome{TailOutcome::Kind::ChannelClosed, {}});

  for (;;) {
    auto step = reader->poll(items);
    if (!step) co_return leave(TailOutcome{TailOutcome::Kind::Error, std::move(step).error()});
    if (!co_await send_all(context, items)) {
      co_return leave(TailOutcome{TailOutcome::Kind::ChannelClosed, {}});
    }
    switch (*step) {
      case CombatLogFileReader::Step::Line:
        break;
      case CombatLogFileReader::Step::Idle:
        co_await runtime::sleep_for(context.clock, 200ms);
        break;
      case CombatLogFileReader::Step::SwitchFile:
        handover.orphan_polls = reader->orphan_polls();
        handover.open_slice = reader->take_carried_slice();
        handover.quiet_polls = reader->quiet_polls();
        co_return leave(TailOutcome{TailOutcome::Kind::SwitchFile, {}});
    }
  }
}

boost::asio::awaitable<void> run_combat_log_tailer(TailerContext context) {
  bool waiting_logged = false;
  Handover handover;
  for (;;) {
    const std::vector<fs::path> dirs = context.watched_log_dirs.copy();
    if (dirs.empty()) {
      co_await runtime::sleep_for(context.clock, 2s);
      continue;
    }
    const std::optional<fs::path> file = newest_combat_log_file(dirs);
    if (!file) {
      if (!waiting_logged) {
        DL_INFO(kTarget,
                "combat log: waiting for a WoWCombatLog*.txt to appear in {} (created when you "
                "start logging)…",
                quoted_path_list(dirs));
        waiting_logged = true;
      }
      if (!co_await wait_without_file(context, handover, 3s)) co_return;
      continue;
    }
    waiting_logged = false;
    const fs::path folder = file->parent_path();
    std::string flavour = context.flavour_of ? context.flavour_of(folder) : std::string();
    if (flavour.empty()) {
      flavour = folder.empty() ? "other" : config::game_flavor_from_log_dir(folder);
    }
    // Named, not a temporary: g++ 12 mishandles temporaries inside co_await.
    LogEvent flavour_event{0, Flavour{std::move(flavour)}};
    auto sent = co_await context.events.send(std::move(flavour_event));
    if (!sent) co_return;

    const TailOutcome outcome = co_await tail_combat_log_file(*file, context, handover);
    switch (outcome.kind) {
      case TailOutcome::Kind::ChannelClosed:
        DL_INFO(kTarget, "combat log tailer: channel closed, stopping");
        co_return;
      case TailOutcome::Kind::SwitchFile:
        break;
      case TailOutcome::Kind::Error:
        DL_WARN(kTarget, "combat log tailer error: {} — retrying in 5 s", outcome.error);
        co_await runtime::sleep_for(context.clock, 5s);
        break;
    }
  }
}

}  // namespace dl::combatlog
