/*
 * Turns the row groups of a flat Parquet file into record batches. Opening checks the magic bytes,
 * the footer, the schema and the row counts once and keeps a list of the columns that can be
 * represented. A read then gives each chosen column chunk to a fresh ChunkDecoder, which walks the
 * pages, decompresses them and writes the values to their rows. Within a decoder, pages share the
 * dictionary and a running row position, so they must be handled in file order, and a page's
 * definition levels before its values. The file's bytes are viewed and not copied, so they must
 * live as long as the reader.
 */
#include "columnar/parquet_reader.hpp"

#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "columnar/arrow_ipc.hpp"
#include "columnar/encoding.hpp"
#include "columnar/parquet_format.hpp"
#include "columnar/snappy_decode.hpp"

namespace dl::columnar {

// Fills arrays in bulk while decoding.
class ArrayAccess {
 public:
  static ByteBuffer& data(Array& a) { return a.data_; }
  static ByteBuffer& valid(Array& a) { return a.valid_; }
  static std::vector<int32_t>& offsets(Array& a) { return a.offsets_; }
  static std::string& chars(Array& a) { return a.chars_; }
  // Length and null count are set apart from the buffers, so a decoder can fill the buffers first
  // and must call this once they are complete.
  static void set_length(Array& a, size_t length, size_t nulls) {
    a.length_ = length;
    a.null_count_ = nulls;
  }
  static void set_dictionary(Array& a, std::shared_ptr<const Array> dictionary) {
    a.dictionary_ = std::move(dictionary);
  }
};

namespace {

// Bounds what a page header can make the decoder allocate, and keeps output sizes within zlib's
// 32-bit counters.
constexpr size_t kMaxPageBytes = size_t(1) << 30;
// Rows of one row group: runs of nulls or of one dictionary index take a few
// bytes for any count, so the count is bounded to bound a batch's memory.
constexpr int64_t kMaxRowGroupRows = int64_t(1) << 22;

// `column` also counts columns left out as unsupported, so it can differ from the position in
// Impl::leaves. If the first of two columns is unsupported, leaves[0] has column 1.
struct Leaf {
  Field field;
  size_t column = 0;  // index among the file's leaf columns
};

Error corrupt(const std::string& column, const std::string& what) {
  return Error{"column " + column + ": " + what};
}

// An empty result makes open_impl() leave the column out instead of failing the file. A logical
// type, when present on an integer, decides alone; the older converted type is consulted without
// one.
std::optional<Type> leaf_type(const parquet::SchemaElement& e) {
  if (!e.type) return std::nullopt;
  const parquet::LogicalType& l = e.logical;
  // -1 stands for no annotation, as it is none of the converted types compared below.
  int32_t converted = e.converted_type.value_or(-1);
  switch (*e.type) {
    case parquet::kBoolean: return Type::Boolean;
    case parquet::kInt32:
      // A width or sign without an array type of its own, such as signed 8-bit or any 16-bit, is
      // refused instead of being widened.
      if (l.kind == parquet::LogicalType::kInteger) {
        if (l.bit_width == 8 && !l.is_signed) return Type::UInt8;
        if (l.bit_width == 32) return l.is_signed ? Type::Int32 : Type::UInt32;
        return std::nullopt;
      }
      // Some other annotation changes what the integer means, so the raw number must not pass as
      // an Int32.
      if (l.kind != parquet::LogicalType::kNone) return std::nullopt;
      if (converted == parquet::kUint8) return Type::UInt8;
      if (converted == parquet::kUint32) return Type::UInt32;
      if (converted == -1 || converted == parquet::kInt32Converted) return Type::Int32;
      return std::nullopt;
    case parquet::kInt64:
      if (l.kind == parquet::LogicalType::kInteger) {
        if (l.bit_width == 64 && l.is_signed) return Type::Int64;
        return std::nullopt;
      }
      if (l.kind != parquet::LogicalType::kNone) return std::nullopt;
      if (converted == -1 || converted == 18) return Type::Int64;  // INT_64
      return std::nullopt;
    case parquet::kFloat:
      return l.kind == parquet::LogicalType::kNone ? std::optional(Type::Float32) : std::nullopt;
    case parquet::kByteArray:
      // Either annotation is enough to make the bytes text. Byte arrays with neither have no array
      // type here.
      if (l.kind == parquet::LogicalType::kString || converted == parquet::kUtf8) return Type::Utf8;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A page's bytes: grows without zeroing what the decompressor overwrites anyway.
class PageBuffer {
 public:
  // Room for `size` bytes, their contents unspecified.
  void resize(size_t size) {
    // Capacity grows but does not shrink, so one buffer serves all pages of a chunk. Growing drops
    // the old contents and makes earlier data() pointers invalid.
    if (size > capacity_) {
      capacity_ = size;
      // Plain new char[] leaves the bytes uninitialised, whereas std::make_unique would zero them.
      bytes_.reset(new char[capacity_]);
    }
    size_ = size;
  }
  void assign(const char* data, size_t size) {
    resize(size);
    // The pointers may be null when there are no bytes, and memcpy must not be given null even for
    // a length of 0.
    if (size > 0) std::memcpy(bytes_.get(), data, size);
  }
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Decompresses one compressed page body of `expected` bytes to `out`, which
// has room for them.
Status decompress_to(int32_t codec, const uint8_t* src, size_t size, size_t expected, char* out);

// Decompresses one page body into `out`.
Status decompress(int32_t codec, const uint8_t* src, size_t size, size_t expected,
                  PageBuffer& out) {
  // Tested before resize(), so that an oversized claim allocates nothing.
  if (expected > kMaxPageBytes) return Error{"page too large"};
  if (codec == parquet::kUncompressed) {
    if (size != expected) return Error{"page sizes disagree"};
    out.assign(reinterpret_cast<const char*>(src), size);
    return {};
  }
  out.resize(expected);
  return decompress_to(codec, src, size, expected, out.data());
}

// Success means that exactly `expected` bytes were written. On failure part of `out` may already
// be overwritten, so the caller has to give up the target.
Status decompress_to(int32_t codec, const uint8_t* src, size_t size, size_t expected, char* out) {
  // Repeated here because page() also calls this function directly, without going through
  // decompress().
  if (expected > kMaxPageBytes) return Error{"page too large"};
  switch (codec) {
    case parquet::kSnappy: {
      // The stream states its own length, which must match the page header before any decoding
      // starts. By the ratio test a 1,000-byte page may claim at most 23,429 bytes, since 23,430 /
      // 22 is 1065 and passes 1000 + 64.
      size_t length = 0;
      const char* s = reinterpret_cast<const char*>(src);
      // A Snappy stream expands at most about 22-fold (a 3-byte copy of 64 bytes).
      if (!snappy::GetUncompressedLength(s, size, &length) || length != expected ||
          length / 22 > size + 64) {
        return Error{"corrupt Snappy page"};
      }
      if (!snappy_decode(src, size, out, expected)) return Error{"corrupt Snappy page"};
      return {};
    }
    case parquet::kGzip: {
      // A gzip stream can expand about a thousandfold at most.
      if (expected / 1100 > size + 64) return Error{"corrupt gzip page"};
      z_stream z{};
      // 15 is the largest window, and adding 32 lets zlib detect a gzip or a zlib header by
      // itself.
      if (inflateInit2(&z, 15 + 32) != Z_OK) return Error{"gzip: init failed"};
      // The cast is there because next_in may be declared non-const; inflate reads the input
      // without changing it.
      z.next_in = const_cast<Bytef*>(src);
      z.avail_in = uInt(size);
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = uInt(expected);
      // The whole input and the whole output room are given at once, so one call has to reach the
      // stream's end. Any other code means that the data is damaged, cut short or longer than
      // expected.
      int rc = inflate(&z, Z_FINISH);
      // avail_out counts the room still free, so the difference is what was written. inflateEnd
      // comes before the check so that zlib's memory is released on failure too.
      size_t produced = expected - z.avail_out;
      inflateEnd(&z);
      if (rc != Z_STREAM_END || produced != expected) return Error{"corrupt gzip page"};
      return {};
    }
    default: return Error{"unsupported compression codec " + std::to_string(codec)};
  }
}

// Decodes one column chunk into an array.
class ChunkDecoder {
 public:
  // Keeps references to the metadata and the leaf, which must outlive the decoder. The
  // initialisers rely on member order: codes_ is declared before width_, which reads it. Rows that
  // hold dictionary codes take 4 bytes each.
  ChunkDecoder(std::string_view file, const parquet::ColumnMetaData& meta, const Leaf& leaf,
               size_t rows, bool dictionary_texts)
      : file_(file),
        meta_(meta),
        leaf_(leaf),
        rows_(rows),
        codes_(dictionary_texts && leaf.field.type == Type::Utf8),
        width_(codes_ ? 4 : type_width(leaf.field.type)),
        out_(leaf.field.type),
        dictionary_(leaf.field.type) {}

  // May be called once, as it moves the finished array out of the decoder. It validates the
  // chunk's place and counts before allocating, then consumes pages until rows_ rows are filled.
  Result<Array> run() {
    const std::string& name = leaf_.field.name;
    // A dictionary page precedes the data pages, so a smaller dictionary offset moves the start
    // back. An offset of 0 counts as absent.
    int64_t start = meta_.data_page_offset;
    if (meta_.dictionary_page_offset && *meta_.dictionary_page_offset > 0 &&
        *meta_.dictionary_page_offset < start) {
      start = *meta_.dictionary_page_offset;
    }
    // The file's last 8 bytes are the footer size and the closing magic, and its first 4 the
    // opening magic, so no page can lie there.
    int64_t file_end = int64_t(file_.size()) - 8;
    // The size is compared with file_end - start because start + size could overflow for a size
    // near INT64_MAX. The earlier test start > file_end keeps that difference from going negative.
    if (start < 4 || meta_.total_compressed_size < 0 || start > file_end ||
        meta_.total_compressed_size > file_end - start) {
      return corrupt(name, "chunk lies outside the file");
    }
    // num_values counts nulls as well, so a flat column has exactly one per row.
    if (meta_.num_values != int64_t(rows_)) return corrupt(name, "value count differs from rows");
    // The chunk repeats the type given in the schema; if they differed, the widths used below
    // would not fit the data.
    if (meta_.type != expected_physical()) return corrupt(name, "physical type mismatch");
    reserve();
    const auto* base = reinterpret_cast<const uint8_t*>(file_.data());
    size_t pos = size_t(start);
    size_t end = size_t(start + meta_.total_compressed_size);
    // Ends on the row count and not on the chunk's end, so a chunk of no rows reads no page. A
    // page of zero values still moves pos past its header, so the loop cannot stall.
    while (length_ < rows_) {
      if (pos >= end) return corrupt(name, "chunk ends before its last value");
      size_t consumed = 0;
      Result<parquet::PageHeader> header =
          parquet::decode_page_header(base + pos, end - pos, consumed);
      if (!header) return corrupt(name, header.error().message);
      pos += consumed;
      size_t size = size_t(header->compressed_page_size);
      // Compared with the room left, not by adding to pos, and tested before the page is touched.
      if (size > end - pos) return corrupt(name, "page passes the chunk's end");
      Status s = page(*header, base + pos, size);
      if (!s) return corrupt(name, s.error().message);
      pos += size;
    }
    ArrayAccess::set_length(out_, length_, nulls_);
    // A nullable column that turned out to have no null ends up like a required one, whose
    // validity buffer was never sized.
    if (nulls_ == 0) ArrayAccess::valid(out_).clear();
    if (width_ != 0) ArrayAccess::data(out_).resize(length_ * width_);
    if (codes_) {
      // Offsets have one entry more than there are texts: three texts have four offsets. In code
      // mode the dictionary may have gained texts from plain pages, so its length is taken from
      // here and not from dictionary_size_.
      ArrayAccess::set_length(dictionary_, ArrayAccess::offsets(dictionary_).size() - 1, 0);
      ArrayAccess::set_dictionary(out_, std::make_shared<Array>(std::move(dictionary_)));
    }
    // out_ is a member, so a plain return would copy it.
    return std::move(out_);
  }

 private:
  // Inverts leaf_type(): Int32, UInt32 and UInt8 all travel as the physical INT32, which is the
  // default case.
  int32_t expected_physical() const {
    switch (leaf_.field.type) {
      case Type::Boolean: return parquet::kBoolean;
      case Type::Int64: return parquet::kInt64;
      case Type::Float32: return parquet::kFloat;
      case Type::Utf8: return parquet::kByteArray;
      default: return parquet::kInt32;
    }
  }

  // Fixed-width columns get all their rows at once, so that each page can write at length_ *
  // width_. Texts grow by appending, with one offset more than rows.
  void reserve() {
    if (width_ == 0) {
      ArrayAccess::offsets(out_).reserve(rows_ + 1);
    } else {
      ArrayAccess::data(out_).resize(rows_ * width_);
    }
    if (leaf_.field.nullable) ArrayAccess::valid(out_).resize(rows_);
  }

  // The type and the sub-headers are separate fields of the input, so each case first checks that
  // its own sub-header is there.
  Status page(const parquet::PageHeader& h, const uint8_t* src, size_t size) {
    size_t expected = size_t(h.uncompressed_page_size);
    switch (h.type) {
      case parquet::kDictionaryPage: {
        if (!h.dictionary_page) return Error{"dictionary page without its header"};
        // Indices on earlier pages refer to the first dictionary, and a second one would be
        // appended to it and shift their meaning.
        if (have_dictionary_) return Error{"second dictionary page"};
        int32_t enc = h.dictionary_page->encoding;
        if (enc != parquet::kPlain && enc != parquet::kPlainDictionary) {
          return Error{"unsupported dictionary encoding " + std::to_string(enc)};
        }
        if (h.dictionary_page->num_values < 0) return Error{"negative dictionary size"};
        Status s = decompress(meta_.codec, src, size, expected, buffer_);
        if (!s) return s;
        size_t n = size_t(h.dictionary_page->num_values);
        const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data());
        // The entries are copied into dictionary_, which frees buffer_ for the data pages that
        // follow.
        Result<size_t> used = decode_plain(p, buffer_.size(), n, dictionary_, 0);
        if (!used) return std::move(used).error();
        // Stays at the count of the dictionary page even when plain pages later add texts in code
        // mode, since the indices in the file can refer to that page's entries alone.
        dictionary_size_ = n;
        have_dictionary_ = true;
        return {};
      }
      case parquet::kDataPage: {
        if (!h.data_page) return Error{"data page without its header"};
        if (h.data_page->num_values < 0) return Error{"negative value count"};
        const size_t page_values = size_t(h.data_page->num_values);
        // Taken when the body is nothing but fixed-width values: no levels, no codes, no nulls.
        // The size must match exactly, so 1,000 values of 4 bytes need expected == 4000, and the
        // row bound ensures the target has room before anything is written. Other pages go through
        // buffer_.
        if (!leaf_.field.nullable && h.data_page->encoding == parquet::kPlain && !codes_ &&
            (width_ == 4 || width_ == 8) && meta_.codec != parquet::kUncompressed &&
            page_values <= rows_ - length_ && expected == page_values * width_) {
          // A page of values alone: they are decompressed straight to their rows.
          uint8_t* dst = ArrayAccess::data(out_).data() + length_ * width_;
          Status s = decompress_to(meta_.codec, src, size, expected, reinterpret_cast<char*>(dst));
          if (!s) return s;
          length_ += page_values;
          return {};
        }
        Status s = decompress(meta_.codec, src, size, expected, buffer_);
        if (!s) return s;
        const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data());
        size_t n = size_t(h.data_page->num_values);
        size_t left = buffer_.size();
        size_t levels_size = 0;
        // The body of a nullable column starts with a 4-byte length, then the levels, then the
        // values. With len 3 the values begin at byte 7.
        if (leaf_.field.nullable) {
          if (h.data_page->definition_level_encoding != parquet::kRle) {
            return Error{"unsupported definition level encoding"};
          }
          if (left < 4) return Error{"truncated definition levels"};
          uint32_t len = 0;
          // Copied out because p need not be aligned for a uint32_t.
          std::memcpy(&len, p, 4);
          if (len > left - 4) return Error{"truncated definition levels"};
          levels_size = 4 + size_t(len);
          // Must run before values(), which takes the number of present values from it.
          Status l = levels(p + 4, len, n);
          if (!l) return l;
        }
        return values(h.data_page->encoding, p + levels_size, left - levels_size, n);
      }
      case parquet::kDataPageV2: {
        if (!h.data_page_v2) return Error{"data page without its header"};
        const parquet::DataPageHeaderV2& d = *h.data_page_v2;
        if (d.num_values < 0 || d.definition_levels_byte_length < 0 ||
            d.repetition_levels_byte_length < 0) {
          return Error{"negative sizes in page header"};
        }
        size_t rep = size_t(d.repetition_levels_byte_length);
        size_t def = size_t(d.definition_levels_byte_length);
        if (rep != 0) return Error{"repetition levels in a flat column"};
        // Both bounds are needed for the subtractions below, which would otherwise wrap around.
        if (def > size || def > expected) return Error{"levels pass the page's end"};
        size_t n = size_t(d.num_values);
        if (leaf_.field.nullable) {
          // Levels are read straight from the file's bytes, as this page version keeps them
          // outside the compression.
          Status l = levels(src, def, n);
          if (!l) return l;
        } else if (def != 0) {
          return Error{"definition levels in a required column"};
        }
        // Both page sizes include the levels. With size 100, expected 300 and 20 bytes of levels,
        // 80 compressed bytes must give 280.
        const uint8_t* body = src + def;
        size_t body_size = size - def;
        size_t body_expected = expected - def;
        // The flag can switch compression off for a single page, whatever codec the chunk names.
        if (d.is_compressed) {
          Status s = decompress(meta_.codec, body, body_size, body_expected, buffer_);
          if (!s) return s;
        } else {
          if (body_size != body_expected) return Error{"page sizes disagree"};
          buffer_.assign(reinterpret_cast<const char*>(body), body_size);
        }
        return values(d.encoding, reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(),
                      n);
      }
      default: return {};  // index pages and unknown kinds are skipped
    }
  }

  // Definition levels of a page's n values: sets validity and counts present values.
  Status levels(const uint8_t* p, size_t size, size_t n) {
    // Tested before the levels are written, as the validity buffer has just rows_ entries.
    if (n > rows_ - length_) return Error{"more values than rows"};
    uint8_t* valid = ArrayAccess::valid(out_).data() + length_;
    // rle_decode_bits adds to the counter, so it has to start from zero on each page.
    present_ = 0;
    if (!encoding::rle_decode_bits(p, size, n, valid, &present_)) {
      return Error{"corrupt definition levels"};
    }
    levels_read_ = true;
    return {};
  }

  // Fills the page's n rows, of which `present` have a value in the input. Each branch writes from
  // row length_ on and leaves nulls as zeros or empty texts; the counters advance at the very end.
  Status values(int32_t enc, const uint8_t* p, size_t size, size_t n) {
    if (n > rows_ - length_) return Error{"more values than rows"};
    size_t present = n;
    if (leaf_.field.nullable) {
      // The flag is used up here, so a page cannot run on the count left by an earlier page.
      if (!levels_read_) return Error{"missing definition levels"};
      present = present_;
      levels_read_ = false;
    }
    if (enc == parquet::kPlain && codes_) {
      // The page's texts join the dictionary, each under a code of its own.
      const size_t first = ArrayAccess::offsets(dictionary_).size() - 1;
      // `first` was taken before the append, so with 10 texts already there a page of three gets
      // the codes 10, 11 and 12. Texts are not compared, so equal ones get separate codes.
      Result<size_t> used = decode_plain(p, size, present, dictionary_, 0);
      if (!used) return std::move(used).error();
      index_buffer_.resize(present);
      for (size_t i = 0; i < present; ++i) index_buffer_[i] = uint32_t(first + i);
      scatter(reinterpret_cast<const uint8_t*>(index_buffer_.data()), n, present);
    } else if (enc == parquet::kPlain && (width_ == 4 || width_ == 8)) {
      // Dividing the size avoids the overflow that present * width_ could meet.
      if (present > size / width_) return Error{"truncated values"};
      scatter(p, n, present);
    } else if (enc == parquet::kPlain) {
      // Left for this branch are plain texts and the types whose stored width differs from their
      // array width, bits and 8-bit integers. They are decoded packed and then spread to their
      // rows.
      Result<size_t> used = decode_plain(p, size, present, out_, length_);
      if (!used) return std::move(used).error();
      spread(n, present);
    } else if (enc == parquet::kPlainDictionary || enc == parquet::kRleDictionary) {
      if (!have_dictionary_) return Error{"dictionary-encoded page without a dictionary"};
      if (size < 1 && present > 0) return Error{"truncated dictionary indices"};
      if (present > 0) {
        // The first byte gives the bit width of the indices; a dictionary of 16 entries, for
        // instance, needs 4 bits.
        int width = p[0];
        // Codes go straight to their rows when the page has no null.
        uint32_t* indices = index_buffer(present == n);
        // The empty dictionary is tested first because dictionary_size_ - 1 would wrap around and
        // let any index pass. The maximum handed to rle_decode is what allows gather() to look up
        // without checks.
        if (dictionary_size_ == 0 ||
            !encoding::rle_decode(p + 1, size - 1, width, present, indices,
                                  uint32_t(dictionary_size_ - 1))) {
          return Error{"corrupt dictionary indices"};
        }
        if (codes_) {
          // Without nulls the codes were decoded in place and nothing is left to do.
          if (present != n) scatter(reinterpret_cast<const uint8_t*>(indices), n, present);
        } else {
          // Outside code mode the indices always lie in index_buffer_, where gather() reads them.
          gather(present);
          spread(n, present);
        }
      } else {
        // A page of nothing but nulls may lack even the width byte. spread() then writes the zeros
        // or empty texts.
        spread(n, present);
      }
    } else if (enc == parquet::kRle && out_.type() == Type::Boolean) {
      // Length-prefixed hybrid runs of bit width 1.
      if (size < 4) return Error{"truncated boolean runs"};
      uint32_t len = 0;
      std::memcpy(&len, p, 4);
      if (len > size - 4) return Error{"truncated boolean runs"};
      // The runs decode to 32-bit values, while the array holds a byte per boolean, hence the
      // detour through the scratch buffer.
      index_buffer_.resize(present);
      if (!encoding::rle_decode(p + 4, len, 1, present, index_buffer_.data(), 1)) {
        return Error{"corrupt boolean runs"};
      }
      uint8_t* dst = ArrayAccess::data(out_).data() + length_;
      for (size_t i = 0; i < present; ++i) dst[i] = uint8_t(index_buffer_[i]);
      spread(n, present);
    } else if (enc == parquet::kDeltaBinaryPacked && out_.type() != Type::Utf8 &&
               out_.type() != Type::Boolean && out_.type() != Type::Float32) {
      Status s = decode_delta(p, size, present);
      if (!s) return s;
      spread(n, present);
    } else {
      return Error{"unsupported encoding " + std::to_string(enc)};
    }
    // Must come last: scatter(), gather(), spread() and index_buffer() all find the page's first
    // row through length_.
    length_ += n;
    nulls_ += n - present;
    return {};
  }

  // PLAIN values of `count` present rows into `a` starting at row `at` (packed
  // one after another; spread() moves them to their rows).
  Result<size_t> decode_plain(const uint8_t* p, size_t size, size_t count, Array& a, size_t at) {
    // Returns the bytes consumed. Texts are appended to the array, so `at` matters for fixed-width
    // types alone.
    Type type = a.type();
    if (type == Type::Utf8) {
      std::vector<int32_t>& offsets = ArrayAccess::offsets(a);
      std::string& chars = ArrayAccess::chars(a);
      size_t pos = 0;
      for (size_t i = 0; i < count; ++i) {
        // pos never passes size, so the subtraction cannot wrap. The same holds for the length
        // test below, which runs after pos has moved by 4.
        if (size - pos < 4) return Error{"truncated text values"};
        uint32_t len = 0;
        std::memcpy(&len, p + pos, 4);
        pos += 4;
        if (len > size - pos) return Error{"truncated text values"};
        // Offsets are 32-bit signed, so the characters together must stay within INT32_MAX. The
        // test precedes the append.
        if (chars.size() + len > size_t(INT32_MAX)) return Error{"texts pass 2 GiB"};
        chars.append(reinterpret_cast<const char*>(p + pos), len);
        offsets.push_back(int32_t(chars.size()));
        pos += len;
      }
      return pos;
    }
    size_t width = type_width(type);
    // Physical bytes per value: booleans are bits, 8-bit values travel in an INT32.
    size_t needed = type == Type::Boolean ? (count + 7) / 8
                    : type == Type::UInt8 ? (count > size / 4 ? size + 1 : count * 4)
                                          : (count > size / width ? size + 1 : count * width);
    // Where the count cannot fit, `needed` was set to size + 1, which fails here without a
    // multiplication that might overflow. Ten booleans need 2 bytes, three 8-bit values need 12.
    if (needed > size) return Error{"truncated values"};
    ByteBuffer& data = ArrayAccess::data(a);
    // Growth happens for the dictionary, which has no size beforehand; reserve() has already sized
    // the output array for all rows.
    if (data.size() < (at + count) * width) data.resize((at + count) * width);
    uint8_t* dst = data.data() + at * width;
    if (type == Type::Boolean) {
      // Bits are taken from the lowest up: value 9 is bit 1 of byte 1.
      for (size_t i = 0; i < count; ++i) dst[i] = (p[i / 8] >> (i % 8)) & 1;
    } else if (type == Type::UInt8) {
      for (size_t i = 0; i < count; ++i) dst[i] = p[i * 4];  // low byte of the INT32
    } else if (count > 0) {
      std::memcpy(dst, p, count * width);
    }
    return needed;
  }

  // Decodes to 64 bits and then keeps the low bytes the type needs, packed from the page's first
  // row. As the arithmetic wraps, a 32-bit -1 survives: its low four bytes are all 0xFF.
  Status decode_delta(const uint8_t* p, size_t size, size_t count) {
    delta_buffer_.resize(count);
    if (!encoding::delta_decode(p, size, count, delta_buffer_.data())) {
      return Error{"corrupt delta-encoded values"};
    }
    size_t width = type_width(out_.type());
    uint8_t* dst = ArrayAccess::data(out_).data() + length_ * width;
    for (size_t i = 0; i < count; ++i) {
      uint64_t v = delta_buffer_[i];
      if (width == 1)
        dst[i] = uint8_t(v);
      else if (width == 4) {
        uint32_t w = uint32_t(v);
        std::memcpy(dst + i * 4, &w, 4);
      } else
        std::memcpy(dst + i * 8, &v, 8);
    }
    return {};
  }

  // Room for `count` dictionary indices: the page's rows of the array itself
  // when `in_place` (codes of a page without nulls), else a scratch buffer.
  uint32_t* index_buffer(bool in_place) {
    // The codes land in the rows themselves and save a copy. This is right just for a page without
    // nulls, where the packed order equals the row order.
    if (in_place && codes_) {
      return reinterpret_cast<uint32_t*>(ArrayAccess::data(out_).data() + length_ * 4);
    }
    // The rows still open are an upper bound for the page's count, which values() has checked
    // before.
    index_buffer_.resize(rows_ - length_);
    return index_buffer_.data();
  }

  // Writes the page's n rows from `present` packed values of width_ bytes at
  // `src`: each present row takes the next value, a null row a zero.
  void scatter(const uint8_t* src, size_t n, size_t present) {
    uint8_t* dst = ArrayAccess::data(out_).data() + length_ * width_;
    // The only way out for a required column, whose validity buffer is empty, so `valid` must not
    // be read before this test.
    if (present == n) {
      if (n > 0) std::memcpy(dst, src, n * width_);
      return;
    }
    if (present == 0) {
      std::memset(dst, 0, n * width_);
      return;
    }
    const uint8_t* valid = ArrayAccess::valid(out_).data() + length_;
    // Callers come here with widths of 4 or 8 alone, so the other case is 8.
    if (width_ == 4) {
      scatter_as<uint32_t>(src, valid, n, dst);
    } else {
      scatter_as<uint64_t>(src, valid, n, dst);
    }
  }
  template <typename T>
  static void scatter_as(const uint8_t* src, const uint8_t* valid, size_t n, uint8_t* dst) {
    // k counts the values taken so far. Values 7 and 9 with validity 1, 0, 1 give the rows 7, 0,
    // 9. The memcpy calls allow for unaligned pages.
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      T v = 0;
      if (valid[i]) {
        std::memcpy(&v, src + k * sizeof(T), sizeof(T));
        ++k;
      }
      std::memcpy(dst + i * sizeof(T), &v, sizeof(T));
    }
  }

  // Replaces the indices in index_buffer_ by their dictionary values, packed from the page's first
  // row. The caller must run spread() afterwards to make room for the nulls.
  void gather(size_t count) {
    Type type = out_.type();
    if (type == Type::Utf8) {
      std::vector<int32_t>& offsets = ArrayAccess::offsets(out_);
      std::string& chars = ArrayAccess::chars(out_);
      for (size_t i = 0; i < count; ++i) {
        std::string_view t = dictionary_.text(index_buffer_[i]);
        chars.append(t);
        offsets.push_back(int32_t(chars.size()));
      }
      return;
    }
    size_t width = type_width(type);
    const uint8_t* dict = ArrayAccess::data(dictionary_).data();
    uint8_t* dst = ArrayAccess::data(out_).data() + length_ * width;
    for (size_t i = 0; i < count; ++i)
      std::memcpy(dst + i * width, dict + index_buffer_[i] * width, width);
  }

  // Moves the `present` packed values of the page's n rows to their rows,
  // leaving zeros (or empty texts) at the nulls.
  void spread(size_t n, size_t present) {
    // Covers required columns as well, which have no validity buffer to read.
    if (present == n) return;
    const uint8_t* valid = ArrayAccess::valid(out_).data() + length_;
    if (width_ == 0) {
      // The page's texts were appended packed; add empty entries at the nulls.
      std::vector<int32_t>& offsets = ArrayAccess::offsets(out_);
      // The page's end offsets are set aside, removed and pushed again row by row, where a null
      // repeats the previous end and so has length 0. Offsets 0, 3, 5 with validity 1, 0, 1 become
      // 0, 3, 3, 5.
      std::vector<int32_t> packed(offsets.end() - std::ptrdiff_t(present), offsets.end());
      offsets.resize(offsets.size() - present);
      size_t k = 0;
      for (size_t i = 0; i < n; ++i) {
        offsets.push_back(valid[i] ? packed[k++] : offsets.back());
      }
      return;
    }
    const size_t width = width_;
    uint8_t* base = ArrayAccess::data(out_).data() + length_ * width;
    if (present == 0) {
      std::memset(base, 0, n * width);
      return;
    }
    // Runs from the last row down, so that k never exceeds i and a write cannot hit a packed value
    // still to be moved. For 7, 9 with validity 1, 0, 1, row 2 gets 9, row 1 is zeroed and row 0
    // keeps 7.
    size_t k = present;
    for (size_t i = n; i-- > 0;) {
      if (valid[i]) {
        --k;
        if (k != i) std::memmove(base + i * width, base + k * width, width);
      } else {
        std::memset(base + i * width, 0, width);
      }
    }
  }

  std::string_view file_;
  const parquet::ColumnMetaData& meta_;
  const Leaf& leaf_;
  size_t rows_;
  bool codes_;    // a text column read in dictionary form
  size_t width_;  // bytes per row in the value buffer (0: plain texts)
  Array out_;
  // Filled by the dictionary page and, in code mode, also by plain pages.
  Array dictionary_;
  size_t dictionary_size_ = 0;
  bool have_dictionary_ = false;
  // Rows finished by earlier pages, and therefore the first row of the current one. It advances in
  // values() and in the direct path of page().
  size_t length_ = 0;
  size_t nulls_ = 0;
  // Has meaning while levels_read_ is true, between levels() and the values() call for the same
  // page.
  size_t present_ = 0;
  bool levels_read_ = false;
  // Reused from page to page, so pointers into it are good until the next page is decompressed.
  PageBuffer buffer_;
  std::vector<uint32_t> index_buffer_;
  std::vector<uint64_t> delta_buffer_;
};

}  // namespace

// State behind the reader, kept on the heap so that moving a ParquetReader leaves it in place.
// `file` may view `owned`, and a short string keeps its characters inside the object, so moving an
// Impl would leave the view dangling.
struct ParquetReader::Impl {
  std::string owned;                 // the file's bytes when open() took them
  std::shared_ptr<const void> keep;  // keeps open_view()'s bytes alive
  std::string_view file;
  parquet::FileMetaData meta;
  std::vector<Leaf> leaves;  // readable columns
  Schema schema;
  KeyValueList key_values;
  std::optional<Schema> arrow_schema;
  // Used by next() and by the read_row_group() overload without names.
  std::vector<size_t> selected;  // indexes into leaves
  size_t next_group = 0;
  bool dictionary_texts = false;

