/*
 * Translates the footer and page header structs to and from Thrift compact bytes. The encode
 * functions push members through a thrift::Writer, nesting structs and lists by matched begin and
 * end calls. The decode functions walk the input with read_struct and read_list, which hand each
 * field or element to a lambda that stores it. Errors on the way down are not returned: they mark
 * the shared thrift::Reader as failed, and decoding goes on with placeholder values until the two
 * public decoders test that mark once. Those decoders also collect a bit per required member and
 * refuse input that lacks one.
 */
#include "columnar/parquet_format.hpp"

#include "columnar/thrift_compact.hpp"

namespace dl::columnar::parquet {

namespace {

using thrift::CType;

// Field ids rise from call to call, as the compact protocol stores an id as its distance from the
// previous one. An empty optional writes no field, so a reader can tell an unknown null count from
// a count of zero.
void write_statistics(thrift::Writer& w, int16_t id, const Statistics& s) {
  w.field_struct_begin(id);
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  w.struct_end();
}

// The root and a leaf go through the same code: the root has children and no physical type, a leaf
// has a type and leaves num_children out because it is 0.
void write_schema_element(thrift::Writer& w, const SchemaElement& e) {
  w.struct_begin();
  if (e.type) w.field_i32(1, *e.type);
  if (e.repetition) w.field_i32(3, *e.repetition);
  w.field_binary(4, e.name);
  if (e.num_children > 0) w.field_i32(5, e.num_children);
  if (e.converted_type) w.field_i32(6, *e.converted_type);
  // A logical type is a Thrift union: field 10 opens the union and the field inside it picks the
  // member, here 1 for a string with an empty body. The two struct_end calls close the member
  // first and then the union.
  if (e.logical.kind == LogicalType::kString) {
    w.field_struct_begin(10);
    w.field_struct_begin(1);
    w.struct_end();
    w.struct_end();
  } else if (e.logical.kind == LogicalType::kInteger) {
    // The two 10s mean different things: the outer one is the logical type's field in the schema
    // element, the inner one is the integer member of the union. Kinds kNone and kOther write
    // nothing at all.
    w.field_struct_begin(10);
    w.field_struct_begin(10);
    w.field_byte(1, int8_t(e.logical.bit_width));
    w.field_bool(2, e.logical.is_signed);
    w.struct_end();
    w.struct_end();
  }
  w.struct_end();
}

// Field 3 nests the column metadata inside the chunk, so the two closing calls end the metadata
// first and the chunk second.
void write_column_chunk(thrift::Writer& w, const ColumnChunk& c) {
  w.struct_begin();
  w.field_i64(2, c.file_offset);
  w.field_struct_begin(3);
  const ColumnMetaData& m = c.meta;
  w.field_i32(1, m.type);
  // The list header fixes the count before the elements follow, so the loop must write exactly
  // that many values of the announced type.
  w.field_list_begin(2, thrift::kI32, m.encodings.size());
  for (int32_t e : m.encodings) w.i32(e);
  w.field_list_begin(3, thrift::kBinary, m.path.size());
  for (const std::string& p : m.path) w.binary(p);
  w.field_i32(4, m.codec);
  w.field_i64(5, m.num_values);
  w.field_i64(6, m.total_uncompressed_size);
  w.field_i64(7, m.total_compressed_size);
  w.field_i64(9, m.data_page_offset);
  // Left out when the chunk has no dictionary page; the reader then starts at the data page
  // offset.
  if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
  if (m.statistics) write_statistics(w, 12, *m.statistics);
  w.struct_end();
  w.struct_end();
}

// Reading.

bool is_int(uint8_t t) {
  // Integer fields are accepted in each of these wire widths, so a writer that chose a narrower or
  // wider type than expected can still be read.
  return t == thrift::kByte || t == thrift::kI16 || t == thrift::kI32 || t == thrift::kI64;
}

// Reads at 64 bits and then checks the range: 2147483648 is one past INT32_MAX and fails the
// reader. The narrowed value is still returned, so a result counts only once r.failed() has been
// tested.
int32_t get_i32(thrift::Reader& r, uint8_t t) {
  if (!is_int(t)) {
    r.fail();
    return 0;
  }
  int64_t v = r.read_int(t);
  if (v < INT32_MIN || v > INT32_MAX) r.fail();
  return int32_t(v);
}

// Needs no range check, since the widest wire integer fits the result.
int64_t get_i64(thrift::Reader& r, uint8_t t) {
  if (!is_int(t)) {
    r.fail();
    return 0;
  }
  return r.read_int(t);
}

// Copies the bytes into a string of its own, so the decoded structs do not depend on the input
// buffer.
std::string get_binary(thrift::Reader& r, uint8_t t) {
  if (t != thrift::kBinary) {
    r.fail();
    return {};
  }
  return std::string(r.read_binary());
}

// Calls on_field(id, type) for every field of a struct; a field it does not
// take (returns false) is skipped.
template <typename F>
void read_struct(thrift::Reader& r, F&& on_field) {
  // When on_field returns true it must have consumed the whole value, and when it returns false it
  // must have consumed none of it. Otherwise the next field header would be read from the wrong
  // position.
  r.struct_begin();
  int16_t id = 0;
  uint8_t type = 0;
  while (r.next_field(id, type)) {
    if (!on_field(id, type)) r.skip(type);
  }
  r.struct_end();
}

// Checks the container type and the element type, then calls on_element once per element; the
// callback must consume exactly one. Unlike an unknown field, a wrong type here fails the whole
// decode.
template <typename F>
void read_list(thrift::Reader& r, uint8_t type, uint8_t want, F&& on_element) {
  if (type != thrift::kList) {
    r.fail();
    return;
  }
  uint8_t element = 0;
  uint32_t size = 0;
  r.list_begin(element, size);
  // An empty list passes whatever element type its header names, as there is nothing to misread.
  if (size > 0 && element != want) {
    r.fail();
    return;
  }
  // The count comes from the input and may be as large as 2^32 - 1, so the loop also ends as soon
  // as a read has failed instead of appending elements for the full count.
  for (uint32_t i = 0; i < size && !r.failed(); ++i) on_element();
}

// Members missing from the input leave their optionals empty, which callers must treat as unknown.
Statistics read_statistics(thrift::Reader& r) {
  Statistics s;
  std::optional<std::string> legacy_min, legacy_max;
  read_struct(r, [&](int16_t id, uint8_t t) {
    switch (id) {
      case 1: legacy_max = get_binary(r, t); return true;
      case 2: legacy_min = get_binary(r, t); return true;
      case 3: s.null_count = get_i64(r, t); return true;
      case 5: s.max_value = get_binary(r, t); return true;
      case 6: s.min_value = get_binary(r, t); return true;
      default: return false;
    }
  });
  return s;
}

// Starts from kOther so that a union member not handled here, such as a date, stays distinct from
// a column with no logical type. leaf_type() relies on this to refuse such a column instead of
// showing its raw integers.
LogicalType read_logical(thrift::Reader& r) {
  LogicalType l;
  l.kind = LogicalType::kOther;
  read_struct(r, [&](int16_t id, uint8_t t) {
    if (t != thrift::kStruct) return false;
    if (id == 1) {
      l.kind = LogicalType::kString;
      return false;  // skip the empty struct
    }
    if (id != 10) return false;
    l.kind = LogicalType::kInteger;
    // The inner lambda has its own id and type names because ids start afresh in each struct: 1 is
    // the bit width here but the string member one level up.
    read_struct(r, [&](int16_t fid, uint8_t ft) {
      if (fid == 1) {
        l.bit_width = int(get_i32(r, ft));
        return true;
      }
      if (fid == 2) {
        l.is_signed = r.read_bool(ft);
        return true;
      }
      return false;
    });
    return true;
  });
  return l;
}

// The name is the one member demanded here. A missing type is legal because group elements such as
// the root have none; open_impl() checks it for leaves.
SchemaElement read_schema_element(thrift::Reader& r) {
  SchemaElement e;
  bool has_name = false;
  read_struct(r, [&](int16_t id, uint8_t t) {
    switch (id) {
      case 1: e.type = get_i32(r, t); return true;
      case 3: e.repetition = get_i32(r, t); return true;
      case 4:
        e.name = get_binary(r, t);
        has_name = true;
        return true;
      case 5: e.num_children = get_i32(r, t); return true;
      case 6: e.converted_type = get_i32(r, t); return true;
      case 10:
        if (t != thrift::kStruct) return false;
        e.logical = read_logical(r);
        return true;
      default: return false;
    }
  });
  if (!has_name) r.fail();
  return e;
}

// Each required member sets its own bit: type 1, codec 2, num_values 4, total_compressed_size 8,
// data_page_offset 16. OR-ing them means that a repeated field cannot stand in for a missing one.
ColumnMetaData read_column_meta(thrift::Reader& r) {
  ColumnMetaData m;
  int seen = 0;
  read_struct(r, [&](int16_t id, uint8_t t) {
    switch (id) {
      case 1:
        m.type = get_i32(r, t);
        seen |= 1;
        return true;
      case 2:
        // The element type is passed as a constant because read_list has already compared the
        // list's element type with it.
        read_list(r, t, thrift::kI32, [&] { m.encodings.push_back(get_i32(r, thrift::kI32)); });
        return true;
      case 3:
        read_list(r, t, thrift::kBinary, [&] { m.path.push_back(std::string(r.read_binary())); });
        return true;
      case 4:
        m.codec = get_i32(r, t);
        seen |= 2;
        return true;
      case 5:
        m.num_values = get_i64(r, t);
        seen |= 4;
        return true;
      case 6: m.total_uncompressed_size = get_i64(r, t); return true;
      case 7:
        m.total_compressed_size = get_i64(r, t);
        seen |= 8;
        return true;
      case 9:
        m.data_page_offset = get_i64(r, t);
        seen |= 16;
        return true;
      case 11: m.dictionary_page_offset = get_i64(r, t); return true;
      case 12:
        if (t != thrift::kStruct) return false;
        m.statistics = read_statistics(r);
        return true;
      default: return false;
    }
  });
  // All five bits add up to 31; metadata without a codec, for example, ends at 29 and fails the
  // reader.
  if (seen != 31) r.fail();
  return m;
}

ColumnChunk read_column_chunk(thrift::Reader& r) {
  ColumnChunk c;
  bool has_meta = false;
  read_struct(r, [&](int16_t id, uint8_t t) {
    if (id == 2) {
      c.file_offset = get_i64(r, t);
      return true;
    }
    // A field 3 of another type falls through to the skip, so has_meta stays false and the chunk
    // is refused below.
    if (id == 3 && t == thrift::kStruct) {
      c.meta = read_column_meta(r);
      has_meta = true;
      return true;
    }
    return false;
  });
  // Column chunks kept in other files are not supported: the metadata must be here.
  if (!has_meta) r.fail();
  return c;
}

// Demands no member: a missing row count stays 0 and a missing column list stays empty.
// open_impl() later compares both with the schema and the file's total.
RowGroup read_row_group(thrift::Reader& r) {
  RowGroup g;
  read_struct(r, [&](int16_t id, uint8_t t) {
    switch (id) {
      case 1:
        read_list(r, t, thrift::kStruct, [&] { g.columns.push_back(read_column_chunk(r)); });
        return true;
      case 2: g.total_byte_size = get_i64(r, t); return true;
      case 3: g.num_rows = get_i64(r, t); return true;
      default: return false;
    }
  });
  return g;
}

}  // namespace

// Members go out in rising field id order at each level. The row group loop is written inline, so
// its ids 1 to 7 belong to the row group and not to the file metadata around it.
void encode(const FileMetaData& meta, std::string& out) {
  thrift::Writer w(out);
  w.struct_begin();
  w.field_i32(1, meta.version);
  w.field_list_begin(2, thrift::kStruct, meta.schema.size());
  for (const SchemaElement& e : meta.schema) write_schema_element(w, e);
  w.field_i64(3, meta.num_rows);
  w.field_list_begin(4, thrift::kStruct, meta.row_groups.size());
  for (const RowGroup& g : meta.row_groups) {
    w.struct_begin();
    w.field_list_begin(1, thrift::kStruct, g.columns.size());
    for (const ColumnChunk& c : g.columns) write_column_chunk(w, c);
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    w.field_i64(5, g.file_offset);
    w.field_i64(6, g.total_compressed_size);
    w.field_i32(7, g.ordinal);  // an i16 travels as a zigzag varint like an i32
    w.struct_end();
  }
  // The list is optional, so an empty one is left out. A key without a value likewise writes no
  // field 2, which keeps it distinct from an empty value.
  if (!meta.key_value_metadata.empty()) {
    w.field_list_begin(5, thrift::kStruct, meta.key_value_metadata.size());
    for (const KeyValue& kv : meta.key_value_metadata) {
      w.struct_begin();
      w.field_binary(1, kv.key);
      if (kv.value) w.field_binary(2, *kv.value);
      w.struct_end();
    }
  }
  w.field_binary(6, meta.created_by);
  // Column orders: the type-defined order for every leaf, so that readers
  // trust min_value/max_value (unsigned columns in unsigned order).
  size_t leaves = meta.schema.empty() ? 0 : meta.schema.size() - 1;
  // The first schema element is the root, so a schema of four elements gives three entries. Each
  // entry is a union whose member 1 is an empty struct.
  w.field_list_begin(7, thrift::kStruct, leaves);
  for (size_t i = 0; i < leaves; ++i) {
    w.struct_begin();
    w.field_struct_begin(1);
    w.struct_end();
    w.struct_end();
  }
  w.struct_end();
}

// The sub-headers are written by presence alone, without a look at h.type, so the caller must fill
// the one that matches the type.
void encode(const PageHeader& h, std::string& out) {
  thrift::Writer w(out);
  w.struct_begin();
  w.field_i32(1, h.type);
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.data_page) {
    const DataPageHeader& d = *h.data_page;
    w.field_struct_begin(5);
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.encoding);
    w.field_i32(3, d.definition_level_encoding);
    w.field_i32(4, d.repetition_level_encoding);
    if (d.statistics) write_statistics(w, 5, *d.statistics);
    w.struct_end();
  }
  if (h.dictionary_page) {
    w.field_struct_begin(7);
    w.field_i32(1, h.dictionary_page->num_values);
    w.field_i32(2, h.dictionary_page->encoding);
    w.struct_end();
  }
  if (h.data_page_v2) {
    const DataPageHeaderV2& d = *h.data_page_v2;
    w.field_struct_begin(8);
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.num_nulls);
    w.field_i32(3, d.num_rows);
    w.field_i32(4, d.encoding);
    w.field_i32(5, d.definition_levels_byte_length);
    w.field_i32(6, d.repetition_levels_byte_length);
    w.field_bool(7, d.is_compressed);
    w.struct_end();
  }
  w.struct_end();
}

