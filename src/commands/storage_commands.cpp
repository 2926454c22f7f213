// Storage commands: what the recordings take, how it splits over the kinds of
// content, how full the volume is, and the cap-based cleanup by hand.
#include "commands/storage_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "commands/export_dialog.hpp"
#include "commands/folder_dialog.hpp"
#include "commands/folder_paths.hpp"
#include "commands/folder_rules.hpp"
#include "config/config_store.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "library/cleanup.hpp"
#include "library/db.hpp"
#include "library/db_scans.hpp"
#include "library/folder.hpp"
#include "library/game_install.hpp"
#include "library/storage.hpp"
#include "platform/storage/storage.hpp"
#include "records/command_results.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

const json::RecordDesc& describe(const StorageCategory*) {
  using S = StorageCategory;
  static const auto desc = json::Record<S>("StorageCategory")
                               .required("category", &S::category)
                               .required("size_bytes", &S::size_bytes)
                               .required("count", &S::count)
                               .done();
  return desc;
}

const json::RecordDesc& describe(const StorageCleanupItem*) {
  using S = StorageCleanupItem;
  static const auto desc = json::Record<S>("StorageCleanupItem")
                               .required("id", &S::id)
                               .required("title", &S::title)
                               .required("content_type", &S::content_type)
                               .required("started_at", &S::started_at)
                               .required("size_bytes", &S::size_bytes)
                               .done();
  return desc;
}

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kGb = 1'000'000'000;

std::atomic<platform::storage::Volumes*> g_volumes{nullptr};

platform::storage::Volumes& volumes() {
  platform::storage::Volumes* set = g_volumes.load();
  return set ? *set : platform::storage::system_volumes();
}

// The last recordings folder whose drive kind was asked, with the answer.
struct MediaMemo {
  std::mutex mutex;
  std::optional<fs::path> folder;  // guarded by mutex
  records::MediaType type = records::MediaType::Unknown;
};
MediaMemo& media_memo() {
  static MediaMemo memo;
  return memo;
}

config::AppConfig settings_of(const state::AppState& state) {
  return config::read_config(state.app_data_dir / "config.toml");
}

// The recording's size from the usage map: the total under the stem of its
// file's name; 0 without a path, a name that is not text or no entry.
std::uint64_t recording_size(const library::UsageMap& sizes,
                             const std::optional<std::string>& file_path) {
  if (!file_path) return 0;
  const std::string name = fs::path(*file_path).filename().string();
  if (!is_valid_utf8(name)) return 0;
  auto found = sizes.find(library::recording_stem(name));
  return found == sizes.end() ? 0 : found->second;
}

Outcome db_lock_failure() { return encode(CommandError::backend("db lock")); }

// Reads the required `capGb` argument.
Result<std::uint32_t, std::string> cap_arg(const Call& call) {
  return arg<std::uint32_t>(call, "capGb");
}

// The drive letter of "C:\..." or "\\?\C:\...", with ":".
std::optional<std::string> drive_volume(const std::string& path) {
  std::string_view rest = path;
  if (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    return std::string(rest.substr(0, 2));
  }
  return std::nullopt;
}

}  // namespace

void set_storage_volumes(platform::storage::Volumes* v) { g_volumes.store(v); }

std::vector<StorageCategory> storage_categories(
    const library::UsageMap& sizes, const std::vector<library::StorageBreakdownRow>& rows) {
  std::map<std::string, StorageCategory> categories;
  for (const library::StorageBreakdownRow& row : rows) {
    std::string category = row.content_type;
    if (category == "raid") category = row.success.value_or(false) ? "raid_kill" : "raid_wipe";
    StorageCategory& entry = categories[category];
    entry.category = category;
    entry.size_bytes += recording_size(sizes, row.file_path);
    entry.count += 1;
  }
  std::vector<StorageCategory> list;
  for (auto& [name, entry] : categories) list.push_back(std::move(entry));
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.size_bytes > b.size_bytes; });
  return list;
}

// Walks the recordings folder of the current settings; the library is not
// touched. An unreadable folder counts as empty, so this never fails.
runtime::Task<Outcome> get_storage_usage(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const config::AppConfig settings = settings_of(**state);
  records::StorageUsage usage;
  usage.used_bytes = library::recordings_dir_usage(settings.recordings_dir);
  usage.cap_gb = settings.recorder.storage_cap_gb;
  co_return encode(usage);
}

runtime::Task<Outcome> get_storage_breakdown(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const config::AppConfig settings = settings_of(**state);
  const library::UsageMap sizes = library::scan_recordings_dir(settings.recordings_dir);
  if (!(*state)->db) co_return db_lock_failure();
  auto guard = (*state)->db->lock();
  if (!guard) co_return db_lock_failure();
  auto rows = library::list_storage_breakdown_rows(**guard);
  if (!rows) co_return encode(CommandError::backend("breakdown query: " + rows.error().message));
  co_return encode(storage_categories(sizes, *rows));
}

