/*
 * Writes and reads the compact integer encodings of Parquet pages: the hybrid of repeated runs and
 * bit-packed groups, plain packed booleans, and delta-packed integers. The writers append to a
 * string and leave what it already holds. The decoders take the number of values wanted from the
 * caller, who provides room for them, and walk the input between a moving pointer and its end.
 * They return false on input that ends too early or breaks a rule, and the output may then be
 * partly written. Multi-byte loads rely on a little-endian machine.
 */
#include "columnar/encoding.hpp"

#include <algorithm>
#include <cstring>

namespace dl::columnar::encoding {

namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void put_varint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// Length of the stretch of equal values starting at i, at least 1. REQUIRES: i < count.
template <typename T>
size_t run_length(const T* values, size_t i, size_t count) {
  size_t j = i + 1;
  if constexpr (sizeof(T) == 1) {
    // Eight bytes at a time: the first that differs ends the run.
    const uint64_t pattern = 0x0101010101010101ull * uint8_t(values[i]);
    // The XOR is zero in equal bytes, so the lowest set bit lies in the first differing one: bit
    // 19 means byte 19 / 8 = 2. Fewer than eight remaining values go to the loop below.
    for (; j + 8 <= count; j += 8) {
      uint64_t w;
      std::memcpy(&w, values + j, 8);
      if (const uint64_t differ = w ^ pattern; differ != 0)
        return j + size_t(__builtin_ctzll(differ)) / 8 - i;
    }
  }
  while (j < count && values[j] == values[i]) ++j;
  return j - i;
}

// Appends `groups` groups of eight values, lowest bits first, filling up with zeros past count. In
// the general loop values are not masked, so one wider than bit_width would spill into its
// neighbours.
template <typename T>
void bit_pack(const T* values, size_t count, size_t groups, int bit_width, std::string& out) {
  size_t bytes = groups * size_t(bit_width);  // 8 values per group
  size_t base = out.size();
  out.resize(base + bytes, '\0');
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + base);
  if constexpr (sizeof(T) == 1) {
    if (bit_width == 1) {
      // Eight one-bit values (bytes 0 or 1) gathered into one byte, LSB first.
      for (size_t g = 0; g < groups; ++g) {
        uint64_t word = 0;
        // The last group may hold fewer than eight values; copying only n bytes avoids reading
        // past the input and leaves the rest of word zero.
        size_t n = std::min<size_t>(8, count > g * 8 ? count - g * 8 : 0);
        std::memcpy(&word, values + g * 8, n);
        // The factor has bits at 56 - 7j, which moves the low bit of byte j to bit 56 + j; the
        // shift brings these down. Bytes 1, 0, 1 and then zeros give 5.
        dst[g] = uint8_t(((word & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
      }
      return;
    }
  }
  uint64_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  for (size_t i = 0; i < groups * 8; ++i) {
    uint64_t v = i < count ? uint64_t(values[i]) : 0;
    // At most 7 bits are left over from before, so 32 more fit easily. With width 3, the values 1,
    // 2, 3 give 1 | 2 << 3 | 3 << 6 = 0xD1 as the first byte. Whole groups end on a byte boundary,
    // so nothing stays in acc.
    acc |= v << bits;
    bits += bit_width;
    while (bits >= 8) {
      dst[pos++] = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Splits the values into repeated runs of eight or more and bit-packed stretches between them. At
// width 0 every value takes the run form, which then has a header and no value bytes.
template <typename T>
void encode(const T* values, size_t count, int bit_width, std::string& out) {
  size_t value_bytes = size_t(bit_width + 7) / 8;
  size_t i = 0;
  while (i < count) {
    size_t run = run_length(values, i, count);
    if (run >= 8 || bit_width == 0) {
      // An even header is a repeated run: 10 equal values give 20, followed by the value in whole
      // bytes.
      put_varint(uint64_t(run) << 1, out);
      uint64_t v = uint64_t(values[i]);
      for (size_t b = 0; b < value_bytes; ++b) out.push_back(char(uint8_t(v >> (8 * b))));
      i += run;
      continue;
    }
    // Bit-packed groups of 8 until a long run starts at a group boundary.
    size_t start = i;
    // Moves in steps of eight because a bit-packed stretch consists of whole groups and only the
    // final one may be padded. For a 1 followed by twenty 0s, the first 8 values are packed and
    // the other 13 become a run.
    while (i < count) {
      i += 8;
      if (i >= count || run_length(values, i, count) >= 8) break;
    }
    // The last step may pass the end: for 10 mixed values i reaches 16, end is 10 and groups is 2,
    // so six zeros are added. The header is then 2 << 1 | 1 = 5, odd for bit-packed.
    size_t end = i < count ? i : count;
    size_t groups = (end - start + 7) / 8;
    put_varint((uint64_t(groups) << 1) | 1, out);
    bit_pack(values + start, end - start, groups, bit_width, out);
    i = end;
  }
}

// Advances p past the bytes read. Fails when the input ends inside the number or when ten bytes
// pass without a last one.
bool get_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    uint8_t b = *p++;
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

// Bits needed to hold max_value: 0 needs 0, 5 needs 3, 8 needs 4.
int bit_width(uint64_t max_value) {
  int w = 0;
  while (max_value > 0) {
    ++w;
    max_value >>= 1;
  }
  return w;
}

// REQUIRES: every value fits in bw bits.
void rle_encode(const uint32_t* values, size_t count, int bw, std::string& out) {
  encode(values, count, bw, out);
}

// Byte values select the faster paths in run_length and bit_pack.
void rle_encode(const uint8_t* values, size_t count, int bw, std::string& out) {
  encode(values, count, bw, out);
}

// Appends bits without any header, so the reader has to know the count; 10 values take 2 bytes.
void pack_bools(const uint8_t* values, size_t count, std::string& out) {
  size_t base = out.size();
  out.resize(base + (count + 7) / 8, '\0');
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + base);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, values + i, 8);
    // Gather the low bit of each byte into one byte.
    dst[i / 8] = uint8_t(((word & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
  }
  // The bytes were zeroed by resize, so the remaining bits can be ORed in and the unused high bits
  // stay 0.
  for (; i < count; ++i) dst[i / 8] |= uint8_t((values[i] & 1) << (i % 8));
}

bool rle_decode(const uint8_t* data, size_t size, int bw, size_t count, uint32_t* out,
                uint32_t max_value) {
  if (bw < 0 || bw > 32) return false;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  size_t value_bytes = size_t(bw + 7) / 8;
  // Also used below to refuse a repeated value with bits above the width.
  uint64_t mask = bw == 0 ? 0 : (bw == 32 ? 0xFFFFFFFFull : ((uint64_t(1) << bw) - 1));
  size_t n = 0;
  while (n < count) {
    uint64_t header = 0;
    if (!get_varint(p, end, header)) return false;
    if (header & 1) {
      uint64_t groups = header >> 1;
      if (groups == 0) return false;
      // A corrupt header could make groups * 8 overflow; the cap keeps it a large number.
      uint64_t values = groups > (uint64_t(1) << 40) ? (uint64_t(1) << 43) : groups * 8;
      size_t available = size_t(end - p);
      // The last run may be cut short by the writer.
      size_t bytes = 0;
      // A group takes bw bytes. Comparing groups with what is left first keeps a huge count out of
      // the product.
      if (bw > 0) bytes = groups > available ? available : size_t(groups) * size_t(bw);
      if (bytes > available) bytes = available;
      uint64_t acc = 0;
      int bits = 0;
      const uint8_t* q = p;
      const uint8_t* qend = p + bytes;
      uint64_t k = 0;
      if (bw > 0 && bw <= 8) {
        // Whole groups of eight values from one load of bw bytes.
        for (; k + 8 <= values && n + 8 <= count && qend - q >= bw; k += 8) {
          uint64_t word = 0;
          std::memcpy(&word, q, size_t(bw));
          q += bw;
          uint32_t high = 0;
          for (int j = 0; j < 8; ++j) {
            const uint32_t v = uint32_t((word >> (j * bw)) & mask);
            high = v > high ? v : high;
            out[n + size_t(j)] = v;
          }
          // One comparison per group through the largest value, made after the group is already in
          // out.
          if (high > max_value) return false;
          n += 8;
        }
      }
      // Handles widths above 8, a final partial group and a run that was cut short.
      for (; k < values && n < count; ++k) {
        while (bits < bw) {
          // A short run is an error only if its missing values are still needed.
          if (q >= qend) return false;
          acc |= uint64_t(*q++) << bits;
          bits += 8;
        }
        uint32_t v = uint32_t(acc & mask);
        acc >>= bw;
        bits -= bw;
        if (v > max_value) return false;
        out[n++] = v;
      }
      // Skips the padding too, so that p stands at the next header.
      p += bytes;
    } else {
      uint64_t run = header >> 1;
      if (size_t(end - p) < value_bytes) return false;
      uint64_t v = 0;
      for (size_t b = 0; b < value_bytes; ++b) v |= uint64_t(p[b]) << (8 * b);
      p += value_bytes;
      if (v > mask || v > max_value) return false;
      if (run == 0) return false;
      // A run may go on past the values wanted; the surplus is dropped.
      size_t take = run > count - n ? count - n : size_t(run);
      for (size_t k = 0; k < take; ++k) out[n++] = uint32_t(v);
    }
  }
  return true;
}

namespace {

// Eight bits, LSB first, as eight bytes 0 or 1.
struct BitBytes {
  // Entry 5, bits 101, is 0x10001: the bytes 1, 0, 1 and five zeros in memory order.
  uint64_t spread[256];
  constexpr BitBytes() : spread() {
    for (int b = 0; b < 256; ++b) {
      uint64_t v = 0;
      for (int j = 0; j < 8; ++j) v |= uint64_t((b >> j) & 1) << (8 * j);
      spread[b] = v;
    }
  }
};
constexpr BitBytes kBitBytes;

}  // namespace

// The width 1 case of the hybrid, one output byte per value. The number of ones is added to *ones,
// and only on success, so the caller sets its starting value.
bool rle_decode_bits(const uint8_t* data, size_t size, size_t count, uint8_t* out, size_t* ones) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  size_t n = 0;
  size_t set = 0;
  while (n < count) {
    uint64_t header = 0;
    if (!get_varint(p, end, header)) return false;
    if (header & 1) {
      uint64_t groups = header >> 1;
      if (groups == 0) return false;
      // The last run may be cut short by the writer: its values are the bytes there are.
      size_t available = size_t(end - p);
      // At width 1 a group of eight values is a single byte.
      size_t bytes = groups > available ? available : size_t(groups);
      size_t take = std::min(bytes * 8, count - n);
      if (take < std::min<uint64_t>(groups * 8, count - n)) {
        // Fewer values than the run promises and the page needs.
        return false;
      }
      size_t whole = take / 8;
      for (size_t b = 0; b < whole; ++b) {
        std::memcpy(out + n, &kBitBytes.spread[p[b]], 8);
        set += size_t(__builtin_popcount(p[b]));
        n += 8;
      }
      // A remainder occurs only when count ends inside a byte, so this is the end of the output.
      for (size_t j = 0; j < take % 8; ++j) {
        uint8_t v = (p[whole] >> j) & 1;
        out[n++] = v;
        set += v;
      }
      p += bytes;
    } else {
      uint64_t run = header >> 1;
      if (p >= end) return false;
      uint8_t v = *p++;
      if (v > 1 || run == 0) return false;
      size_t take = run > count - n ? count - n : size_t(run);
      std::memset(out + n, v, take);
      n += take;
      if (v) set += take;
    }
  }
  *ones += set;
  return true;
}

// Reads a header of block size, miniblocks per block, total count and first value, then blocks of
// bit-packed differences that are summed up.
bool delta_decode(const uint8_t* data, size_t size, size_t count, uint64_t* out) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  uint64_t block_size = 0, miniblocks = 0, total = 0, first = 0;
  if (!get_varint(p, end, block_size) || !get_varint(p, end, miniblocks) ||
      !get_varint(p, end, total) || !get_varint(p, end, first)) {
    return false;
  }
  // Zero miniblocks are ruled out before the divisions. Miniblocks in multiples of 32 values fill
  // whole bytes at any width. A total above count is accepted, and only count values are produced.
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0 || total < count) {
    return false;
  }
  if (count == 0) return true;
  uint64_t per_miniblock = block_size / miniblocks;
  // Undoes zigzag, where the lowest bit is the sign: 4 becomes 2, and 3 becomes 1 ^ ~0 = -2.
  uint64_t value = (first >> 1) ^ (~(first & 1) + 1);
  size_t n = 0;
  out[n++] = value;
  while (n < count) {
    uint64_t zz = 0;
    if (!get_varint(p, end, zz)) return false;
    uint64_t min_delta = (zz >> 1) ^ (~(zz & 1) + 1);
    if (uint64_t(end - p) < miniblocks) return false;
    // One width byte per miniblock comes before the packed data of the block.
    const uint8_t* widths = p;
    p += miniblocks;
    // Stops at count, so the widths of miniblocks not needed are not examined.
    for (uint64_t m = 0; m < miniblocks && n < count; ++m) {
      int width = widths[m];
      if (width > 64) return false;
      // 32 values of width 3 take 12 bytes. All of them must be present even if only some values
      // are wanted.
      size_t bytes = size_t(per_miniblock) * size_t(width) / 8;
      if (size_t(end - p) < bytes) return false;
      const uint8_t* q = p;
      int bit = 0;
      for (uint64_t k = 0; k < per_miniblock && n < count; ++k) {
        uint64_t delta = 0;
        for (int b = 0; b < width; ++b) {
          delta |= uint64_t((q[bit >> 3] >> (bit & 7)) & 1) << b;
          ++bit;
        }
        // Unsigned arithmetic wraps, so negative steps come out right: a min_delta of -2 and a
        // delta of 5 add 3.
        value += min_delta + delta;
        out[n++] = value;
      }
      p += bytes;
    }
  }
  return true;
}

}  // namespace dl::columnar::encoding
