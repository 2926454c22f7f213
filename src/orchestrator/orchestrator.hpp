// The auto-recording orchestrator: the one task that reads the event channel
// fed by the combat-log tailer, the game-exit watcher and the clock, keeps
// the activity rules current, runs the activity state machine and carries
// out its Start and Finish actions (library rows, the recorder backend, the
// combat-log slice beside the video and its post-processing).
//
// Messages are handled strictly one after another: a message, with all its
// actions and waits (overrun, backend start and stop), is done before the
// next is read. Every wait and every time read goes through the given clock.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "combatlog/event.hpp"
#include "config/records.hpp"
#include "orchestrator/activity.hpp"
#include "records/encounter_db.hpp"
#include "records/library.hpp"
#include "runtime/cells.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace dl::library {
struct LibraryDb;
struct PullDetails;
struct EncounterPhases;
}  // namespace dl::library
namespace dl::combatlog {
class OpenSliceSpan;
struct PostProcessResult;
}  // namespace dl::combatlog
namespace dl::platform::storage {
class Volumes;
}
namespace dl::recorder {
class RecorderBackend;
}

namespace dl::orchestrator {

// One channel message: the event with its log time (ms of the local day; the
// local time of day for a Tick; 0 when the event carries no time).
using TimedLogEvent = combatlog::LogEvent;

// The channel holds at most this many messages; senders wait while it is full.
inline constexpr std::size_t kEventChannelCapacity = 128;

// An aborted recording waiting for the tailer's flushed slice.
struct PendingFlush {
  std::string recording_id;
  std::string video_path;
};

// The log facts handed to the analysis with a recording.
struct LogFacts {
  std::string log_path;
  std::uint64_t log_pre = 0;
  std::uint64_t log_start = 0;
  std::uint64_t log_end = 0;
};

// The analysis queries: event tables of a finished recording, built on a
// thread of their own. Implemented by the analysis module.
class AnalysisPort {
 public:
  virtual ~AnalysisPort() = default;
  // Starts the conversion of the recording's slice detached; returns at once.
  virtual void spawn_analysis(const records::LibraryRecording& row,
                              std::optional<LogFacts> log_facts) = 0;
  // Whether both event-table files of the video exist.
  virtual bool analysis_files_exist(const std::string& video_path) = 0;
};

// What the orchestrator reports of its actions, one line each: start, stop,
// discard, finalise (for tools that replay a log).
using ActionReporter = std::function<void(const std::string& line)>;

// Everything the orchestrator shares with the application. The cells are the
// application state's; the references must outlive the task.
struct OrchestratorContext {
  runtime::Clock& clock;
  AppHandle* app = nullptr;  // events to the windows; null: dropped
  std::filesystem::path data_dir;
  bool analysis_flag = false;
  // Reads the whole settings record (read_config of "config.toml").
  std::function<config::AppConfig()> read_settings;
  // The settings revision counter (config_revision).
  std::function<std::uint64_t()> settings_revision;
  // The service clock offset in ms (0 until synchronised).
  std::function<std::int64_t()> service_clock_offset_ms;
  // Whether the game's process runs.
  std::function<bool()> game_running;
  platform::storage::Volumes* volumes = nullptr;  // null: the system's

  runtime::Locked<library::LibraryDb> library;
  runtime::ReadWrite<records::EncounterDb> encounter_db;
  std::shared_ptr<recorder::RecorderBackend> recorder;
  runtime::AsyncLocked<std::optional<ActiveRecording>> active_recording;
  // The recording the user started by hand; null: none can run.
  runtime::Locked<std::optional<ManualRecording>> manual_recording;
  runtime::Locked<std::optional<bool>> advanced_logging;          // none: not yet known
  runtime::Locked<std::optional<std::int64_t>> abandon_deadline;  // epoch ms
  runtime::Locked<std::optional<PendingFlush>> pending_flush;
  std::atomic<bool>* flush_requested = nullptr;  // the tailer's flag
  // The local player's name as the tailer detected it.
  std::function<std::optional<std::string>()> local_player;

  // Where the tailer's open slice begins; null: not known.
  const combatlog::OpenSliceSpan* open_slice = nullptr;

  AnalysisPort* analysis = nullptr;  // null: no analysis
  // Makes the video's thumbnail (video path, lead-in ms, duration s); null: none.
  std::function<void(const std::string&, std::optional<std::int64_t>, std::uint64_t)> thumbnail;
  // Finishes the video of row `id` that a refused folder kept from its
  // finishing (row id, video path, lead-in ms, duration s): the plain MP4
  // and the thumbnail it lacks; null: nothing.
  std::function<void(const std::string&, const std::string&, std::optional<std::int64_t>,
                     std::uint64_t)>
      finish_video;
  ActionReporter report;  // null: nothing reported
};

// The orchestrator's own state and its per-message step. Only one task may
// use an object at a time.
class Orchestrator {
 public:
  // Reads the settings once; the tracker starts idle with `initial_rules`.
  Orchestrator(OrchestratorContext context, ResolvedActivityRules initial_rules);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Handles one message to its end, including every action and wait. Never
  // fails: errors are logged and dropped.
  boost::asio::awaitable<void> handle(TimedLogEvent message);

  // The messages waiting behind the one being handled (taken from the
  // channel ahead of their turn, handled in order later): a pull whose end
  // they hold and that would be discarded as too short is not recorded at
  // all. None set: every pull records.
  void see_ahead(std::function<const std::deque<TimedLogEvent>&()> ahead);

  const TrackedActivity& tracker() const;
  const std::string& flavour() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// At the app's exit (any thread): row writes the library has not taken yet
// are tried once more, then kept in the data folder for the next start.
void keep_waiting_row_writes();

// The task body: handles messages until every sender is gone, then ends
// (a tracked activity is left as it is).
boost::asio::awaitable<void> run_auto_record_orchestrator(
    runtime::mpsc::Receiver<TimedLogEvent> events, OrchestratorContext context,
    ResolvedActivityRules initial_rules);

// The pull's records of a post-processed slice, as the library stores them.
library::PullDetails pull_details(const std::string& id,
                                  const combatlog::PostProcessResult& result);
// A recording that began inside its pull (a negative `lead_in_ms`: the app
// started while the pull ran) keeps only the deaths, interrupts and boss
// kills from its video's first frame on; any other lead-in keeps them all.
void keep_recorded_part(combatlog::PostProcessResult& result,
                        std::optional<std::int64_t> lead_in_ms);
// The phase facts of the encounter database for the stored spans.
library::EncounterPhases encounter_phases(const records::EncounterDb& db);

}  // namespace dl::orchestrator
