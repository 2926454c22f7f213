// The in-place fragment rewrite: collects every track's samples from the
// fragments on disk, appends a plain moov behind the last complete fragment
// and renames the fragment boxes to "free".
#include "platform/mp4/fmp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "platform/mp4/fmp4_boxes.hpp"

namespace dl::platform::mp4 {

namespace {

constexpr const char* kLogTarget = "dusklanterns::recorder::fmp4";

// A run without per-sample fields and with a default size of 0 could claim
// any count; more samples than this in one run is taken as damage.
constexpr std::uint64_t kMaxSizelessRun = 1u << 20;

std::string system_text(int error) { return std::system_category().message(error); }

// Owns a descriptor; closes it on scope exit.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  // The moved-from object is left with -1, so the descriptor is closed once, by its last owner.
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

Result<File, std::string> open_file(const std::filesystem::path& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(system_text(errno));
  return File(fd);
}

Result<std::uint64_t, std::string> file_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(system_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

// Reads exactly `size` bytes at `offset`; interrupted reads are retried.
Result<void, std::string> read_at(int fd, std::uint64_t offset, std::uint8_t* out,
                                  std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(system_text(errno));
    }
    // pread returns 0 at the end of the file; without this check a range that reaches past it
    // would loop forever.
    if (got == 0) return Err(std::string("unexpected end of file"));
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return Ok();
}

// pwrite may store fewer bytes than asked, so the loop goes on from where it stopped. A write at
// the end of the file extends it, which is how the new moov is appended. On an error some of the
// bytes may already be on disk; undoing that is left to the caller.
Result<void, std::string> write_at(int fd, std::uint64_t offset, ByteView bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return Err(system_text(errno));
    }
    data += put;
    size -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
  return Ok();
}

Result<void, std::string> flush(int fd) {
  if (::fsync(fd) != 0) return Err(system_text(errno));
  return Ok();
}

std::uint32_t be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint64_t be64(const std::uint8_t* bytes) {
  return (std::uint64_t{be32(bytes)} << 32) | be32(bytes + 4);
}

// Reads of fields that may lie past the end of a payload.
std::optional<std::uint32_t> u32_at(ByteView payload, std::size_t at) {
  // The size is tested first because `payload.size() - 4` would wrap around for a shorter payload.
  if (payload.size() < 4 || at > payload.size() - 4) return std::nullopt;
  return be32(payload.data() + at);
}

std::optional<std::uint64_t> u64_at(ByteView payload, std::size_t at) {
  if (payload.size() < 8 || at > payload.size() - 8) return std::nullopt;
  return be64(payload.data() + at);
}

// The 32-bit field at 20 (version 1) or 12 (other versions) of a full box.
std::optional<std::uint32_t> versioned_field(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  // Four bytes of version and flags come first, then two times of 4 bytes each (4 + 8 = 12) or, in
  // version 1, of 8 bytes each (4 + 16 = 20). The field behind them is the track id in tkhd and
  // the timescale in mdhd and mvhd.
  return u32_at(payload, payload[0] == 1 ? 20 : 12);
}

// Hops from header to header without reading bodies. The listed boxes follow each other without
// gaps from offset 0, and each lies wholly inside `length`. A malformed or cut-off box ends the
// list quietly; Err means that a read failed.
Result<std::vector<TopLevelBox>, std::string> read_top_level_boxes(int fd, std::uint64_t length) {
  std::vector<TopLevelBox> boxes;
  std::uint64_t pos = 0;
  if (length < 8) return boxes;
  while (true) {
    std::array<std::uint8_t, 8> header{};
    auto read = read_at(fd, pos, header.data(), header.size());
    if (!read) return Err(std::move(read).error());
    TopLevelBox box;
    box.offset = pos;
    box.box_type.assign(reinterpret_cast<const char*>(header.data() + 4), 4);
    const std::uint32_t size32 = be32(header.data());
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (size32 == 1) {
      if (length - pos < 16) break;
      std::array<std::uint8_t, 8> wide{};
      auto read_wide = read_at(fd, pos + 8, wide.data(), wide.size());
      if (!read_wide) return Err(std::move(read_wide).error());
      box.size = be64(wide.data());
      box.header_size = 16;
      if (box.size < 16) break;
    } else {
      // Size 0 stands for a box that runs to the end of the file.
      box.size = size32 == 0 ? length - pos : size32;
      // A size below the header's own length would make the body size in `read_box_body` wrap
      // around, and a size of 0 would never advance the walk.
      if (box.size < 8) break;
    }
    if (box.size > length - pos) break;  // torn last box
    boxes.push_back(box);
    const std::uint64_t end = box.end();
    // Fewer than 8 bytes cannot hold another header. Leaving here also keeps the read at the top
    // of the loop inside the file.
    if (length - end < 8) break;
    pos = end;
  }
  return boxes;
}

Result<Bytes, std::string> read_box_body(int fd, const TopLevelBox& box) {
  // The subtraction cannot wrap: boxes smaller than their header never get into the list.
  Bytes body(static_cast<std::size_t>(box.size - box.header_size));
  auto read = read_at(fd, box.offset + box.header_size, body.data(), body.size());
  if (!read) return Err(std::move(read).error());
  return body;
}

// Whether the 8 bytes behind the box header are the header of a `type` box.
bool first_child_is(int fd, const TopLevelBox& box, std::string_view type) {
  if (box.size < box.header_size + 8) return false;
  std::array<std::uint8_t, 8> header{};
  if (!read_at(fd, box.offset + box.header_size, header.data(), header.size())) return false;
  return std::string_view(reinterpret_cast<const char*>(header.data() + 4), 4) == type;
}

// A moov (or a free that once was one) with mvhd first and an mvex child.
bool is_fragment_header(const TopLevelBox& box, int fd) {
  if (box.box_type != "moov" && box.box_type != "free") return false;
  // Looks at 8 bytes before the whole body is loaded, so a large "free" box of another kind costs
  // one small read.
  if (!first_child_is(fd, box, "mvhd")) return false;
  auto body = read_box_body(fd, box);
  if (!body) return false;
  // mvex announces fragments, and it is what tells this header from a plain moov.
  return find_child_box(*body, "mvex").has_value();
}

bool has_negative_composition_offset(const std::vector<ChildBox>& moov_children) {
  for (const auto& trak : moov_children) {
    if (trak.box_type != "trak") continue;
    auto mdia = find_child_box(trak.payload, "mdia");
    auto minf = mdia ? find_child_box(*mdia, "minf") : std::nullopt;
    auto stbl = minf ? find_child_box(*minf, "stbl") : std::nullopt;
    auto ctts = stbl ? find_child_box(*stbl, "ctts") : std::nullopt;
    if (!ctts || ctts->size() < 8) continue;
    const std::uint64_t count = be32(ctts->data() + 4);
    // Entries are 8 bytes each, behind 4 bytes of version and flags and a 4-byte count: a sample
    // count, then the offset. Entry 0 fills bytes 8 to 15 with its offset at 12, whose top bit is
    // the sign. The size test keeps a damaged count from reading past the payload.
    for (std::uint64_t entry = 0; entry < count && 16 + 8 * entry <= ctts->size(); ++entry) {
      if ((*ctts)[12 + 8 * entry] & 0x80) return true;
    }
  }
  return false;
}

std::uint64_t longest_track_duration(const std::vector<FragmentTrack>& tracks) {
  std::uint64_t longest = 0;
  for (const auto& track : tracks) {
    // Sums in 128 bits because the product with 10,000,000 can exceed 64. The result is in units
    // of 100 ns: 450,000 ticks at a timescale of 90,000 give 50,000,000, which is 5 seconds.
    unsigned __int128 total = 0;
    for (const auto duration : track.durations) total += duration;
    const unsigned __int128 units =
        total * 10'000'000u / std::max<std::uint32_t>(track.timescale, 1);
    longest = std::max(longest, static_cast<std::uint64_t>(units));
  }
  return longest;
}

// Builds one track from a trak child of the fragment header.
Result<FragmentTrack, std::string> read_track(ByteView trak, ByteView mvex) {
  const auto tkhd = find_child_box(trak, "tkhd");
  if (!tkhd) return Err(std::string("no tkhd"));
  const auto mdia = find_child_box(trak, "mdia");
  const auto mdhd = mdia ? find_child_box(*mdia, "mdhd") : std::nullopt;
  if (!mdhd) return Err(std::string("no mdhd"));
  FragmentTrack track;
  track.track_id = versioned_field(*tkhd).value_or(0);
  // At least 1, since durations are later divided by the timescale.
  track.timescale = std::max<std::uint32_t>(versioned_field(*mdhd).value_or(1), 1);
  for (const auto& child : parse_child_boxes(mvex)) {
    // A trex too short to hold a track id yields nullopt, which equals no id, so it is passed
    // over. The defaults taken here apply wherever a fragment does not bring its own values.
    if (child.box_type != "trex" || u32_at(child.payload, 4) != track.track_id) continue;
    track.default_duration = u32_at(child.payload, 12).value_or(0);
    track.default_size = u32_at(child.payload, 16).value_or(0);
    track.default_flags = u32_at(child.payload, 20).value_or(0);
  }
  // Copies the payload, because `trak` is only a view into the header body.
  track.trak_payload.assign(trak.begin(), trak.end());
  return track;
}

enum class FragmentOutcome { Processed, Torn };

// Appends the samples of one fragment box to the tracks, or rolls them back
// when any part of it is torn. `length` is the file length.
FragmentOutcome process_fragment(ByteView payload, std::uint64_t fragment_offset,
                                 std::uint64_t length, std::vector<FragmentTrack>& tracks) {
  struct Mark {
    std::size_t samples;
    std::size_t syncs;
  };
  // Lengths are enough to undo a fragment, since samples are only ever appended. Sync samples need
  // a count of their own, as not every sample is one.
  std::vector<Mark> snapshot;
  snapshot.reserve(tracks.size());
  for (const auto& track : tracks)
    snapshot.push_back({track.sizes.size(), track.sync_samples.size()});
  // Cuts the lists of all tracks back, not just those of the track being read: an earlier traf of
  // the same fragment may already have added samples. The four per-sample lists must keep equal
  // lengths.
  const auto rollback = [&] {
    for (std::size_t track_idx = 0; track_idx < tracks.size(); ++track_idx) {
      auto& track = tracks[track_idx];
      const std::size_t samples = snapshot[track_idx].samples;
      track.durations.resize(samples);
      track.sizes.resize(samples);
      track.offsets.resize(samples);
      track.composition_offsets.resize(samples);
      track.sync_samples.resize(snapshot[track_idx].syncs);
    }
    return FragmentOutcome::Torn;
  };

  // The first traf counts from the start of the fragment box; a later one without a base of its
  // own continues where the data of the traf before it ended (set at the end of the loop).
  std::uint64_t default_base = fragment_offset;
  for (const auto& traf : parse_child_boxes(payload)) {
    if (traf.box_type != "traf") continue;
    const auto tfhd = find_child_box(traf.payload, "tfhd");
    const std::uint32_t track_id = tfhd ? u32_at(*tfhd, 4).value_or(0) : 0;
    FragmentTrack* track = nullptr;
    for (auto& candidate : tracks) {
      if (candidate.track_id == track_id) {
        track = &candidate;
        break;
      }
    }
    if (!track) continue;
    // Without a tfhd the id is taken as 0, so this is reached when a track has id 0 itself. It
    // guards the dereferences below.
    if (!tfhd) return rollback();

    const std::uint32_t tf_flags = u32_at(*tfhd, 0).value_or(0) & 0xFFFFFF;
    std::uint64_t base = default_base;
    // An explicit base offset wins over the flag that makes the fragment box the base; with
    // neither, the running default applies.
    if (tf_flags & 0x000001) {
      base = u64_at(*tfhd, 8).value_or(default_base);
    } else if (tf_flags & 0x020000) {
      base = fragment_offset;
    }
    // Optional tfhd fields are packed in a fixed order behind the flags and the track id (8
    // bytes), so each one present shifts the rest. With flags 0x00002A the description index takes
    // bytes 8 to 11, the duration is at 12 and the sample flags at 16.
    std::size_t field = 8 + ((tf_flags & 0x000001) ? 8 : 0) + ((tf_flags & 0x000002) ? 4 : 0);
    std::uint32_t default_duration = track->default_duration;
    std::uint32_t default_size = track->default_size;
    std::uint32_t default_flags = track->default_flags;
    // The order of this list is the order of the fields in the box and must not change. Values set
    // here override the trex defaults for this traf alone.
    for (const auto& [flag, target] :
         {std::pair{0x000008u, &default_duration}, std::pair{0x000010u, &default_size},
          std::pair{0x000020u, &default_flags}}) {
      if (!(tf_flags & flag)) continue;
      if (const auto value = u32_at(*tfhd, field)) *target = *value;
      field += 4;
    }

    if (const auto tfdt = find_child_box(traf.payload, "tfdt"); tfdt && !tfdt->empty()) {
      std::optional<std::uint64_t> decode_time;
      // Version 1 stores the decode time in 64 bits, other versions in 32.
      if ((*tfdt)[0] == 1) {
        decode_time = u64_at(*tfdt, 4);
      } else if (const auto narrow = u32_at(*tfdt, 4)) {
        decode_time = *narrow;
      }
      if (decode_time) {
        // The first decode time seen sets where the track starts. A later one beyond `decode_end`
        // means a gap, which is closed by lengthening the last sample: with an end of 9000 and a
        // new time of 12000 it grows by 3000, so later samples keep their place. A time at or
        // before the end changes nothing.
        if (!track->first_decode_time) {
          track->first_decode_time = decode_time;
          track->decode_end = *decode_time;
        } else if (*decode_time > track->decode_end) {
          if (!track->durations.empty()) {
            track->durations.back() += static_cast<std::uint32_t>(*decode_time - track->decode_end);
          }
          track->decode_end = *decode_time;
        }
      }
    }

    // Runs on across the truns of this traf: a trun without a data offset starts where the
    // previous one ended.
    std::uint64_t data_pos = base;
    for (const auto& trun : parse_child_boxes(traf.payload)) {
      if (trun.box_type != "trun") continue;
      const ByteView run = trun.payload;
      // Flags and sample count take 8 bytes; a run without them marks the whole fragment as torn.
      if (run.size() < 8) return rollback();
      const std::uint32_t run_flags = be32(run.data()) & 0xFFFFFF;
      const std::uint64_t count = be32(run.data() + 4);
      if (count == 0) continue;
      std::size_t pos = 8;
      if (run_flags & 0x000001) {
        const auto data_offset = static_cast<std::int32_t>(u32_at(run, 8).value_or(0));
        // The offset is signed. Widening it to 64 bits with its sign first lets the unsigned
        // addition subtract: base 5000 and offset -8 give 4992. A result outside the file is
        // caught by the length checks below.
        data_pos = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(data_offset));
        pos = 12;
      }
      std::uint32_t first_flags = default_flags;
      // These flags replace the default for the first sample of the run only, typically to mark a
      // keyframe ahead of samples that depend on it.
      if (run_flags & 0x000004) {
        const auto value = u32_at(run, pos);
        if (!value) return rollback();
        first_flags = *value;
        pos += 4;
      }
      // Each of the four bits 0x100 to 0x800 adds one 4-byte field per sample: flags 0x000301 mean
      // duration and size, so 8 bytes.
      const std::size_t per_sample =
          4 * static_cast<std::size_t>(__builtin_popcount(run_flags & 0xF00));
      // Counts that cannot fit are torn before any sample is stored.
      if (per_sample > 0 && count > (run.size() - std::min(pos, run.size())) / per_sample) {
        return rollback();
      }
      // Without sizes in the run, all samples share `default_size` and the whole run can be
      // checked at once: with 4500 bytes left and a size of 1000, a count of 5 is torn. Size 0
      // cannot be divided by and takes the fixed limit instead.
      if (!(run_flags & 0x000200)) {
        if (default_size == 0 ? count > kMaxSizelessRun
                              : data_pos > length || count > (length - data_pos) / default_size) {
          return rollback();
        }
      }
      for (std::uint64_t sample_idx = 0; sample_idx < count; ++sample_idx) {
        // Must be called in the order the fields are stored: duration, size, flags, composition
        // offset. Swapping the statements below would mix up the values.
        const auto next = [&]() {
          const std::uint32_t value = be32(run.data() + pos);
          pos += 4;
          return value;
        };
        const std::uint32_t duration = (run_flags & 0x000100) ? next() : default_duration;
        const std::uint32_t size = (run_flags & 0x000200) ? next() : default_size;
        // Flags stored with the sample come first, then the run's first-sample flags, then the
        // default.
        const std::uint32_t flags =
            (run_flags & 0x000400) ? next() : (sample_idx == 0 ? first_flags : default_flags);
        const auto composition =
            (run_flags & 0x000800) ? static_cast<std::int32_t>(next()) : std::int32_t{0};
        // A sample that ends behind the file means its data was never fully written, so the whole
        // fragment is dropped. Testing `data_pos` first keeps the subtraction from wrapping.
        if (data_pos > length || size > length - data_pos) return rollback();
        track->durations.push_back(duration);
        track->sizes.push_back(size);
        track->offsets.push_back(data_pos);
        track->composition_offsets.push_back(composition);
        // Bit 0x10000 marks a sample that is not a sync sample. The size is taken after the push,
        // so sample numbers start at 1, as the sync table of a moov counts them.
        if (!(flags & 0x10000)) {
          track->sync_samples.push_back(static_cast<std::uint32_t>(track->sizes.size()));
        }
        track->decode_end += duration;
        data_pos += size;
      }
    }
    default_base = data_pos;
  }
  return FragmentOutcome::Processed;
}

