/*
 * Sorts out recordings on disk that the library does not list. The files found by the folder walk
 * are grouped by stem, and groups with a known stem or, when a creation time is given, with only
 * older files are left alone. For the others a look at the MP4 box headers decides between
 * deleting the group and moving it into the quarantine. Old quarantine entries are pruned last,
 * after the moves of the same run.
 */
#include "library/sweep.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "library/folder.hpp"
#include "library/storage.hpp"
#include "log/log.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "dusklanterns::storage";
constexpr std::int64_t kQuarantineMaxAgeSecs = 2'592'000;

enum class Verdict { Delete, Quarantine };

// Reads n bytes as a big-endian number, the byte order of MP4 box sizes: 00 00 01 20 gives 288. n
// must not exceed 8, the width of the result.
std::uint64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool read_at(std::ifstream& in, std::uint64_t offset, unsigned char* out, std::size_t n) {
  // seekg fails on a stream whose fail bit is still set, so the state is reset before each jump.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

// Whether the group's video could be playable: anything we cannot read is
// given the benefit of the doubt.
Verdict judge_video(const fs::path& video) {
  std::ifstream in(video, std::ios::binary);
  if (!in) return Verdict::Quarantine;
  std::error_code ec;
  const std::uint64_t length = fs::file_size(video, ec);
  if (ec) return Verdict::Quarantine;
  std::uint64_t offset = 0;
  int boxes = 0;
  // Hops from one top-level box header to the next without reading the contents. The length test
  // comes first because length - 8 would wrap around for a shorter file; such a file, even an
  // empty one, skips the loop and is judged Delete. With 40 bytes and a first box of 32, the
  // second header is read at offset 32, the last place where one fits.
  while (length >= 8 && offset <= length - 8) {
    unsigned char h[8];
    if (!read_at(in, offset, h, 8)) return Verdict::Quarantine;
    if (std::string_view(reinterpret_cast<const char*>(h + 4), 4) == "moov") {
      return Verdict::Quarantine;
    }
    std::uint64_t size = be(h, 4);
    // Size 0 means that the box runs to the end of the file, so no moov box can follow it.
    if (size == 0) return Verdict::Delete;
    // Size 1 means that the real size is the 64-bit number right after the type.
    if (size == 1) {
      unsigned char l[8];
      if (!read_at(in, offset + 8, l, 8)) return Verdict::Quarantine;
      size = be(l, 8);
    }
    // A box cannot be smaller than its own 8-byte header. Going on with a 64-bit size of 0 would
    // also read the same header again and again.
    if (size < 8) return Verdict::Quarantine;
    // A huge size is capped instead of wrapping round to a small offset; the loop condition then
    // ends the walk.
    offset = size > std::numeric_limits<std::uint64_t>::max() - offset
                 ? std::numeric_limits<std::uint64_t>::max()
                 : offset + size;
    // Bounds the work on a file made of many tiny boxes; without a verdict by then, the file is
    // kept.
    if (++boxes >= 256) return Verdict::Quarantine;
  }
  return Verdict::Delete;
}

bool has_mp4_extension(const fs::path& file) {
  return ascii_lower(file.extension().string()) == ".mp4";
}

std::int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A name in the quarantine that no file holds yet: the plain name, then the
// name with the Unix seconds, then with a counter after those.
fs::path free_destination(const fs::path& quarantine, const fs::path& name) {
  std::error_code ec;
  fs::path dest = quarantine / name;
  // symlink_status does not follow links, so a dangling link also counts as a taken name. The
  // check matters because rename replaces an existing file on POSIX. A taken a.mp4 leads to
  // a.mp4.1700000000, then a.mp4.1700000000.1.
  if (!fs::exists(fs::symlink_status(dest, ec))) return dest;
  const std::string stamped = name.native() + "." + std::to_string(unix_seconds());
  dest = quarantine / stamped;
  for (int n = 1; fs::exists(fs::symlink_status(dest, ec)); ++n) {
    dest = quarantine / (stamped + "." + std::to_string(n));
  }
  return dest;
}

bool quarantine_group(const fs::path& quarantine, const std::string& stem,
                      const std::vector<fs::path>& files) {
  std::error_code ec;
  fs::create_directories(quarantine, ec);
  if (ec) {
    DL_WARN(kTarget, "could not quarantine {}: {}", stem, ec.message());
    return false;
  }
  for (const auto& file : files) {
    if (!file.has_filename()) continue;
    const fs::path dest = free_destination(quarantine, file.filename());
    fs::rename(file, dest, ec);
    if (ec) {
      DL_WARN(kTarget, "could not quarantine {}: {}", stem, ec.message());
      return false;
    }
    // Age in the quarantine counts from the move.
    std::error_code touch;
    fs::last_write_time(dest, fs::file_time_type::clock::now(), touch);
  }
  DL_WARN(kTarget,
          "playable recording {} is not in the library database — moved to {}/ instead of "
          "deleting it",
          stem, kQuarantineDir);
  return true;
}

void prune_quarantine(const fs::path& quarantine) {
  std::error_code ec;
  fs::directory_iterator it(quarantine, ec), end;
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  std::uint32_t pruned = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    // A time in the future, for instance after the clock was set back, gives no usable age, so the
    // file stays.
    if (time_ec || written > now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
    if (age <= kQuarantineMaxAgeSecs) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm) && !rm) ++pruned;
  }
  if (pruned > 0) DL_INFO(kTarget, "pruned {} quarantined file(s) older than 30 days", pruned);
  std::error_code rm;
  fs::remove(quarantine, rm);  // only when empty
}

