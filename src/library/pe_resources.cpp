#include "library/pe_resources.hpp"

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace dl::library::pe {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kMaxIconSide = 256;
constexpr int kMaxBlockDepth = 6;

std::optional<std::uint16_t> u16(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::optional<std::uint32_t> u32(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::optional<Bytes> slice(Bytes b, std::size_t at, std::size_t len) {
  if (at > b.size() || b.size() - at < len) return std::nullopt;
  return b.subspan(at, len);
}

struct Section {
  std::uint32_t va = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

struct Image {
  Bytes file;
  std::vector<Section> sections;
  std::uint32_t resource_rva = 0;
  std::uint32_t resource_size = 0;

  // The file bytes of [rva, rva + len) when one section holds them all.
  std::optional<Bytes> at_rva(std::uint32_t rva, std::uint32_t len) const {
    for (const Section& s : sections) {
      const std::uint64_t extent = std::max(s.virtual_size, s.raw_size);
      if (rva < s.va || rva - s.va >= extent) continue;
      const std::uint64_t within = rva - s.va;
      if (within + len > s.raw_size) return std::nullopt;  // not backed by file bytes
      return slice(file, static_cast<std::size_t>(s.raw_offset + within), len);
    }
    return std::nullopt;
  }
};

std::optional<Image> parse_headers(Bytes file) {
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  auto pe_at = u32(file, 0x3C);
  if (!pe_at) return std::nullopt;
  auto sig = slice(file, *pe_at, 4);
  if (!sig || std::memcmp(sig->data(), "PE\0\0", 4) != 0) return std::nullopt;
  const std::size_t coff = static_cast<std::size_t>(*pe_at) + 4;
  auto section_count = u16(file, coff + 2);
  auto optional_size = u16(file, coff + 16);
  if (!section_count || !optional_size) return std::nullopt;
  const std::size_t opt = coff + 20;
  auto magic = u16(file, opt);
  if (!magic) return std::nullopt;
  std::size_t dirs_count_at = 0;
  if (*magic == 0x10b) {
    dirs_count_at = opt + 92;
  } else if (*magic == 0x20b) {
    dirs_count_at = opt + 108;
  } else {
    return std::nullopt;
  }
  auto dir_count = u32(file, dirs_count_at);
  if (!dir_count || *dir_count < 3) return std::nullopt;
  // Directory 2 is the resource table; it must lie inside the optional header.
  const std::size_t resource_dir = dirs_count_at + 4 + 2 * 8;
  if (resource_dir + 8 > opt + *optional_size) return std::nullopt;
  Image image;
  image.file = file;
  auto rva = u32(file, resource_dir);
  auto size = u32(file, resource_dir + 4);
  if (!rva || !size || *rva == 0 || *size == 0) return std::nullopt;
  image.resource_rva = *rva;
  image.resource_size = *size;
  const std::size_t table = opt + *optional_size;
  for (std::size_t i = 0; i < *section_count; ++i) {
    auto header = slice(file, table + i * 40, 40);
    if (!header) return std::nullopt;
    image.sections.push_back({*u32(*header, 12), *u32(*header, 8), *u32(*header, 16),
                              *u32(*header, 20)});
  }
  return image;
}

// The resource tree, addressed by offsets from the start of the table.
class ResourceTree {
 public:
  explicit ResourceTree(const Image& image) : image_(image) {
    // The table may be shorter in the file than the directory claims.
    for (std::uint32_t len = image.resource_size; len > 0 && !table_; len /= 2) {
      table_ = image.at_rva(image.resource_rva, len);
    }
  }

  struct Entry {
    bool named = false;
    std::uint32_t id = 0;
    bool directory = false;
    std::uint32_t offset = 0;
  };

  std::vector<Entry> entries(std::uint32_t dir_offset) const {
    std::vector<Entry> out;
    if (!table_) return out;
    auto named = u16(*table_, std::size_t{dir_offset} + 12);
    auto ids = u16(*table_, std::size_t{dir_offset} + 14);
    if (!named || !ids) return out;
    const std::size_t count = std::min<std::size_t>(std::size_t{*named} + *ids, kMaxEntries);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = std::size_t{dir_offset} + 16 + i * 8;
      auto name = u32(*table_, at);
      auto target = u32(*table_, at + 4);
      if (!name || !target) break;
      out.push_back({(*name & 0x80000000u) != 0, *name & 0x7FFFFFFFu,
                     (*target & 0x80000000u) != 0, *target & 0x7FFFFFFFu});
    }
    return out;
  }

  // The data of the leaf at `offset` (a data entry: RVA, size).
  std::optional<Bytes> data(std::uint32_t offset) const {
    if (!table_) return std::nullopt;
    auto rva = u32(*table_, offset);
    auto size = u32(*table_, std::size_t{offset} + 4);
    if (!rva || !size) return std::nullopt;
    return image_.at_rva(*rva, *size);
  }

  // The first leaf below a directory entry, down to the language level.
  std::optional<Bytes> first_leaf(const Entry& entry, int depth = 0) const {
    if (!entry.directory) return data(entry.offset);
    if (depth >= 2) return std::nullopt;
    for (const Entry& child : entries(entry.offset)) {
      if (child.offset == entry.offset) continue;  // a loop onto itself
      if (auto leaf = first_leaf(child, depth + 1)) return leaf;
    }
    return std::nullopt;
  }

  std::optional<Entry> type(std::uint32_t id) const {
    for (const Entry& e : entries(0)) {
      if (!e.named && e.id == id && e.directory) return e;
    }
    return std::nullopt;
  }

  bool usable() const { return table_.has_value(); }

 private:
  const Image& image_;
  std::optional<Bytes> table_;
};

// ---- version blocks ------------------------------------------------------------

// UTF-16LE units up to the first NUL (or the end), unpaired surrogates as U+FFFD.
std::string utf16_text(Bytes b, std::size_t units) {
  std::u16string text;
  for (std::size_t i = 0; i < units && 2 * i + 1 < b.size(); ++i) {
    const char16_t unit = static_cast<char16_t>(*u16(b, 2 * i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return utf16_to_utf8(text);
}

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One block of a version resource: its key, its value and its children.
struct Block {
  std::string key;
  std::uint16_t value_length = 0;  // bytes for binary values, units for text
  std::uint16_t type = 0;          // 1: text
  Bytes value;
  Bytes children;
};

std::optional<Block> read_block(Bytes b) {
  auto length = u16(b, 0);
  auto value_length = u16(b, 2);
  auto type = u16(b, 4);
  if (!length || !value_length || !type || *length < 6 || *length > b.size()) return std::nullopt;
  const Bytes whole = b.first(*length);
  Block block;
  block.value_length = *value_length;
  block.type = *type;
  std::size_t at = 6;
  std::size_t key_units = 0;
  while (true) {
    auto unit = u16(whole, at + 2 * key_units);
    if (!unit) return std::nullopt;
    if (*unit == 0) break;
    ++key_units;
  }
  block.key = utf16_text(whole.subspan(at), key_units);
  at = align4(at + 2 * key_units + 2);
  const std::size_t value_bytes = block.type == 1 ? std::size_t{*value_length} * 2 : *value_length;
  if (at > whole.size()) at = whole.size();
  const std::size_t value_end = std::min(whole.size(), at + value_bytes);
  block.value = whole.subspan(at, value_end - at);
  const std::size_t children_at = std::min(whole.size(), align4(value_end));
  block.children = whole.subspan(children_at);
  return block;
}

std::vector<Block> children_of(const Block& parent) {
  std::vector<Block> out;
  Bytes rest = parent.children;
  while (rest.size() >= 6 && out.size() < kMaxEntries) {
    auto child = read_block(rest);
    if (!child) break;
    const std::size_t used = std::min(rest.size(), align4(*u16(rest, 0)));
    out.push_back(std::move(*child));
    rest = rest.subspan(used);
  }
  return out;
}

// ---- icons ------------------------------------------------------------------------

struct GroupEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 0;
  std::uint16_t id = 0;
};

// The entry the shell would show as a large icon: 32 pixels if there is one
// (deepest colour), else the smallest one above 32, else the largest.
std::optional<GroupEntry> choose_icon(Bytes group) {
  auto count = u16(group, 4);
  if (!count) return std::nullopt;
  std::vector<GroupEntry> entries;
  for (std::size_t i = 0; i < std::min<std::size_t>(*count, kMaxEntries); ++i) {
    auto e = slice(group, 6 + i * 14, 14);
    if (!e) break;
    GroupEntry g;
    g.width = (*e)[0] == 0 ? 256 : (*e)[0];
    g.height = (*e)[1] == 0 ? 256 : (*e)[1];
    g.bits = *u16(*e, 6);
    g.id = *u16(*e, 12);
    entries.push_back(g);
  }
  if (entries.empty()) return std::nullopt;
  auto score = [](const GroupEntry& g) {
    // Lower is better: exact 32 first, then larger sizes by closeness, then smaller.
    const std::int64_t side = g.width;
    const std::int64_t distance = side == 32 ? 0 : side > 32 ? side - 32 : 1000 + (32 - side);
    return distance * 100 - g.bits;
  };
  return *std::min_element(entries.begin(), entries.end(),
                           [&](const auto& a, const auto& b) { return score(a) < score(b); });
}

}  // namespace

std::optional<std::string> version_file_description(std::span<const std::uint8_t> data) {
  auto root = read_block(data);
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  const std::vector<Block> top = children_of(*root);
  std::optional<std::string> wanted;
  for (const Block& b : top) {
    if (b.key != "VarFileInfo") continue;
    for (const Block& var : children_of(b)) {
      if (var.key != "Translation") continue;
      auto lang = u16(var.value, 0);
      auto cp = u16(var.value, 2);
      if (!lang || !cp) return std::nullopt;
      static const char* hex = "0123456789abcdef";
      std::string key;
      for (std::uint16_t v : {*lang, *cp}) {
        for (int shift = 12; shift >= 0; shift -= 4) key += hex[(v >> shift) & 0xF];
      }
      wanted = key;
      break;
    }
    if (wanted) break;
  }
  if (!wanted) return std::nullopt;
  for (const Block& b : top) {
    if (b.key != "StringFileInfo") continue;
    for (const Block& table : children_of(b)) {
      if (!ascii_iequals(table.key, *wanted)) continue;
      for (const Block& s : children_of(table)) {
        if (!ascii_iequals(s.key, "FileDescription") || s.value_length == 0) continue;
        std::string text(trim_ascii(utf16_text(s.value, s.value.size() / 2)));
        if (text.empty()) return std::nullopt;
        return text;
      }
    }
  }
  return std::nullopt;
}

std::optional<IconImage> decode_dib_icon(std::span<const std::uint8_t> dib) {
  auto header_size = u32(dib, 0);
  auto width_raw = u32(dib, 4);
  auto height_raw = u32(dib, 8);
  auto bits = u16(dib, 14);
  auto compression = u32(dib, 16);
  auto colours_used = u32(dib, 32);
  if (!header_size || !width_raw || !height_raw || !bits || !compression || !colours_used) {
    return std::nullopt;
  }
  if (*header_size < 40 || *header_size > dib.size() || *compression != 0) return std::nullopt;
  const auto width = static_cast<std::int32_t>(*width_raw);
  const auto doubled = static_cast<std::int32_t>(*height_raw);
  if (width <= 0 || doubled <= 1 || static_cast<std::uint32_t>(width) > kMaxIconSide ||
      static_cast<std::uint32_t>(doubled / 2) > kMaxIconSide) {
    return std::nullopt;
  }
  const std::uint32_t w = static_cast<std::uint32_t>(width);
  const std::uint32_t h = static_cast<std::uint32_t>(doubled / 2);
  const std::uint16_t depth = *bits;
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) return std::nullopt;
  std::size_t palette_entries = 0;
  if (depth <= 8) {
    palette_entries = *colours_used == 0 ? (std::size_t{1} << depth)
                                         : std::min<std::size_t>(*colours_used, std::size_t{1} << depth);
  }
  const std::size_t palette_at = *header_size;
  auto palette = slice(dib, palette_at, palette_entries * 4);
  if (!palette) return std::nullopt;
  const std::size_t stride = ((std::size_t{w} * depth + 31) / 32) * 4;
  const std::size_t mask_stride = ((std::size_t{w} + 31) / 32) * 4;
  const std::size_t pixels_at = palette_at + palette_entries * 4;
  auto pixels = slice(dib, pixels_at, stride * h);
  if (!pixels) return std::nullopt;
  auto mask = slice(dib, pixels_at + stride * h, mask_stride * h);  // may be missing

  IconImage image;
  image.width = w;
  image.height = h;
  image.rgba.assign(std::size_t{w} * h * 4, 0);
  bool any_alpha = false;
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::size_t src = std::size_t{h - 1 - row} * stride;  // rows are stored bottom-up
    for (std::uint32_t col = 0; col < w; ++col) {
      std::uint8_t r = 0, g = 0, b = 0, a = 255;
      if (depth == 32 || depth == 24) {
        const std::size_t at = src + std::size_t{col} * (depth / 8);
        b = (*pixels)[at];
        g = (*pixels)[at + 1];
        r = (*pixels)[at + 2];
        if (depth == 32) {
          a = (*pixels)[at + 3];
          any_alpha = any_alpha || a != 0;
        }
      } else {
        const std::size_t bit = std::size_t{col} * depth;
        const std::uint8_t byte = (*pixels)[src + bit / 8];
        const std::size_t index = (byte >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        if (index < palette_entries) {
          b = (*palette)[index * 4];
          g = (*palette)[index * 4 + 1];
          r = (*palette)[index * 4 + 2];
        }
      }
      if (depth != 32 && mask) {
        const std::size_t mrow = std::size_t{h - 1 - row} * mask_stride;
        const bool transparent = ((*mask)[mrow + col / 8] >> (7 - col % 8)) & 1;
        if (transparent) a = 0;
      }
      std::uint8_t* out = &image.rgba[(std::size_t{row} * w + col) * 4];
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }
  if (depth == 32 && !any_alpha) {
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  }
  return image;
}

Resources read_resources(std::span<const std::uint8_t> file) {
  Resources out;
  auto image = parse_headers(file);
  if (!image) return out;
  ResourceTree tree(*image);
  if (!tree.usable()) return out;

  if (auto version = tree.type(kRtVersion)) {
    if (auto block = tree.first_leaf(*version)) out.file_description = version_file_description(*block);
  }
  auto groups = tree.type(kRtGroupIcon);
  auto icons = tree.type(kRtIcon);
  if (groups && icons) {
    if (auto group = tree.first_leaf(*groups)) {
      if (auto chosen = choose_icon(*group)) {
        for (const auto& entry : tree.entries(icons->offset)) {
          if (entry.named || entry.id != chosen->id) continue;
          auto data = tree.first_leaf(entry, 1);
          if (!data) break;
          static const std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
          if (data->size() >= 8 && std::memcmp(data->data(), kPngMagic, 8) == 0) {
            IconImage png;
            png.width = chosen->width;
            png.height = chosen->height;
            png.png.assign(data->begin(), data->end());
            out.icon = std::move(png);
          } else {
            out.icon = decode_dib_icon(*data);
          }
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace dl::library::pe
