// ISO base media box helpers and the plain movie-box builder shared by the
// fragment rewrite (fmp4.cpp) and its tests. Not a contract for other
// modules: use fmp4.hpp. All numbers in boxes are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dl::platform::mp4 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One top-level box of a file.
struct TopLevelBox {
  std::uint64_t offset = 0;       // first byte of the box
  std::uint64_t header_size = 8;  // 8, or 16 with a 64-bit size
  std::uint64_t size = 0;         // whole box, header included
  std::string box_type;           // four characters

  std::uint64_t end() const { return offset + size; }
};

// One child inside a payload; `payload` views the bytes behind its header.
struct ChildBox {
  std::string box_type;
  ByteView payload;
};

// Splits a payload into its children in order. A child cut short, a size
// below its header or a child reaching past the payload ends the list.
std::vector<ChildBox> parse_child_boxes(ByteView payload);

// The payload of the first child of `type`, if any.
std::optional<ByteView> find_child_box(ByteView payload, std::string_view type);

// One track of a fragmented recording with its sample tables in decode order.
struct FragmentTrack {
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 1;
  std::uint32_t default_duration = 0;
  std::uint32_t default_size = 0;
  std::uint32_t default_flags = 0;
  Bytes trak_payload;

  std::vector<std::uint32_t> durations;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint64_t> offsets;  // absolute file positions
  std::vector<std::int32_t> composition_offsets;
  std::vector<std::uint32_t> sync_samples;  // 1-based sample numbers

  std::optional<std::uint64_t> first_decode_time;
  std::uint64_t decode_end = 0;
};

// 32-bit size (payload + 8), type, payload.
Bytes make_box(std::string_view type, ByteView payload);

// 32-bit size (payload + 12), type, version, 24-bit flags, payload.
Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                    ByteView payload);

// An mvhd, tkhd or mdhd box rewritten as version 1 with `duration`; the other
// fields are kept. Fails with "malformed <type>" when the payload is empty or
// ends before its duration field.
Result<Bytes, std::string> rewrite_header_duration(std::string_view type, ByteView payload,
                                                   std::uint64_t duration);

// The longest track in the movie timescale; 0 without tracks.
std::uint64_t movie_duration(const std::vector<FragmentTrack>& tracks,
                             std::uint32_t movie_timescale);

// The plain moov for the tracks (each with at least one sample): mvhd with
// the movie duration and one rebuilt trak per track with complete sample
// tables. Fails with "bad trak" when a sample table has no stsd, or with
// "malformed <type>" for a header box too short to rewrite.
Result<Bytes, std::string> build_plain_moov(ByteView mvhd_payload, std::uint32_t movie_timescale,
                                            const std::vector<FragmentTrack>& tracks);

}  // namespace dl::platform::mp4