// Whether every file of the group was last written before `when`; a file
// whose time cannot be read counts as newer.
bool written_before(const std::vector<fs::path>& group, std::chrono::system_clock::time_point when) {
  for (const fs::path& file : group) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return false;
    if (std::chrono::file_clock::to_sys(written) >= when) return false;
  }
  return true;
}

}  // namespace

SweepReport startup_sweep(const fs::path& recordings_dir,
                          const std::vector<std::string>& known_paths, bool has_recordings,
                          std::optional<std::chrono::system_clock::time_point> library_created) {
  SweepReport report;
  // With no rows every recording would look unknown, and a lost database would cost the user all
  // files. This path returns before the pruning too.
  if (!has_recordings) {
    if (!scan_recordings_dir(recordings_dir).empty()) {
      DL_WARN(kTarget,
              "startup sweep skipped: the library database is empty but {} still holds "
              "recordings — leaving every file untouched",
              recordings_dir.string());
      report.skipped = true;
    }
    return report;
  }

  // Files are matched by stem, not by full path, so the side files of a known recording are spared
  // and a moved recordings folder does not make its files unknown.
  std::unordered_set<std::string> known;
  for (const auto& path : known_paths) {
    const std::string name = fs::path(path).filename().native();
    if (is_valid_utf8(name)) known.insert(recording_stem(name));
  }

  std::vector<fs::path> files;
  walk_recordings_dir(recordings_dir, files);
  std::map<std::string, std::vector<fs::path>> groups;
  for (auto& file : files) {
    const std::string name = lossy_file_name(file);
    if (!is_recording_file_name(name)) continue;
    std::string stem = recording_stem(name);
    if (known.count(stem)) continue;
    groups[std::move(stem)].push_back(std::move(file));
  }

  const fs::path quarantine = recordings_dir / kQuarantineDir;
  std::size_t older = 0;
  for (const auto& [stem, group] : groups) {
    if (library_created && written_before(group, *library_created)) {
      ++older;
      continue;
    }
    const auto video = std::find_if(group.begin(), group.end(), has_mp4_extension);
    // A group without an .mp4 file has nothing to play and is deleted without a look inside.
    const Verdict verdict = video == group.end() ? Verdict::Delete : judge_video(*video);
    if (verdict == Verdict::Delete) {
      for (const auto& file : group) {
        std::error_code ec;
        fs::remove(file, ec);
      }
      ++report.swept;
      DL_INFO(kTarget, "swept unfinalized partial {}", stem);
    } else if (quarantine_group(quarantine, stem, group)) {
      ++report.quarantined;
    }
  }

  if (older > 0) {
    DL_INFO(kTarget,
            "startup sweep: {} unknown recording(s) in {} predate this library — left untouched",
            older, recordings_dir.string());
  }
  // Files moved in by this run survive this call if their new modification time could be set.
  prune_quarantine(quarantine);
  return report;
}

}  // namespace dl::library
