// The Parquet footer and page headers as plain structs, with their Thrift
// compact encoding. Only the members this layer writes or reads are kept;
// unknown members are skipped when reading. Internal to the columnar layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "columnar/result.hpp"

namespace dl::columnar::parquet {

// The numbers are the ones stored in the file. The structs below hold plain int32_t instead of
// these enums, so a number not listed still decodes and is refused where it is used.
enum PhysicalType : int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};
enum Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };
// Just the annotations named by this layer; the reader also takes 18, as a literal, for 64-bit
// integers.
enum ConvertedType : int32_t { kUtf8 = 0, kUint8 = 11, kUint32 = 13, kInt32Converted = 17 };
enum Encoding : int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRle = 3,
  kBitPacked = 4,
  kDeltaBinaryPacked = 5,
  kRleDictionary = 8,
};
enum Codec : int32_t { kUncompressed = 0, kSnappy = 1, kGzip = 2 };
enum PageType : int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };

// kNone means no annotation at all, kOther one that is present but not modelled here. bit_width
// and is_signed have meaning for kInteger alone.
struct LogicalType {
  enum Kind { kNone, kString, kInteger, kOther } kind = kNone;
  int bit_width = 0;
  bool is_signed = true;
};

// The schema is a flat list with the root first. A leaf has a type and no children.
struct SchemaElement {
  std::optional<int32_t> type;
  std::optional<int32_t> repetition;
  std::string name;
  int32_t num_children = 0;
  std::optional<int32_t> converted_type;
  LogicalType logical;
};

// The bounds are raw bytes, not interpreted by the encoder or decoder.
struct Statistics {
  std::optional<std::string> min_value;
  std::optional<std::string> max_value;
  std::optional<int64_t> null_count;
};

// Offsets count from the file's start. The reader takes total_compressed_size from the chunk's
// first page on, page headers included.
struct ColumnMetaData {
  int32_t type = 0;
  std::vector<int32_t> encodings;
  std::vector<std::string> path;
  int32_t codec = kUncompressed;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  // Heeded by the reader when it is above 0 and below data_page_offset.
  std::optional<int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
};

struct ColumnChunk {
  int64_t file_offset = 0;
  ColumnMetaData meta;
};

// For the flat columns read here, num_rows must equal num_values of each chunk that is decoded.
struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
  int64_t file_offset = 0;
  int64_t total_compressed_size = 0;
  int16_t ordinal = 0;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct FileMetaData {
  int32_t version = 2;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::string created_by;
};

// In this page version the definition levels sit inside the compressed body, ahead of the values.
struct DataPageHeader {
  int32_t num_values = 0;
  int32_t encoding = kPlain;
  int32_t definition_level_encoding = kRle;
  int32_t repetition_level_encoding = kRle;
  std::optional<Statistics> statistics;
};

// Here the levels lie uncompressed before the body, and their byte lengths stand in this header.
// Both page sizes in PageHeader include them.
struct DataPageHeaderV2 {
  int32_t num_values = 0;
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  int32_t encoding = kPlain;
  int32_t definition_levels_byte_length = 0;
  int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  int32_t encoding = kPlain;
};

// `type` tells which of the optional headers applies; decoding does not check that this one is
// present, so users must.
struct PageHeader {
  int32_t type = kDataPage;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page;
  std::optional<DictionaryPageHeader> dictionary_page;
  std::optional<DataPageHeaderV2> data_page_v2;
};

void encode(const FileMetaData& meta, std::string& out);
void encode(const PageHeader& header, std::string& out);

// Decoding checks the required members; `consumed` gets the header's size.
Result<FileMetaData> decode_file_metadata(const uint8_t* data, size_t size);
Result<PageHeader> decode_page_header(const uint8_t* data, size_t size, size_t& consumed);

}  // namespace dl::columnar::parquet
