#include "columnar/parquet_writer.hpp"

#include <snappy-sinksource.h>
#include <snappy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "columnar/arrow_ipc.hpp"
#include "columnar/encoding.hpp"
#include "columnar/parquet_format.hpp"

namespace dl::columnar {

namespace {

constexpr size_t kPageBytes = size_t(1) << 20;        // data page size target
constexpr size_t kDictionaryBytes = size_t(1) << 20;  // dictionary size before falling back
constexpr size_t kMaxStatisticsBytes = 4096;          // longer text bounds are not written
constexpr char kMagic[] = "PAR1";
constexpr char kCreatedBy[] = "dusklanterns-columnar version 1.0.0";

// Min and max of the values of one page or chunk, in the column's order.
struct Bounds {
  bool has = false;
  int64_t imin = 0, imax = 0;   // signed integers and booleans
  uint64_t umin = 0, umax = 0;  // unsigned integers
  float fmin = 0, fmax = 0;     // floats (NaN skipped)
  std::string smin, smax;       // texts, byte order
  int64_t nulls = 0;

  void merge(const Bounds& o, Type type) {
    nulls += o.nulls;
    if (!o.has) return;
    if (!has) {
      int64_t keep = nulls;
      *this = o;
      nulls = keep;
      return;
    }
    switch (type) {
      case Type::UInt8:
      case Type::UInt32:
        umin = std::min(umin, o.umin);
        umax = std::max(umax, o.umax);
        break;
      case Type::Float32:
        fmin = std::min(fmin, o.fmin);
        fmax = std::max(fmax, o.fmax);
        break;
      case Type::Utf8:
        if (o.smin < smin) smin = o.smin;
        if (o.smax > smax) smax = o.smax;
        break;
      default:
        imin = std::min(imin, o.imin);
        imax = std::max(imax, o.imax);
    }
  }
};

template <typename T>
std::string le_bytes(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

parquet::Statistics to_statistics(const Bounds& b, Type type) {
  parquet::Statistics s;
  s.null_count = b.nulls;
  if (!b.has) return s;
  switch (type) {
    case Type::Boolean:
      s.min_value = std::string(1, char(b.imin));
      s.max_value = std::string(1, char(b.imax));
      break;
    case Type::UInt8:
    case Type::UInt32:
      s.min_value = le_bytes(uint32_t(b.umin));
      s.max_value = le_bytes(uint32_t(b.umax));
      break;
    case Type::Int32:
      s.min_value = le_bytes(int32_t(b.imin));
      s.max_value = le_bytes(int32_t(b.imax));
      break;
    case Type::Int64:
      s.min_value = le_bytes(b.imin);
      s.max_value = le_bytes(b.imax);
      break;
    case Type::Float32:
      // A zero bound is written as -0 (min) and +0 (max), so either sign matches.
      s.min_value = le_bytes(b.fmin == 0.0f ? -0.0f : b.fmin);
      s.max_value = le_bytes(b.fmax == 0.0f ? 0.0f : b.fmax);
      break;
    case Type::Utf8:
      if (b.smin.size() <= kMaxStatisticsBytes && b.smax.size() <= kMaxStatisticsBytes) {
        s.min_value = b.smin;
        s.max_value = b.smax;
      }
      break;
  }
  return s;
}

// A quick hash of a short text for the dictionary's index (eight bytes at a
// time, mixed at the end).
size_t text_hash(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  // The last bytes: the text's last eight (read again) when it is that
  // long, else the bytes one by one.
  uint64_t w = 0;
  if (n != 0 && s.size() >= 8) {
    std::memcpy(&w, s.data() + s.size() - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) w |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  h = (h ^ w) * 0x94D049BB133111EBull;
  return size_t(h ^ (h >> 29));
}

// Texts of one chunk's dictionary, with an open-addressing index.
class Dictionary {
 public:
  // The index of `text`, adding it when new.
  uint32_t intern(std::string_view text) {
    if ((count() + 1) * 2 > slots_.size()) rehash(std::max<size_t>(1024, slots_.size() * 2));
    size_t mask = slots_.size() - 1;
    size_t pos = text_hash(text) & mask;
    while (true) {
      uint32_t slot = slots_[pos];
      if (slot == 0) break;
      if (get(slot - 1) == text) return slot - 1;
      pos = (pos + 1) & mask;
    }
    uint32_t index = uint32_t(count());
    chars_.append(text);
    ends_.push_back(chars_.size());
    slots_[pos] = index + 1;
    plain_bytes_ += 4 + text.size();
    return index;
  }

  size_t count() const { return ends_.size(); }
  size_t plain_bytes() const { return plain_bytes_; }
  std::string_view get(size_t index) const {
    size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(chars_).substr(begin, ends_[index] - begin);
  }
  void clear() {
    chars_.clear();
    ends_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
    plain_bytes_ = 0;
  }

 private:
  void rehash(size_t size) {
    slots_.assign(size, 0);
    size_t mask = size - 1;
    for (size_t i = 0; i < count(); ++i) {
      size_t pos = text_hash(get(i)) & mask;
      while (slots_[pos] != 0) pos = (pos + 1) & mask;
      slots_[pos] = uint32_t(i + 1);
    }
  }

  std::string chars_;
  std::vector<size_t> ends_;
  std::vector<uint32_t> slots_;
  size_t plain_bytes_ = 0;
};

// Two texts one after the other, as snappy reads its input.
class TwoTextsSource : public snappy::Source {
 public:
  TwoTextsSource(std::string_view first, std::string_view second) : texts_{first, second} {
    if (texts_[0].empty()) at_ = 1;
  }
  size_t Available() const override {
    return at_ == 0 ? texts_[0].size() + texts_[1].size() : texts_[1].size();
  }
  const char* Peek(size_t* len) override {
    *len = texts_[at_].size();
    return texts_[at_].data();
  }
  void Skip(size_t n) override {
    texts_[at_].remove_prefix(n);
    if (at_ == 0 && texts_[0].empty()) at_ = 1;
  }

 private:
  std::string_view texts_[2];
  size_t at_ = 0;
};

void append_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Encodes one column of the open row group: pages are compressed as they
// fill and kept until the row group is laid out.
class ColumnWriter {
 public:
  ColumnWriter(const Field& field, const WriterProperties& props) : field_(field), props_(props) {
    use_dictionary_ = field.type == Type::Utf8 && props.dictionary;
    page_dictionary_ = use_dictionary_;
  }

  // Appends rows [offset, offset + length) of `array`.
  void append(const Array& array, size_t offset, size_t length) {
    const uint8_t* valid = array.validity();
    while (length > 0) {
      size_t take = length;
      if (field_.type != Type::Utf8) {
        size_t page_rows = std::max<size_t>(1, kPageBytes / type_width(field_.type));
        take = std::min(length, page_rows - page_rows_);
      }
      size_t done = 0;
      switch (field_.type) {
        case Type::Boolean:
          done = append_fixed<uint8_t, int64_t>(array, valid, offset, take);
          break;
        case Type::UInt8:
          done = append_fixed<uint8_t, uint64_t>(array, valid, offset, take);
          break;
        case Type::UInt32:
          done = append_fixed<uint32_t, uint64_t>(array, valid, offset, take);
          break;
        case Type::Int32:
          done = append_fixed<int32_t, int64_t>(array, valid, offset, take);
          break;
        case Type::Int64:
          done = append_fixed<int64_t, int64_t>(array, valid, offset, take);
          break;
        case Type::Float32:
          done = append_fixed<float, float>(array, valid, offset, take);
          break;
        case Type::Utf8:
          done = append_text(array, valid, offset, take);
          break;
      }
      offset += done;
      length -= done;
      if (page_full()) finish_page();
    }
  }

  // Takes the open page into the chunk (finish_chunk does too).
  void finish_open_page() {
    if (page_rows_ > 0) finish_page();
  }

  // Finishes the chunk: its bytes (dictionary page first) go to `out` at its
  // current end, and its metadata is returned. `base`: the file offset of
  // out[0].
  parquet::ColumnChunk finish_chunk(std::string& out, int64_t base) {
    finish_open_page();
    parquet::ColumnChunk chunk;
    parquet::ColumnMetaData& m = chunk.meta;
    int64_t start = base + int64_t(out.size());
    m.type = physical_type();
    m.path = {field_.name};
    m.codec = props_.compression == Compression::Snappy ? parquet::kSnappy : parquet::kUncompressed;
    m.num_values = chunk_rows_;
    int64_t uncompressed = 0;
    if (dictionary_pages_) {
      std::string body;
      body.reserve(dictionary_.plain_bytes());
      for (size_t i = 0; i < dictionary_.count(); ++i) {
        std::string_view t = dictionary_.get(i);
        append_u32(body, uint32_t(t.size()));
        body.append(t);
      }
      parquet::PageHeader h;
      h.type = parquet::kDictionaryPage;
      h.dictionary_page =
          parquet::DictionaryPageHeader{int32_t(dictionary_.count()), parquet::kPlain};
      m.dictionary_page_offset = start;
      uncompressed += write_page(h, body, {}, out);
    }
    m.data_page_offset = base + int64_t(out.size());
    out.append(pages_);
    uncompressed += pages_uncompressed_;
    m.total_uncompressed_size = uncompressed;
    m.total_compressed_size = base + int64_t(out.size()) - start;
    m.encodings.push_back(parquet::kPlain);
    m.encodings.push_back(parquet::kRle);
    if (dictionary_pages_) m.encodings.push_back(parquet::kRleDictionary);
    if (props_.statistics) m.statistics = to_statistics(chunk_bounds_, field_.type);
    chunk.file_offset = start;

    pages_.clear();
    pages_uncompressed_ = 0;
    chunk_rows_ = 0;
    chunk_bounds_ = Bounds{};
    dictionary_.clear();
    dictionary_pages_ = false;
    use_dictionary_ = field_.type == Type::Utf8 && props_.dictionary;
    page_dictionary_ = use_dictionary_;
    return chunk;
  }

  int32_t physical_type() const {
    switch (field_.type) {
      case Type::Boolean:
        return parquet::kBoolean;
      case Type::Int64:
        return parquet::kInt64;
      case Type::Float32:
        return parquet::kFloat;
      case Type::Utf8:
        return parquet::kByteArray;
      default:
        return parquet::kInt32;
    }
  }

 private:
  bool page_full() const {
    if (field_.type == Type::Utf8) return values_.size() + indices_.size() * 4 >= kPageBytes;
    return page_rows_ >= std::max<size_t>(1, kPageBytes / type_width(field_.type));
  }

  void add_level(const uint8_t* valid, size_t row) {
    if (field_.nullable) levels_.push_back(valid ? valid[row] : 1);
  }

  // Rows of an array that holds only nulls: levels only.
  size_t append_nulls(size_t length) {
    levels_.resize(levels_.size() + length, 0);
    page_bounds_.nulls += int64_t(length);
    page_rows_ += length;
    return length;
  }

  template <typename T, typename B>
  size_t append_fixed(const Array& array, const uint8_t* valid, size_t offset, size_t length) {
    if (array.null_count() == array.length()) return append_nulls(length);
    const T* src = array.values<T>() + offset;
    Bounds& b = page_bounds_;
    if (field_.nullable) {
      // The definition levels are the validity bytes (1 = value, 0 = null).
      if (valid)
        levels_.insert(levels_.end(), valid + offset, valid + offset + length);
      else
        levels_.resize(levels_.size() + length, 1);
    }
    // Values are written straight into the page buffer (8-bit values travel
    // in an INT32, booleans one byte each until the page is packed); a null
    // row's value (zero) is written too, and overwritten by the next value.
    constexpr bool kBool = std::is_same_v<T, uint8_t> && std::is_same_v<B, int64_t>;
    constexpr size_t kOut = kBool ? 1 : (sizeof(T) < 4 ? 4 : sizeof(T));
    ByteBuffer& buffer = kBool ? bools_ : values_;
    const size_t base = buffer.size();
    buffer.resize(base + length * kOut);
    uint8_t* dst = buffer.data() + base;
    // The bounds so far, or the far ends of the type's range: min and max of
    // the values taken are the same either way.
    B lo, hi;
    if constexpr (std::is_floating_point_v<B>) {
      lo = b.has ? bound_min<B>() : std::numeric_limits<B>::infinity();
      hi = b.has ? bound_max<B>() : -std::numeric_limits<B>::infinity();
    } else {
      lo = b.has ? bound_min<B>() : std::numeric_limits<B>::max();
      hi = b.has ? bound_max<B>() : std::numeric_limits<B>::lowest();
    }
    bool has = b.has;
    size_t written = 0;
    // The values of the rows that have one, without a branch on validity: a
    // null row's value (zero) is written, then overwritten by the next.
    auto put = [&](size_t i, bool present) {
      const T v = src[i];
      if constexpr (kBool || kOut == sizeof(T)) {
        std::memcpy(dst + written * kOut, &v, sizeof(T));
      } else {
        const int32_t wide = int32_t(v);
        std::memcpy(dst + written * kOut, &wide, 4);
      }
      written += present;
    };
    if (valid == nullptr) {
      for (size_t i = 0; i < length; ++i) put(i, true);
    } else {
      const uint8_t* ok = valid + offset;
      for (size_t i = 0; i < length; ++i) put(i, ok[i] != 0);
    }
    // Their bounds, in a pass of their own (NaN left out).
    for (size_t k = 0; k < written; ++k) {
      T v;
      if constexpr (kBool || kOut == sizeof(T)) {
        std::memcpy(&v, dst + k * kOut, sizeof(T));
      } else {
        int32_t wide;
        std::memcpy(&wide, dst + k * kOut, 4);
        v = T(wide);
      }
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) continue;
      }
      const B w = B(v);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
      has = true;
    }
    b.nulls += int64_t(length - written);
    buffer.resize(base + written * kOut);
    if (has) {
      b.has = true;
      set_bounds<B>(lo, hi);
    }
    page_rows_ += length;
    return length;
  }

  template <typename B>
  B bound_min() const {
    if constexpr (std::is_same_v<B, uint64_t>)
      return page_bounds_.umin;
    else if constexpr (std::is_same_v<B, float>)
      return page_bounds_.fmin;
    else
      return page_bounds_.imin;
  }
  template <typename B>
  B bound_max() const {
    if constexpr (std::is_same_v<B, uint64_t>)
      return page_bounds_.umax;
    else if constexpr (std::is_same_v<B, float>)
      return page_bounds_.fmax;
    else
      return page_bounds_.imax;
  }
  template <typename B>
  void set_bounds(B lo, B hi) {
    if constexpr (std::is_same_v<B, uint64_t>) {
      page_bounds_.umin = lo;
      page_bounds_.umax = hi;
    } else if constexpr (std::is_same_v<B, float>) {
      page_bounds_.fmin = lo;
      page_bounds_.fmax = hi;
    } else {
      page_bounds_.imin = lo;
      page_bounds_.imax = hi;
    }
  }

  // The dictionary index of a text of a dictionary page. The page's bounds
  // come from its distinct entries when it closes.
  void add_index(std::string_view t) {
    uint32_t index = dictionary_.intern(t);
    indices_.push_back(index);
    if (index >= page_seen_.size()) page_seen_.resize(std::max<size_t>(64, 2 * index + 2));
    if (!page_seen_[index]) {
      page_seen_[index] = 1;
      page_entries_.push_back(index);
    }
  }

  // Appends texts until the page is full; returns the rows taken.
  size_t append_text(const Array& array, const uint8_t* valid, size_t offset, size_t length) {
    if (array.null_count() == array.length()) return page_full() ? 0 : append_nulls(length);
    // A dictionary page that these rows cannot fill (an index is four
    // bytes): all of them at once, the levels copied, the rows with a text
    // listed first so that validity decides no branch.
    if (page_dictionary_ && values_.empty() && (indices_.size() + length) * 4 < kPageBytes) {
      if (field_.nullable) {
        if (valid)
          levels_.insert(levels_.end(), valid + offset, valid + offset + length);
        else
          levels_.resize(levels_.size() + length, 1);
      }
      text_rows_.resize(length);
      size_t texts = 0;
      for (size_t i = 0; i < length; ++i) {
        text_rows_[texts] = uint32_t(offset + i);
        texts += valid == nullptr || valid[offset + i] != 0;
      }
      for (size_t k = 0; k < texts; ++k) add_index(array.text(text_rows_[k]));
      page_bounds_.nulls += int64_t(length - texts);
      page_rows_ += length;
      return length;
    }
    Bounds& b = page_bounds_;
    size_t i = 0;
    while (i < length && !page_full()) {
      size_t row = offset + i;
      ++i;
      add_level(valid, row);
      if (valid && !valid[row]) {
        ++b.nulls;
        continue;
      }
      std::string_view t = array.text(row);
      if (page_dictionary_) {
        add_index(t);
        continue;
      }
      const uint32_t size = uint32_t(t.size());
      const size_t at = values_.size();
      values_.resize(at + 4 + t.size());
      std::memcpy(values_.data() + at, &size, 4);
      std::memcpy(values_.data() + at + 4, t.data(), t.size());
      if (!b.has) {
        b.smin.assign(t);
        b.smax.assign(t);
        b.has = true;
      } else if (t < b.smin) {
        b.smin.assign(t);
      } else if (t > b.smax) {
        b.smax.assign(t);
      }
    }
    page_rows_ += i;
    return i;
  }

  // A page whose body is `head` followed by `tail` (the values, which are
  // compressed where they lie instead of being copied behind the head).
  int64_t write_page(parquet::PageHeader& h, std::string_view head, std::string_view tail,
                     std::string& out) {
    const size_t size = head.size() + tail.size();
    h.uncompressed_page_size = int32_t(size);
    std::string header;
    if (props_.compression == Compression::Snappy) {
      scratch_.resize(snappy::MaxCompressedLength(size));
      char* compressed = reinterpret_cast<char*>(scratch_.data());
      // Snappy cuts its input into blocks at the same places however the
      // source hands it over: the same bytes as compressing the whole body.
      TwoTextsSource source(head, tail);
      snappy::UncheckedByteArraySink sink(compressed);
      const size_t n = snappy::Compress(&source, &sink);
      h.compressed_page_size = int32_t(n);
      parquet::encode(h, header);
      out.append(header);
      out.append(compressed, n);
    } else {
      h.compressed_page_size = int32_t(size);
      parquet::encode(h, header);
      out.append(header);
      out.append(head);
      out.append(tail);
    }
    return int64_t(header.size() + size);
  }

  // Bounds of a dictionary page: min and max over the entries it uses.
  void dictionary_page_bounds() {
    Bounds& b = page_bounds_;
    for (uint32_t index : page_entries_) {
      page_seen_[index] = 0;
      std::string_view t = dictionary_.get(index);
      if (!b.has) {
        b.smin.assign(t);
        b.smax.assign(t);
        b.has = true;
      } else if (t < b.smin) {
        b.smin.assign(t);
      } else if (t > b.smax) {
        b.smax.assign(t);
      }
    }
    page_entries_.clear();
  }

  void finish_page() {
    if (page_dictionary_) dictionary_page_bounds();
    std::string& body = body_;
    body.clear();
    if (field_.nullable) {
      std::string levels;
      encoding::rle_encode(levels_.data(), levels_.size(), 1, levels);
      append_u32(body, uint32_t(levels.size()));
      body.append(levels);
    }
    int32_t value_encoding = parquet::kPlain;
    std::string_view tail;  // the body's rest, after what `body` holds
    if (field_.type == Type::Boolean) {
      encoding::pack_bools(bools_.data(), bools_.size(), body);
    } else if (page_dictionary_ && !indices_.empty()) {
      int width = encoding::bit_width(dictionary_.count() > 0 ? dictionary_.count() - 1 : 0);
      body.push_back(char(width));
      encoding::rle_encode(indices_.data(), indices_.size(), width, body);
      value_encoding = parquet::kRleDictionary;
      dictionary_pages_ = true;
    } else {
      tail = std::string_view(reinterpret_cast<const char*>(values_.data()), values_.size());
    }
    parquet::PageHeader h;
    h.type = parquet::kDataPage;
    parquet::DataPageHeader d;
    d.num_values = int32_t(page_rows_);
    d.encoding = value_encoding;
    if (props_.statistics) d.statistics = to_statistics(page_bounds_, field_.type);
    h.data_page = std::move(d);
    pages_uncompressed_ += write_page(h, body, tail, pages_);

    chunk_rows_ += int64_t(page_rows_);
    chunk_bounds_.merge(page_bounds_, field_.type);
    page_bounds_ = Bounds{};
    page_rows_ = 0;
    levels_.clear();
    values_.clear();
    bools_.clear();
    indices_.clear();
    // A dictionary past its size limit stops growing: later pages are PLAIN.
    if (page_dictionary_ && dictionary_.plain_bytes() > kDictionaryBytes) use_dictionary_ = false;
    page_dictionary_ = use_dictionary_;
  }

  Field field_;
  WriterProperties props_;
  bool use_dictionary_ = false;
  bool page_dictionary_ = false;   // the open page's encoding
  bool dictionary_pages_ = false;  // some page of the chunk used the dictionary

  // The open page.
  size_t page_rows_ = 0;
  std::vector<uint8_t> levels_;
  ByteBuffer values_;
  ByteBuffer bools_;
  std::vector<uint32_t> indices_;
  std::vector<uint32_t> text_rows_;     // rows with a text of the rows being appended
  std::vector<uint8_t> page_seen_;      // dictionary entries used by the open page
  std::vector<uint32_t> page_entries_;  // their indices, in order of first use
  Bounds page_bounds_;

  // The open chunk.
  std::string pages_;
  int64_t pages_uncompressed_ = 0;
  int64_t chunk_rows_ = 0;
  Bounds chunk_bounds_;
  Dictionary dictionary_;

  std::string body_;
  ByteBuffer scratch_;
};

}  // namespace

struct ParquetWriter::Impl {
  Schema schema;
  WriterProperties props;
  std::vector<ColumnWriter> columns;
  std::string out;
  int64_t base = 0;  // bytes handed over before out[0]
  size_t open_rows = 0;
  int64_t total_rows = 0;
  std::vector<parquet::RowGroup> row_groups;
  bool closed = false;

