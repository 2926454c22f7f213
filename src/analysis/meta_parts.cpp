// Reading some members of the side-table document, fast.
//
// A pull's document is tens of megabytes, nearly all of it cast bars and
// aura windows, while most queries need the actors or the spell names alone.
// The document still has to pass every check of the record reader, with the
// same failure. So a plain scanner walks the document in the form the
// writer gives it: the casts and auras are checked in place (and read there
// when kept), the other kept members are read by the record reader on their
// own text, the rest are checked for well-formedness. The scanner
// accepts only what the record reader accepts (and reads the same way): at
// anything it is not sure of (an escape, a float, an unknown key, a null it
// does not expect, a repeated member) it gives up, and the record reader
// reads the whole document, failures included.
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analysis/frame.hpp"
#include "analysis/package.hpp"
#include "json/record.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

// One field of a record checked (and read) in place.
enum class Kind : std::uint8_t { U32, I64, OptU32, OptI64, OptBool, OptText };
struct FieldRule {
  std::string_view key;
  Kind kind;
  bool required;
};

// As the MetaCast and MetaAura descriptors of records/meta_file.cpp declare them.
constexpr FieldRule kCastFields[] = {{"caster_id", Kind::U32, true},
                                     {"spell_id", Kind::U32, true},
                                     {"start_ms", Kind::I64, true},
                                     {"end_ms", Kind::OptI64, false},
                                     {"success", Kind::OptBool, false}};
constexpr FieldRule kAuraFields[] = {{"aura_type", Kind::OptText, false},
                                     {"spell_id", Kind::U32, true},
                                     {"target_id", Kind::U32, true},
                                     {"source_id", Kind::OptU32, false},
                                     {"start_ms", Kind::I64, true},
                                     {"end_ms", Kind::OptI64, false},
                                     {"max_stacks", Kind::U32, false}};
// The order in which the package writer (wcl-parser/output.cpp) gives them.
constexpr std::uint8_t kCastWriterOrder[] = {1, 0, 2, 3, 4};
constexpr std::uint8_t kAuraWriterOrder[] = {1, 3, 2, 4, 5, 0, 6};

class PlainScan {
 public:
  explicit PlainScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  const char* pos() const { return p_; }

  // A string without escapes or control characters (the text as a whole is
  // UTF-8 already), read in one pass; its contents in `out`.
  bool text(std::string_view* out) {
    if (!take('"')) return false;
    const char* start = p_;
    const char* c = p_;
    for (;; ++c) {
      if (c == end_) return false;
      const unsigned char ch = static_cast<unsigned char>(*c);
      if (ch == '"') break;
      if (ch == '\\' || ch < 0x20) return false;
    }
    p_ = c + 1;
    if (out != nullptr) *out = std::string_view(start, size_t(c - start));
    return true;
  }