// A failed read, seek, flush or type write: the system text alone.
Fmp4Error io_failure(const std::string& text) { return defragment_error(text); }

}  // namespace

Fmp4Error defragment_error(std::string_view message) {
  return Fmp4Error{"defragment: " + std::string(message)};
}

bool probe_fmp4(const std::filesystem::path& path) {
  auto file = open_file(path, O_RDONLY);
  if (!file) return false;
  const int fd = file->fd();
  // A failed length counts as 0, which lists no boxes and so answers false.
  const std::uint64_t length = file_length(fd).value_or(0);
  auto boxes = read_top_level_boxes(fd, length);
  if (!boxes) return false;
  bool plain_moov = false;
  bool any_moof = false;
  bool any_header = false;
  for (const auto& box : *boxes) {
    any_moof = any_moof || box.box_type == "moof";
    const bool header = is_fragment_header(box, fd);
    any_header = any_header || header;
    // A moov without mvex, or without mvhd as its first child, counts as plain.
    plain_moov = plain_moov || (box.box_type == "moov" && !header);
  }
  // Fragments outweigh a plain moov: a rewrite that stopped after appending its moov but before
  // renaming every moof still has fragments to merge. With no moof left, a plain moov means
  // finished, and a lone fragment header still counts as fragmented.
  if (any_moof) return true;
  if (plain_moov) return false;
  return any_header;
}

