// AppState: the one shared application state, built once at set-up and handed
// to every command and to the shell's handlers. The struct never changes
// after it is built; everything that changes lives in its cells, each with
// its own lock or atomic access (there is no lock around the whole state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cells.hpp"

namespace dl::config {
struct AppConfig;
struct Identity;
}  // namespace dl::config
namespace dl::recorder {
class RecorderBackend;
class MicPreview;
class MicMonitor;
}  // namespace dl::recorder
namespace dl::library {
class LibraryDb;
class StorageBackend;
}  // namespace dl::library
namespace dl::orchestrator {
struct ActiveRecording;
struct ManualRecording;
class ServicePort;
class EnginePort;
}  // namespace dl::orchestrator
namespace dl::records {
struct EncounterDb;
}  // namespace dl::records
namespace dl::cloud {
class TransferSender;  // the sending side of one transfer's control channel
}  // namespace dl::cloud

namespace dl::state {

using runtime::AsyncLocked;
using runtime::Atomic;
using runtime::Locked;
using runtime::ReadWrite;
using runtime::Shared;

struct AppState {
  std::filesystem::path app_data_dir;
  Shared<recorder::RecorderBackend> recorder;
  Shared<library::StorageBackend> storage_backend;
  Locked<library::LibraryDb> db;  // failure text "db lock: {error}"
  AsyncLocked<std::optional<orchestrator::ActiveRecording>> active_recording;
  Locked<std::vector<std::filesystem::path>> log_dirs;
  Locked<std::optional<config::Identity>> player_identity;
  Locked<std::map<std::string, std::shared_ptr<cloud::TransferSender>>> upload_controls;
  Locked<std::map<std::string, std::shared_ptr<cloud::TransferSender>>> download_controls;
  Atomic<std::uint32_t> speed_limit_kbps;
  Locked<std::optional<orchestrator::ManualRecording>> manual_recording;
  Atomic<bool> hide_to_tray_flag;
  // Whether the desktop shows the tray icon now; null counts as shown.
  Atomic<bool> tray_shown;
  Locked<std::shared_ptr<recorder::MicPreview>> mic_preview;  // null: none running
  Locked<std::shared_ptr<recorder::MicMonitor>> mic_monitor;  // null: none running
  Atomic<bool> tailer_flush_requested;
  ReadWrite<records::EncounterDb> encounter_db;          // failure text "encounter_db lock"
  Locked<std::optional<std::int64_t>> abandon_deadline;  // epoch milliseconds
  Locked<std::optional<bool>> advanced_logging_status;   // none: not yet known
  // {recording id, video path} of the recording finished last, manual or not.
  Locked<std::optional<std::pair<std::string, std::string>>> last_finished_recording;
  Atomic<bool> recording_finished_signal;  // raised after a recording was finished
  // The service and the analysis engine as the encounter database reload and
  // the phase commands reach them; both thread-safe, both kept for the run.
  Shared<orchestrator::ServicePort> service;
  Shared<orchestrator::EnginePort> engine;
};

// The cells whose first value comes from the settings: the enabled games' log
// folders in settings order, the identity, the upload speed limit and the
// hide-to-tray choice.
struct SettingsCells {
  Locked<std::vector<std::filesystem::path>> log_dirs;
  Locked<std::optional<config::Identity>> player_identity;
  Atomic<std::uint32_t> speed_limit_kbps;
  Atomic<bool> hide_to_tray_flag;
};
SettingsCells settings_cells(const config::AppConfig& settings);

// The log folders of the enabled games, in the order of `games`.
std::vector<std::filesystem::path> enabled_log_dirs(const config::AppConfig& settings);

}  // namespace dl::state
