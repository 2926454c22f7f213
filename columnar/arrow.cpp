#include "columnar/arrow.hpp"

#include <algorithm>

namespace dl::columnar {

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Boolean: return "bool";
    case Type::UInt8: return "uint8";
    case Type::UInt32: return "uint32";
    case Type::Int32: return "int32";
    case Type::Int64: return "int64";
    case Type::Float32: return "float";
    case Type::Utf8: return "utf8";
  }
  return "?";
}

size_t type_width(Type type) {
  switch (type) {
    case Type::Boolean:
    case Type::UInt8: return 1;
    case Type::UInt32:
    case Type::Int32:
    case Type::Float32: return 4;
    case Type::Int64: return 8;
    case Type::Utf8: return 0;
  }
  return 0;
}

int Schema::field_index(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return int(i);
  }
  return -1;
}

void Array::reserve(size_t rows, size_t text_bytes) {
  if (type_ == Type::Utf8) {
    offsets_.reserve(rows + 1);
    chars_.reserve(text_bytes);
  } else {
    grow_to(rows);
  }
  valid_.reserve(valid_.empty() ? 0 : rows);
}

void Array::start_validity() {
  valid_.reserve(std::max<size_t>(
      length_ + 1, type_ == Type::Utf8 ? offsets_.capacity() : data_.size() / width_));
  valid_.assign(length_, 1);
}

void Array::clear() {
  length_ = 0;
  null_count_ = 0;
  valid_.clear();
  if (type_ == Type::Utf8) {
    offsets_.resize(1);
    chars_.clear();
    data_.clear();
    dictionary_.reset();
  }
}

uint8_t* Array::begin_fill(size_t rows, uint8_t** validity) {
  assert(type_ != Type::Utf8);
  length_ = rows;
  null_count_ = 0;
  grow_to(rows);
  if (validity) {
    valid_.resize(rows);
    *validity = valid_.data();
  } else {
    valid_.clear();
  }
  return data_.data();
}

void Array::end_fill() {
  // Zero bytes counted eight at a time: the high bit of each byte of `zero`
  // is set where that byte of the word is 0.
  const uint8_t* v = valid_.data();
  const size_t n = valid_.size();
  size_t nulls = 0, i = 0;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kOnes = 0x0101010101010101ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, v + i, 8);
    uint64_t zero = ~(((w & kLow7) + kLow7) | w | kLow7);
    nulls += size_t((((zero >> 7) & kOnes) * kOnes) >> 56);
  }
  for (; i < n; ++i) nulls += v[i] == 0;
  null_count_ = nulls;
  if (null_count_ == 0) valid_.clear();
}

Result<RecordBatch> RecordBatch::make(Schema schema, std::vector<Array> columns) {
  if (columns.size() != schema.fields.size()) {
    return Error{"schema has " + std::to_string(schema.fields.size()) + " fields but " +
                 std::to_string(columns.size()) + " columns were given"};
  }
  size_t rows = columns.empty() ? 0 : columns[0].length();
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& field = schema.fields[i];
    if (columns[i].type() != field.type) {
      return Error{"column " + field.name + " is " + std::string(type_name(columns[i].type())) +
                   ", the schema says " + std::string(type_name(field.type))};
    }
    if (columns[i].length() != rows) {
      return Error{"column " + field.name + " has " + std::to_string(columns[i].length()) +
                   " rows, expected " + std::to_string(rows)};
    }
    if (!field.nullable && columns[i].null_count() > 0) {
      return Error{"column " + field.name + " is not nullable but holds nulls"};
    }
  }
  RecordBatch batch;
  batch.schema = std::move(schema);
  batch.columns = std::move(columns);
  batch.num_rows = rows;
  return batch;
}

const Array* RecordBatch::column(std::string_view name, Type type) const {
  int index = schema.field_index(name);
  if (index < 0 || columns[size_t(index)].type() != type) return nullptr;
  return &columns[size_t(index)];
}

}  // namespace dl::columnar