// True needs two things: a fragment header already renamed to "free", and a negative composition
// offset in the last moov. A merged file without negative offsets therefore gives false, as does
// any failure to open or read.
bool check_fragments_merged(const std::filesystem::path& path) {
  auto file = open_file(path, O_RDONLY);
  if (!file) return false;
  const int fd = file->fd();
  auto length = file_length(fd);
  if (!length) return false;
  auto boxes = read_top_level_boxes(fd, *length);
  if (!boxes) return false;
  bool renamed_header = false;
  for (const auto& box : *boxes) {
    if (box.box_type == "free" && is_fragment_header(box, fd)) {
      renamed_header = true;
      break;
    }
  }
  if (!renamed_header) return false;
  // Searches from the back, because a rewrite puts its moov behind the fragments; the last moov
  // alone decides.
  for (auto it = boxes->rbegin(); it != boxes->rend(); ++it) {
    if (it->box_type != "moov") continue;
    auto body = read_box_body(fd, *it);
    if (!body) return false;
    return has_negative_composition_offset(parse_child_boxes(*body));
  }
  return false;
}

namespace {

// What a fragmented file holds on disk: its tracks with every sample of the
// complete fragments, and where the last complete fragment ends.
struct FragmentScan {
  std::vector<TopLevelBox> boxes;
  Bytes header_body;  // the fragment header's body; mvhd points into it
  // Move this struct, do not copy it: the view in a copy would still point into the `header_body`
  // of the source.
  ByteView mvhd;
  std::uint32_t movie_timescale = 1;
  std::vector<FragmentTrack> tracks;  // only tracks with samples
  // In file order, the fragment header first. Each entry is the offset of a box, not of its type
  // field.
  std::vector<std::uint64_t> retype;  // boxes renamed to "free" by a rewrite
  // What lies before this offset is kept; trimming and defragmenting both cut the file here.
  std::uint64_t end_pos = 0;
  std::size_t fragments = 0;
};

// Only reads, and accepts boxes already renamed to "free" as well as those with their first names.
// That is why a rewrite that stopped halfway through its renames can simply be run again.
Result<FragmentScan, Fmp4Error> scan_fragments(int fd, std::uint64_t length) {
  FragmentScan scan;
  auto listed = read_top_level_boxes(fd, length);
  if (!listed) return Err(io_failure(listed.error()));
  scan.boxes = std::move(*listed);
  const std::vector<TopLevelBox>& boxes = scan.boxes;

  std::size_t header_idx = 0;
  while (header_idx < boxes.size() && !is_fragment_header(boxes[header_idx], fd)) ++header_idx;
  if (header_idx == boxes.size()) return Err(defragment_error("no fragment header"));
  const TopLevelBox& header = boxes[header_idx];
  auto header_body = read_box_body(fd, header);
  if (!header_body) return Err(io_failure(header_body.error()));
  scan.header_body = std::move(*header_body);
  const auto header_children = parse_child_boxes(scan.header_body);

  std::optional<ByteView> mvhd;
  std::optional<ByteView> mvex;
  for (const auto& child : header_children) {
    if (child.box_type == "mvhd" && !mvhd) mvhd = child.payload;
    // The first mvhd and the first mvex count; repeated ones are ignored.
    if (child.box_type == "mvex" && !mvex) mvex = child.payload;
  }
  if (!mvhd) return Err(defragment_error("no mvhd"));
  if (mvhd->empty()) return Err(defragment_error("malformed mvhd"));
  scan.mvhd = *mvhd;
  // An mvhd too short for its timescale falls back to 1000, and a stored 0 becomes 1.
  scan.movie_timescale = std::max<std::uint32_t>(versioned_field(*mvhd).value_or(1000), 1);

  for (const auto& child : header_children) {
    if (child.box_type != "trak") continue;
    auto track = read_track(child.payload, mvex.value_or(ByteView{}));
    if (!track) return Err(defragment_error(track.error()));
    scan.tracks.push_back(std::move(*track));
  }
  if (scan.tracks.empty()) return Err(defragment_error("no tracks"));

  scan.retype.push_back(header.offset);
  // With no complete fragment behind it, the kept part of the file would end right after the
  // header.
  scan.end_pos = header.end();
  for (std::size_t box_idx = header_idx + 1; box_idx < boxes.size(); ++box_idx) {
    const TopLevelBox& box = boxes[box_idx];
    if (box.box_type == "moov") break;  // left by an interrupted rewrite; overwritten below
    // mfra is an index of where the moof boxes are; once those are renamed, it has nothing left to
    // point at.
    if (box.box_type == "mfra") scan.retype.push_back(box.offset);
    // A "free" box that starts with mfhd is a moof renamed by an earlier run, and its samples must
    // be collected again.
    const bool fragment =
        box.box_type == "moof" || (box.box_type == "free" && first_child_is(fd, box, "mfhd"));
    if (fragment) {
      auto body = read_box_body(fd, box);
      if (!body) return Err(io_failure(body.error()));
      // Leaves before `end_pos` moves, so the torn fragment and everything behind it fall into the
      // part that is cut off.
      if (process_fragment(*body, box.offset, length, scan.tracks) == FragmentOutcome::Torn) break;
      ++scan.fragments;
      scan.retype.push_back(box.offset);
    }
    // Also moves past boxes that are not fragments, such as the mdat that holds a fragment's data.
    scan.end_pos = box.end();
  }

  // Dropped after the loop, since a track may get its first samples in any fragment.
  std::erase_if(scan.tracks, [](const FragmentTrack& track) { return track.sizes.empty(); });
  if (scan.tracks.empty()) return Err(defragment_error("no samples on disk"));
  return scan;
}

// The fragmented file at `path`, opened for writing, and what it holds.
struct ScannedFile {
  File file;
  std::uint64_t length = 0;
  FragmentScan scan;
};

Result<ScannedFile, Fmp4Error> open_and_scan(const std::filesystem::path& path) {
  // Opened for writing because both callers truncate the file through this descriptor.
  auto file = open_file(path, O_RDWR);
  if (!file) return Err(defragment_error("open: " + file.error()));
  auto length = file_length(file->fd());
  if (!length) return Err(io_failure(length.error()));
  auto scan = scan_fragments(file->fd(), *length);
  if (!scan) return Err(std::move(scan).error());
  return ScannedFile{std::move(*file), *length, std::move(*scan)};
}

}  // namespace

