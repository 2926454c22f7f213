/*
 * Unpacks a gzip-compressed tar archive from memory into a folder that it creates itself. The
 * archive is decompressed whole, then a first pass turns the headers into a list of entries and a
 * second pass writes them in archive order. Entry data are views into the decompressed text, which
 * has to outlive the list. An error in the first pass leaves the disk untouched; one in the second
 * leaves what was written so far.
 */
#include "update/release_archive.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>

namespace dl::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::string_view kTruncated = "the update archive is truncated or damaged";

Result<std::string, std::string> gunzip(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than its own
  // format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return Err(std::string(kTruncated));
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[64 * 1024];
  int status = Z_OK;
  // Each turn offers the whole 64 KiB buffer again and appends only the part that inflate filled.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended early
  }
  inflateEnd(&stream);
  // Only Z_STREAM_END proves that the stream is complete and that its gzip checksum matched.
  if (status != Z_STREAM_END) return Err(std::string(kTruncated));
  return out;
}

std::string field(const char* header, std::size_t offset, std::size_t length) {
  std::string text(header + offset, length);
  // A tar text field that fills its whole width has no closing NUL, so the length is the limit and
  // a NUL only shortens it.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::optional<std::uint64_t> octal(const char* header, std::size_t offset, std::size_t length) {
  std::uint64_t value = 0;
  bool any = false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = header[offset + i];
    // Blanks and NULs before the digits are skipped and the first one after them ends the number:
    // "0000644" gives 420. A field without digits counts as 0.
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return value;
}

// The entry path made relative and checked; none when it leaves the folder.
std::optional<fs::path> inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    // Resolved on the text alone: "a/../b" becomes "b", while "a/../../b" finds nothing left to go
    // up from and is refused.
    if (text == "..") {
      if (out.empty()) return std::nullopt;
      out = out.parent_path();
      continue;
    }
    out /= part;
  }
  // An entry such as "./" names the folder itself.
  if (out.empty()) return fs::path(".");
  return out;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
  while (!records.empty()) {
    // A record is "<length> key=value" plus a line end, and the length counts the whole record,
    // its own digits included. "18 path=some/file" with its line end is 18 bytes.
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space || length > records.size()) return std::nullopt;
    std::string_view record = records.substr(space + 1, length - space - 2);  // no "\n"
    if (record.starts_with("path=")) return std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

struct Entry {
  fs::path path;
  char type = '0';
  unsigned mode = 0644;
  std::string_view data;
  std::string link;
};

}  // namespace