  // Gives matches in file order, whatever the order of `names`. Unknown names are passed over, and
  // a name listed twice yields its column once.
  std::vector<size_t> leaves_named(const std::vector<std::string>& names) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < leaves.size(); ++i) {
      if (std::find(names.begin(), names.end(), leaves[i].field.name) != names.end()) {
        out.push_back(i);
      }
    }
    return out;
  }
  Result<RecordBatch> read(size_t index, const std::vector<size_t>& columns) const;
};

ParquetReader::ParquetReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it.
ParquetReader::ParquetReader(ParquetReader&&) noexcept = default;
ParquetReader& ParquetReader::operator=(ParquetReader&&) noexcept = default;
ParquetReader::~ParquetReader() = default;

Result<ParquetReader> ParquetReader::open(std::string file) {
  auto impl = std::make_unique<Impl>();
  impl->owned = std::move(file);
  // The view is taken after the string has reached its final place in the Impl.
  impl->file = impl->owned;
  return open_impl(std::move(impl));
}

// Copies nothing: `keep` must own whatever `file` points into, and it is held as long as the Impl.
Result<ParquetReader> ParquetReader::open_view(std::string_view file,
                                               std::shared_ptr<const void> keep) {
  auto impl = std::make_unique<Impl>();
  impl->keep = std::move(keep);
  impl->file = file;
  return open_impl(std::move(impl));
}

