#include "shell/recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "log/log.hpp"
#include "platform/mp4/fmp4.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns";

// Runs a statement under the lock; a change counts when the row changed. A
// broken lock or a failed statement changes nothing.
void update_under_lock(const LibraryCell& library, const char* text,
                       const std::vector<library::SqlValue>& params) {
  auto guard = library->lock();
  if (!guard) return;
  auto changed = library::run_statement(**guard, text, params);
  if (changed) (*guard)->bump_revision();
}

// "not fragmented", or the duration of the finished file in 100-ns units.
Result<std::uint64_t, std::string> finalise_file(const fs::path& path) {
  if (!platform::mp4::probe_fmp4(path)) return Err(std::string("not fragmented"));
  auto duration = platform::mp4::defragment_fmp4(path);
  if (!duration) return Err(duration.error().text());
  auto coalesced = platform::mp4::coalesce_fmp4(path);
  if (!coalesced) return Err(coalesced.error().text());
  return *duration;
}

std::string seconds_text(std::uint64_t duration_100ns) {
  return fmt::format("{:.1f}", static_cast<double>(duration_100ns) / 10'000'000.0);
}

// Renames without ever replacing an existing file: EEXIST when `to` exists.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  // A file system without the flag: check first, then rename.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
  fs::rename(from, to, ec);
  return ec;
}

// The member's name with the recording's stem replaced by `new_stem`.
fs::path renamed_member(const fs::path& member, const std::string& stem,
                        const std::string& new_stem) {
  return fs::path(new_stem + member.filename().string().substr(stem.size()));
}

