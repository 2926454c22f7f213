#include "records/meter_columns.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/jobs.hpp"

namespace dl::records {
namespace {

constexpr std::size_t kFields = 16;
enum Field : std::size_t {
  kT,
  kMs,
  kSource,
  kTarget,
  kSpell,
  kKind,
  kAmount,
  kOver,
  kPet,
  kPetName,
  kCrit,
  kAbsorbed,
  kMiss,
  kRaw,
  kVictim,
  kShield,
};
enum Code : std::uint8_t { kConst = 0, kOffset = 1, kDict = 2, kF64 = 3 };

// Dictionary indexes have 16 bits.
constexpr std::size_t kMaxBlockRows = 65536;
// Integers up to this size are exact as f64, so a base plus an offset is too.
constexpr std::int64_t kExact = std::int64_t{1} << 53;

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}
void put_u16(std::string& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
void put_f64(std::string& out, double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  put_u32(out, static_cast<std::uint32_t>(bits));
  put_u32(out, static_cast<std::uint32_t>(bits >> 32));
}
void pad8(std::string& out) {
  while (out.size() % 8 != 0) out.push_back('\0');
}
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v);
  out[at + 1] = static_cast<char>(v >> 8);
  out[at + 2] = static_cast<char>(v >> 16);
  out[at + 3] = static_cast<char>(v >> 24);
}

// Offsets from `lo` as little-endian U; absent as all bits set.
template <typename U>
void put_offsets(char* p, const std::int64_t* values, const std::uint8_t* present, std::size_t n,
                 std::int64_t lo) {
  for (std::size_t i = 0; i < n; ++i) {
    const U off = present[i] ? static_cast<U>(static_cast<std::uint64_t>(values[i]) -
                                              static_cast<std::uint64_t>(lo))
                             : static_cast<U>(~U{0});
    for (std::size_t b = 0; b < sizeof(U); ++b) p[b] = static_cast<char>(off >> (8 * b));
    p += sizeof(U);
  }
}

// The texts of one block, each once, in the order first met.
class TextTable {
 public:
  std::uint32_t index(std::string_view s) {
    auto [it, added] = index_.try_emplace(s, static_cast<std::uint32_t>(list_.size()));
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string_view>& list() const { return list_; }
  void clear() {
    list_.clear();
    index_.clear();
  }

 private:
  std::vector<std::string_view> list_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

// One text column: the last text met is compared before the table is asked
// (rows of one source or kind come in runs).
struct TextField {
  std::string_view last;
  std::uint32_t last_index = 0;
  bool any = false;
  std::uint32_t index(TextTable& table, std::string_view s) {
    if (!any || s != last) {
      last = s;
      last_index = table.index(s);
      any = true;
    }
    return last_index;
  }
};

// Distinct values of a column in the order first met, given up once there
// are more than a limit. Slots are stamped with the column they belong to,
// so the table is not cleared between columns.
class Distinct {
 public:
  // `rows`: the most values it is given at once.
  explicit Distinct(std::size_t rows)
      : slot_bits_(std::bit_width(std::max<std::size_t>(rows, 8) * 2 - 1)),
        slots_(std::make_unique<Slot[]>(std::size_t{1} << slot_bits_)) {}

  // The values of `v` (where `has`), absent as NaN; false once more than
  // `limit` are met.
  bool collect(const std::int64_t* v, const std::uint8_t* has, std::size_t n, std::size_t limit,
               std::vector<std::uint16_t>& indexes) {
    ++stamp_;
    values_.clear();
    absent_ = -1;
    indexes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::int32_t found;
      if (!has[i]) {
        if (absent_ < 0) {
          absent_ = static_cast<std::int32_t>(values_.size());
          values_.push_back(std::numeric_limits<double>::quiet_NaN());
        }
        found = absent_;
      } else {
        found = find_or_add(v[i]);
      }
      if (values_.size() > limit) return false;
      indexes[i] = static_cast<std::uint16_t>(found);
    }
    return true;
  }
  const std::vector<double>& values() const { return values_; }

 private:
  struct Slot {
    std::int64_t key = 0;
    std::uint32_t stamp = 0;
    std::uint32_t index = 0;
  };

  std::int32_t find_or_add(std::int64_t key) {
    std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    const std::size_t mask = (std::size_t{1} << slot_bits_) - 1;
    std::size_t at = static_cast<std::size_t>(h >> (64 - slot_bits_));
    for (;;) {
      Slot& s = slots_[at];
      if (s.stamp != stamp_) {
        s.stamp = stamp_;
        s.key = key;
        s.index = static_cast<std::uint32_t>(values_.size());
        values_.push_back(static_cast<double>(key));
        return static_cast<std::int32_t>(s.index);
      }
      if (s.key == key) return static_cast<std::int32_t>(s.index);
      at = (at + 1) & mask;
    }
  }

  int slot_bits_;  // at least twice as many slots as values
  std::unique_ptr<Slot[]> slots_;
  std::uint32_t stamp_ = 0;
  std::vector<double> values_;
  std::int32_t absent_ = -1;
};

// What one thread packs blocks with.
struct Packer {
  std::array<std::vector<std::int64_t>, kFields> v;
  std::array<std::vector<std::uint8_t>, kFields> has;
  std::vector<std::uint16_t> indexes;
  TextTable texts;
  Distinct distinct;