// Schema, row count and row groups set bits 1, 2 and 4, so complete metadata gives 7. The version
// and created_by may be missing and then keep their defaults.
Result<FileMetaData> decode_file_metadata(const uint8_t* data, size_t size) {
  thrift::Reader r(data, size);
  FileMetaData m;
  int seen = 0;
  read_struct(r, [&](int16_t id, uint8_t t) {
    switch (id) {
      case 1: m.version = get_i32(r, t); return true;
      case 2:
        read_list(r, t, thrift::kStruct, [&] { m.schema.push_back(read_schema_element(r)); });
        seen |= 1;
        return true;
      case 3:
        m.num_rows = get_i64(r, t);
        seen |= 2;
        return true;
      case 4:
        read_list(r, t, thrift::kStruct, [&] { m.row_groups.push_back(read_row_group(r)); });
        seen |= 4;
        return true;
      case 5:
        read_list(r, t, thrift::kStruct, [&] {
          // Built outside the inner read so that a pair without a value still arrives, with its
          // optional empty.
          KeyValue kv;
          read_struct(r, [&](int16_t fid, uint8_t ft) {
            if (fid == 1)
              kv.key = get_binary(r, ft);
            else if (fid == 2)
              kv.value = get_binary(r, ft);
            else
              return false;
            return true;
          });
          m.key_value_metadata.push_back(std::move(kv));
        });
        return true;
      case 6: m.created_by = get_binary(r, t); return true;
      default: return false;
    }
  });
  // Both tests are needed: a bit is set even when its field failed to read, and a well-formed
  // struct may still lack a member.
  if (r.failed() || seen != 7) return Error{"corrupt file metadata"};
  return m;
}

