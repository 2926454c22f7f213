// In-memory columns: the Arrow-shaped schema, arrays and record batches that
// the Parquet writer takes and the Parquet reader hands out.
//
// Arrays are built by appending; a column's values sit in one contiguous
// buffer (booleans as one byte per value), texts as 32-bit offsets into one
// character buffer, validity as one byte per row (absent while the column has
// no null). Not thread-safe while being built; read-only use may be shared.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "columnar/result.hpp"
#include "columnar/uninitialized.hpp"

namespace dl::columnar {

enum class Type : uint8_t { Boolean, UInt8, UInt32, Int32, Int64, Float32, Utf8 };

// "bool", "uint8", "uint32", "int32", "int64", "float", "utf8".
std::string_view type_name(Type type);
// Bytes per value of a fixed-width type; 0 for Utf8.
size_t type_width(Type type);

struct Field {
  std::string name;
  Type type = Type::Int32;
  bool nullable = true;
  bool operator==(const Field&) const = default;
};

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

struct Schema {
  std::vector<Field> fields;
  KeyValueList metadata;  // the schema's custom metadata, in order

  // Index of the first field named `name`, or -1.
  int field_index(std::string_view name) const;
  bool operator==(const Schema&) const = default;
};

using ByteBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

class Array {
 public:
  explicit Array(Type type) : type_(type), width_(type_width(type)) {
    if (type_ == Type::Utf8) offsets_.push_back(0);
  }

  // Room for `rows` values (and `text_bytes` characters of a Utf8 array), so
  // that appending up to that many does not grow the buffers.
  void reserve(size_t rows, size_t text_bytes = 0);

  // REQUIRES: T is the column's value type: bool, uint8_t, uint32_t, int32_t,
  // int64_t or float; for Utf8 use append_text.
  template <typename T>
  void append(T value) {
    assert(type_ != Type::Utf8 && (sizeof(T) == width_));
    grow_to(length_ + 1);
    if constexpr (std::is_same_v<T, bool>) {
      data_[length_] = value ? 1 : 0;
    } else {
      std::memcpy(data_.data() + length_ * sizeof(T), &value, sizeof(T));
    }
    if (!valid_.empty()) valid_.push_back(1);
    ++length_;
  }

  // Appends a text; false (nothing appended) when the column's texts would
  // pass the 32-bit offset range. REQUIRES: a Utf8 array.
  [[nodiscard]] bool append_text(std::string_view text) {
    assert(type_ == Type::Utf8 && dictionary_ == nullptr);
    if (text.size() > size_t(std::numeric_limits<int32_t>::max()) - chars_.size()) return false;
    chars_.append(text);
    offsets_.push_back(int32_t(chars_.size()));
    if (!valid_.empty()) valid_.push_back(1);
    ++length_;
    return true;
  }

  void append_null() {
    if (valid_.empty()) start_validity();
    valid_.push_back(0);
    ++null_count_;
    if (type_ == Type::Utf8) {
      offsets_.push_back(int32_t(chars_.size()));
    } else {
      grow_to(length_ + 1);
      uint8_t* at = data_.data() + length_ * width_;
      switch (width_) {
        case 1: *at = 0; break;
        case 4: std::memset(at, 0, 4); break;
        case 8: std::memset(at, 0, 8); break;
        default: std::memset(at, 0, width_);
      }
    }
    ++length_;
  }

  // Drops every value and null, keeping the buffers' capacity for reuse.
  void clear();

  // Bulk filling of a fixed-width array (REQUIRES: not Utf8): replaces the
  // contents with `rows` rows and returns the value buffer (rows * width
  // bytes, contents unspecified) for the caller to write; with `validity`
  // given, *validity receives a buffer of one byte per row to write (1 =
  // value, 0 = null, whose value bytes must be zero). end_fill() then counts
  // the nulls; the array is the same as after appending those rows.
  uint8_t* begin_fill(size_t rows, uint8_t** validity);
  void end_fill();

