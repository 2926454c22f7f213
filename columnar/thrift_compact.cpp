#include "columnar/thrift_compact.hpp"

namespace dl::columnar::thrift {

namespace {
constexpr size_t kMaxDepth = 32;
}

void Writer::varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out_.push_back(char(v));
}

void Writer::field_header(int16_t id, uint8_t type) {
  int16_t delta = int16_t(id - last_ids_.back());
  if (delta > 0 && delta <= 15) {
    out_.push_back(char((delta << 4) | type));
  } else {
    out_.push_back(char(type));
    varint(zigzag(id));
  }
  last_ids_.back() = id;
}

void Writer::struct_begin() { last_ids_.push_back(0); }

void Writer::struct_end() {
  out_.push_back(char(kStop));
  last_ids_.pop_back();
}

void Writer::field_i32(int16_t id, int32_t v) {
  field_header(id, kI32);
  varint(zigzag(v));
}

void Writer::field_i64(int16_t id, int64_t v) {
  field_header(id, kI64);
  varint(zigzag(v));
}

void Writer::field_bool(int16_t id, bool v) { field_header(id, v ? kTrue : kFalse); }

void Writer::field_byte(int16_t id, int8_t v) {
  field_header(id, kByte);
  out_.push_back(char(v));
}

void Writer::field_binary(int16_t id, std::string_view v) {
  field_header(id, kBinary);
  binary(v);
}

void Writer::binary(std::string_view v) {
  varint(v.size());
  out_.append(v);
}

void Writer::field_struct_begin(int16_t id) {
  field_header(id, kStruct);
  struct_begin();
}

void Writer::field_list_begin(int16_t id, CType element, size_t size) {
  field_header(id, kList);
  if (size < 15) {
    out_.push_back(char((size << 4) | element));
  } else {
    out_.push_back(char(0xF0 | element));
    varint(size);
  }
}

uint8_t Reader::byte() {
  if (p_ >= end_) {
    failed_ = true;
    return 0;
  }
  return *p_++;
}

uint64_t Reader::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b = byte();
    if (failed_) return 0;
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  failed_ = true;
  return 0;
}

void Reader::struct_begin() {
  if (last_ids_.size() >= kMaxDepth) failed_ = true;
  last_ids_.push_back(0);
}

void Reader::struct_end() {
  if (!last_ids_.empty()) last_ids_.pop_back();
}

bool Reader::next_field(int16_t& id, uint8_t& type) {
  if (failed_ || last_ids_.empty()) return false;
  uint8_t b = byte();
  if (failed_) return false;
  type = b & 0x0F;
  if (type == kStop) return false;
  uint8_t delta = b >> 4;
  if (delta != 0) {
    id = int16_t(last_ids_.back() + delta);
  } else {
    uint64_t z = varint();
    id = int16_t((z >> 1) ^ (~(z & 1) + 1));
  }
  last_ids_.back() = id;
  return !failed_;
}

int64_t Reader::read_int(uint8_t type) {
  if (type == kByte) return int8_t(byte());
  if (type != kI16 && type != kI32 && type != kI64) {
    failed_ = true;
    return 0;
  }
  uint64_t z = varint();
  return int64_t((z >> 1) ^ (~(z & 1) + 1));
}

bool Reader::read_bool(uint8_t type) {
  if (type != kTrue && type != kFalse) failed_ = true;
  return type == kTrue;
}

bool Reader::list_bool() { return byte() == kTrue; }

std::string_view Reader::read_binary() {
  uint64_t n = varint();
  if (failed_ || n > uint64_t(end_ - p_)) {
    failed_ = true;
    return {};
  }
  std::string_view v(reinterpret_cast<const char*>(p_), size_t(n));
  p_ += n;
  return v;
}

void Reader::list_begin(uint8_t& element, uint32_t& size) {
  uint8_t b = byte();
  element = b & 0x0F;
  uint64_t n = b >> 4;
  if (n == 15) n = varint();
  // Every element takes at least one byte, except bools packed... which also
  // take one byte each in a list; a count past the input is corrupt.
  if (n > uint64_t(end_ - p_)) failed_ = true;
  size = failed_ ? 0 : uint32_t(n);
}

void Reader::skip(uint8_t type) {
  if (failed_) return;
  switch (type) {
    case kTrue:
    case kFalse: return;
    case kByte: byte(); return;
    case kI16:
    case kI32:
    case kI64: varint(); return;
    case kDouble:
      if (end_ - p_ < 8)
        failed_ = true;
      else
        p_ += 8;
      return;
    case kBinary: read_binary(); return;
    case kList:
    case kSet: {
      uint8_t element = 0;
      uint32_t size = 0;
      list_begin(element, size);
      if (last_ids_.size() >= kMaxDepth) failed_ = true;
      last_ids_.push_back(0);  // counts nesting depth only
      for (uint32_t i = 0; i < size && !failed_; ++i) {
        if (element == kTrue || element == kFalse)
          byte();
        else
          skip(element);
      }
      last_ids_.pop_back();
      return;
    }
    case kMap: {
      uint64_t size = varint();
      if (size == 0) return;
      uint8_t kv = byte();
      if (size > uint64_t(end_ - p_)) failed_ = true;
      if (last_ids_.size() >= kMaxDepth) failed_ = true;
      last_ids_.push_back(0);
      for (uint64_t i = 0; i < size && !failed_; ++i) {
        for (uint8_t t : {uint8_t(kv >> 4), uint8_t(kv & 0x0F)}) {
          if (t == kTrue || t == kFalse)
            byte();
          else
            skip(t);
        }
      }
      last_ids_.pop_back();
      return;
    }
    case kStruct: {
      struct_begin();
      int16_t id = 0;
      uint8_t t = 0;
      while (next_field(id, t)) skip(t);
      struct_end();
      return;
    }
    default: failed_ = true;
  }
}

}  // namespace dl::columnar::thrift