  // `rows`: the most rows of a block it packs.
  explicit Packer(std::size_t rows) : distinct(rows) {
    for (std::size_t f = 0; f < kFields; ++f) {
      v[f].resize(rows);
      has[f].resize(rows);
    }
  }

  template <typename Reader>
  void fill(Reader in, std::size_t n) {
    texts.clear();
    std::array<TextField, 5> text_fields{};
    auto put = [this](Field f, std::size_t i, std::int64_t value, bool present = true) {
      v[f][i] = value;
      has[f][i] = present ? 1 : 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = in.next();
      put(kT, i, e.t);
      put(kMs, i, e.ms.value_or(0), e.ms.has_value());
      put(kSource, i, text_fields[0].index(texts, e.source));
      put(kTarget, i, e.target);
      put(kSpell, i, e.spell_id);
      put(kKind, i, text_fields[1].index(texts, e.kind));
      put(kAmount, i, e.amount);
      put(kOver, i, e.over);
      put(kPet, i, e.pet ? 1 : 0);
      put(kPetName, i, e.pet_name ? text_fields[2].index(texts, *e.pet_name) : 0,
          e.pet_name.has_value());
      put(kCrit, i, e.crit ? 1 : 0);
      put(kAbsorbed, i, e.absorbed, e.absorbed != 0);
      put(kMiss, i, e.miss ? text_fields[3].index(texts, *e.miss) : 0, e.miss.has_value());
      put(kRaw, i, e.raw.value_or(0), e.raw.has_value());
      put(kVictim, i, e.victim ? text_fields[4].index(texts, *e.victim) : 0,
          e.victim.has_value());
      put(kShield, i, 1, e.shield);
    }
  }

  void column(std::string& out, Field f, std::size_t n) {
    const std::int64_t* values = v[f].data();
    const std::uint8_t* present = has[f].data();
    std::size_t count = 0;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < n; ++i) {
      const bool here = present[i] != 0;
      count += here;
      lo = std::min(lo, here ? values[i] : lo);
      hi = std::max(hi, here ? values[i] : hi);
    }
    auto head = [&out](Code code, std::uint8_t width, std::uint32_t entries) {
      out.push_back(static_cast<char>(code));
      out.push_back(static_cast<char>(width));
      put_u16(out, 0);
      put_u32(out, entries);
    };
    if (count == 0 || (count == n && lo == hi)) {
      head(kConst, 0, 0);
      put_f64(out, count == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(lo));
      return;
    }
    // Bytes of each way to write the column; the smallest is taken.
    std::size_t best = 8 * n;
    std::uint8_t offset_width = 0;
    if (lo >= -kExact && hi <= kExact) {
      // The largest offset stays below all bits set, which is kept for absent.
      const std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
      offset_width = range < 0xFF ? 1 : range < 0xFFFF ? 2 : range < 0xFFFFFFFFu ? 4 : 0;
      if (offset_width != 0) best = 8 + offset_width * n;
    }
    bool dict = false;
    if (best > n + 8) {
      // A table of m values costs 8m bytes beside 1 or 2 bytes per row.
      std::size_t limit = std::min<std::size_t>(65536, (best - n) / 8);
      if (distinct.collect(values, present, n, limit, indexes)) {
        const std::size_t m = distinct.values().size();
        const std::size_t cost = 8 * m + (m <= 256 ? 1 : 2) * n;
        dict = cost < best;
      }
    }
    if (dict) {
      const std::vector<double>& table = distinct.values();
      const std::uint8_t width = table.size() <= 256 ? 1 : 2;
      head(kDict, width, static_cast<std::uint32_t>(table.size()));
      for (double d : table) put_f64(out, d);
      const std::size_t at = out.size();
      out.resize(at + width * n);
      char* p = out.data() + at;
      for (std::size_t i = 0; i < n; ++i) {
        *p++ = static_cast<char>(indexes[i]);
        if (width == 2) *p++ = static_cast<char>(indexes[i] >> 8);
      }
    } else if (offset_width != 0) {
      head(kOffset, offset_width, 0);
      put_f64(out, static_cast<double>(lo));
      const std::size_t at = out.size();
      out.resize(at + offset_width * n);
      char* p = out.data() + at;
      if (offset_width == 1) {
        put_offsets<std::uint8_t>(p, values, present, n, lo);
      } else if (offset_width == 2) {
        put_offsets<std::uint16_t>(p, values, present, n, lo);
      } else {
        put_offsets<std::uint32_t>(p, values, present, n, lo);
      }
    } else {
      head(kF64, 0, 0);
      for (std::size_t i = 0; i < n; ++i) {
        put_f64(out, present[i] ? static_cast<double>(values[i])
                                : std::numeric_limits<double>::quiet_NaN());
      }
    }
    pad8(out);
  }

