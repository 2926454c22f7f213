// Box splitting and the plain movie box built from collected sample tables.
#include "platform/mp4/fmp4_boxes.hpp"

#include <algorithm>
#include <limits>

namespace dl::platform::mp4 {

namespace {

std::uint32_t get_u32(ByteView bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

std::uint64_t get_u64(ByteView bytes, std::size_t at) {
  return (std::uint64_t{get_u32(bytes, at)} << 32) | get_u32(bytes, at + 4);
}

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u64(Bytes& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_type(Bytes& out, std::string_view type) {
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(i < type.size() ? type[i] : ' '));
  }
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// value * numerator / denominator, rounded down, saturating at 64 bits.
std::uint64_t scale(std::uint64_t value, std::uint32_t numerator, std::uint32_t denominator) {
  const unsigned __int128 wide =
      static_cast<unsigned __int128>(value) * numerator / std::max<std::uint32_t>(denominator, 1);
  return wide > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(wide);
}

// What one track's boxes need beyond its tables.
struct TrackTiming {
  std::uint64_t total = 0;         // sum of the durations, track timescale
  std::uint64_t start_offset = 0;  // presentation start later than zero
  std::int64_t shift = 0;          // added to every composition offset
  std::uint64_t duration = 0;      // movie timescale
};

TrackTiming track_timing(const FragmentTrack& track, std::uint32_t movie_timescale) {
  TrackTiming timing;
  for (const auto duration : track.durations) timing.total += duration;
  const __int128 first = track.first_decode_time.value_or(0);
  __int128 earliest = first;
  __int128 decode = first;
  for (std::size_t i = 0; i < track.durations.size(); ++i) {
    earliest = std::min(earliest, decode + track.composition_offsets[i]);
    decode += track.durations[i];
  }
  if (earliest > 0) {
    timing.start_offset = static_cast<std::uint64_t>(earliest);
  }
  timing.shift = static_cast<std::int64_t>(first - earliest);
  const std::uint64_t span = timing.total + timing.start_offset;
  timing.duration = scale(span, movie_timescale, track.timescale);
  return timing;
}

Bytes stts_box(const FragmentTrack& track) {
  Bytes runs;
  std::uint32_t run_count = 0;
  for (std::size_t i = 0; i < track.durations.size();) {
    std::size_t j = i;
    while (j < track.durations.size() && track.durations[j] == track.durations[i]) ++j;
    put_u32(runs, static_cast<std::uint32_t>(j - i));
    put_u32(runs, track.durations[i]);
    ++run_count;
    i = j;
  }
  Bytes payload;
  put_u32(payload, run_count);
  append(payload, runs);
  return make_full_box("stts", 0, 0, payload);
}

// Empty when every shifted offset is zero.
Bytes ctts_box(const FragmentTrack& track, std::int64_t shift) {
  std::vector<std::uint32_t> values;
  values.reserve(track.composition_offsets.size());
  bool any = false;
  for (const auto offset : track.composition_offsets) {
    const auto value = static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(shift);
    any = any || value != 0;
    values.push_back(value);
  }
  if (!any) return {};
  Bytes runs;
  std::uint32_t run_count = 0;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    put_u32(runs, static_cast<std::uint32_t>(j - i));
    put_u32(runs, values[i]);
    ++run_count;
    i = j;
  }
  Bytes payload;
  put_u32(payload, run_count);
  append(payload, runs);
  return make_full_box("ctts", 1, 0, payload);
}

// Chunks are runs of samples whose data lie back to back: (first offset, count).
std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks_of(const FragmentTrack& track) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks;
  for (std::size_t i = 0; i < track.offsets.size(); ++i) {
    if (i > 0 && track.offsets[i] == track.offsets[i - 1] + track.sizes[i - 1]) {
      ++chunks.back().second;
    } else {
      chunks.emplace_back(track.offsets[i], 1);
    }
  }
  return chunks;
}

Bytes sample_table(ByteView stsd, const FragmentTrack& track, const TrackTiming& timing) {
  const auto chunks = chunks_of(track);
  Bytes body = make_box("stsd", stsd);
  append(body, stts_box(track));
  append(body, ctts_box(track, timing.shift));

  Bytes stsc;
  std::uint32_t entries = 0;
  std::optional<std::uint32_t> last_count;
  for (std::size_t chunk_idx = 0; chunk_idx < chunks.size(); ++chunk_idx) {
    if (last_count == chunks[chunk_idx].second) continue;
    last_count = chunks[chunk_idx].second;
    put_u32(stsc, static_cast<std::uint32_t>(chunk_idx + 1));
    put_u32(stsc, chunks[chunk_idx].second);
    put_u32(stsc, 1);
    ++entries;
  }
  Bytes payload;
  put_u32(payload, entries);
  append(payload, stsc);
  append(body, make_full_box("stsc", 0, 0, payload));

  payload.clear();
  put_u32(payload, 0);
  put_u32(payload, static_cast<std::uint32_t>(track.sizes.size()));
  for (const auto size : track.sizes) put_u32(payload, size);
  append(body, make_full_box("stsz", 0, 0, payload));

  payload.clear();
  put_u32(payload, static_cast<std::uint32_t>(chunks.size()));
  for (const auto& chunk : chunks) put_u64(payload, chunk.first);
  append(body, make_full_box("co64", 0, 0, payload));

  if (track.sync_samples.size() < track.sizes.size()) {
    payload.clear();
    put_u32(payload, static_cast<std::uint32_t>(track.sync_samples.size()));
    for (const auto number : track.sync_samples) put_u32(payload, number);
    append(body, make_full_box("stss", 0, 0, payload));
  }
  return make_box("stbl", body);
}

Result<Bytes, std::string> rebuild_minf(ByteView minf, const FragmentTrack& track,
                                        const TrackTiming& timing) {
  Bytes body;
  for (const auto& child : parse_child_boxes(minf)) {
    if (child.box_type == "stbl") {
      const auto stsd = find_child_box(child.payload, "stsd");
      if (!stsd) return Err(std::string("bad trak"));
      append(body, sample_table(*stsd, track, timing));
    } else {
      append(body, make_box(child.box_type, child.payload));
    }
  }
  return make_box("minf", body);
}

Result<Bytes, std::string> rebuild_mdia(ByteView mdia, const FragmentTrack& track,
                                        const TrackTiming& timing) {
  Bytes body;
  for (const auto& child : parse_child_boxes(mdia)) {
    if (child.box_type == "mdhd") {
      auto header = rewrite_header_duration("mdhd", child.payload, timing.total);
      if (!header) return Err(std::move(header).error());
      append(body, *header);
    } else if (child.box_type == "minf") {
      auto minf = rebuild_minf(child.payload, track, timing);
      if (!minf) return Err(std::move(minf).error());
      append(body, *minf);
    } else {
      append(body, make_box(child.box_type, child.payload));
    }
  }
  return make_box("mdia", body);
}

Bytes edit_list(const FragmentTrack& track, const TrackTiming& timing,
                std::uint32_t movie_timescale) {
  Bytes payload;
  put_u32(payload, 2);
  put_u64(payload, scale(timing.start_offset, movie_timescale, track.timescale));
  put_u64(payload, std::numeric_limits<std::uint64_t>::max());  // media time -1: empty edit
  put_u16(payload, 1);
  put_u16(payload, 0);
  put_u64(payload, scale(timing.total, movie_timescale, track.timescale));
  put_u64(payload, 0);
  put_u16(payload, 1);
  put_u16(payload, 0);
  return make_box("edts", make_full_box("elst", 1, 0, payload));
}

Result<Bytes, std::string> rebuild_trak(const FragmentTrack& track, std::uint32_t movie_timescale) {
  const TrackTiming timing = track_timing(track, movie_timescale);
  Bytes body;
  for (const auto& child : parse_child_boxes(track.trak_payload)) {
    if (child.box_type == "tkhd") {
      auto header = rewrite_header_duration("tkhd", child.payload, timing.duration);
      if (!header) return Err(std::move(header).error());
      append(body, *header);
      if (timing.start_offset != 0) append(body, edit_list(track, timing, movie_timescale));
    } else if (child.box_type == "edts") {
      continue;
    } else if (child.box_type == "mdia") {
      auto mdia = rebuild_mdia(child.payload, track, timing);
      if (!mdia) return Err(std::move(mdia).error());
      append(body, *mdia);
    } else {
      append(body, make_box(child.box_type, child.payload));
    }
  }
  return make_box("trak", body);
}

}  // namespace

