#include "columnar/snappy_decode.hpp"

#include <algorithm>
#include <cstring>

namespace dl::columnar {

namespace {

inline void copy8(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 8); }
inline void copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }
// 16 bytes read before any is written: `from` may lie fewer than 16 bytes
// before `to` (the bytes read past `to` land past the copy's end).
inline void move16(uint8_t* to, const uint8_t* from) {
  uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

bool snappy_decode(const uint8_t* src, size_t size, char* out, size_t expected) {
  const uint8_t* ip = src;
  const uint8_t* const ip_end = src + size;
  // The length: at most five varint bytes, within 32 bits.
  uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    if (shift >= 32 || ip == ip_end) return false;
    const uint8_t c = *ip++;
    const uint64_t bits = uint64_t(c & 0x7f) << shift;
    if ((bits >> 32) != 0) return false;
    length |= bits;
    if (c < 0x80) break;
  }
  if (length != expected) return false;
  uint8_t* op = reinterpret_cast<uint8_t*>(out);
  uint8_t* const op_base = op;
  uint8_t* const op_end = op + expected;
  while (ip < ip_end) {
    // While a tag and the 20 bytes after it can be read and 64 bytes
    // written, the common tags (literals of up to 16 bytes, copies of up to
    // 16 bytes from at least their length back, copies of up to 64 bytes
    // from at least 16 back) are taken here in whole 16-byte moves, checked
    // only for an offset out of range; any other tag, and an offset out of
    // range, go to the careful path below, which fails what is malformed.
    while (ip_end - ip >= 21 && op_end - op >= 64) {
      const uint32_t tag = *ip;
      const uint32_t kind = tag & 3;
      const uint64_t word = load32(ip + 1);
      const size_t written = size_t(op - op_base);
      if (kind == 0) {
        const size_t n = (tag >> 2) + 1;
        if (n > 16) break;
        copy16(op, ip + 1);
        ip += n + 1;
        op += n;
        continue;
      }
      size_t n, offset;
      if (kind == 1) {
        n = ((tag >> 2) & 7) + 4;
        offset = (tag >> 5) << 8 | (word & 0xFF);
        if (offset - 1 >= written || offset < n) break;
        move16(op, op - offset);
        ip += 2;
        op += n;
        continue;
      }
      n = (tag >> 2) + 1;
      offset = kind == 2 ? (word & 0xFFFF) : word;
      if (offset - 1 >= written) break;
      const uint8_t* from = op - offset;
      if (n <= 16 && offset >= n) {
        move16(op, from);
      } else if (offset >= 16) {
        copy16(op, from);
        copy16(op + 16, from + 16);
        copy16(op + 32, from + 32);
        copy16(op + 48, from + 48);
      } else {
        break;
      }
      ip += kind == 2 ? 3 : 5;
      op += n;
    }
    if (ip == ip_end) break;
    const uint8_t tag = *ip++;
    if ((tag & 3) == 0) {
      size_t n = size_t(tag >> 2) + 1;
      if (n > 60) {
        const size_t bytes = n - 60;
        if (size_t(ip_end - ip) < bytes) return false;
        uint32_t v = 0;
        for (size_t k = 0; k < bytes; ++k) v |= uint32_t(ip[k]) << (8 * k);
        ip += bytes;
        n = size_t(v) + 1;
      }
      const size_t in_left = size_t(ip_end - ip), out_left = size_t(op_end - op);
      if (n <= 16 && in_left >= 16 && out_left >= 16) {
        copy16(op, ip);  // the bytes past n are overwritten later or lie in the room left
      } else {
        if (in_left < n || out_left < n) return false;
        std::memcpy(op, ip, n);
      }
      ip += n;
      op += n;
      continue;
    }
    size_t n, offset;
    if ((tag & 3) == 1) {
      if (ip == ip_end) return false;
      n = size_t((tag >> 2) & 7) + 4;
      offset = size_t(tag >> 5) << 8 | *ip++;
    } else if ((tag & 3) == 2) {
      if (ip_end - ip < 2) return false;
      n = size_t(tag >> 2) + 1;
      offset = size_t(ip[0]) | size_t(ip[1]) << 8;
      ip += 2;
    } else {
      if (ip_end - ip < 4) return false;
      n = size_t(tag >> 2) + 1;
      offset = size_t(ip[0]) | size_t(ip[1]) << 8 | size_t(ip[2]) << 16 | size_t(ip[3]) << 24;
      ip += 4;
    }
    const size_t out_left = size_t(op_end - op);
    if (offset == 0 || offset > size_t(op - op_base) || n > out_left) return false;
    const uint8_t* from = op - offset;
    if (offset >= 16 && out_left >= 64) {
      // Chunks of 16 bytes, each read after the bytes it reads were written.
      copy16(op, from);
      if (n > 16) {
        copy16(op + 16, from + 16);
        if (n > 32) {
          copy16(op + 32, from + 32);
          if (n > 48) copy16(op + 48, from + 48);
        }
      }
    } else {
      // A pattern shorter than the copy repeats with any multiple of its
      // length: widen the distance until whole words can be copied.
      uint8_t* to = op;
      size_t left = n, distance = offset;
      while (left > 0 && distance < 8) {
        const size_t chunk = std::min(distance, left);
        const uint8_t* pattern = to - distance;
        for (size_t k = 0; k < chunk; ++k) to[k] = pattern[k];
        to += chunk;
        left -= chunk;
        distance *= 2;
      }
      if (left + 8 <= size_t(op_end - to)) {
        for (size_t k = 0; k < left; k += 8) copy8(to + k, to + k - distance);
      } else {
        const uint8_t* pattern = to - distance;
        for (size_t k = 0; k < left; ++k) to[k] = pattern[k];
      }
    }
    op += n;
  }
  return op == op_end;
}

}  // namespace dl::columnar