  // Bulk filling of a Utf8 array (REQUIRES: not in dictionary form):
  // replaces the contents with `rows` texts, text_at(i) for row i, a view
  // with data() == nullptr for a null. The array is the same as after
  // appending them; false (contents unspecified) when the texts would pass
  // the 32-bit offset range.
  template <typename TextAt>
  [[nodiscard]] bool fill_texts(size_t rows, TextAt&& text_at) {
    assert(type_ == Type::Utf8 && dictionary_ == nullptr);
    size_t bytes = 0, nulls = 0;
    for (size_t i = 0; i < rows; ++i) {
      const std::string_view t = text_at(i);
      bytes += t.size();
      nulls += t.data() == nullptr;
    }
    if (bytes > size_t(std::numeric_limits<int32_t>::max())) return false;
    length_ = rows;
    null_count_ = nulls;
    offsets_.resize(rows + 1);
    chars_.resize(bytes);
    if (nulls != 0)
      valid_.resize(rows);
    else
      valid_.clear();
    char* chars = chars_.data();
    int32_t* offsets = offsets_.data();
    size_t at = 0;
    offsets[0] = 0;
    for (size_t i = 0; i < rows; ++i) {
      const std::string_view t = text_at(i);
      if (!t.empty()) std::memcpy(chars + at, t.data(), t.size());
      at += t.size();
      offsets[i + 1] = int32_t(at);
      if (nulls != 0) valid_[i] = t.data() != nullptr;
    }
    return true;
  }

  Type type() const { return type_; }
  size_t length() const { return length_; }
  size_t null_count() const { return null_count_; }
  bool is_null(size_t row) const { return !valid_.empty() && valid_[row] == 0; }
  // One byte per row (1 = value, 0 = null), or nullptr when there is no null.
  const uint8_t* validity() const { return valid_.empty() ? nullptr : valid_.data(); }

  // REQUIRES: a fixed-width array and T its value type (uint8_t for Boolean).
  // A null row holds a zero value.
  template <typename T>
  const T* values() const {
    assert(type_ != Type::Utf8 && sizeof(T) == width_);
    return reinterpret_cast<const T*>(data_.data());
  }
  template <typename T>
  T value(size_t row) const {
    T v;
    std::memcpy(&v, data_.data() + row * sizeof(T), sizeof(T));
    return v;
  }

  // REQUIRES: a Utf8 array. A null row is an empty text.
  std::string_view text(size_t row) const {
    if (dictionary_ != nullptr) return is_null(row) ? std::string_view() : dictionary_->text(codes()[row]);
    return std::string_view(chars_).substr(size_t(offsets_[row]),
                                           size_t(offsets_[row + 1] - offsets_[row]));
  }
  // REQUIRES: a Utf8 array in the plain form (not dictionary_encoded()).
  const int32_t* offsets() const { return offsets_.data(); }
  const char* chars() const { return chars_.data(); }

  // The dictionary form of a Utf8 array, which the Parquet reader hands out
  // on request: each row holds a code, an index into dictionary(), a plain
  // Utf8 array without nulls whose entries may repeat (a null row's code is 0
  // and means nothing). Such an array is read-only.
  bool dictionary_encoded() const { return dictionary_ != nullptr; }
  // REQUIRES: dictionary_encoded(). One code per row.
  const uint32_t* codes() const { return reinterpret_cast<const uint32_t*>(data_.data()); }
  const Array* dictionary() const { return dictionary_.get(); }

 private:
  friend class ArrayAccess;
  // The validity bytes of the rows so far, all valid (before the first null).
  void start_validity();
  void grow_to(size_t rows) {
    if (data_.size() < rows * width_) data_.resize(std::max(rows * width_, data_.size() * 2));
  }

  Type type_;
  size_t width_;
  size_t length_ = 0;
  size_t null_count_ = 0;
  ByteBuffer data_;   // fixed-width values, size >= length_ * width_ (bytes past it unspecified)
  ByteBuffer valid_;  // empty until the first null
  std::vector<int32_t> offsets_;  // Utf8: length_ + 1 offsets
  std::string chars_;             // Utf8: the texts one after another
  // Utf8 in dictionary form: data_ holds a uint32_t code per row.
  std::shared_ptr<const Array> dictionary_;
};

struct RecordBatch {
  Schema schema;
  std::vector<Array> columns;
  size_t num_rows = 0;

  // Checks that there is one array per field, of the field's type, all of
  // one length, and none with nulls in a field that is not nullable. Error
  // texts name the first offending field.
  static Result<RecordBatch> make(Schema schema, std::vector<Array> columns);

  // The column named `name` when it has type `type`; nullptr when it is
  // absent or has another type.
  const Array* column(std::string_view name, Type type) const;
};

}  // namespace dl::columnar
