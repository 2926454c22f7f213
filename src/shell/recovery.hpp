// Start-up recovery of recordings a killed run left behind. The set-up marks
// rows without an end as aborted (under the db lock it holds), then starts
// three jobs on threads of their own: the repair of aborted recordings'
// files, the merge of every video's fragments, and the folder sort. Each job
// takes the db lock only around its single statements and never stops the
// application: failures are logged and the job goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/encounter_db.hpp"
#include "runtime/cells.hpp"

namespace dl::library {
struct LibraryDb;
}

namespace dl::shell {

using LibraryCell = runtime::Locked<library::LibraryDb>;

// Gives every row without `ended_at` its `started_at` as end and aborted = 1,
// counting each successful update as a library change; logs INFO "recovered
// {n} interrupted recording(s) as aborted" (n: the rows listed) or WARN
// "crash recovery: listing unfinished failed: {error}". Returns n.
std::size_t mark_unfinished_recordings(library::LibraryDb& db);

// For each (id, video path): finalises fragmented ".m4a" tracks beside the
// video and the fragmented video itself (INFO "recording {id}: recovered {s}
// s after a crash", and the real end written once), then records whether the
// video is playable in `video_broken`. A video that is plain already (the
// exit finished it, but not its row) gives the row its end from its movie
// header. A missing video is left for the next start.
void repair_aborted_recordings(std::vector<std::pair<std::string, std::string>> recordings,
                               LibraryCell library);

// What the recovery of interrupted pulls reads beside the library.
struct PullRecoveryEnv {
  std::filesystem::path data_dir;  // the defensive catalogue's folder
  records::EncounterDb encounter_db;
};

// For each aborted row that knows where its pull's slice began in the log
// but never got the slice (the run ended inside the pull): cuts the part of
// the pull the row covers out of the log (from its first line up to the
// row's end, or the line that ends the pull), saves it beside the video as
// "<video>.clog.gz", stores the pull's records (deaths, roster, ...) and the
// log span. The row stays aborted. Returns the ids given their slice; a row
// whose video or log is gone, or whose log no longer opens the pull at its
// start offset, is left as it is.
std::vector<std::string> recover_interrupted_pulls(LibraryCell library, const PullRecoveryEnv& env);

// The length of a plain MP4 from its movie header, in ms; nothing when the
// file has none.
std::optional<std::int64_t> plain_mp4_duration_ms(const std::filesystem::path& path);

// Repairs videos an interrupted merge left with a broken timeline, then folds
// the fragments of every video; INFO "merged the fragments of {n} videos for
// faster streaming" when any changed. Does not touch the library.
void merge_recording_fragments(std::vector<std::string> video_paths);

// Moves recordings that lie loose in a folder into a folder of their own,
// "<recordings>/<content folder>/<date>/<stem>", and stores the new path.
void migrate_folder_sort(std::filesystem::path recordings_dir, LibraryCell library);

// The rewrite of one file at a time: the repair and the merge may reach the
// same video; each holds this while it rewrites.
std::mutex& file_rewrite_mutex();

}  // namespace dl::shell