  // A plain unsigned integer (no sign, fraction or exponent) of at most `max`.
  bool unsigned_int(std::uint64_t max, std::uint64_t* out) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      int digits = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (++digits > 19) return false;
        v = v * 10 + std::uint64_t(*p_ - '0');
        ++p_;
      }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) {
      return false;
    }
    if (v > max) return false;
    if (out != nullptr) *out = v;
    return true;
  }

  // A plain integer in the signed 64-bit range ("-0" is read as a float).
  bool signed_int(std::int64_t* out) {
    std::uint64_t magnitude = 0;
    if (!take('-')) {
      if (!unsigned_int(std::uint64_t(std::numeric_limits<std::int64_t>::max()), &magnitude)) {
        return false;
      }
      if (out != nullptr) *out = std::int64_t(magnitude);
      return true;
    }
    if (!unsigned_int(std::uint64_t(1) << 63, &magnitude) || magnitude == 0) return false;
    if (out != nullptr) *out = std::int64_t(~magnitude + 1);  // two's complement: -magnitude
    return true;
  }

  // One or more decimal digits.
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // The literal `w`, compared at its fixed length.
  template <size_t N>
  bool word(const char (&w)[N]) {
    constexpr size_t n = N - 1;
    if (size_t(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Any well-formed value of plain strings, numbers, literals, arrays and
  // objects, nested at most 64 deep.
  bool value(int depth = 0) {
    if (depth > 64 || p_ == end_) return false;
    switch (*p_) {
      case '"': return text(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      case '[':
        ++p_;
        ws();
        if (take(']')) return true;
        for (;;) {
          if (!value(depth + 1)) return false;
          ws();
          if (take(']')) return true;
          if (!take(',')) return false;
          ws();
        }
      case '{':
        ++p_;
        ws();
        if (take('}')) return true;
        for (;;) {
          if (!text(nullptr)) return false;
          ws();
          if (!take(':')) return false;
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (take('}')) return true;
          if (!take(',')) return false;
          ws();
        }
      default: return number();
    }
  }

  // Any number of the JSON grammar (a skipped value is not converted).
  bool number() {
    take('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (peek('e') || peek('E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  // A list of records in object form, each checked by `fields`, and with
  // `out` read into it (the record type's fields in the order of `fields`).
  // `order` (indexes into `fields`) is the order the document's writer gives
  // the keys, tried first; the order of the list's own records then takes
  // its place, as each key is looked for first where it stood in the record
  // before.
  template <typename Record, size_t N>
  bool records(const FieldRule (&fields)[N], const std::uint8_t (&order)[N],
               std::vector<Record>* out) {
    // after[k]: the field looked for first after field k; after[N]: first of all.
    std::array<std::uint8_t, N + 1> after;
    after[N] = order[0];
    for (size_t i = 0; i < N; ++i) after[order[i]] = i + 1 < N ? order[i + 1] : std::uint8_t(N);
    std::array<QuotedKey, N> keys;
    for (size_t k = 0; k < N; ++k) keys[k] = QuotedKey(fields[k].key);
    if (!take('[')) return false;
    ws();
    if (take(']')) return true;
    for (;;) {
      Record* record = nullptr;
      if (out != nullptr) record = &out->emplace_back();
      if (!read_record(fields, keys, after, record)) return false;
      ws();
      if (take(']')) return true;
      if (!take(',')) return false;
      ws();
    }
  }

 private:
  // A key as `"key":`, compared in place 16 bytes at a time.
  struct QuotedKey {
    QuotedKey() = default;
    explicit QuotedKey(std::string_view key) {
      if (key.size() + 3 > 16) return;  // too long: never taken so
      char bytes[16] = {};
      unsigned char mask[16] = {};
      bytes[0] = '"';
      std::memcpy(bytes + 1, key.data(), key.size());
      bytes[key.size() + 1] = '"';
      bytes[key.size() + 2] = ':';
      size = key.size() + 3;
      std::memset(mask, 0xFF, size);
      std::memcpy(words, bytes, 16);
      std::memcpy(masks, mask, 16);
    }
    std::uint64_t words[2] = {};
    std::uint64_t masks[2] = {};
    size_t size = 0;
  };

  // The key `key` followed at once by its colon, taken only when it stands
  // here exactly so: what text(), ws() and take(':') would read.
  bool take_key(const QuotedKey& key) {
    if (key.size == 0 || end_ - p_ < 16) return false;
    std::uint64_t a, b;
    std::memcpy(&a, p_, 8);
    std::memcpy(&b, p_ + 8, 8);
    if ((((a ^ key.words[0]) & key.masks[0]) | ((b ^ key.words[1]) & key.masks[1])) != 0) {
      return false;
    }
    p_ += key.size;
    return true;
  }

  // One field's value as read (of the field's kind).
  struct FieldValue {
    bool null = false;
    std::uint64_t number = 0;
    std::int64_t signed_number = 0;
    bool flag = false;
    std::string_view text;
  };

  template <typename Record, size_t N>
  bool read_record(const FieldRule (&fields)[N], const std::array<QuotedKey, N>& keys,
                   std::array<std::uint8_t, N + 1>& after, Record* out) {
    static_assert(N <= 32);
    if (!take('{')) return false;
    std::uint32_t seen = 0;
    ws();
    if (!take('}')) {
      size_t previous = N;
      for (;;) {
        size_t k = after[previous];
        if (k == N || !take_key(keys[k])) {
          std::string_view key;
          if (!text(&key)) return false;
          k = 0;
          while (k < N && fields[k].key != key) ++k;
          if (k == N) return false;  // unknown keys are left to the record reader
          after[previous] = std::uint8_t(k);
          ws();
          if (!take(':')) return false;
        }
        ws();
        if (seen & (1u << k)) return false;
        seen |= 1u << k;
        FieldValue value;
        if (!field(fields[k].kind, &value)) return false;
        if (out != nullptr) set_field(*out, k, value);
        previous = k;
        ws();
        if (take('}')) break;
        if (!take(',')) return false;
        ws();
      }
    }
    for (size_t k = 0; k < N; ++k) {
      if (fields[k].required && !(seen & (1u << k))) return false;
    }
    return true;
  }

  bool field(Kind kind, FieldValue* v) {
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    switch (kind) {
      case Kind::U32: return unsigned_int(kU32Max, &v->number);
      case Kind::I64: return signed_int(&v->signed_number);
      case Kind::OptU32:
        if (word("null")) return v->null = true;
        return unsigned_int(kU32Max, &v->number);
      case Kind::OptI64:
        if (word("null")) return v->null = true;
        return signed_int(&v->signed_number);
      case Kind::OptBool:
        if (word("null")) return v->null = true;
        if (word("true")) return v->flag = true;
        return word("false");
      case Kind::OptText:
        if (word("null")) return v->null = true;
        return text(&v->text);
    }
    return false;
  }

  // A value read by field() into its member (k: its index in kCastFields or kAuraFields).
  static void set_field(records::MetaCast& c, size_t k, const FieldValue& v) {
    switch (k) {
      case 0: c.caster_id = std::uint32_t(v.number); break;
      case 1: c.spell_id = std::uint32_t(v.number); break;
      case 2: c.start_ms = v.signed_number; break;
      case 3: c.end_ms = v.null ? std::nullopt : std::optional<std::int64_t>(v.signed_number); break;
      case 4: c.success = v.null ? std::nullopt : std::optional<bool>(v.flag); break;
      default: break;
    }
  }
  static void set_field(records::MetaAura& a, size_t k, const FieldValue& v) {
    switch (k) {
      case 0: a.aura_type = v.null ? std::nullopt : std::optional<std::string>(v.text); break;
      case 1: a.spell_id = std::uint32_t(v.number); break;
      case 2: a.target_id = std::uint32_t(v.number); break;
      case 3:
        a.source_id = v.null ? std::nullopt : std::optional<std::uint32_t>(std::uint32_t(v.number));
        break;
      case 4: a.start_ms = v.signed_number; break;
      case 5: a.end_ms = v.null ? std::nullopt : std::optional<std::int64_t>(v.signed_number); break;
      case 6: a.max_stacks = std::uint32_t(v.number); break;
      default: break;
    }
  }

  const char* p_;
  const char* end_;
};

// Reads `text`, the whole text of one member's value, with the record
// reader into `out` (or, without `out`, checks it as a T).
template <typename T>
bool read_member(std::string_view text, T* out) {
  auto read = json::from_text<T>(text);
  if (!read) return false;
  if (out != nullptr) *out = std::move(*read);
  return true;
}

// The document's members in `parts`, when the plain scan gets through it.
std::optional<records::MetaFile> scan_document(std::string_view text, unsigned parts) {
  PlainScan scan(text);
  records::MetaFile out;
  unsigned seen = 0;
  scan.ws();
  if (!scan.take('{')) return std::nullopt;
  scan.ws();
  if (!scan.take('}')) {
    for (;;) {
      std::string_view key;
      if (!scan.text(&key)) return std::nullopt;
      scan.ws();
      if (!scan.take(':')) return std::nullopt;
      scan.ws();
      unsigned part = 0;
      if (key == "actors") part = kMetaActors;
      else if (key == "spell_names") part = kMetaSpellNames;
      else if (key == "casts") part = kMetaCasts;
      else if (key == "auras") part = kMetaAuras;
      else if (key == "fights") part = kMetaFights;
      if (part != 0 && (seen & part)) return std::nullopt;
      seen |= part;
      const bool keep = (parts & part) != 0;
      const char* start = scan.pos();
      bool ok = false;
      if (part == kMetaCasts) {
        ok = scan.records(kCastFields, kCastWriterOrder, keep ? &out.casts : nullptr);
      } else if (part == kMetaAuras) {
        ok = scan.records(kAuraFields, kAuraWriterOrder, keep ? &out.auras : nullptr);
      } else {
        ok = scan.value();
      }
      if (!ok) return std::nullopt;
      const std::string_view member(start, size_t(scan.pos() - start));
      switch (part) {
        case kMetaActors:
          ok = keep ? read_member(member, &out.actors)
                    : read_member<json::Discarded<std::vector<records::MetaActor>>>(member, nullptr);
          break;
        case kMetaSpellNames:
          ok = keep ? read_member(member, &out.spell_names)
                    : read_member<json::Discarded<std::map<std::uint32_t, std::string>>>(member,
                                                                                         nullptr);
          break;
        case kMetaFights:
          ok = keep ? read_member(member, &out.fights)
                    : read_member<json::Discarded<std::vector<records::MetaFight>>>(member, nullptr);
          break;
        default: break;  // casts and auras are read above, other members only skipped
      }
      if (!ok) return std::nullopt;
      scan.ws();
      if (scan.take('}')) break;
      if (!scan.take(',')) return std::nullopt;
      scan.ws();
    }
  }
  scan.ws();
  if (!scan.at_end() || !(seen & kMetaActors)) return std::nullopt;
  return out;
}

}  // namespace

QueryResult<records::MetaFile> read_meta_parts(const fs::path& video, unsigned parts) {
  auto text = read_meta_text(video);
  if (!text) return Err(std::move(text).error());
  if (auto scanned = scan_document(*text, parts)) return std::move(*scanned);
  auto meta = json::from_text<records::MetaFile>(*text);
  if (!meta) return Err(analysis_paths(video).meta.string() + ": " + meta.error().text());
  return std::move(*meta);
}

}  // namespace dl::analysis