// Both open functions end here with impl->file set. It checks what later reads index without
// further tests, so the order and completeness of these checks matter to read().
Result<ParquetReader> ParquetReader::open_impl(std::unique_ptr<Impl> impl) {
  const std::string_view file = impl->file;
  // The smallest frame is 4 bytes of magic, 4 of footer size and 4 of magic again.
  if (file.size() < 12) return Error{"file too short to be Parquet"};
  if (file.compare(0, 4, "PAR1") != 0 || file.compare(file.size() - 4, 4, "PAR1") != 0) {
    return Error{"Parquet magic bytes not found"};
  }
  uint32_t footer_size = 0;
  std::memcpy(&footer_size, file.data() + file.size() - 8, 4);
  // Keeps the footer behind the opening magic and the next subtraction from wrapping. In a file of
  // 1,000 bytes a footer of 200 starts at 792.
  if (footer_size > file.size() - 12) return Error{"footer size passes the file's start"};
  size_t footer_start = file.size() - 8 - footer_size;
  Result<parquet::FileMetaData> meta = parquet::decode_file_metadata(
      reinterpret_cast<const uint8_t*>(file.data()) + footer_start, footer_size);
  if (!meta) return std::move(meta).error();

  // Moved to its lasting place first, as decoders later hold references into it.
  impl->meta = std::move(*meta);
  parquet::FileMetaData& m = impl->meta;
  if (m.schema.empty()) return Error{"empty schema"};
  if (m.num_rows < 0) return Error{"negative row count"};
  size_t leaf_count = m.schema.size() - 1;
  // If the root's children are all the remaining elements, no level lies between them. A file with
  // groups has fewer children than elements and is refused.
  if (m.schema[0].num_children < 0 || size_t(m.schema[0].num_children) != leaf_count) {
    return Error{"nested columns are not supported"};
  }
  for (size_t i = 1; i < m.schema.size(); ++i) {
    const parquet::SchemaElement& e = m.schema[i];
    if (e.num_children > 0 || !e.type) return Error{"nested columns are not supported"};
    int32_t rep = e.repetition.value_or(parquet::kRequired);
    if (rep == parquet::kRepeated) return Error{"repeated columns are not supported"};
    std::optional<Type> type = leaf_type(e);
    // An unsupported type hides the column and does not fail the file. i - 1 drops the root, so
    // the stored index still matches the row group's chunk list.
    if (!type) continue;
    impl->leaves.push_back(Leaf{Field{e.name, *type, rep == parquet::kOptional}, i - 1});
  }
  int64_t total = 0;
  for (const parquet::RowGroup& g : m.row_groups) {
    // This equality is what lets read() index group.columns by leaf.column.
    if (g.columns.size() != leaf_count) return Error{"row group column count differs from schema"};
    if (g.num_rows < 0) return Error{"negative row group size"};
    if (g.num_rows > kMaxRowGroupRows) return Error{"row group of more than 4,194,304 rows"};
    // Each term was capped above at 2^22, which leaves the 64-bit sum ample room.
    total += g.num_rows;
  }
  if (total != m.num_rows) return Error{"row groups disagree with the row count"};

  for (const parquet::KeyValue& kv : m.key_value_metadata) {
    // A key stored without a value appears here with an empty one.
    impl->key_values.emplace_back(kv.key, kv.value.value_or(""));
  }
  for (const auto& [key, value] : impl->key_values) {
    if (key != "ARROW:schema") continue;
    // The value is a base64-encoded Arrow schema message. It is a bonus: if it cannot be decoded,
    // the file still opens without arrow_schema. The first entry of that key decides, even if it
    // fails.
    Result<std::string> raw = base64_decode(value);
    if (!raw) break;
    Result<Schema> s = decode_schema_message(*raw);
    if (s) impl->arrow_schema = std::move(*s);
    break;
  }
  // Fields come from the Parquet schema in any case; the Arrow schema contributes its metadata
  // alone. Without it, the file's own pairs are used, minus the encoded schema.
  for (const Leaf& leaf : impl->leaves) impl->schema.fields.push_back(leaf.field);
  if (impl->arrow_schema) {
    impl->schema.metadata = impl->arrow_schema->metadata;
  } else {
    for (const auto& kv : impl->key_values) {
      if (kv.first != "ARROW:schema") impl->schema.metadata.push_back(kv);
    }
  }
  // Until select_columns() is called, all readable columns are read.
  for (size_t i = 0; i < impl->leaves.size(); ++i) impl->selected.push_back(i);
  return ParquetReader(std::move(impl));
}

