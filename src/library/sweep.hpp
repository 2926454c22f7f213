// The start-up sweep: files of the recordings folder that no library row
// knows are deleted when they hold no playable video, or moved into
// "_quarantine" when they might; quarantined files go after 30 days.
// Log target "dusklanterns::storage".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dl::library {

struct SweepReport {
  std::uint32_t swept = 0;        // unknown groups deleted
  std::uint32_t quarantined = 0;  // unknown groups moved into the quarantine
  bool skipped = false;           // empty library but "recording_" files present
  bool operator==(const SweepReport&) const = default;
};

// Runs the sweep once, synchronously. `known_paths` are the library's file
// paths; `has_recordings` whether the library holds any row. With an empty
// library nothing is touched. Files moved into the quarantine get the time of
// the move as their modification time, so their 30 days count from then; a
// move never replaces a file already in the quarantine. Never fails: files
// that cannot be moved stay where they are and are logged.
//
// `library_created`: when this library began (wall clock). An unknown group
// whose files were all last written before it cannot have been written under
// this library (an older library that was set aside, or another program) and
// is left where it is; the count is logged once.
SweepReport startup_sweep(const std::filesystem::path& recordings_dir,
                          const std::vector<std::string>& known_paths, bool has_recordings,
                          std::optional<std::chrono::system_clock::time_point> library_created =
                              std::nullopt);

}  // namespace dl::library
