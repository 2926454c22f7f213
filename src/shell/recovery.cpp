#include "shell/recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "combatlog/event.hpp"
#include "combatlog/file_reader.hpp"
#include "combatlog/line.hpp"
#include "combatlog/post_process.hpp"
#include "combatlog/slice.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "log/log.hpp"
#include "orchestrator/orchestrator.hpp"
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

constexpr std::uint64_t kDayMs = 86'400'000;

// The end of an interrupted row from its video's length ?1: the video begins
// `lead_in_ms` before the pull's start line (negative when it began inside
// the pull), so it ends there plus its length; without both facts, at the
// row's start plus the length.
constexpr const char* kRecoveredEnd =
    "UPDATE recordings SET ended_at = CASE WHEN lead_in_ms IS NULL OR fight_started_at IS NULL "
    "THEN started_at + ?1 ELSE MAX(started_at, fight_started_at - lead_in_ms + ?1) END "
    "WHERE id = ?2 AND aborted = 1 AND ended_at = started_at";

std::uint64_t read_be(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The boxes of `length` bytes from `start`: (type, payload offset, payload
// size). A box that reaches past the range ends the list.
std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> list_boxes(
    std::ifstream& in, std::uint64_t start, std::uint64_t length) {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> boxes;
  std::uint64_t at = start;
  const std::uint64_t end = start + length;
  while (at + 8 <= end) {
    unsigned char header[16];
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    std::uint64_t size = read_be(header, 4);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (at + 16 > end || !in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = read_be(header + 8, 8);
      header_size = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header_size || at + size > end) break;
    boxes.emplace_back(std::string(reinterpret_cast<char*>(header + 4), 4), at + header_size,
                       size - header_size);
    at += size;
  }
  return boxes;
}

// Where a run of the slice rules over the log's lines stops.
struct CutSlice {
  std::string slice_path;
  std::uint64_t log_pre = 0;
  std::uint64_t log_start = 0;
  std::uint64_t log_end = 0;
};

// The lines of `pull`'s log from its first line on, through the slice rules,
// until the slice ends by its own rule, by the first line later than
// `covered_ms` after the opening line, or at the end of the file. Nothing
// when the line at the start offset opens no slice.
std::optional<CutSlice> cut_slice(const library::InterruptedPull& pull, std::int64_t covered_ms,
                                  const fs::path& slice_dir) {
  std::ifstream in(pull.log_path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(pull.log_pre);
  if (!in) return std::nullopt;
  const std::optional<std::string> header = combatlog::read_log_version(pull.log_path);
  const auto header_view =
      header ? std::optional<std::string_view>(*header) : std::optional<std::string_view>();
  combatlog::SliceCutter cutter(pull.log_path, slice_dir);
  std::vector<combatlog::LogEvent> out;
  std::optional<std::uint64_t> opened_ms;
  auto stop_at = [&](std::uint64_t log_end) -> std::optional<CutSlice> {
    out.clear();
    cutter.close_without_line(log_end, out);
    for (const combatlog::LogEvent& item : out) {
      if (const auto* slice = std::get_if<combatlog::PullSlice>(&item.kind)) {
        if (!slice->slice_path) return std::nullopt;
        return CutSlice{*slice->slice_path, slice->log_pre, slice->log_start, slice->log_end};
      }
    }
    return std::nullopt;
  };
  std::uint64_t offset = static_cast<std::uint64_t>(pull.log_pre);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line without its newline: still being written
    const std::uint64_t start = offset;
    offset += line.size() + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::optional<combatlog::LogEvent> event = combatlog::classify_log_line(line);
    if (opened_ms) {
      std::optional<std::uint64_t> time =
          event ? std::optional<std::uint64_t>(event->ts_ms) : std::nullopt;
      if (!event) {
        if (const auto split = combatlog::split_log_line(line)) {
          time = combatlog::parse_log_time_ms(split->time);
        }
      }
      if (time) {
        const std::uint64_t after = (*time + kDayMs - *opened_ms) % kDayMs;
        if (after < kDayMs / 2 && after > static_cast<std::uint64_t>(covered_ms)) {
          return stop_at(start);
        }
      }
    }
    out.clear();
    cutter.on_line(line, start, offset, event, header_view, out);
    for (const combatlog::LogEvent& item : out) {
      if (const auto* slice = std::get_if<combatlog::PullSlice>(&item.kind)) {
        if (!slice->slice_path || !opened_ms) return std::nullopt;
        return CutSlice{*slice->slice_path, slice->log_pre, slice->log_start, slice->log_end};
      }
    }
    if (start == static_cast<std::uint64_t>(pull.log_start)) {
      if (!event || !cutter.slice_open() || cutter.open_slice()->log_start != start) {
        return std::nullopt;
      }
      opened_ms = event->ts_ms;
    } else if (start > static_cast<std::uint64_t>(pull.log_start) && !opened_ms) {
      return std::nullopt;  // no line begins at the start offset
    }
  }
  if (!opened_ms) return std::nullopt;
  return stop_at(offset);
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
                          kRecoveredEnd, {static_cast<std::int64_t>(*duration / 10'000), id});
      } else {
        DL_WARN(kTarget, "recording {}: {}", id, duration.error());
      }
    }

    // A plain video whose row never ended: the exit finished the file.
    else if (const auto length = plain_mp4_duration_ms(video)) {
      DL_INFO(kTarget, "recording {}: {:.1f} s kept from a run that ended inside it", id,
              static_cast<double>(*length) / 1000.0);
      update_under_lock(library, kRecoveredEnd, {*length, id});
    }

    // Playability.
    const bool complete = library::check_mp4_boxes(video);
    if (!complete) DL_INFO(kTarget, "recording {}: video never finalized, not playable", id);
    update_under_lock(library, "UPDATE recordings SET video_broken = ?1 WHERE id = ?2",
                      {std::int64_t{complete ? 0 : 1}, id});
  }
}

std::optional<std::int64_t> plain_mp4_duration_ms(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!in || ec) return std::nullopt;
  std::optional<std::int64_t> found;
  for (const auto& [type, at, length] : list_boxes(in, 0, size)) {
    if (type != "moov") continue;
    for (const auto& [child, child_at, child_length] : list_boxes(in, at, length)) {
      if (child != "mvhd" || child_length < 20) continue;
      unsigned char body[32] = {};
      in.clear();
      in.seekg(static_cast<std::streamoff>(child_at));
      const std::size_t want = child_length >= 32 ? 32 : static_cast<std::size_t>(child_length);
      if (!in.read(reinterpret_cast<char*>(body), static_cast<std::streamsize>(want))) break;
      const bool wide = body[0] == 1;
      if (wide && want < 32) break;
      const std::uint64_t scale = wide ? read_be(body + 20, 4) : read_be(body + 12, 4);
      const std::uint64_t units = wide ? read_be(body + 24, 8) : read_be(body + 16, 4);
      // An mvex marks a fragment header, whose duration says nothing.
      bool fragmented = false;
      for (const auto& inner : list_boxes(in, at, length)) {
        fragmented = fragmented || std::get<0>(inner) == "mvex";
      }
      if (scale == 0 || fragmented || units == 0 || units == 0xFFFFFFFFu) break;
      found = static_cast<std::int64_t>(units * 1000 / scale);
      break;
    }
  }
  return found;
}