  void close_row_group() {
    if (open_rows == 0) return;
    parquet::RowGroup group;
    group.file_offset = base + int64_t(out.size());
    group.num_rows = int64_t(open_rows);
    group.ordinal = int16_t(row_groups.size());
    for (ColumnWriter& c : columns) {
      parquet::ColumnChunk chunk = c.finish_chunk(out, base);
      group.total_byte_size += chunk.meta.total_uncompressed_size;
      group.total_compressed_size += chunk.meta.total_compressed_size;
      group.columns.push_back(std::move(chunk));
    }
    row_groups.push_back(std::move(group));
    total_rows += int64_t(open_rows);
    open_rows = 0;
  }
};

ParquetWriter::ParquetWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParquetWriter::ParquetWriter(ParquetWriter&&) noexcept = default;
ParquetWriter& ParquetWriter::operator=(ParquetWriter&&) noexcept = default;
ParquetWriter::~ParquetWriter() = default;

Result<ParquetWriter> ParquetWriter::open(Schema schema, WriterProperties properties) {
  if (schema.fields.empty()) return Error{"schema has no fields"};
  if (properties.max_row_group_rows == 0) return Error{"max_row_group_rows must be positive"};
  auto impl = std::make_unique<Impl>();
  impl->props = properties;
  for (const Field& f : schema.fields) {
    impl->columns.emplace_back(f, properties);
  }
  impl->schema = std::move(schema);
  impl->out.append(kMagic, 4);
  return ParquetWriter(std::move(impl));
}

namespace {

// Whether the batch's columns [first, last) may be written as the file's,
// rows [offset, offset + length) of them.
Status check_batch(const Schema& schema, const RecordBatch& batch, size_t offset, size_t length,
                   size_t first, size_t last) {
  if (batch.columns.size() != schema.fields.size()) {
    return Error{"batch has " + std::to_string(batch.columns.size()) + " columns, the file " +
                 std::to_string(schema.fields.size())};
  }
  for (size_t i = first; i < last; ++i) {
    const Field& f = schema.fields[i];
    if (batch.schema.fields[i].name != f.name || batch.columns[i].type() != f.type) {
      return Error{"batch column " + std::to_string(i) + " does not match field " + f.name};
    }
    if (!f.nullable && batch.columns[i].null_count() > 0) {
      return Error{"column " + f.name + " is not nullable but holds nulls"};
    }
  }
  if (offset > batch.num_rows || length > batch.num_rows - offset) {
    return Error{"rows " + std::to_string(offset) + "+" + std::to_string(length) +
                 " pass the batch's " + std::to_string(batch.num_rows) + " rows"};
  }
  return {};
}

}  // namespace

Status ParquetWriter::write(const RecordBatch& batch, size_t offset, size_t length) {
  Impl& w = *impl_;
  if (w.closed) return Error{"writer is closed"};
  if (auto s = check_batch(w.schema, batch, offset, length, 0, batch.columns.size()); !s) return s;
  while (length > 0) {
    size_t take = std::min(length, w.props.max_row_group_rows - w.open_rows);
    for (size_t i = 0; i < w.columns.size(); ++i)
      w.columns[i].append(batch.columns[i], offset, take);
    w.open_rows += take;
    offset += take;
    length -= take;
    if (w.open_rows == w.props.max_row_group_rows) w.close_row_group();
  }
  return {};
}

Status ParquetWriter::write_columns(const RecordBatch& batch, size_t offset, size_t length,
                                    size_t first, size_t last) {
  Impl& w = *impl_;
  if (w.closed) return Error{"writer is closed"};
  if (first > last || last > w.columns.size()) return Error{"no such columns"};
  if (auto s = check_batch(w.schema, batch, offset, length, first, last); !s) return s;
  if (length > w.props.max_row_group_rows - w.open_rows)
    return Error{"rows pass the open row group"};
  for (size_t i = first; i < last; ++i) w.columns[i].append(batch.columns[i], offset, length);
  return {};
}

void ParquetWriter::finish_columns(size_t first, size_t last) {
  Impl& w = *impl_;
  for (size_t i = first; i < std::min(last, w.columns.size()); ++i) w.columns[i].finish_open_page();
}

Status ParquetWriter::end_rows(size_t length) {
  Impl& w = *impl_;
  if (w.closed) return Error{"writer is closed"};
  if (length > w.props.max_row_group_rows - w.open_rows)
    return Error{"rows pass the open row group"};
  w.open_rows += length;
  if (w.open_rows == w.props.max_row_group_rows) w.close_row_group();
  return {};
}

size_t ParquetWriter::open_room() const {
  return impl_->props.max_row_group_rows - impl_->open_rows;
}

Status ParquetWriter::flush() {
  if (impl_->closed) return Error{"writer is closed"};
  impl_->close_row_group();
  return {};
}

void ParquetWriter::take_written(std::string& bytes) {
  Impl& w = *impl_;
  bytes.clear();
  bytes.swap(w.out);
  w.base += int64_t(bytes.size());
}

Result<std::string> ParquetWriter::close() {
  Impl& w = *impl_;
  if (w.closed) return Error{"writer is closed"};
  w.close_row_group();
  w.closed = true;

  parquet::FileMetaData meta;
  meta.version = 2;
  meta.num_rows = w.total_rows;
  meta.created_by = kCreatedBy;
  parquet::SchemaElement root;
  root.name = "schema";
  root.num_children = int32_t(w.schema.fields.size());
  meta.schema.push_back(root);
  for (size_t i = 0; i < w.schema.fields.size(); ++i) {
    const Field& f = w.schema.fields[i];
    parquet::SchemaElement e;
    e.name = f.name;
    e.type = w.columns[i].physical_type();
    e.repetition = f.nullable ? parquet::kOptional : parquet::kRequired;
    if (f.type == Type::Utf8) {
      e.converted_type = parquet::kUtf8;
      e.logical.kind = parquet::LogicalType::kString;
    } else if (f.type == Type::UInt8 || f.type == Type::UInt32) {
      e.converted_type = f.type == Type::UInt8 ? parquet::kUint8 : parquet::kUint32;
      e.logical.kind = parquet::LogicalType::kInteger;
      e.logical.bit_width = f.type == Type::UInt8 ? 8 : 32;
      e.logical.is_signed = false;
    }
    meta.schema.push_back(std::move(e));
  }
  meta.row_groups = std::move(w.row_groups);
  meta.key_value_metadata.push_back(
      parquet::KeyValue{"ARROW:schema", base64_encode(encode_schema_message(w.schema))});
  for (const auto& [key, value] : w.schema.metadata) {
    meta.key_value_metadata.push_back(parquet::KeyValue{key, value});
  }
  size_t footer_start = w.out.size();
  parquet::encode(meta, w.out);
  append_u32(w.out, uint32_t(w.out.size() - footer_start));
  w.out.append(kMagic, 4);
  return std::move(w.out);
}

}  // namespace dl::columnar
