// Thrift compact protocol, the encoding of Parquet's footer and page headers.
// Internal to the columnar layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dl::columnar::thrift {

enum CType : uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Appends to a byte string. Fields must be written in ascending id order
// within each struct.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void struct_begin();
  void struct_end();
  void field_i32(int16_t id, int32_t v);
  void field_i64(int16_t id, int64_t v);
  void field_bool(int16_t id, bool v);
  void field_byte(int16_t id, int8_t v);  // an i8: one raw byte
  void field_binary(int16_t id, std::string_view v);
  void field_struct_begin(int16_t id);  // then the struct's fields, then struct_end()
  void field_list_begin(int16_t id, CType element, size_t size);
  // List elements.
  void i32(int32_t v) { varint(zigzag(v)); }
  void binary(std::string_view v);
  // A struct element of a list: struct_begin() … struct_end().

 private:
  static uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
  void varint(uint64_t v);
  void field_header(int16_t id, uint8_t type);

  std::string& out_;
  std::vector<int16_t> last_ids_{0};
};

// Reads from a byte range; every read checks bounds and sets failed() rather
// than reading past the end. Nesting is limited so that crafted input cannot
// exhaust the stack.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size), begin_(data) {}

  bool failed() const { return failed_; }
  size_t position() const { return size_t(p_ - begin_); }

  void struct_begin();
  void struct_end();
  // The next field of the current struct; false at its stop byte (or on error).
  bool next_field(int16_t& id, uint8_t& type);
  int64_t read_int(uint8_t type);  // an i8/i16/i32/i64 of the given wire type
  bool read_bool(uint8_t type);    // a bool field (the value is in its type)
  std::string_view read_binary();
  // A list header: element type and count.
  void list_begin(uint8_t& element, uint32_t& size);
  bool list_bool();  // a bool list element
  void skip(uint8_t type);
  void fail() { failed_ = true; }

 private:
  uint64_t varint();
  uint8_t byte();

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* begin_;
  std::vector<int16_t> last_ids_;
  bool failed_ = false;
};

}  // namespace dl::columnar::thrift
