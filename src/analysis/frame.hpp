// The query frame shared by every per-pull query and view: how a query
// reaches the two package files of a video, the reader of the side-table
// document, the actor table and its helpers, and typed column access on the
// events table's record batches.
//
// A query is a plain synchronous function of the video path; it returns its
// whole result or one failure text (no partial result). Columns are looked
// up by exact name in every batch and taken only with exactly the expected
// type; a column that is absent or of another type counts as missing. No
// locks, no shared state: any thread, several queries on one package at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "columnar/arrow.hpp"
#include "records/meta_file.hpp"

namespace dl::columnar {
class ParquetReader;
}

namespace dl::analysis {

// A query's failure: one message text.
template <typename T>
using QueryResult = Result<T, std::string>;

inline constexpr const char* kMissingColumnsText = "Parquet ohne die erwarteten Spalten";
inline constexpr const char* kMissingEventTypeText = "Parquet ohne event_type";

// The side-table document with every missing aura type filled in. Err: the
// meta path, ": " and the system's error text (unreadable, not UTF-8) or the
// parser's error text.
QueryResult<records::MetaFile> read_analysis_meta(const std::filesystem::path& video);
// The same document without the aura-type completion.
QueryResult<records::MetaFile> read_meta_file(const std::filesystem::path& video);
// The document's actors alone, the document read and checked as
// read_meta_file reads it (the same failures); the rest is not kept.
QueryResult<std::vector<records::MetaActor>> read_meta_actors(const std::filesystem::path& video);
// Members of the side-table document, for read_meta_parts.
enum MetaPart : unsigned {
  kMetaActors = 1,
  kMetaSpellNames = 2,
  kMetaCasts = 4,
  kMetaAuras = 8,
  kMetaFights = 16,
};
// The document read and checked as read_meta_file reads it (the same
// failures), with at least the members in `parts` (a mask of MetaPart)
// filled; the others may be left empty.
QueryResult<records::MetaFile> read_meta_parts(const std::filesystem::path& video,
                                               unsigned parts);
// The whole meta file as text; Err as read_analysis_meta's reading step.
QueryResult<std::string> read_meta_text(const std::filesystem::path& video);

// Gives every aura without a type the type of the first typed aura of its
// spell; when its spell has none, "BUFF" on a player target, else "DEBUFF".
using records::complete_aura_types;

// actor_id -> actor, built from the document's list in order (a later entry
// with the same id replaces an earlier one). Points into the document, which
// must outlive the table.
using ActorTable = std::unordered_map<std::uint32_t, const records::MetaActor*>;
ActorTable build_actor_table(const std::vector<records::MetaActor>& actors);

// unit_type is exactly "player".
inline bool is_player(const records::MetaActor& actor) { return actor.unit_type == "player"; }
// The actor of `id`, or null.
inline const records::MetaActor* find_actor(const ActorTable& table, std::uint32_t id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

// The owner root of `id`: owner links followed at most 8 times, stopping at
// an id missing from the table, without owner, owning itself or owned by 0.
std::uint32_t resolve_owner(const ActorTable& table, std::uint32_t id);

// The text before the first "-" (all of it without one).
std::string_view split_on_dash(std::string_view name);

// Failure texts of the events-table access ("Parquet " and "Parquet-Block: "
// as a rule; the spell list writes them in lower case).
struct FrameTexts {
  const char* reader = "Parquet ";
  const char* batch = "Parquet-Block: ";
};
inline constexpr FrameTexts kLowerCaseFrameTexts{"parquet ", "parquet block: "};

// The events table of one package, read batch by batch in file order. Only
// the projected columns are decoded; a name the file lacks selects nothing.
class EventsTable {
 public:
  // Opens the events file and builds the reader. Err: the events path, ": "
  // and the system's error text; or texts.reader, the events path, ": " and
  // the reader's error text.
  static QueryResult<EventsTable> open(const std::filesystem::path& video,
                                       const std::vector<std::string>& projection,
                                       FrameTexts texts = {});
  // Every column.
  static QueryResult<EventsTable> open_all(const std::filesystem::path& video,
                                           FrameTexts texts = {});

  EventsTable(EventsTable&&) noexcept;
  EventsTable& operator=(EventsTable&&) noexcept;
  ~EventsTable();

  // Rows of the whole table, from the footer.
  std::int64_t num_rows() const;
  // The type of the schema's (first) column `name` (every batch has the
  // schema's columns); none when it has none.
  std::optional<columnar::Type> column_type(std::string_view name) const;

  // Leaves out of later reads the row groups that cannot hold a row whose
  // text column `column` is one of `texts`: those whose chunk of it keeps
  // its texts in a dictionary holding none of them. Groups the dictionary
  // cannot tell about are kept. REQUIRES: before the first next() or
  // next_where(), and the file has `column` as text (a skipped group would
  // otherwise hide a missing column).
  void skip_groups_without(std::string_view column, const std::vector<std::string_view>& texts);

  // The next batch among those `wanted` accepts, judged on the `probe`
  // columns alone, which are decoded first; the projection's other columns
  // are decoded only for accepted batches. A batch handed out has the probe
  // columns and the others. Do not mix with next() on one table.
  QueryResult<std::optional<columnar::RecordBatch>> next_where(
      const std::vector<std::string>& probe,
      const std::function<bool(const columnar::RecordBatch&)>& wanted);
  // The next batch, or none at the end. Err: texts.batch and the reader's text.
  QueryResult<std::optional<columnar::RecordBatch>> next();

  struct Impl;  // the mapped file and its reader (frame.cpp)

 private:
  explicit EventsTable(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Typed read-only view of one column of a batch: absent when the column is
// missing or of another type (every value then reads as null).
template <typename T>
class Column {
 public:
  Column() = default;
  Column(const columnar::RecordBatch& batch, std::string_view name, columnar::Type type)
      : array_(batch.column(name, type)) {
    if (array_ != nullptr) {
      values_ = array_->values<T>();
      valid_ = array_->validity();
      length_ = array_->length();
    }
  }
  bool present() const { return array_ != nullptr; }
  bool has(size_t row) const { return row < length_ && (valid_ == nullptr || valid_[row] != 0); }
  T at(size_t row) const { return values_[row]; }  // REQUIRES: has(row)
  std::optional<T> get(size_t row) const {
    return has(row) ? std::optional<T>(values_[row]) : std::nullopt;
  }
  T get_or(size_t row, T fallback) const { return has(row) ? values_[row] : fallback; }

 private:
  const columnar::Array* array_ = nullptr;
  const T* values_ = nullptr;
  const std::uint8_t* valid_ = nullptr;
  size_t length_ = 0;
};

class TextColumn {
 public:
  TextColumn() = default;
  TextColumn(const columnar::RecordBatch& batch, std::string_view name)
      : array_(batch.column(name, columnar::Type::Utf8)) {
    if (array_ == nullptr) return;
    valid_ = array_->validity();
    length_ = array_->length();
    const columnar::Array* texts = array_;
    if (array_->dictionary_encoded()) {
      codes_ = array_->codes();
      texts = array_->dictionary();
      entries_ = texts->length();
    }
    offsets_ = texts->offsets();
    chars_ = texts->chars();
  }
  bool present() const { return array_ != nullptr; }
  bool has(size_t row) const { return row < length_ && (valid_ == nullptr || valid_[row] != 0); }
  // REQUIRES: has(row). A view into the batch.
  std::string_view at(size_t row) const { return entry(codes_ != nullptr ? codes_[row] : row); }
  std::optional<std::string_view> get(size_t row) const {
    return has(row) ? std::optional<std::string_view>(at(row)) : std::nullopt;
  }

  // The column's distinct texts, when it holds them as a dictionary: then
  // each row's text is entry(code(row)), and a property of the texts can be
  // worked out once per entry (entries may repeat). Without a dictionary,
  // entries() is the number of rows and code(row) is the row.
  size_t entries() const { return codes_ != nullptr ? entries_ : length_; }
  std::uint32_t code(size_t row) const {  // REQUIRES: has(row)
    return codes_ != nullptr ? codes_[row] : std::uint32_t(row);
  }
  std::string_view entry(size_t index) const {
    return std::string_view(chars_ + offsets_[index],
                            size_t(offsets_[index + 1] - offsets_[index]));
  }
  // The rows' codes (null without a dictionary), the validity bytes (null
  // without nulls) and the row count, for scans of many rows.
  const std::uint32_t* codes() const { return codes_; }
  const std::uint8_t* validity() const { return valid_; }
  size_t length() const { return length_; }

 private:
  const columnar::Array* array_ = nullptr;
  const std::int32_t* offsets_ = nullptr;
  const char* chars_ = nullptr;
  const std::uint32_t* codes_ = nullptr;
  size_t entries_ = 0;
  const std::uint8_t* valid_ = nullptr;
  size_t length_ = 0;
};

// A property of a text column's rows worked out once per distinct text:
// `of` maps a text to a T; at(row) is the property of the row's text.
template <typename T>
class TextClasses {
 public:
  template <typename Of>
  TextClasses(const TextColumn& column, Of&& of) : column_(&column) {
    classes_.reserve(column.entries());
    for (size_t k = 0; k < column.entries(); ++k) classes_.push_back(of(column.entry(k)));
  }
  // REQUIRES: the column has(row).
  T at(size_t row) const { return T(classes_[column_->code(row)]); }
  // Calls each(row), in row order, for every row below `rows` that has a
  // text whose property is `value`.
  template <typename Each>
  void each_row_with(const T& value, size_t rows, Each&& each) const {
    const TextColumn& c = *column_;
    const size_t n = std::min(rows, c.length());
    const std::uint8_t* valid = c.validity();
    const std::uint32_t* codes = c.codes();
    if (codes != nullptr && valid == nullptr) {
      // The common form: codes alone, tested against the entries' properties.
      const Stored* classes = classes_.data();
      const Stored wanted(value);
      for (size_t row = 0; row < n; ++row) {
        if (classes[codes[row]] == wanted) each(row);
      }
      return;
    }
    for (size_t row = 0; row < n; ++row) {
      if ((valid == nullptr || valid[row] != 0) && at(row) == value) each(row);
    }
  }
  // Whether some entry has a property other than `none` (no row can have it otherwise).
  bool any_other_than(T none) const {
    for (const Stored& c : classes_) {
      if (!(T(c) == none)) return true;
    }
    return false;
  }

 private:
  // Booleans a byte each, so that a scan reads them without bit arithmetic.
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  const TextColumn* column_;
  std::vector<Stored> classes_;
};

using U32Column = Column<std::uint32_t>;
using I64Column = Column<std::int64_t>;
using I32Column = Column<std::int32_t>;
using U8Column = Column<std::uint8_t>;
using BoolColumn = Column<std::uint8_t>;  // booleans as one byte per value

inline U32Column u32_column(const columnar::RecordBatch& b, std::string_view name) {
  return U32Column(b, name, columnar::Type::UInt32);
}
inline I64Column i64_column(const columnar::RecordBatch& b, std::string_view name) {
  return I64Column(b, name, columnar::Type::Int64);
}
inline I32Column i32_column(const columnar::RecordBatch& b, std::string_view name) {
  return I32Column(b, name, columnar::Type::Int32);
}
inline U8Column u8_column(const columnar::RecordBatch& b, std::string_view name) {
  return U8Column(b, name, columnar::Type::UInt8);
}
inline BoolColumn bool_column(const columnar::RecordBatch& b, std::string_view name) {
  return BoolColumn(b, name, columnar::Type::Boolean);
}

}  // namespace dl::analysis
