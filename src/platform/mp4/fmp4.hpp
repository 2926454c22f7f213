// In-place rewrite of a fragmented MP4 recording into a plain MP4.
//
// A recording is written as fragmented MP4 (ftyp, a moov with mvex, then
// moof/mdat pairs) so that a crash leaves its complete fragments readable.
// defragment_fmp4 appends a new moov with complete sample tables behind the
// last complete fragment, cuts off any torn tail, renames the old header and
// every moof/mfra to "free" and sets the plain brands "isom"/"mp42" in a
// 24-byte ftyp. Media data never moves. coalesce_fmp4 then folds everything
// between the old header and the new moov into one mdat.
//
// Usual order: probe_fmp4 -> defragment_fmp4 -> (on success) coalesce_fmp4.
// A file that probe_fmp4 rejects gets defragment_error("not fragmented").
//
// Every operation is synchronous blocking file I/O on the caller's thread; no
// locks, no threads. Run them only on files no writer appends to any more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::platform::mp4 {

// A failed rewrite. `message` always starts with "defragment: "; text() is
// the application error's backend form, "backend: " + message.
struct Fmp4Error {
  std::string message;
  std::string text() const { return "backend: " + message; }
};

// The error "defragment: " + message.
Fmp4Error defragment_error(std::string_view message);

// True when the file still needs defragment_fmp4: it holds a moof, or it has
// a fragment header (moov/free with mvhd first and an mvex) and no plain moov.
// A file stopped before its first fragment, or a rewrite interrupted before
// all moof boxes were renamed, counts as fragmented. Any open or read
// failure gives false. Opens the file read-only.
bool probe_fmp4(const std::filesystem::path& path);

// Rewrites the fragmented file in place into a plain MP4 and returns the
// longest track's duration in 100-ns units. Torn data (a box cut short, a
// fragment whose samples reach past the end of the file) is dropped and the
// file is shortened behind the last complete fragment. Repeatable after an
// interruption. Errors ("defragment: " + detail): "open: <system text>", the
// system text of a failed read/seek/flush, "no fragment header", "no mvhd",
// "no tkhd", "no mdhd", "no tracks", "no samples on disk", "bad trak",
// "truncate: <system text>", "write moov: <system text>", or a malformed
// header box. A moov that cannot be written (a full disk) is cut off again, so
// the file stays fragmented; after any other failing write the file may have
// been changed up to it.
Result<std::uint64_t, Fmp4Error> defragment_fmp4(const std::filesystem::path& path);

// Cuts a fragmented file behind its last complete fragment, so that what a
// failed write left reads as a fragmented MP4; returns the longest track's
// duration kept (100-ns units). Writes nothing else. Errors as for
// defragment_fmp4 ("no samples on disk" when no fragment is complete).
Result<std::uint64_t, Fmp4Error> trim_fmp4(const std::filesystem::path& path);

// Folds the renamed fragments of a rewritten file into one mdat, so that the
// file reads ftyp, free, mdat, moov. True when it folded; false (nothing
// written) when there is nothing to fold, for instance on a second call.
// Errors: "defragment: open: ...", "defragment: coalesce: <system text>", or
// the system text of a failed read.
Result<bool, Fmp4Error> coalesce_fmp4(const std::filesystem::path& path);

// True when the file was rewritten in place (a renamed fragment header is
// present) and its last moov carries a negative composition offset, so that
// it must be rewritten again; any failure gives false. Opens read-only.
bool check_fragments_merged(const std::filesystem::path& path);

}  // namespace dl::platform::mp4