std::vector<std::string> recover_interrupted_pulls(LibraryCell library,
                                                   const PullRecoveryEnv& env) {
  std::vector<library::InterruptedPull> pulls;
  {
    auto guard = library->lock();
    if (!guard) return {};
    auto listed = library::list_interrupted_pulls(**guard);
    if (!listed) return {};
    pulls = std::move(*listed);
  }
  auto slice_dir = combatlog::private_slice_dir();
  if (!slice_dir) return {};
  std::vector<std::string> recovered;
  for (const library::InterruptedPull& pull : pulls) {
    std::error_code ec;
    const std::int64_t covered = pull.ended_at - pull.fight_started_at.value_or(pull.started_at);
    if (pull.ended_at <= pull.started_at || covered <= 0) continue;
    if (!fs::exists(pull.file_path, ec) || !fs::exists(pull.log_path, ec)) continue;
    const std::string beside = pull.file_path + ".clog.gz";
    if (fs::exists(beside, ec)) continue;
    const std::optional<CutSlice> cut = cut_slice(pull, covered, *slice_dir);
    if (!cut) {
      DL_WARN(kTarget, "recording {}: its pull no longer begins at byte {} of {}", pull.id,
              pull.log_start, pull.log_path);
      continue;
    }
    fs::rename(cut->slice_path, beside, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(cut->slice_path, beside, ec);
      std::error_code ignored;
      fs::remove(cut->slice_path, ignored);
      if (ec) {
        DL_WARN(kTarget, "recording {}: could not save its slice beside the video: {}", pull.id,
                ec.message());
        continue;
      }
    }
    combatlog::PostProcessResult result =
        combatlog::post_process_clog(beside, env.data_dir, env.encounter_db);
    orchestrator::keep_recorded_part(result, pull.lead_in_ms);
    {
      auto guard = library->lock();
      if (!guard) break;
      library::store_pull_details(**guard, orchestrator::pull_details(pull.id, result),
                                  orchestrator::encounter_phases(env.encounter_db));
      std::vector<library::SqlValue> params = {
          static_cast<std::int64_t>(cut->log_pre), static_cast<std::int64_t>(cut->log_end),
          result.recorder ? library::SqlValue(*result.recorder) : library::SqlValue(nullptr),
          pull.id};
      if (library::run_statement(**guard,
                                 "UPDATE recordings SET log_pre = ?1, log_end = ?2, recorder = "
                                 "COALESCE(recorder, ?3) WHERE id = ?4",
                                 params)) {
        (*guard)->bump_revision();
      }
    }
    DL_INFO(kTarget,
            "recording {}: the pull up to the interruption is recovered ({} death(s), {} in "
            "roster)",
            pull.id, result.deaths.size(), result.roster.size());
    recovered.push_back(pull.id);
  }
  return recovered;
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
  std::size_t unreadable = 0;
  std::string first_unreadable;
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
      // Said once after the walk: a removed drive or date folder would
      // otherwise give one line per row at every start.
      if (unreadable++ == 0) first_unreadable = folder.string() + ": " + ec.message();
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
  if (unreadable == 1) {
    DL_WARN(kTarget, "folder-sort migration: cannot read {}", first_unreadable);
  } else if (unreadable > 1) {
    DL_WARN(kTarget,
            "folder-sort migration: cannot read the folders of {} recording(s); the first, {}",
            unreadable, first_unreadable);
  }
  if (moved > 0) {
    DL_INFO(kTarget, "folder-sort migration: moved {} recording(s) into per-recording folders",
            moved);
  }
}

}  // namespace dl::shell