// Leaves the file fragmented and removes what lies behind the last complete fragment. Since the
// scan stops at a moov behind the fragment header, such a moov is cut off too. Returns the
// duration of the longest track in units of 100 ns.
Result<std::uint64_t, Fmp4Error> trim_fmp4(const std::filesystem::path& path) {
  auto opened = open_and_scan(path);
  if (!opened) return Err(std::move(opened).error());
  const FragmentScan& scan = opened->scan;
  if (scan.end_pos < opened->length &&
      ::ftruncate(opened->file.fd(), static_cast<off_t>(scan.end_pos)) != 0) {
    return Err(defragment_error("truncate: " + system_text(errno)));
  }
  return longest_track_duration(scan.tracks);
}

// The order of steps protects the recording: build the moov in memory, cut the tail, append the
// moov, flush, and only then rename the fragment boxes. Sample data is never moved, so the offsets
// collected by the scan go into the moov unchanged. Returns the longest track's duration in units
// of 100 ns.
Result<std::uint64_t, Fmp4Error> defragment_fmp4(const std::filesystem::path& path) {
  auto opened = open_and_scan(path);
  if (!opened) return Err(std::move(opened).error());
  const int fd = opened->file.fd();
  const FragmentScan* scanned = &opened->scan;
  const std::vector<FragmentTrack>& tracks = scanned->tracks;
  const std::vector<std::uint64_t>& retype = scanned->retype;
  const std::uint64_t end_pos = scanned->end_pos;
  const std::size_t fragments = scanned->fragments;
  const std::vector<TopLevelBox>& boxes = scanned->boxes;

  // Built before the first change to the file, so an error here leaves the file as it was.
  auto moov = build_plain_moov(scanned->mvhd, scanned->movie_timescale, tracks);
  if (!moov) return Err(defragment_error(moov.error()));

  // Removes a torn fragment or an old moov, so that the new moov starts exactly where the last
  // kept box ends.
  if (::ftruncate(fd, static_cast<off_t>(end_pos)) != 0) {
    return Err(defragment_error("truncate: " + system_text(errno)));
  }
  if (auto wrote = write_at(fd, end_pos, *moov); !wrote) {
    // A full disk: the file stays the fragmented one it was, without a
    // piece of moov behind its fragments.
    (void)::ftruncate(fd, static_cast<off_t>(end_pos));
    return Err(defragment_error("write moov: " + wrote.error()));
  }
  // The moov must be on disk before the first rename. Otherwise a power loss could keep the
  // renames and lose the moov, leaving a file with neither fragments nor an index.
  if (auto flushed = flush(fd); !flushed) {
    (void)::ftruncate(fd, static_cast<off_t>(end_pos));
    return Err(io_failure(flushed.error()));
  }
  static constexpr std::array<std::uint8_t, 4> kFree{'f', 'r', 'e', 'e'};
  // The type is the second 4-byte field of a box header, hence + 4. Sizes and bodies stay as they
  // are, so the box chain stays intact and a later scan can still recognise the boxes by their
  // first child. If a write fails, the remaining boxes keep their names.
  for (const auto offset : retype) {
    if (auto wrote = write_at(fd, offset + 4, kFree); !wrote) return Err(io_failure(wrote.error()));
  }
  for (const auto& box : boxes) {
    // Only an ftyp with exactly 16 bytes of body is rewritten, because the new brands fill exactly
    // that space (8 + 16 = 24) and nothing behind it may shift. Another size keeps its brands.
    if (box.box_type != "ftyp" || box.size != 24 || box.header_size != 8) continue;
    static constexpr std::array<std::uint8_t, 16> kPlainBrands{
        'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '2'};
    if (auto wrote = write_at(fd, box.offset + 8, kPlainBrands); !wrote) {
      return Err(io_failure(wrote.error()));
    }
    break;
  }
  // Success is reported only after the renames and the brands have been flushed as well.
  if (auto flushed = flush(fd); !flushed) return Err(io_failure(flushed.error()));

  const std::uint64_t duration = longest_track_duration(tracks);
  DL_INFO(kLogTarget, "defragmented {} ({} fragments, {:.1f} s)", path.string(), fragments,
          static_cast<double>(duration) / 1e7);
  return duration;
}

// Turns the boxes between the renamed header and the last moov into one mdat by writing a single
// header over the first of them. Returns false, with the file unchanged, when there is nothing to
// merge.
Result<bool, Fmp4Error> coalesce_fmp4(const std::filesystem::path& path) {
  auto file = open_file(path, O_RDWR);
  if (!file) return Err(defragment_error("open: " + file.error()));
  const int fd = file->fd();
  auto length = file_length(fd);
  if (!length) return Err(io_failure(length.error()));
  auto listed = read_top_level_boxes(fd, *length);
  if (!listed) return Err(io_failure(listed.error()));
  const std::vector<TopLevelBox>& boxes = *listed;

  std::size_t header_idx = 0;
  // Asks for "free", not "moov": a header that still has its first name means the rewrite has not
  // reached its renames.
  while (header_idx < boxes.size() &&
         !(boxes[header_idx].box_type == "free" && is_fragment_header(boxes[header_idx], fd))) {
    ++header_idx;
  }
  std::size_t moov_idx = boxes.size();
  for (std::size_t idx = boxes.size(); idx-- > 0;) {
    if (boxes[idx].box_type == "moov") {
      moov_idx = idx;
      break;
    }
  }
  // Needs at least two boxes between header and moov: with the header at index 1, a moov at 4
  // qualifies and one at 3 does not. A second call returns false for this reason, as the merged
  // mdat is then the only box between them.
  if (header_idx == boxes.size() || moov_idx == boxes.size() || moov_idx < header_idx + 3) {
    return false;
  }
  const TopLevelBox& first = boxes[header_idx + 1];
  // The new header is 16 bytes long and must not run into the box behind the first one.
  if (first.size < 16) return false;

  // The leading size of 1 announces the 64-bit size in bytes 8 to 15, so the merged box may exceed
  // 4 GiB.
  std::array<std::uint8_t, 16> mdat{0, 0, 0, 1, 'm', 'd', 'a', 't'};
  // Reaches exactly to the moov, which keeps its place; sample offsets count from the start of the
  // file and so stay valid.
  const std::uint64_t size = boxes[moov_idx].offset - first.offset;
  for (int byte = 0; byte < 8; ++byte) {
    // Most significant byte first: a size of 0x12345 puts 01, 23 and 45 into bytes 13, 14 and 15.
    mdat[8 + byte] = static_cast<std::uint8_t>(size >> (56 - 8 * byte));
  }
  if (auto wrote = write_at(fd, first.offset, mdat); !wrote) {
    return Err(defragment_error("coalesce: " + wrote.error()));
  }
  if (auto flushed = flush(fd); !flushed) return Err(io_failure(flushed.error()));
  return true;
}

}  // namespace dl::platform::mp4
