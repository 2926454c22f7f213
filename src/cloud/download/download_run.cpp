// The download run: plan, resume record, video, move, restore, sidecars.
#include "cloud/download/download_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "config/config_store.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_queues.hpp"
#include "library/db_recordings.hpp"
#include "library/db_restore.hpp"
#include "library/folder.hpp"
#include "library/storage.hpp"
#include "library/thumbnail.hpp"
#include "log/log.hpp"
#include "records/restore.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::cloud::download";

std::uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

// Hyphenated (8-4-4-4-12) or plain 32-digit hexadecimal.
bool parses_as_uuid(std::string_view text) {
  auto hex = [](char c) { return hex_digit_value(c) >= 0; };
  if (text.size() == 32) {
    for (char c : text) {
      if (!hex(c)) return false;
    }
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> meta_text(const records::Recording& recording, std::string_view key) {
  if (!recording.meta) return std::nullopt;
  const json::Value* found = recording.meta->find(key);
  if (!found || !found->is_string() || found->as_string().empty()) return std::nullopt;
  return found->as_string();
}

std::string local_stamp(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm parts{};
  if (!localtime_r(&seconds, &parts) || parts.tm_year + 1900 > 9999 || parts.tm_year + 1900 < 0) {
    return std::to_string(ms);
  }
  char text[32];
  if (std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts) == 0) return std::to_string(ms);
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CloudError db_lock_error() { return CloudError::local("db lock"); }

std::string system_message(int error) { return std::system_category().message(error); }

// "{stem}_{n}{ext}" beside `taken`, n from 2, the first for which neither the
// file nor its part file exists.
fs::path next_free_name(const fs::path& taken) {
  const std::string stem = taken.stem().string();
  const std::string extension = taken.extension().string();
  for (std::uint64_t n = 2;; ++n) {
    const fs::path candidate = taken.parent_path() / fmt::format("{}_{}{}", stem, n, extension);
    if (!entry_exists(candidate) && !entry_exists(build_download_temp_name(candidate))) {
      return candidate;
    }
  }
}

// Moves `from` onto `to` only when nothing is at `to` (a file that appeared
// there meanwhile stays). False with errno set otherwise; EEXIST when taken.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a second link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// `stem` + `tail`, the stem cut by whole characters until the name's part
// file name still fits in a folder entry.
std::string fitting_name(std::string stem, const std::string& tail) {
  const std::size_t affix = build_download_temp_name(fs::path("x")).filename().native().size() - 1;
  while (!stem.empty() && affix + stem.size() + tail.size() > NAME_MAX) {
    std::size_t cut = stem.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + tail;
}

// The user's file name, or from " (2)" on "stem (n).ext" beside it: the first
// that names nothing at all (no file, no link) and whose part file is free.
// A long stem is shortened so that the number fits.
fs::path free_save_name(const fs::path& wanted) {
  auto free = [](const fs::path& candidate) {
    return !entry_exists(candidate) && !entry_exists(build_download_temp_name(candidate));
  };
  if (free(wanted)) return wanted;
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  for (std::uint64_t n = 2;; ++n) {
    const fs::path candidate =
        wanted.parent_path() / fitting_name(stem, fmt::format(" ({}){}", n, extension));
    if (free(candidate)) return candidate;
  }
}

// Where each save-to download of this run writes: a name beside the chosen
// one when that was taken, so that a resume finds its own part file again.
class SaveTargets {
 public:
  std::optional<fs::path> find(const std::string& cloud_id, const fs::path& chosen) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(cloud_id);
    if (it == targets_.end() || it->second.first != chosen) return std::nullopt;
    return it->second.second;
  }
  void keep(const std::string& cloud_id, const fs::path& chosen, const fs::path& target) {
    std::lock_guard lock(mutex_);
    targets_[cloud_id] = {chosen, target};
  }
  void forget(const std::string& cloud_id) {
    std::lock_guard lock(mutex_);
    targets_.erase(cloud_id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<fs::path, fs::path>> targets_;  // guarded by mutex_
};

SaveTargets& save_targets() {
  static SaveTargets targets;
  return targets;
}

Result<void, CloudError> save_download_part(const DownloadServices& services,
                                            const std::string& cloud_id,
                                            const std::string& local_id, const fs::path& target) {
  auto guard = services.db->lock();
  if (!guard) return Err(db_lock_error());
  auto saved = library::put_download_part(**guard, cloud_id, local_id, target.string());
  if (!saved) return Err(CloudError::local(saved.error().message));
  return Ok();
}

Result<void, CloudError> link_cloud_record_id(const DownloadServices& services,
                                              const std::string& cloud_id,
                                              const std::string& local_id) {
  auto guard = services.db->lock();
  if (!guard) return Err(db_lock_error());
  auto changed = library::run_statement(
      **guard,
      "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2 AND cloud_record_id IS NULL",
      {cloud_id, local_id});
  if (!changed) return Err(CloudError::local(changed.error().message));
  if (*changed > 0) (**guard).bump_revision();
  return Ok();
}

void delete_download_part(const DownloadServices& services, const std::string& cloud_id,
                          const fs::path& part) {
  std::error_code ec;
  fs::remove(part, ec);
  if (part.has_parent_path()) fs::remove(part.parent_path(), ec);  // only when empty
  if (!services.db) return;
  auto guard = services.db->lock();
  if (!guard) return;
  (void)library::delete_download_part(**guard, cloud_id);
}

void ensure_recording_thumbnail(const DownloadServices& services, const std::string& local_id) {
  std::optional<records::LibraryRecording> row;
  if (!services.db) return;
  {
    auto guard = services.db->lock();
    if (!guard) return;
    auto found = library::get_recording_row(**guard, local_id);
    if (!found || !*found) return;
    row = std::move(**found);
  }
  if (!row->file_path) return;
  if (entry_exists(*row->file_path + ".thumb.jpg")) return;
  std::optional<std::int64_t> lead_in;
  if (row->lead_in_ms && *row->lead_in_ms > 0) lead_in = row->lead_in_ms;
  std::optional<std::uint64_t> duration;
  if (row->duration_secs && *row->duration_secs >= 0) {
    duration = static_cast<std::uint64_t>(*row->duration_secs);
  }
  library::spawn_thumbnail_worker(*row->file_path, lead_in, duration);
}

struct Context {
  std::shared_ptr<AppHandle> app;
  CloudClient client;
  std::string cloud_id;
  fs::path recordings_dir;
  std::optional<fs::path> save_to;
  DownloadTuning tuning;
  DownloadServices services;

  void progress(std::uint64_t received, std::uint64_t total, DownloadPhase phase) const {
    if (!app) return;
    (void)app->emit("cloud-download",
                    serialize_download_progress({cloud_id, received, total, phase}));
  }
};

// Built outside the coroutines: g++ 12 mishandles braced temporaries in co_return.
DownloadOutcome done_outcome(std::string local_id) {
  return DownloadOutcome{DownloadOutcome::Done{std::move(local_id)}};
}
DownloadOutcome skipped_outcome(std::string local_id) {
  return DownloadOutcome{DownloadOutcome::Skipped{std::move(local_id)}};
}
DownloadOutcome cancelled_outcome() { return DownloadOutcome{DownloadOutcome::Cancelled{}}; }
DownloadOutcome paused(TransferPauseReason reason, std::uint64_t received, std::uint64_t total) {
  return DownloadOutcome{DownloadOutcome::Paused{reason, received, total}};
}
DownloadOutcome no_space(std::uint64_t needed, std::uint64_t free) {
  return DownloadOutcome{DownloadOutcome::NoSpace{needed, free}};
}
DownloadOutcome saved_outcome(std::string path) {
  return DownloadOutcome{DownloadOutcome::Saved{std::move(path)}};
}

// The local id of a Done or Skipped outcome.
const std::string* finished_local_id(const DownloadOutcome& outcome) {
  if (const auto* done = std::get_if<DownloadOutcome::Done>(&outcome.value)) return &done->local_id;
  if (const auto* skipped = std::get_if<DownloadOutcome::Skipped>(&outcome.value)) {
    return &skipped->local_id;
  }
  return nullptr;
}

runtime::Task<Result<DownloadOutcome, CloudError>> run_library(const Context& ctx,
                                                               const TransferReceiver& control) {
  if (!ctx.services.db) co_return Err(db_lock_error());
  runtime::Clock& clock = ctx.tuning.clock ? *ctx.tuning.clock : runtime::system_clock();
  auto fetch_description = [&ctx] { return get_cloud_recording(ctx.client, ctx.cloud_id); };
  auto recording = co_await retry_service_call(clock, ctx.tuning.retry, fetch_description);
  if (!recording) co_return Err(std::move(recording).error());

  Result<DownloadPlan, std::string> plan = Err(std::string());
  {
    auto guard = ctx.services.db->lock();
    if (!guard) co_return Err(db_lock_error());
    plan = plan_download_target(**guard, *recording, ctx.recordings_dir);
  }
  if (!plan) co_return Err(CloudError::local(plan.error()));

  if (plan->skipped) {
    DL_INFO(kTarget, "[cloud] download {}: liegt schon lokal als {}", ctx.cloud_id, plan->local_id);
    if (auto linked = link_cloud_record_id(ctx.services, ctx.cloud_id, plan->local_id); !linked) {
      co_return Err(std::move(linked).error());
    }
    co_await download_sidecars(ctx.client, ctx.tuning, ctx.cloud_id, plan->target);
    co_return skipped_outcome(plan->local_id);
  }

  const fs::path& target = plan->target;
  if (auto saved = save_download_part(ctx.services, ctx.cloud_id, plan->local_id, target); !saved) {
    co_return Err(std::move(saved).error());
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) co_return Err(CloudError::local("create folder: " + ec.message()));
  const fs::path part = build_download_temp_name(target);
  const std::uint64_t total = recording->size_bytes && *recording->size_bytes > 0
                                  ? static_cast<std::uint64_t>(*recording->size_bytes)
                                  : 0;

  auto report = [&ctx](std::uint64_t received, std::uint64_t of) {
    ctx.progress(received, of, DownloadPhase::Downloading);
  };
  auto fetched =
      co_await fetch_recording_video(ctx.client, ctx.tuning, control, ctx.cloud_id, target, report);
  if (!fetched) {
    if (fetched.error() == CloudError::local("size_mismatch")) {
      delete_download_part(ctx.services, ctx.cloud_id, part);
    }
    co_return Err(std::move(fetched).error());
  }
  switch (fetched->kind) {
    case VideoFetchResult::Kind::Done: {
      ctx.progress(fetched->size, fetched->size, DownloadPhase::Finishing);
      fs::path video = target;
      if (entry_exists(part)) {
        // A file at the target beside our part file is not ours: it stays, and
        // the video takes the next free name.
        if (entry_exists(video)) video = next_free_name(video);
        while (!rename_without_replacing(part, video)) {
          const int error = errno;
          if (error != EEXIST) co_return Err(CloudError::local("rename: " + system_message(error)));
          video = next_free_name(video);
        }
      }
      {
        auto guard = ctx.services.db->lock();
        if (!guard) co_return Err(db_lock_error());
        library::RestoreRequest restore;
        restore.existing_row = plan->row_exists;
        restore.local_id = plan->local_id;
        restore.target_path = video.string();
        restore.cloud_id = ctx.cloud_id;
        restore.recording = *recording;
        auto restored = library::restore_recording_from_cloud(**guard, restore);
        if (!restored) co_return Err(CloudError::local(restored.error().message));
      }
      DL_INFO(kTarget, "[cloud] download {} -> {} ({} Bytes)", ctx.cloud_id, plan->local_id,
              fetched->size);
      co_await download_sidecars(ctx.client, ctx.tuning, ctx.cloud_id, video);
      co_return done_outcome(plan->local_id);
    }
    case VideoFetchResult::Kind::Stopped:
      if (fetched->control == TransferControl::Cancel) {
        delete_download_part(ctx.services, ctx.cloud_id, part);
        co_return cancelled_outcome();
      }
      co_return paused(TransferPauseReason::User, file_length(part), total);
    case VideoFetchResult::Kind::Interrupted:
      co_return paused(fetched->reason, file_length(part), total);
    case VideoFetchResult::Kind::NoSpace:
      co_return no_space(fetched->needed, fetched->free);
  }
  co_return Err(CloudError::local("unreachable"));
}

// The user's file is never replaced and no folder is made: a taken name
// gives a free one beside it, which the answer names.
runtime::Task<Result<DownloadOutcome, CloudError>> run_save_to(const Context& ctx,
                                                               const TransferReceiver& control) {
  const fs::path chosen = *ctx.save_to;
  std::error_code ec;
  if (!fs::is_directory(chosen.parent_path(), ec)) {
    co_return Err(CloudError::local("save path: the folder does not exist"));
  }
  fs::path target = chosen;
  if (auto kept = save_targets().find(ctx.cloud_id, chosen)) {
    target = *kept;
  } else if (!entry_exists(build_download_temp_name(chosen))) {
    target = free_save_name(chosen);
  }
  save_targets().keep(ctx.cloud_id, chosen, target);
  const fs::path part = build_download_temp_name(target);
  auto report = [&ctx](std::uint64_t received, std::uint64_t of) {
    ctx.progress(received, of, DownloadPhase::Downloading);
  };
  auto fetched =
      co_await fetch_recording_video(ctx.client, ctx.tuning, control, ctx.cloud_id, target, report);
  if (!fetched) {
    if (fetched.error() == CloudError::local("size_mismatch")) {
      fs::remove(part, ec);
      save_targets().forget(ctx.cloud_id);
    }
    co_return Err(std::move(fetched).error());
  }
  switch (fetched->kind) {
    case VideoFetchResult::Kind::Done: {
      ctx.progress(fetched->size, fetched->size, DownloadPhase::Finishing);
      while (entry_exists(part) && !rename_without_replacing(part, target)) {
        const int error = errno;
        if (error != EEXIST) co_return Err(CloudError::local("rename: " + system_message(error)));
        target = free_save_name(target);
      }
      save_targets().forget(ctx.cloud_id);
      DL_INFO(kTarget, "[cloud] download {} gespeichert ({} Bytes)", ctx.cloud_id, fetched->size);
      co_return saved_outcome(utf8_lossy(target.string()));
    }
    case VideoFetchResult::Kind::Stopped:
      if (fetched->control == TransferControl::Cancel) {
        fs::remove(part, ec);
        save_targets().forget(ctx.cloud_id);
        co_return cancelled_outcome();
      }
      co_return paused(TransferPauseReason::User, file_length(part), 0);
    case VideoFetchResult::Kind::Interrupted:
      co_return paused(fetched->reason, file_length(part), 0);
    case VideoFetchResult::Kind::NoSpace:
      co_return no_space(fetched->needed, fetched->free);
  }
  co_return Err(CloudError::local("unreachable"));
}

}  // namespace

DownloadTuning default_download_tuning() {
  DownloadTuning tuning;
  tuning.free_space = [](const fs::path& folder) -> std::optional<std::uint64_t> {
    auto space = library::disk_free_space(folder);
    if (!space) return std::nullopt;
    return space->first;
  };
  return tuning;
}

fs::path build_download_target(const fs::path& recordings_dir,
                               const records::Recording& recording) {
  const std::int64_t ms = records::cloud_recording_start_ms(recording, now_ms());
  const fs::path folder =
      recordings_dir /
      library::recording_folder(records::name_recording_kind(recording.content_type), ms);
  const std::string stamp = local_stamp(ms);
  for (std::uint64_t n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("recording_{}.mp4", stamp)
                                    : fmt::format("recording_{}_{}.mp4", stamp, n);
    const fs::path candidate = folder / name;
    if (!entry_exists(candidate) && !entry_exists(build_download_temp_name(candidate))) {
      return candidate;
    }
  }
}

Result<DownloadPlan, std::string> plan_download_target(library::LibraryDb& db,
                                                       const records::Recording& recording,
                                                       const fs::path& recordings_dir) {
  // 1. A resume record wins.
  auto part = library::get_download_part(db, recording.id);
  if (!part) return Err(part.error().message);
  if (*part) {
    auto row = library::get_recording_row(db, (*part)->first);
    if (!row) return Err(row.error().message);
    return DownloadPlan{false, (*part)->first, fs::path((*part)->second), row->has_value()};
  }
  auto existing = [&](const records::LibraryRecording& row) -> DownloadPlan {
    if (row.file_path && entry_exists(*row.file_path)) {
      return DownloadPlan{true, row.id, fs::path(*row.file_path), true};
    }
    return DownloadPlan{false, row.id, build_download_target(recordings_dir, recording), true};
  };
  // 2. A row linked to this recording.
  auto linked = library::find_recording_by_cloud_id(db, recording.id);
  if (!linked) return Err(linked.error().message);
  if (*linked) {
    auto row = library::get_recording_row(db, **linked);
    if (!row) return Err(row.error().message);
    if (*row) return existing(**row);
  }
  // 3./4. The row this computer uploaded it from.
  std::optional<std::string> candidate;
  if (recording.client_recording_id && parses_as_uuid(*recording.client_recording_id)) {
    candidate = recording.client_recording_id;
    if (recording.content_type == "clip") {
      auto source = meta_text(recording, "source_client_recording_id");
      if (source && *source == *recording.client_recording_id) candidate.reset();
    }
  }
  if (candidate) {
    auto row = library::get_recording_row(db, *candidate);
    if (!row) return Err(row.error().message);
    if (!*row) {
      return DownloadPlan{false, *candidate, build_download_target(recordings_dir, recording),
                          false};
    }
    const bool same_kind = ((*row)->content_type == "clip") == (recording.content_type == "clip");
    const auto& link = (*row)->cloud_record_id;
    if (same_kind && (!link || link->empty() || *link == recording.id)) return existing(**row);
  }
  // 6. A new id.
  return DownloadPlan{false, new_uuid_v4(), build_download_target(recordings_dir, recording),
                      false};
}

void discard_partial_download(const DownloadServices& services, const std::string& cloud_id) {
  std::optional<std::pair<std::string, std::string>> record;
  {
    if (!services.db) return;
    auto guard = services.db->lock();
    if (!guard) return;
    auto found = library::get_download_part(**guard, cloud_id);
    if (!found || !*found) return;
    record = std::move(**found);
  }
  delete_download_part(services, cloud_id, build_download_temp_name(fs::path(record->second)));
}

runtime::Task<Result<DownloadOutcome, CloudError>> run_cloud_download(
    std::shared_ptr<AppHandle> app, std::string cloud_id, std::optional<std::string> save_to,
    DownloadServices services, DownloadTuning tuning) {
  std::optional<CloudClient> client = load_rotation_token(sign_in_generation());
  if (!client) co_return Err(CloudError::not_logged_in());
  auto [control_sender, control] = new_transfer_control();
  std::optional<TransferClaim> slot =
      claim_transfer_slot(services.downloads, cloud_id, std::move(control_sender));
  if (!slot) co_return Err(CloudError::local("already_downloading"));

  Context ctx;
  ctx.app = std::move(app);
  ctx.client = std::move(*client);
  ctx.cloud_id = cloud_id;
  ctx.recordings_dir = config::read_config(services.app_data_dir / "config.toml").recordings_dir;
  if (save_to) ctx.save_to = fs::path(*save_to);
  ctx.tuning = std::move(tuning);
  ctx.services = services;
  DL_INFO(kTarget, "[cloud] download {}", cloud_id);
  ctx.progress(0, 0, DownloadPhase::Preparing);

  Result<DownloadOutcome, CloudError> result = Err(CloudError::local("not run"));
  if (ctx.save_to) {
    result = co_await run_save_to(ctx, control);
  } else {
    result = co_await run_library(ctx, control);
  }

  slot.reset();  // leaves the registry before "library-changed"
  if (result && finished_local_id(*result)) {
    ensure_recording_thumbnail(ctx.services, *finished_local_id(*result));
    if (ctx.app) (void)ctx.app->emit("library-changed", "null");
  } else if (result) {
    DL_INFO(kTarget, "[cloud] download {}: {}", cloud_id, debug_download_outcome(*result));
  } else {
    DL_WARN(kTarget, "[cloud] download {} gescheitert: {}", cloud_id,
            display_cloud_error(result.error()));
  }
  co_return result;
}

}  // namespace dl::cloud
