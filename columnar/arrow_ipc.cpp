/*
 * Turns a Schema into a framed Arrow IPC Schema message and back, and converts bytes to and from
 * base64 so that such a message can be kept as text. Encoding drives FlatBufferBuilder directly
 * through slot numbers, finishing strings, vectors and inner tables before the table that refers
 * to them. Decoding strips the framing, copies the flatbuffer into aligned storage and verifies it
 * as a MessageTable before reading through the accessors of the table structs. Those accessors
 * follow stored offsets without checks of their own, so a member that gets an accessor needs a
 * matching step in that struct's Verify.
 */
#include "columnar/arrow_ipc.hpp"

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstring>

namespace dl::columnar {

namespace {

// Vtable slots: field id n sits at 4 + 2n.
constexpr flatbuffers::voffset_t slot(int id) { return flatbuffers::voffset_t(4 + 2 * id); }

// The members of the Type union that this layer uses.
enum TypeTag : uint8_t { kTagInt = 2, kTagFloatingPoint = 3, kTagUtf8 = 5, kTagBool = 6 };
// Values of the format's enumerations, which count from zero, so version V5 is stored as 4. Single
// precision is 1, and a missing precision reads as 0, which field_type refuses.
constexpr uint8_t kHeaderSchema = 1;
constexpr int16_t kMetadataV5 = 4;
constexpr int16_t kPrecisionSingle = 1;

// Tables read back from a verified buffer, in the manner of generated code.
struct KeyValueTable : flatbuffers::Table {
  const flatbuffers::String* key() const { return GetPointer<const flatbuffers::String*>(slot(0)); }
  const flatbuffers::String* value() const {
    return GetPointer<const flatbuffers::String*>(slot(1));
  }
  // The offset is verified before key() or value() follows it. An absent string passes and reads
  // as nullptr, which to_string turns into an empty text.
  bool Verify(flatbuffers::Verifier& v) const {
    return VerifyTableStart(v) && VerifyOffset(v, slot(0)) && v.VerifyString(key()) &&
           VerifyOffset(v, slot(1)) && v.VerifyString(value()) && v.EndTable();
  }
};

// A width left out of the buffer reads as 0 and matches no type in field_type; a missing sign flag
// reads as unsigned.
struct IntTable : flatbuffers::Table {
  int32_t bit_width() const { return GetField<int32_t>(slot(0), 0); }
  bool is_signed() const { return GetField<uint8_t>(slot(1), 0) != 0; }
  // The last argument of VerifyField is the alignment in bytes of the member.
  bool Verify(flatbuffers::Verifier& v) const {
    return VerifyTableStart(v) && VerifyField<int32_t>(v, slot(0), 4) &&
           VerifyField<uint8_t>(v, slot(1), 1) && v.EndTable();
  }
};

struct FloatingPointTable : flatbuffers::Table {
  int16_t precision() const { return GetField<int16_t>(slot(0), 0); }
  bool Verify(flatbuffers::Verifier& v) const {
    return VerifyTableStart(v) && VerifyField<int16_t>(v, slot(0), 2) && v.EndTable();
  }
};

// Stands in for type tables whose members are not read, such as those of Utf8 and Bool: the table
// frame alone is checked.
struct EmptyTable : flatbuffers::Table {
  bool Verify(flatbuffers::Verifier& v) const { return VerifyTableStart(v) && v.EndTable(); }
};

struct FieldTable : flatbuffers::Table {
  const flatbuffers::String* name() const {
    return GetPointer<const flatbuffers::String*>(slot(0));
  }
  bool nullable() const { return GetField<uint8_t>(slot(1), 0) != 0; }
  uint8_t type_type() const { return GetField<uint8_t>(slot(2), 0); }
  const flatbuffers::Table* type() const { return GetPointer<const flatbuffers::Table*>(slot(3)); }
  // Tests for presence only. The dictionary table itself is not verified beyond its offset, so
  // nothing may read its members.
  bool has_dictionary() const { return GetOptionalFieldOffset(slot(4)) != 0; }
  const flatbuffers::Vector<flatbuffers::Offset<FieldTable>>* children() const {
    return GetPointer<const flatbuffers::Vector<flatbuffers::Offset<FieldTable>>*>(slot(5));
  }
  // Recurses into the children through VerifyVectorOfTables; the verifier's depth limit, counted
  // by VerifyTableStart and EndTable, stops endless nesting.
  bool Verify(flatbuffers::Verifier& v) const {
    if (!VerifyTableStart(v) || !VerifyOffset(v, slot(0)) || !v.VerifyString(name()) ||
        !VerifyField<uint8_t>(v, slot(1), 1) || !VerifyField<uint8_t>(v, slot(2), 1) ||
        !VerifyOffset(v, slot(3)) || !VerifyOffset(v, slot(4)) || !VerifyOffset(v, slot(5)) ||
        !v.VerifyVector(children()) || !v.VerifyVectorOfTables(children())) {
      return false;
    }
    // The type member is a union, so its tag picks the struct that checks it. field_type casts by
    // the same tags; a tag that gains a cast there needs its own case here, or unverified members
    // would be read.
    const flatbuffers::Table* t = type();
    if (t != nullptr) {
      bool ok = true;
      switch (type_type()) {
        case kTagInt: ok = static_cast<const IntTable*>(t)->Verify(v); break;
        case kTagFloatingPoint: ok = static_cast<const FloatingPointTable*>(t)->Verify(v); break;
        default: ok = static_cast<const EmptyTable*>(t)->Verify(v); break;
      }
      if (!ok) return false;
    }
    return v.EndTable();
  }
};

using KeyValues = flatbuffers::Vector<flatbuffers::Offset<KeyValueTable>>;

// Slot 0, the byte order, is verified but has no accessor; the slots of the fields and the
// metadata follow it.
struct SchemaTable : flatbuffers::Table {
  const flatbuffers::Vector<flatbuffers::Offset<FieldTable>>* fields() const {
    return GetPointer<const flatbuffers::Vector<flatbuffers::Offset<FieldTable>>*>(slot(1));
  }
  const KeyValues* custom_metadata() const { return GetPointer<const KeyValues*>(slot(2)); }
  bool Verify(flatbuffers::Verifier& v) const {
    return VerifyTableStart(v) && VerifyField<int16_t>(v, slot(0), 2) && VerifyOffset(v, slot(1)) &&
           v.VerifyVector(fields()) && v.VerifyVectorOfTables(fields()) &&
           VerifyOffset(v, slot(2)) && v.VerifyVector(custom_metadata()) &&
           v.VerifyVectorOfTables(custom_metadata()) && v.EndTable();
  }
};

struct MessageTable : flatbuffers::Table {
  uint8_t header_type() const { return GetField<uint8_t>(slot(1), 0); }
  // Typed as a SchemaTable whatever the tag says, so header_type() has to be checked before any
  // member is read through it.
  const SchemaTable* header() const { return GetPointer<const SchemaTable*>(slot(2)); }
  bool Verify(flatbuffers::Verifier& v) const {
    if (!VerifyTableStart(v) || !VerifyField<int16_t>(v, slot(0), 2) ||
        !VerifyField<uint8_t>(v, slot(1), 1) || !VerifyOffset(v, slot(2)) ||
        !VerifyField<int64_t>(v, slot(3), 8) || !VerifyOffset(v, slot(4))) {
      return false;
    }
    // A header of another kind passes without being looked into; decode_schema_message then
    // refuses it by its tag.
    if (header_type() == kHeaderSchema && header() != nullptr && !header()->Verify(v)) return false;
    return v.EndTable();
  }
};

// Writes one table per pair, keeping order and duplicates, and returns the vector for the caller
// to link. It has to run while no table is open, since the builder does not allow strings or
// vectors to be created inside one.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>> build_key_values(
    flatbuffers::FlatBufferBuilder& b, const KeyValueList& list) {
  std::vector<flatbuffers::Offset<flatbuffers::Table>> entries;
  for (const auto& [key, value] : list) {
    auto k = b.CreateString(key);
    auto v = b.CreateString(value);
    auto start = b.StartTable();
    b.AddOffset(slot(0), k);
    b.AddOffset(slot(1), v);
    entries.push_back(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
  }
  return b.CreateVector(entries);
}

// Copies by stored size, so zero bytes inside the string survive.
std::string to_string(const flatbuffers::String* s) {
  return s == nullptr ? std::string() : std::string(s->data(), s->size());
}

// Maps the type tag and its parameters to a Type. Combinations without a counterpart, such as
// signed 8 bits, unsigned 64 bits or double precision, leave the switch and end in the error
// below.
Result<Type> field_type(const FieldTable& f) {
  const flatbuffers::Table* t = f.type();
  switch (f.type_type()) {
    case kTagInt: {
      if (t == nullptr) break;
      auto* i = static_cast<const IntTable*>(t);
      if (i->bit_width() == 8 && !i->is_signed()) return Type::UInt8;
      if (i->bit_width() == 32) return i->is_signed() ? Type::Int32 : Type::UInt32;
      if (i->bit_width() == 64 && i->is_signed()) return Type::Int64;
      break;
    }
    case kTagFloatingPoint:
      if (t != nullptr &&
          static_cast<const FloatingPointTable*>(t)->precision() == kPrecisionSingle) {
        return Type::Float32;
      }
      break;
    case kTagUtf8: return Type::Utf8;
    case kTagBool: return Type::Boolean;
    default: break;
  }
  return Error{"unsupported Arrow type of field " + to_string(f.name())};
}

}  // namespace

std::string encode_schema_message(const Schema& schema) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<flatbuffers::Table>> fields;
  for (const Field& field : schema.fields) {
    // The name, the type table and the children vector are complete before the Field table is
    // started, because the builder cannot nest them.
    auto name = b.CreateString(field.name);
    // The integer types share this tag and differ in width and sign; the other cases replace it.
    uint8_t tag = kTagInt;
    auto start = b.StartTable();
    switch (field.type) {
      case Type::UInt8:
      case Type::UInt32:
      case Type::Int32:
      case Type::Int64:
        // The stored width is in bits: UInt8 gives 1 * 8 = 8 and Int64 gives 8 * 8 = 64.
        b.AddElement<int32_t>(slot(0), int32_t(type_width(field.type) * 8), 0);
        b.AddElement<uint8_t>(slot(1), field.type == Type::Int32 || field.type == Type::Int64, 0);
        break;
      case Type::Float32:
        tag = kTagFloatingPoint;
        b.AddElement<int16_t>(slot(0), kPrecisionSingle, 0);
        break;
      case Type::Utf8: tag = kTagUtf8; break;
      case Type::Boolean: tag = kTagBool; break;
    }
    auto type = flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start));
    auto children = b.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::Table>>{});
    start = b.StartTable();
    b.AddOffset(slot(0), name);
    // AddElement leaves out a value equal to its last argument, so a field that is not nullable
    // stores nothing here and nullable() returns the same default, 0.
    b.AddElement<uint8_t>(slot(1), field.nullable, 0);
    b.AddElement<uint8_t>(slot(2), tag, 0);
    b.AddOffset(slot(3), type);
    b.AddOffset(slot(5), children);
    fields.push_back(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
  }
  auto field_vector = b.CreateVector(fields);
  // Built even for an empty list, since no vector can be made once the Schema table is open; the
  // link below is added only when there are entries.
  auto metadata = build_key_values(b, schema.metadata);
  auto start = b.StartTable();
  b.AddElement<int16_t>(slot(0), 0, 0);  // little-endian
  b.AddOffset(slot(1), field_vector);
  if (!schema.metadata.empty()) b.AddOffset(slot(2), metadata);
  auto schema_table = flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start));
  start = b.StartTable();
  // Members go in by falling size, 8, 4, 2 and 1 bytes, which keeps alignment padding low. Readers
  // find them by slot, so the order carries no meaning.
  b.AddElement<int64_t>(slot(3), 0, 0);  // body length: a Schema has no body
  b.AddOffset(slot(2), schema_table);
  b.AddElement<int16_t>(slot(0), kMetadataV5, 0);
  b.AddElement<uint8_t>(slot(1), kHeaderSchema, 0);
  b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));

  size_t size = b.GetSize();
  // Rounds up to a multiple of 8: 250 bytes become 257 / 8 * 8 = 256. The string starts out
  // zeroed, so the 6 bytes past the flatbuffer are the padding. The length written covers the
  // padding but not the 8 bytes of framing.
  size_t padded = (size + 7) / 8 * 8;
  std::string out(8 + padded, '\0');
  uint32_t marker = 0xFFFFFFFFu;
  int32_t length = int32_t(padded);
  std::memcpy(out.data(), &marker, 4);
  std::memcpy(out.data() + 4, &length, 4);
  std::memcpy(out.data() + 8, b.GetBufferPointer(), size);
  return out;
}

