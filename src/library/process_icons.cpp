#include "library/process_icons.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "library/pe_resources.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kSide = 32;
constexpr std::uint64_t kMaxProgramBytes = 1ull << 31;  // mapped, not read
constexpr std::size_t kMaxIconFileBytes = 4u << 20;
constexpr std::uintmax_t kMaxDesktopEntryBytes = 1u << 20;

// A cached description; `named` false: the file gave no name, and the name
// follows the spelling of each caller's executable name.
struct Entry {
  NameAndIcon found;
  bool named = false;
};
NameAndIcon answer(const Entry& entry, const std::string& exe) {
  if (entry.named) return entry.found;
  return {process_name_from_exe(exe), entry.found.second};
}

struct Cache {
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // guarded by mutex
  std::vector<fs::path> data_dirs;             // guarded by mutex; empty: default
};
Cache& cache() {
  static Cache c;
  return c;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                            (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

// Decodes a PNG held in memory to RGBA; none for anything else.
std::optional<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>>>
decode_png(std::span<const std::uint8_t> data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > 1024 || image.height > 1024) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return std::make_pair(std::make_pair(image.width, image.height), std::move(pixels));
}

std::optional<std::string> png_file_data_url(const fs::path& file) {
  const Result<std::string, FileReadError> bytes =
      read_file_bytes(file, {.max_bytes = kMaxIconFileBytes});
  if (!bytes || bytes->empty()) return std::nullopt;
  auto decoded = decode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!decoded) return std::nullopt;
  return icon_data_url(decoded->first.first, decoded->first.second, decoded->second);
}

// ---- Wine programs -----------------------------------------------------------------

NameAndIcon describe_windows_program(const std::string& exe, const fs::path& path) {
  NameAndIcon out{process_name_from_exe(exe), std::nullopt};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxProgramBytes) {
    ::close(fd);
    return out;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return out;
  const pe::Resources resources =
      pe::read_resources({static_cast<const std::uint8_t*>(mapped), size});
  ::munmap(mapped, size);
  if (resources.file_description) out.first = *resources.file_description;
  if (resources.icon) {
    if (!resources.icon->png.empty()) {
      if (auto decoded = decode_png(resources.icon->png)) {
        out.second = icon_data_url(decoded->first.first, decoded->first.second, decoded->second);
      }
    } else {
      out.second = icon_data_url(resources.icon->width, resources.icon->height, resources.icon->rgba);
    }
  }
  return out;
}

// ---- native programs ---------------------------------------------------------------

std::vector<fs::path> data_dirs() {
  {
    std::lock_guard lock(cache().mutex);
    if (!cache().data_dirs.empty()) return cache().data_dirs;
  }
  std::vector<fs::path> dirs;
  if (const char* home_data = std::getenv("XDG_DATA_HOME"); home_data && *home_data) {
    dirs.emplace_back(home_data);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dirs.push_back(fs::path(home) / ".local" / "share");
  }
  std::string list = "/usr/local/share:/usr/share";
  if (const char* xdg = std::getenv("XDG_DATA_DIRS"); xdg && *xdg) list = xdg;
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ':');) {
    if (!part.empty()) dirs.emplace_back(part);
  }
  return dirs;
}

struct DesktopEntry {
  std::string name;
  std::string icon;
};

// The program named by an Exec or TryExec value: its first word, unquoted,
// after any "env VAR=..." prefix.
std::string exec_program(std::string_view value) {
  std::istringstream words{std::string(value)};
  std::string word;
  while (words >> word) {
    if (word == "env" || word.find('=') != std::string::npos) continue;
    if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'')) {
      word = word.substr(1, word.size() - 2);
    }
    return fs::path(word).filename().string();
  }
  return {};
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& file, const std::string& program) {
  std::error_code ec;
  if (fs::file_size(file, ec) > kMaxDesktopEntryBytes || ec) return std::nullopt;
  std::ifstream in(file);
  bool in_main = false;
  bool matches = false;
  bool hidden = false;
  DesktopEntry entry;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(trim_ascii(std::string_view(line).substr(0, eq)));
    const std::string value(trim_ascii(std::string_view(line).substr(eq + 1)));
    if (key == "Exec" || key == "TryExec") {
      if (ascii_lower(exec_program(value)) == program) matches = true;
    } else if (key == "Name") {
      entry.name = value;
    } else if (key == "Icon") {
      entry.icon = value;
    } else if (key == "NoDisplay" || key == "Hidden") {
      hidden = hidden || value == "true";
    }
  }
  if (!matches || hidden) return std::nullopt;
  return entry;
}