const Schema& ParquetReader::schema() const { return impl_->schema; }
// Still includes the encoded Arrow schema entry, unlike the metadata of schema().
const KeyValueList& ParquetReader::key_value_metadata() const { return impl_->key_values; }
const std::optional<Schema>& ParquetReader::arrow_schema() const { return impl_->arrow_schema; }
int64_t ParquetReader::num_rows() const { return impl_->meta.num_rows; }
size_t ParquetReader::num_row_groups() const { return impl_->meta.row_groups.size(); }
// `index` must be below num_row_groups(); this holds for the other functions that take a row group
// index too.
int64_t ParquetReader::row_group_num_rows(size_t index) const {
  return impl_->meta.row_groups[index].num_rows;
}

// Gives the smallest range [first, last) that covers the group's chunks, including unsupported or
// unselected columns and any gaps between them. {0, 0} means that no chunk had a usable place.
std::pair<size_t, size_t> ParquetReader::row_group_bytes(size_t index) const {
  const int64_t file_size = int64_t(impl_->file.size());
  // The two bounds start crossed, so that a group without usable chunks is recognised by first >=
  // last.
  int64_t first = file_size;
  int64_t last = 0;
  for (const parquet::ColumnChunk& chunk : impl_->meta.row_groups[index].columns) {
    const parquet::ColumnMetaData& meta = chunk.meta;
    int64_t start = meta.data_page_offset;
    if (meta.dictionary_page_offset && *meta.dictionary_page_offset > 0 &&
        *meta.dictionary_page_offset < start) {
      start = *meta.dictionary_page_offset;
    }
    if (start < 0 || start >= file_size || meta.total_compressed_size <= 0) continue;
    first = std::min(first, start);
    // The size is cut to the file's size before the addition, which therefore cannot overflow. In
    // a file of 120 bytes, a chunk at 100 with size 50 ends at 120.
    last = std::max(last, std::min(file_size, start + std::min(meta.total_compressed_size,
                                                                file_size)));
  }
  if (first >= last) return {0, 0};
  return {size_t(first), size_t(last)};
}