runtime::Task<Outcome> preview_storage_cleanup(Call call, const Row&) {
  auto cap = cap_arg(call);
  if (!cap) co_return Err(std::move(cap).error());
  std::vector<StorageCleanupItem> items;
  if (*cap == 0) co_return encode(items);
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const config::AppConfig settings = settings_of(**state);
  const library::UsageMap sizes = library::scan_recordings_dir(settings.recordings_dir);
  std::uint64_t remaining = 0;
  for (const auto& [stem, size] : sizes) remaining += size;
  const std::uint64_t limit = static_cast<std::uint64_t>(*cap) * kGb;
  if (remaining <= limit) co_return encode(items);
  if (!(*state)->db) co_return db_lock_failure();
  auto guard = (*state)->db->lock();
  if (!guard) co_return db_lock_failure();
  auto rows = library::list_finished_recordings(**guard);
  if (!rows) co_return encode(CommandError::backend("cleanup query: " + rows.error().message));
  for (const library::FinishedRecording& row : *rows) {
    if (remaining <= limit) break;
    if (row.permanent) continue;
    const std::uint64_t size = recording_size(sizes, row.file_path);
    items.push_back({row.id, row.title, row.content_type, row.started_at, size});
    remaining -= std::min(remaining, size);
  }
  co_return encode(items);
}

runtime::Task<Outcome> run_cleanup_now(Call call, const Row&) {
  auto cap = cap_arg(call);
  if (!cap) co_return Err(std::move(cap).error());
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const config::AppConfig settings = settings_of(**state);
  if (!(*state)->db) co_return db_lock_failure();
  auto guard = (*state)->db->lock();
  if (!guard) co_return db_lock_failure();
  library::CleanupPolicy policy;
  policy.storage_cap_gb = *cap;
  policy.min_free_gb = 0;
  policy.protect_unuploaded = true;
  library::CleanupEnv env;
  env.volumes = &volumes();
  env.app = call.app.get();
  const library::CleanupOutcome outcome =
      library::cleanup_storage(**guard, settings.recordings_dir, policy, env);
  co_return encode(outcome.deleted);
}

Outcome disk_status(Call& call, const Row&) {
  DL_ARG(with_usage, std::optional<bool>, call, "withUsage");
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  const config::AppConfig settings = settings_of(**state);
  const fs::path& folder = settings.recordings_dir;
  records::DiskStatus status;
  status.used_by_app_bytes = with_usage.value_or(false) ? library::recordings_dir_usage(folder) : 0;
  {
    MediaMemo& memo = media_memo();
    std::lock_guard lock(memo.mutex);
    if (!memo.folder || !same_folder(*memo.folder, folder)) {
      switch (library::volume_media_type(folder, volumes())) {
        case 0: memo.type = records::MediaType::Ssd; break;
        case 1: memo.type = records::MediaType::Hdd; break;
        default: memo.type = records::MediaType::Unknown; break;
      }
      memo.folder = folder;
    }
    status.media_type = memo.type;
  }
  status.volume = drive_volume(folder.string());
  status.min_free_gb = settings.recorder.min_free_gb;
  if (auto space = library::disk_free_space(folder, volumes())) {
    status.free_bytes = space->first;
    status.total_bytes = space->second;
    status.low = status.min_free_gb != 0 &&
                 status.free_bytes < static_cast<std::uint64_t>(status.min_free_gb) * kGb;
    status.critical = status.free_bytes < kGb;
  } else {
    status.unknown = true;
  }
  return encode(status);
}

// The chosen folder is only proposed (the settings save takes it), after the
// checks above; a cancel answers null.
runtime::Task<Outcome> pick_recordings_dir(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  DL_CO_ARG(title, std::optional<std::string>, call, "title");
  FolderAnswer answer = co_await pick_folder(title.value_or("Aufnahme-Verzeichnis wählen"));
  if (!answer.shown) co_return encode(no_dialog_error());
  const std::optional<std::string>& chosen = answer.folder;
  if (chosen) {
    if (auto fault = recordings_folder_fault(*chosen, (*state)->app_data_dir)) {
      co_return encode(CommandError::backend("recordings folder " + *chosen + ": " +
                                             std::string(folder_fault_text(*fault))));
    }
  }
  co_return encode(chosen);
}

// A typed folder checked before the page takes it, by the folder rules of
// its kind. Answers {"ok":true} or {"ok":false,"reason":…}
// with the first rule that fails.
runtime::Task<Outcome> check_folder(Call call, const Row&) {
  DL_CO_ARG(path, std::string, call, "path");
  DL_CO_ARG(kind, std::string, call, "kind");
  if (kind != "logs" && kind != "recordings") {
    co_return encode(CommandError::backend("unknown folder kind " + kind));
  }
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const fs::path folder(path);
  const std::optional<FolderFault> fault =
      kind == "logs" ? logs_folder_fault(folder)
                     : future_recordings_folder_fault(folder, (*state)->app_data_dir);
  if (fault) {
    co_return R"({"ok":false,"reason":")" + std::string(folder_fault_key(*fault)) + "\"}";
  }
  // A game folder typed in place of its log folder leads to that folder.
  if (kind == "logs") {
    if (const auto logs = library::game_folder_logs(folder)) {
      co_return R"({"ok":true,"folder":)" + json::to_text(json::Value(utf8_lossy(logs->string()))) +
          "}";
    }
  }
  co_return std::string(R"({"ok":true})");
}

}  // namespace dl::commands