Result<Schema> decode_schema_message(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = bytes.size();
  if (size < 4) return Error{"Arrow schema message too short"};
  uint32_t first = 0;
  std::memcpy(&first, p, 4);
  int32_t length = 0;
  // As a signed length the marker would be -1, so it cannot be mistaken for a usable length of the
  // older framing.
  if (first == 0xFFFFFFFFu) {
    if (size < 8) return Error{"Arrow schema message too short"};
    std::memcpy(&length, p + 4, 4);
    p += 8;
    size -= 8;
  } else {
    // A value of 2^31 or more turns negative here and is refused by the check below.
    length = int32_t(first);  // older framing: the length alone
    p += 4;
    size -= 4;
  }
  if (length < 0 || size_t(length) > size) return Error{"Arrow schema message truncated"};
  // Bytes after the announced length are ignored from here on.
  size = size_t(length);
  // The verifier wants aligned tables; copy into storage of our own.
  std::vector<uint64_t> aligned((size + 7) / 8);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (size > 0) std::memcpy(aligned.data(), p, size);
  const auto* buf = reinterpret_cast<const uint8_t*>(aligned.data());
  flatbuffers::Verifier verifier(buf, size);
  // The size test comes first so that a tiny buffer never reaches VerifyBuffer. The nullptr means
  // that no file identifier is expected.
  if (size < 8 || !verifier.VerifyBuffer<MessageTable>(nullptr)) {
    return Error{"corrupt Arrow schema message"};
  }
  const auto* message = flatbuffers::GetRoot<MessageTable>(buf);
  // The header was verified only if tagged as a schema, so both tests must pass before table is
  // used.
  if (message->header_type() != kHeaderSchema || message->header() == nullptr) {
    return Error{"Arrow message is not a schema"};
  }
  const SchemaTable* table = message->header();
  Schema schema;
  if (const auto* fields = table->fields()) {
    for (flatbuffers::uoffset_t i = 0; i < fields->size(); ++i) {
      const FieldTable* f = fields->Get(i);
      // Field has no place for children or a dictionary, so dropping them silently would yield a
      // schema that misdescribes the column. An empty children vector, as the encoder writes, is
      // accepted.
      if (f->has_dictionary() || (f->children() != nullptr && f->children()->size() > 0)) {
        return Error{"unsupported Arrow field " + to_string(f->name())};
      }
      Result<Type> type = field_type(*f);
      if (!type) return std::move(type).error();
      schema.fields.push_back(Field{to_string(f->name()), *type, f->nullable()});
    }
  }
  if (const KeyValues* kvs = table->custom_metadata()) {
    for (flatbuffers::uoffset_t i = 0; i < kvs->size(); ++i) {
      schema.metadata.emplace_back(to_string(kvs->Get(i)->key()), to_string(kvs->Get(i)->value()));
    }
  }
  return schema;
}