// An empty result covers an unknown column, missing statistics and missing count alike, so it must
// not be taken for zero nulls. The number is the file's own claim and is not compared with the
// data.
std::optional<int64_t> ParquetReader::chunk_null_count(size_t index, std::string_view name) const {
  for (const Leaf& leaf : impl_->leaves) {
    if (leaf.field.name != name) continue;
    const parquet::ColumnMetaData& meta = impl_->meta.row_groups[index].columns[leaf.column].meta;
    if (!meta.statistics) return std::nullopt;
    return meta.statistics->null_count;
  }
  return std::nullopt;
}

// Replaces the selection for later reads and leaves the position of next() alone. An empty list
// gives batches with a row count but no columns.
void ParquetReader::select_columns(const std::vector<std::string>& names) {
  impl_->selected = impl_->leaves_named(names);
}

// Takes effect from the next read on: text columns then arrive as codes plus a dictionary. Other
// types are not affected.
void ParquetReader::set_dictionary_texts(bool on) { impl_->dictionary_texts = on; }

Result<RecordBatch> ParquetReader::read_row_group(size_t index) const {
  return impl_->read(index, impl_->selected);
}

Result<RecordBatch> ParquetReader::read_row_group(size_t index,
                                                  const std::vector<std::string>& names) const {
  return impl_->read(index, impl_->leaves_named(names));
}