// The input may run on far past the header, as a header does not state its own length beforehand.
// `consumed` is set on success alone and is where the page body begins.
Result<PageHeader> decode_page_header(const uint8_t* data, size_t size, size_t& consumed) {
  thrift::Reader r(data, size);
  PageHeader h;
  int seen = 0;
  read_struct(r, [&](int16_t id, uint8_t t) {
    switch (id) {
      case 1:
        h.type = get_i32(r, t);
        seen |= 1;
        return true;
      case 2:
        h.uncompressed_page_size = get_i32(r, t);
        seen |= 2;
        return true;
      case 3:
        h.compressed_page_size = get_i32(r, t);
        seen |= 4;
        return true;
      case 5: {
        if (t != thrift::kStruct) return false;
        DataPageHeader d;
        read_struct(r, [&](int16_t fid, uint8_t ft) {
          switch (fid) {
            case 1: d.num_values = get_i32(r, ft); return true;
            case 2: d.encoding = get_i32(r, ft); return true;
            case 3: d.definition_level_encoding = get_i32(r, ft); return true;
            case 4: d.repetition_level_encoding = get_i32(r, ft); return true;
            case 5:
              if (ft != thrift::kStruct) return false;
              d.statistics = read_statistics(r);
              return true;
            default: return false;
          }
        });
        h.data_page = d;
        return true;
      }
      case 7: {
        if (t != thrift::kStruct) return false;
        DictionaryPageHeader d;
        read_struct(r, [&](int16_t fid, uint8_t ft) {
          if (fid == 1)
            d.num_values = get_i32(r, ft);
          else if (fid == 2)
            d.encoding = get_i32(r, ft);
          else
            return false;
          return true;
        });
        h.dictionary_page = d;
        return true;
      }
      case 8: {
        if (t != thrift::kStruct) return false;
        DataPageHeaderV2 d;
        read_struct(r, [&](int16_t fid, uint8_t ft) {
          switch (fid) {
            case 1: d.num_values = get_i32(r, ft); return true;
            case 2: d.num_nulls = get_i32(r, ft); return true;
            case 3: d.num_rows = get_i32(r, ft); return true;
            case 4: d.encoding = get_i32(r, ft); return true;
            case 5: d.definition_levels_byte_length = get_i32(r, ft); return true;
            case 6: d.repetition_levels_byte_length = get_i32(r, ft); return true;
            // A missing flag keeps the struct's default of true, so the body then counts as
            // compressed.
            case 7: d.is_compressed = r.read_bool(ft); return true;
            default: return false;
          }
        });
        h.data_page_v2 = d;
        return true;
      }
      default: return false;
    }
  });
  if (r.failed() || seen != 7) return Error{"corrupt page header"};
  // Callers cast both sizes to size_t, where -1 would turn into a huge length, so negative ones
  // stop here.
  if (h.uncompressed_page_size < 0 || h.compressed_page_size < 0) {
    return Error{"corrupt page header"};
  }
  consumed = r.position();
  return h;
}

}  // namespace dl::columnar::parquet