Result<void, std::string> unpack_release_archive(std::string_view archive, const fs::path& folder) {
  auto tar = gunzip(archive);
  if (!tar) return Err(std::move(tar).error());
  const std::string_view all = *tar;

  // Read and check every entry before anything is written.
  std::vector<Entry> entries;
  std::optional<std::string> long_name;
  bool ended = false;
  std::size_t at = 0;
  while (at + kBlock <= all.size()) {
    const char* header = all.data() + at;
    // A block of zeros marks the end of the archive; whatever follows it is not read.
    if (std::string_view(header, kBlock).find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The checksum field itself counts as eight blanks, because that is how the sum is formed
      // when the header is written.
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    }
    const auto stored_sum = octal(header, 148, 8);
    const auto size = octal(header, 124, 12);
    const auto mode = octal(header, 100, 8);
    if (!stored_sum || *stored_sum != sum || !size || !mode) return Err(std::string(kTruncated));
    const std::size_t data_at = at + kBlock;
    if (*size > all.size() - data_at) return Err(std::string(kTruncated));
    const std::string_view data = all.substr(data_at, *size);
    // Data is padded to whole blocks, so 513 bytes take up 1024. Moving on here, before the type
    // is looked at, lets the branches below simply continue.
    at = data_at + (*size + kBlock - 1) / kBlock * kBlock;
    const char type = header[156];
    if (type == 'L') {  // GNU long name of the next entry
      long_name = std::string(data.substr(0, data.find('\0')));
      continue;
    }
    if (type == 'x') {
      // A pax header without a "path" record leaves a long name read earlier in place.
      if (auto path = pax_path(data)) long_name = std::move(*path);
      continue;
    }
    if (type == 'g') continue;
    std::string name = field(header, 0, 100);
    // Only ustar headers have the prefix field. Comparing five characters accepts both the POSIX
    // and the GNU spelling of the mark.
    if (std::string_view(header + 257, 5) == "ustar") {
      const std::string prefix = field(header, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // The long name replaces the prefix as well, and is cleared so that it applies to one entry
    // only.
    if (long_name) name = *std::exchange(long_name, std::nullopt);
    const auto path = inside(name);
    if (!path) return Err("the update archive holds a path outside its folder: " + name);
    Entry entry{*path, type == '\0' ? '0' : type, static_cast<unsigned>(*mode), data, {}};
    if (entry.type == '2') {
      entry.link = field(header, 157, 100);
      // A link target is relative to the link's own folder: "../bin/x" in "lib" resolves to
      // "bin/x" and is accepted, but the same target in the top folder is refused.
      const auto target = inside((path->parent_path() / entry.link).string());
      if (entry.link.empty() || entry.link.front() == '/' || !target) {
        return Err("the update archive holds a link outside its folder: " + name);
      }
    } else if (entry.type != '0' && entry.type != '5' && entry.type != '7') {
      // Hard links and device nodes end up here. Type '7', a contiguous file, is later written
      // like a plain file.
      return Err("the update archive holds an entry of a kind it may not hold: " + name);
    }
    entries.push_back(std::move(entry));
  }
  // An archive cut off exactly between two entries has only valid headers; the missing end block
  // gives it away.
  if (!ended) return Err(std::string(kTruncated));
  bool has_program = false;
  for (const Entry& entry : entries) {
    // The path has been normalised, so "./bin/dusklanterns" matches too. A link of that name also
    // counts.
    if (entry.path == fs::path("bin/dusklanterns") && entry.type != '5') has_program = true;
  }
  if (!has_program) return Err(std::string("the update archive holds no bin/dusklanterns"));

  std::error_code ec;
  // create_directory returns false without an error for a folder that exists, so the caller must
  // name a new one.
  if (!fs::create_directory(folder, ec) || ec) {
    return Err("cannot create " + folder.string() + ": " + ec.message());
  }
  for (const Entry& entry : entries) {
    const fs::path target = folder / entry.path;
    if (entry.type == '5') {
      if (fs::is_symlink(target, ec)) {
        return Err("the update archive writes through a link: " + entry.path.string());
      }
      fs::create_directories(target, ec);
      if (ec) return Err("cannot create " + target.string() + ": " + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Err("cannot create " + target.parent_path().string() + ": " + ec.message());
    // A link written earlier never redirects a later file out of the folder.
    fs::path walked = folder;
    for (const auto& part : entry.path.parent_path()) {
      walked /= part;
      if (fs::is_symlink(walked, ec)) {
        return Err("the update archive writes through a link: " + entry.path.string());
      }
    }
    // If an earlier entry left a file or link at this path, it is removed first; opening a link
    // for writing would write to its target instead.
    fs::remove(target, ec);
    if (entry.type == '2') {
      fs::create_symlink(entry.link, target, ec);
      if (ec) return Err("cannot write " + target.string() + ": " + ec.message());
      continue;
    }
    {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(entry.data.data(), static_cast<std::streamsize>(entry.data.size()));
      // A failed open or write also shows up here, as the stream keeps its error state. The
      // enclosing block closes the file before its mode is set.
      if (!out.flush()) return Err("cannot write " + target.string());
    }
    // Keeps the permission bits only, dropping set-user-id and the like, and always lets the owner
    // read and write: 0444 becomes 0644.
    if (::chmod(target.c_str(), (entry.mode & 0777) | 0600) != 0) {
      return Err("cannot set the mode of " + target.string());
    }
  }
  return {};
}

}  // namespace dl::update