  // The block of these rows, in a text of its own size (it is written in
  // the packer's room, which the next block reuses).
  template <typename Reader>
  std::string block(Reader in, std::size_t n) {
    fill(in, n);
    std::string& out = room;
    out.clear();
    std::size_t text_bytes = 0;
    for (std::string_view s : texts.list()) text_bytes += 4 + s.size();
    out.reserve(16 + text_bytes + 8 + kFields * (24 + 8 * n));
    put_u32(out, 0);  // the size, set below
    put_u32(out, static_cast<std::uint32_t>(n));
    put_u32(out, static_cast<std::uint32_t>(texts.list().size()));
    put_u32(out, 0);
    for (std::string_view s : texts.list()) {
      put_u32(out, static_cast<std::uint32_t>(s.size()));
      out.append(s);
    }
    pad8(out);
    for (std::size_t f = 0; f < kFields; ++f) column(out, static_cast<Field>(f), n);
    set_u32(out, 0, static_cast<std::uint32_t>(out.size()));
    return std::string(out);
  }

  std::string room;
};

template <typename Rows>
std::string encode_columns(const Rows& rows, unsigned threads, std::size_t block_rows) {
  block_rows = std::clamp<std::size_t>(block_rows, 1, kMaxBlockRows);
  const std::size_t block_count = (rows.size() + block_rows - 1) / block_rows;
  std::vector<std::string> blocks(block_count);
  std::atomic<std::size_t> next{0};
  const std::size_t workers =
      std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(block_count, 1));
  // Each worker packs with a room of its own, taking the next block not taken yet.
  run_jobs(workers, static_cast<unsigned>(workers), [&](std::size_t) {
    Packer packer(std::min(block_rows, rows.size()));
    for (std::size_t b; (b = next.fetch_add(1)) < block_count;) {
      const std::size_t first = b * block_rows;
      const std::size_t n = std::min(block_rows, rows.size() - first);
      blocks[b] = packer.block(rows.reader(first), n);
    }
  });

  std::string out;
  std::size_t size = 16;
  for (const std::string& b : blocks) size += b.size();
  out.reserve(size);
  out.append("DLMC", 4);
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(rows.size()));
  put_u32(out, static_cast<std::uint32_t>(block_count));
  for (std::string& b : blocks) {
    out += b;
    std::string().swap(b);
  }
  return out;
}

}  // namespace

std::string encode_damage_events_columns(const std::vector<DamageEvent>& rows, unsigned threads,
                                         std::size_t block_rows) {
  return encode_columns(DamageEventRows{rows}, threads, block_rows);
}
std::string encode_damage_events_columns(const MeterEvents& rows, unsigned threads,
                                         std::size_t block_rows) {
  return encode_columns(rows, threads, block_rows);
}

}  // namespace dl::records