// Uses a new decoder per column and changes nothing in the Impl. The first column that fails ends
// the read, so a partial batch is not returned.
Result<RecordBatch> ParquetReader::Impl::read(size_t index,
                                              const std::vector<size_t>& columns) const {
  const Impl& r = *this;
  const parquet::RowGroup& group = r.meta.row_groups[index];
  RecordBatch batch;
  batch.num_rows = size_t(group.num_rows);
  batch.schema.metadata = r.schema.metadata;
  for (size_t leaf_index : columns) {
    const Leaf& leaf = r.leaves[leaf_index];
    const parquet::ColumnMetaData& meta = group.columns[leaf.column].meta;
    ChunkDecoder decoder(r.file, meta, leaf, batch.num_rows, r.dictionary_texts);
    Result<Array> array = decoder.run();
    if (!array) return std::move(array).error();
    batch.schema.fields.push_back(leaf.field);
    batch.columns.push_back(std::move(*array));
  }
  return batch;
}

// Returns the chunk's dictionary when each data page is dictionary-encoded, so that the list
// covers all its texts; it may also hold some that no row uses. An empty optional means the set is
// unknown. Data page bodies are neither decompressed nor checked, so this is cheaper than a read.
std::optional<std::vector<std::string>> ParquetReader::chunk_dictionary(
    size_t index, std::string_view name) const {
  const Impl& r = *impl_;
  const Leaf* leaf = nullptr;
  for (const Leaf& l : r.leaves) {
    if (l.field.name == name) {
      leaf = &l;
      break;
    }
  }
  if (leaf == nullptr || leaf->field.type != Type::Utf8) return std::nullopt;
  const parquet::RowGroup& group = r.meta.row_groups[index];
  const parquet::ColumnMetaData& meta = group.columns[leaf->column].meta;
  int64_t start = meta.data_page_offset;
  if (meta.dictionary_page_offset && *meta.dictionary_page_offset > 0 &&
      *meta.dictionary_page_offset < start) {
    start = *meta.dictionary_page_offset;
  }
  const int64_t file_end = int64_t(r.file.size()) - 8;
  // The same limits as in ChunkDecoder::run(), but a violation gives no answer instead of an
  // error.
  if (start < 4 || meta.total_compressed_size < 0 || start > file_end ||
      meta.total_compressed_size > file_end - start || meta.num_values != group.num_rows) {
    return std::nullopt;
  }
  const auto* base = reinterpret_cast<const uint8_t*>(r.file.data());
  size_t pos = size_t(start);
  const size_t end = size_t(start + meta.total_compressed_size);
  std::optional<std::vector<std::string>> texts;
  int64_t values = 0;  // of the data pages so far
  // Counts values from the page headers until the group's rows are covered. A page without values
  // still moves pos, so the loop comes to an end.
  while (values < group.num_rows) {
    if (pos >= end) return std::nullopt;
    size_t consumed = 0;
    Result<parquet::PageHeader> h = parquet::decode_page_header(base + pos, end - pos, consumed);
    if (!h) return std::nullopt;
    pos += consumed;
    const size_t size = size_t(h->compressed_page_size);
    if (h->compressed_page_size < 0 || size > end - pos) return std::nullopt;
    const uint8_t* body = base + pos;
    pos += size;
    int32_t encoding = 0;
    int32_t count = 0;
    if (h->type == parquet::kDictionaryPage) {
      // The dictionary must come once and before any counted value; otherwise the list might not
      // be the one the indices refer to.
      if (!h->dictionary_page || texts || values > 0) return std::nullopt;
      const int32_t enc = h->dictionary_page->encoding;
      if ((enc != parquet::kPlain && enc != parquet::kPlainDictionary) ||
          h->dictionary_page->num_values < 0 || h->uncompressed_page_size < 0) {
        return std::nullopt;
      }
      PageBuffer page;
      if (!decompress(meta.codec, body, size, size_t(h->uncompressed_page_size), page)) {
        return std::nullopt;
      }
      const size_t n = size_t(h->dictionary_page->num_values);
      // Bounds reserve() by what the page can hold: 400 bytes allow at most 100 texts.
      if (n > page.size() / 4) return std::nullopt;  // each text takes its 4-byte length
      texts.emplace();
      texts->reserve(n);
      const auto* p = reinterpret_cast<const uint8_t*>(page.data());
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        if (page.size() - at < 4) return std::nullopt;
        uint32_t len = 0;
        std::memcpy(&len, p + at, 4);
        at += 4;
        if (len > page.size() - at) return std::nullopt;
        // Copied, since `page` is gone after this turn of the loop.
        texts->emplace_back(page.data() + at, len);
        at += len;
      }
      continue;
    }
    if (h->type == parquet::kDataPage) {
      if (!h->data_page) return std::nullopt;
      encoding = h->data_page->encoding;
      count = h->data_page->num_values;
    } else if (h->type == parquet::kDataPageV2) {
      if (!h->data_page_v2) return std::nullopt;
      encoding = h->data_page_v2->encoding;
      count = h->data_page_v2->num_values;
    } else {
      continue;  // index pages and unknown kinds, as the decoder skips them
    }
    // A page in another encoding can hold texts that the dictionary lacks, so the list would no
    // longer be complete.
    if (encoding != parquet::kPlainDictionary && encoding != parquet::kRleDictionary) {
      return std::nullopt;
    }
    // Indices before a dictionary page have nothing to refer to.
    if (!texts || count < 0) return std::nullopt;
    values += count;
  }
  if (!texts) texts.emplace();  // a chunk without rows holds no text
  return texts;
}

// Returns the groups in file order with the current selection, and an empty optional after the
// last one. The position advances after a successful read alone, so a call after an error tries
// the same group again.
Result<std::optional<RecordBatch>> ParquetReader::next() {
  if (impl_->next_group >= impl_->meta.row_groups.size()) return std::optional<RecordBatch>();
  Result<RecordBatch> batch = read_row_group(impl_->next_group);
  if (!batch) return std::move(batch).error();
  ++impl_->next_group;
  return std::optional<RecordBatch>(std::move(*batch));
}

}  // namespace dl::columnar
