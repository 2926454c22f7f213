// A small reader of the resources of a Windows program file (PE/COFF, 32 and
// 64 bit): the file description of its version resource and the pixels of
// its first icon group's best 32-pixel icon. Used for Wine programs, whose
// names and icons the desktop does not know.
//
// Untrusted input: every offset and size is checked against the bytes there
// are, the resource tree is walked at most three levels deep and at most
// kMaxEntries entries per directory, nested version blocks at most 6 deep,
// and no image larger than 256 x 256 is decoded. Malformed input gives
// nothing, never a crash. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dl::library::pe {

inline constexpr std::size_t kMaxEntries = 4096;

// A decoded icon: straight (not premultiplied) RGBA rows, top row first.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
  // An embedded PNG icon is handed on undecoded (rgba empty).
  std::vector<std::uint8_t> png;
};

// The file's resources as they were found; either may be missing.
struct Resources {
  // The first translation's FileDescription, UTF-8, trimmed; none when empty.
  std::optional<std::string> file_description;
  std::optional<IconImage> icon;
};

// Reads `file` (the whole program file).
Resources read_resources(std::span<const std::uint8_t> file);

// The value of "\StringFileInfo\<lang><codepage>\FileDescription" of a
// VS_VERSIONINFO block for its first translation; exposed for tests.
std::optional<std::string> version_file_description(std::span<const std::uint8_t> block);

// A DIB icon image (BITMAPINFOHEADER, height doubled for the AND mask) as
// RGBA: 32-bit colour keeps its alpha unless every alpha byte is 0 (then all
// pixels are opaque); other depths take their transparency from the mask.
std::optional<IconImage> decode_dib_icon(std::span<const std::uint8_t> dib);

}  // namespace dl::library::pe