std::optional<std::string> theme_icon(const std::string& icon, const std::vector<fs::path>& dirs) {
  if (icon.empty()) return std::nullopt;
  if (fs::path(icon).is_absolute()) {
    if (fs::path(icon).extension() == ".png") return png_file_data_url(icon);
    return std::nullopt;
  }
  // A theme name is one file name, never a path.
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..") return std::nullopt;
  static const char* kSizes[] = {"32x32", "48x48", "64x64", "128x128", "256x256", "24x24",
                                 "22x22", "16x16"};
  std::error_code ec;
  for (const fs::path& dir : dirs) {
    for (const char* size : kSizes) {
      const fs::path file = dir / "icons" / "hicolor" / size / "apps" / (icon + ".png");
      if (fs::is_regular_file(file, ec)) {
        if (auto url = png_file_data_url(file)) return url;
      }
    }
  }
  for (const fs::path& dir : dirs) {
    const fs::path file = dir / "pixmaps" / (icon + ".png");
    if (fs::is_regular_file(file, ec)) {
      if (auto url = png_file_data_url(file)) return url;
    }
  }
  return std::nullopt;
}

NameAndIcon describe_native_program(const std::string& exe, const fs::path& path) {
  NameAndIcon out{process_name_from_exe(exe), std::nullopt};
  const std::string program = ascii_lower(path.filename().string());
  const auto dirs = data_dirs();
  std::error_code ec;
  for (const fs::path& dir : dirs) {
    const fs::path apps = dir / "applications";
    if (!fs::is_directory(apps, ec)) continue;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      auto entry = read_desktop_entry(file, program);
      if (!entry) continue;
      if (const std::string_view name = trim_ascii(entry->name); !name.empty()) out.first = name;
      out.second = theme_icon(entry->icon, dirs);
      return out;
    }
  }
  return out;
}

bool is_windows_program(const std::string& path) {
  return path.size() >= 4 && ascii_lower(path.substr(path.size() - 4)) == ".exe";
}

}  // namespace

std::string process_name_from_exe(const std::string& exe) {
  std::string name(trim_ascii(exe));
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.resize(name.size() - 4);
  return name;
}

NameAndIcon list_process_icons(const std::string& exe, const std::string& path) {
  const std::string key = ascii_lower(exe);
  {
    std::lock_guard lock(cache().mutex);
    if (auto it = cache().entries.find(key); it != cache().entries.end()) {
      return answer(it->second, exe);
    }
  }
  NameAndIcon found = is_windows_program(path) ? describe_windows_program(exe, path)
                                               : describe_native_program(exe, path);
  const bool named = found.first != process_name_from_exe(exe);
  std::lock_guard lock(cache().mutex);
  cache().entries[key] = Entry{found, named};
  return found;
}

NameAndIcon cached_process_list(const std::string& exe) {
  std::lock_guard lock(cache().mutex);
  if (auto it = cache().entries.find(ascii_lower(exe)); it != cache().entries.end()) {
    return answer(it->second, exe);
  }
  return {process_name_from_exe(exe), std::nullopt};
}

void set_desktop_data_dirs(std::vector<fs::path> dirs) {
  std::lock_guard lock(cache().mutex);
  cache().data_dirs = std::move(dirs);
}

void clear_process_icon_cache() {
  std::lock_guard lock(cache().mutex);
  cache().entries.clear();
}

std::optional<std::string> icon_data_url(std::uint32_t width, std::uint32_t height,
                                         const std::vector<std::uint8_t>& rgba) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return std::nullopt;
  }
  // Area averaging (premultiplied, so transparent pixels lend no colour).
  std::vector<std::uint8_t> out(kSide * kSide * 4);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    const std::uint32_t y0 = y * height / kSide;
    const std::uint32_t y1 = std::max(y0 + 1, (y + 1) * height / kSide);
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::uint32_t x0 = x * width / kSide;
      const std::uint32_t x1 = std::max(x0 + 1, (x + 1) * width / kSide);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      std::uint64_t count = 0;
      for (std::uint32_t sy = y0; sy < y1 && sy < height; ++sy) {
        for (std::uint32_t sx = x0; sx < x1 && sx < width; ++sx) {
          const std::uint8_t* p = &rgba[(std::size_t{sy} * width + sx) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += std::uint64_t{p[c]} * p[3];
          sum[3] += p[3];
          ++count;
        }
      }
      std::uint8_t* o = &out[(std::size_t{y} * kSide + x) * 4];
      for (int c = 0; c < 3; ++c) o[c] = sum[3] == 0 ? 0 : static_cast<std::uint8_t>(sum[c] / sum[3]);
      o[3] = static_cast<std::uint8_t>(count == 0 ? 0 : sum[3] / count);
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kSide;
  image.height = kSide;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, out.data(), 0, nullptr)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, out.data(), 0, nullptr)) {
    return std::nullopt;
  }
  png.resize(size);
  return "data:image/png;base64," + base64(png);
}

}  // namespace dl::library