// The first stem ("stem", "stem_2", "stem_3", ...) under which no member's
// name is taken in its folder below `base`; nothing after 1000 tries.
std::optional<std::string> free_stem(const fs::path& base, const std::string& stem,
                                     const std::vector<fs::path>& members) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = n == 1 ? stem : fmt::format("{}_{}", stem, n);
    const fs::path folder = base / candidate;
    bool taken = false;
    std::error_code ec;
    for (const fs::path& member : members) {
      if (fs::exists(fs::symlink_status(folder / renamed_member(member, stem, candidate), ec))) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::mutex& file_rewrite_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::size_t mark_unfinished_recordings(library::LibraryDb& db) {
  auto rows = library::list_unfinished_recordings(db);
  if (!rows) {
    DL_WARN(kTarget, "crash recovery: listing unfinished failed: {}", rows.error().message);
    return 0;
  }
  for (const auto& [id, started_at] : *rows) {
    auto changed = library::run_statement(
        db, "UPDATE recordings SET ended_at = ?1, aborted = 1 WHERE id = ?2", {started_at, id});
    if (changed) db.bump_revision();
  }
  if (!rows->empty()) {
    DL_INFO(kTarget, "recovered {} interrupted recording(s) as aborted", rows->size());
  }
  return rows->size();
}

void repair_aborted_recordings(std::vector<std::pair<std::string, std::string>> recordings,
                               LibraryCell library) {
  for (const auto& [id, file_path] : recordings) {
    const fs::path video = file_path;
    std::error_code ec;
    if (!fs::exists(video, ec)) continue;
    std::lock_guard rewrite(file_rewrite_mutex());

    // Audio tracks "<stem>.*.m4a" beside the video.
    const std::string stem = video.stem().string();
    const fs::path folder = video.parent_path();
    if (!stem.empty() && fs::is_directory(folder, ec)) {
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(stem + ".") || !name.ends_with(".m4a")) continue;
        if (!platform::mp4::probe_fmp4(it->path())) continue;
        if (auto done = finalise_file(it->path()); !done) {
          DL_WARN(kTarget, "recording {}: audio track {}: {}", id, it->path().string(),
                  done.error());
        }
      }
    }

    // The video.
    if (platform::mp4::probe_fmp4(video)) {
      if (auto duration = finalise_file(video)) {
        DL_INFO(kTarget, "recording {}: recovered {} s after a crash", id, seconds_text(*duration));
        update_under_lock(library,
                          "UPDATE recordings SET ended_at = started_at + ?1 WHERE id = ?2 AND "
                          "aborted = 1 AND ended_at = started_at",
                          {static_cast<std::int64_t>(*duration / 10'000), id});
      } else {
        DL_WARN(kTarget, "recording {}: {}", id, duration.error());
      }
    }

    // Playability.
    const bool complete = library::check_mp4_boxes(video);
    if (!complete) DL_INFO(kTarget, "recording {}: video never finalized, not playable", id);
    update_under_lock(library, "UPDATE recordings SET video_broken = ?1 WHERE id = ?2",
                      {std::int64_t{complete ? 0 : 1}, id});
  }
}

void merge_recording_fragments(std::vector<std::string> video_paths) {
  std::error_code ec;
  for (const std::string& path : video_paths) {
    if (!fs::exists(path, ec) || !platform::mp4::check_fragments_merged(path)) continue;
    std::lock_guard rewrite(file_rewrite_mutex());
    auto duration = platform::mp4::defragment_fmp4(path);
    if (!duration) {
      DL_WARN(kTarget, "could not repair {}: {}", path, duration.error().text());
      continue;
    }
    if (auto coalesced = platform::mp4::coalesce_fmp4(path); !coalesced) {
      DL_WARN(kTarget, "could not repair {}: {}", path, coalesced.error().text());
      continue;
    }
    DL_INFO(kTarget, "repaired the timeline of {} ({} s)", path, seconds_text(*duration));
  }
  std::size_t merged = 0;
  for (const std::string& path : video_paths) {
    if (!fs::exists(path, ec)) continue;
    std::lock_guard rewrite(file_rewrite_mutex());
    auto coalesced = platform::mp4::coalesce_fmp4(path);
    if (!coalesced) {
      DL_WARN(kTarget, "could not merge the fragments of {}: {}", path, coalesced.error().text());
    } else if (*coalesced) {
      ++merged;
    }
  }
  if (merged > 0) {
    DL_INFO(kTarget, "merged the fragments of {} videos for faster streaming", merged);
  }
}

void migrate_folder_sort(fs::path recordings_dir, LibraryCell library) {
  std::vector<library::FolderSortRow> rows;
  {
    auto guard = library->lock();
    if (!guard) return;
    auto listed = library::list_recordings_for_folder_sort(**guard);
    if (!listed) return;
    rows = std::move(*listed);
  }
  // "pull.mp4" and "pull.2.mp4" in one folder: each video and its side files
  // belong to the row of the longest stem they begin with.
  std::map<fs::path, std::set<std::string>> stems_by_folder;
  for (const library::FolderSortRow& row : rows) {
    const fs::path video = row.file_path;
    stems_by_folder[video.parent_path()].insert(video.stem().string());
  }
  const auto belongs_elsewhere = [&](const fs::path& folder, const std::string& stem,
                                     const std::string& name) {
    for (const std::string& other : stems_by_folder[folder]) {
      if (other.size() > stem.size() && other.starts_with(stem + ".") &&
          name.starts_with(other + ".")) {
        return true;
      }
    }
    return false;
  };
  std::size_t moved = 0;
  for (const library::FolderSortRow& row : rows) {
    const fs::path video = row.file_path;
    const std::string stem = video.stem().string();
    const fs::path file_name = video.filename();
    const fs::path folder = video.parent_path();
    if (stem.empty() || file_name.empty() || folder.empty()) continue;
    if (folder.filename() == stem) continue;

    if (!library::lies_inside(video, recordings_dir)) {
      DL_WARN(kTarget, "folder-sort migration: {} lies outside {} — left where it is",
              video.string(), recordings_dir.string());
      continue;
    }

    const fs::path base = recordings_dir / library::recording_folder(row.content_type, row.started_at);
    std::error_code ec;
    std::vector<fs::path> members;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = library::lossy_file_name(it->path());
      if (name.starts_with(stem + ".") && !belongs_elsewhere(folder, stem, name)) {
        members.push_back(it->path());
      }
    }
    if (ec) {
      DL_WARN(kTarget, "folder-sort migration: cannot read {}: {}", folder.string(), ec.message());
      continue;
    }
    // A folder of that name that already holds files of the same names keeps
    // them: the recording moves under the next free "_2", "_3", ... name.
    const std::optional<std::string> new_stem = free_stem(base, stem, members);
    if (!new_stem) {
      DL_WARN(kTarget, "folder-sort migration: no free folder name for {} in {}", stem,
              base.string());
      continue;
    }
    const fs::path target = base / *new_stem;
    fs::create_directories(target, ec);
    if (ec) continue;
    std::size_t failures = 0;
    for (const fs::path& member : members) {
      if (const std::error_code move_error =
              rename_no_replace(member, target / renamed_member(member, stem, *new_stem))) {
        ++failures;
        DL_WARN(kTarget, "folder-sort migration: could not move {}: {}", member.string(),
                move_error.message());
      }
    }
    const fs::path arrived = target / renamed_member(file_name, stem, *new_stem);
    if (!fs::exists(arrived, ec)) {
      DL_WARN(kTarget,
              "folder-sort migration: {} did not arrive in {}              ({} file(s) failed) — "
              "leaving the library entry untouched",
              file_name.string(), target.string(), failures);
      continue;
    }
    {
      auto guard = library->lock();
      if (guard) {
        auto changed =
            library::run_statement(**guard, "UPDATE recordings SET file_path = ?1 WHERE id = ?2",
                                   {arrived.string(), row.id});
        if (changed) (*guard)->bump_revision();
      }
    }
    ++moved;
  }
  if (moved > 0) {
    DL_INFO(kTarget, "folder-sort migration: moved {} recording(s) into per-recording folders",
            moved);
  }
}

}  // namespace dl::shell
