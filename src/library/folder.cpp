#include "library/folder.hpp"

#include <ctime>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/utf8.hpp"
#include "platform/mp4/fmp4.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

// Roughly ±262,000 years around 1970: the calendar range of dates we name.
constexpr std::int64_t kMaxAbsDays = 95'000'000;

std::string_view content_folder(std::string_view content_type) {
  if (content_type == "raid") return "Raid";
  if (content_type == "mythic_plus") return "Mythic+";
  if (content_type == "arena") return "Arena";
  if (content_type == "battleground") return "Battleground";
  if (content_type == "clip") return "Clips";
  if (content_type == "manual") return "Manual";
  return "Other";
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string local_date(std::int64_t start_ms) {
  const std::int64_t secs = floor_div(start_ms, 1000);
  const std::int64_t days = floor_div(secs, 86'400);
  if (days > kMaxAbsDays || days < -kMaxAbsDays) return "unknown-date";
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "unknown-date";
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  if (n == 0) return "unknown-date";
  return std::string(buf, n);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The path text with its last extension replaced by `ext` (given without
// the dot); a path without an extension gets it appended.
fs::path with_extension(const fs::path& path, std::string_view ext) {
  fs::path out = path;
  out.replace_extension(std::string(ext));
  return out;
}

bool read_exact(std::ifstream& in, std::uint64_t offset, char* out, std::size_t n) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  in.read(out, static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

std::uint64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct Box {
  std::uint64_t size = 0;    // whole box; 0 runs to the end of the file
  std::uint64_t header = 8;  // bytes before the payload
  std::string type;
};

std::optional<Box> read_box(std::ifstream& in, std::uint64_t offset) {
  unsigned char h[8];
  if (!read_exact(in, offset, reinterpret_cast<char*>(h), 8)) return std::nullopt;
  Box box;
  box.size = be(h, 4);
  box.type.assign(reinterpret_cast<const char*>(h + 4), 4);
  if (box.size == 1) {
    unsigned char l[8];
    if (!read_exact(in, offset + 8, reinterpret_cast<char*>(l), 8)) return std::nullopt;
    box.size = be(l, 8);
    box.header = 16;
  }
  return box;
}

std::uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace

std::string recording_folder(std::string_view content_type, std::int64_t start_ms) {
  std::string out(content_folder(content_type));
  out += '/';
  out += local_date(start_ms);
  return out;
}

std::string recording_stem(std::string_view file_name) {
  return std::string(file_name.substr(0, file_name.find('.')));
}

bool is_recording_file_name(std::string_view name) {
  return name.size() >= 10 && starts_with(name, "recording_");
}

std::string lossy_file_name(const fs::path& path) { return utf8_lossy(path.filename().native()); }

RemovedFiles remove_recording_files(const std::string& video_path) {
  RemovedFiles out;
  // Only regular files go (a link is neither followed nor removed); what
  // stays although it was there is named.
  auto remove_one = [&out](const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return true;
    if (status.type() != fs::file_type::regular) {
      out.kept.push_back(path);
      return false;
    }
    const auto size = fs::file_size(path, ec);
    const bool removed = fs::remove(path, ec);
    if (ec) {
      out.kept.push_back(path);
      return false;
    }
    if (removed && size != static_cast<std::uintmax_t>(-1)) out.freed_bytes += size;
    return true;
  };
  const fs::path video(video_path);
  out.video_gone = remove_one(video);
  for (const char* suffix : {".clog.gz", ".thumb.jpg", ".events.parquet", ".meta.json"}) {
    remove_one(fs::path(video_path + suffix));
  }
  remove_one(with_extension(video, "audiomix.json"));

  const fs::path folder = video.parent_path();
  const std::string stem_native = video.stem().native();
  if (!folder.empty() && is_valid_utf8(stem_native)) {
    const std::string prefix = stem_native + ".";
    std::error_code ec;
    std::vector<fs::path> tracks;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = lossy_file_name(it->path());
      if (starts_with(name, prefix) && ends_with(name, ".m4a")) tracks.push_back(it->path());
    }
    for (const fs::path& track : tracks) remove_one(track);
  }

  const std::string folder_name = folder.filename().native();
  if (is_valid_utf8(folder_name) && is_recording_file_name(folder_name)) {
    std::error_code rm;
    fs::remove(folder, rm);  // only succeeds on an empty folder
  }
  return out;
}

bool delete_recording_files(const std::string& video_path) {
  return remove_recording_files(video_path).video_gone;
}

bool check_mp4_boxes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::uint64_t length = file_length(path);
  if (platform::mp4::probe_fmp4(path)) return false;
  std::uint64_t offset = 0;
  for (int count = 0; count < 1'000'000; ++count) {
    if (length < 8 || offset > length - 8) return false;
    const auto box = read_box(in, offset);
    if (!box) return false;
    if (box->type == "moov") return true;
    if (box->size < 8) return false;  // 0 runs to the end; below 8 is broken
    if (box->size > length - offset) return false;
    offset += box->size;
  }
  return false;
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec || base.empty()) return false;
  // "/a/b/" and "/a/b" are one folder.
  if (!full.has_filename()) full = full.parent_path();
  if (!base.has_filename()) base = base.parent_path();
  const fs::path relative = full.lexically_relative(base);
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

}  // namespace dl::library