std::vector<ChildBox> parse_child_boxes(ByteView payload) {
  std::vector<ChildBox> children;
  std::size_t pos = 0;
  while (payload.size() - pos >= 8) {
    const std::size_t left = payload.size() - pos;
    std::uint64_t size = get_u32(payload, pos);
    std::size_t header = 8;
    if (size == 1) {
      if (left < 16) break;
      size = get_u64(payload, pos + 8);
      header = 16;
      if (size < 16) break;
    } else if (size == 0) {
      size = left;
    } else if (size < 8) {
      break;
    }
    if (size > left) break;
    children.push_back({std::string(reinterpret_cast<const char*>(payload.data() + pos + 4), 4),
                        payload.subspan(pos + header, static_cast<std::size_t>(size) - header)});
    pos += static_cast<std::size_t>(size);
  }
  return children;
}

std::optional<ByteView> find_child_box(ByteView payload, std::string_view type) {
  for (const auto& child : parse_child_boxes(payload)) {
    if (child.box_type == type) return child.payload;
  }
  return std::nullopt;
}

Bytes make_box(std::string_view type, ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 8);
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 8));
  put_type(out, type);
  append(out, payload);
  return out;
}

Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                    ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 12);
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 12));
  put_type(out, type);
  put_u32(out, (std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
  append(out, payload);
  return out;
}

Result<Bytes, std::string> rewrite_header_duration(std::string_view type, ByteView payload,
                                                   std::uint64_t duration) {
  const auto malformed = [&] { return Err("malformed " + std::string(type)); };
  if (payload.empty()) return malformed();
  const bool wide = payload[0] == 1;
  const std::size_t time_size = wide ? 8 : 4;
  const std::size_t kept_size = type == "tkhd" ? 8 : 4;  // track id + reserved, or timescale
  const std::size_t duration_at = 4 + 2 * time_size + kept_size;
  const std::size_t duration_end = duration_at + time_size;
  if (payload.size() < duration_end) return malformed();

  const auto time_at = [&](std::size_t at) {
    return wide ? get_u64(payload, at) : std::uint64_t{get_u32(payload, at)};
  };
  Bytes body;
  body.reserve(payload.size() + 12);
  put_u64(body, time_at(4));
  put_u64(body, time_at(4 + time_size));
  append(body, payload.subspan(4 + 2 * time_size, kept_size));
  put_u64(body, duration);
  append(body, payload.subspan(duration_end));
  const std::uint32_t flags = get_u32(payload, 0) & 0xFFFFFF;
  return make_full_box(type, 1, flags, body);
}

std::uint64_t movie_duration(const std::vector<FragmentTrack>& tracks,
                             std::uint32_t movie_timescale) {
  std::uint64_t longest = 0;
  for (const auto& track : tracks) {
    longest = std::max(longest, track_timing(track, movie_timescale).duration);
  }
  return longest;
}

Result<Bytes, std::string> build_plain_moov(ByteView mvhd_payload, std::uint32_t movie_timescale,
                                            const std::vector<FragmentTrack>& tracks) {
  auto header =
      rewrite_header_duration("mvhd", mvhd_payload, movie_duration(tracks, movie_timescale));
  if (!header) return Err(std::move(header).error());
  Bytes body = std::move(*header);
  for (const auto& track : tracks) {
    auto trak = rebuild_trak(track, movie_timescale);
    if (!trak) return Err(std::move(trak).error());
    append(body, *trak);
  }
  return make_box("moov", body);
}

}  // namespace dl::platform::mp4