namespace {
// A character's position is its 6-bit value; the encoder indexes it directly and the decoder
// inverts it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Three bytes become four characters, and a shorter tail is filled with '=', so the reserved size
// is exact.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended over their
    // neighbours. Bytes 1, 2, 3 give v = 0x010203, cut into 0, 16, 8, 3, which is "AQID".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A tail of one byte needs two characters, one of two bytes needs three: byte 1 gives "AQ==",
    // bytes 1, 2 give "AQI=".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::array<int8_t, 256> value{};
  // -1 marks characters outside the alphabet, '=' among them, so padding in a wrong place fails as
  // an invalid character.
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[uint8_t(kAlphabet[i])] = int8_t(i);
  if (text.size() % 4 != 0) return Error{"base64: length not a multiple of 4"};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group. It shifts in six
      // zero bits, so v has 24 bits in every case.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      // Once a '=' was seen, a further character must be one too: "AQ=D" fails.
      if (pad > 0 || value[uint8_t(c)] < 0) return Error{"base64: invalid character"};
      v = v << 6 | uint32_t(value[uint8_t(c)]);
    }
    // The conversion to char keeps the low 8 bits. Each '=' drops one byte from the end: "AQI="
    // gives v = 0x010200 and yields the bytes 1 and 2.
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char(v >> 8));
    if (pad < 1) out.push_back(char(v));
  }
  return out;
}

}  // namespace dl::columnar
