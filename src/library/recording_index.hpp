// The library list's index form read for the interface: every recording in
// one query under the db lock into compact rows whose texts sit in a few
// large blocks, then, without the lock, the file sizes the rows lack are
// measured and the rows are written as the JSON array of LibraryRecording
// objects in their light form (the same bytes as writing the records).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"
#include "records/library.hpp"

namespace dl::library {

// One recording of the index as stored. The JSON columns stay as their
// stored text; they are read when the row is written.
struct IndexRow {
  std::string_view id;
  std::string_view content_type;
  std::string_view title;
  std::optional<std::int64_t> encounter_id;
  std::optional<std::int64_t> difficulty;
  std::int64_t pull_number = 1;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int64_t> success;
  std::optional<std::string_view> file_path;
  std::optional<std::string_view> mplus_json;
  // The stored light roster when the row has one, else the roster text.
  std::optional<std::string_view> roster_json;
  bool roster_is_light = false;
  std::optional<std::int64_t> lowest_hp_pct;
  bool aborted = false;
  bool permanent = false;
  std::optional<std::string_view> recorder;
  std::optional<std::string_view> bosses_json;
  std::optional<std::string_view> wcl_url;
  std::optional<std::string_view> spans_json;
  std::optional<std::string_view> cloud_record_id;
  std::optional<std::int64_t> advanced_logging;
  std::optional<std::string_view> source_recording_id;
  std::optional<std::int64_t> file_size;
  bool measure_size = false;  // file_size is not stored; the file is to be asked
  std::optional<std::string_view> pvp_json;
  std::optional<std::string_view> recorder_guid;
  std::optional<std::int64_t> spans_schema_version;
  std::optional<std::int64_t> spans_phases_hash;
  std::optional<std::int64_t> lead_in_ms;
  std::optional<std::string_view> game_version;
  std::optional<std::int64_t> fight_started_at;
  std::optional<std::int64_t> fight_ended_at;
  bool video_broken = false;
  std::optional<std::int64_t> stage_hp_pct;
  std::int64_t death_count = 0;
};

// The rows newest first, with the blocks their texts point into. Movable, not
// copyable (the views would point into the original's blocks). A dropped
// index leaves its blocks and its row room to the next one (up to a bound,
// kept for the whole process), so that a read of a large library does not
// ask the system for fresh, zero-filled memory each time.
class RecordingIndex {
 public:
  // Starts with row room left by an earlier index, if any.
  RecordingIndex();
  ~RecordingIndex();
  RecordingIndex(RecordingIndex&&) = default;
  RecordingIndex& operator=(RecordingIndex&&) = delete;
  RecordingIndex(const RecordingIndex&) = delete;
  RecordingIndex& operator=(const RecordingIndex&) = delete;

  std::vector<IndexRow> rows;

  // A copy of `text` that lives as long as this index.
  std::string_view keep(std::string_view text);
  // Bytes of all kept texts.
  std::size_t text_bytes() const { return text_bytes_; }

 private:
  struct FreeBlock {
    std::size_t size = 0;
    void operator()(char* block) const;
  };
  std::vector<std::unique_ptr<char, FreeBlock>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t text_bytes_ = 0;
};

// The rows of a read still going on, for another thread that writes them out
// meanwhile. One reader thread publishes, one writer thread waits.
class IndexProgress {
 public:
  struct Seen {
    std::size_t ready = 0;  // rows [0, ready) are complete and stay as they are
    bool finished = false;  // no further row comes (the read ended, well or not)
    const IndexRow* rows = nullptr;
    std::size_t total = 0;       // the rows the read expects, at most
    std::size_t text_bytes = 0;  // bytes of the kept texts of the ready rows
  };
  // Reader: rows [0, ready) of `rows` are complete.
  void publish(const IndexRow* rows, std::size_t total, std::size_t ready, std::size_t text_bytes);
  // Reader: the read ended with rows [0, ready) of `rows` complete.
  // REQUIRES: called once, last.
  void finish(const IndexRow* rows, std::size_t ready);
  // Writer: waits until more than `have` rows are complete or the read ended.
  Seen wait_beyond(std::size_t have) const;

 private:
  static constexpr std::uint64_t kFinished = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> state_{0};  // ready rows, with kFinished once ended
  std::atomic<std::size_t> text_bytes_{0};
  const IndexRow* rows_ = nullptr;  // set before the first publish, then fixed
  std::size_t total_ = 0;
};

// Reads every recording in the index form into `index` (REQUIRES: no rows
// yet), publishing the rows to `progress` as they are complete when given;
// the progress is finished on every return. Same order and failures as
// read_recording_index; after a failure the rows before the failing one
// stay in `index`.
// REQUIRES: the caller holds the db lock.
Result<void, DbError> read_recording_index_into(LibraryDb& db, RecordingIndex& index,
                                                IndexProgress* progress);

// Appends row `row_idx` of `rows` as a member of the answer array (with its
// comma unless it is the first), its file size measured first when it is to
// be. Needs no lock.
void write_index_row_json(std::string& out, const IndexRow* rows, std::size_t row_idx);

// Every recording in the index form, newest first, as
// "SELECT {columns}, {death count} FROM recordings ORDER BY started_at DESC"
// with the three detail columns as NULL. Failure: the first statement or
// column error (a NULL or a value of the wrong kind in a column), SQLite's text.
// REQUIRES: the caller holds the db lock. The file system is not asked.
Result<RecordingIndex, DbError> read_recording_index(LibraryDb& db);

// Fills in file_size for rows [begin, end) that are to be measured, from the
// size of the file at their path (none when it cannot be read). Needs no
// lock; disjoint ranges may be measured on different threads at once.
void measure_index_sizes(RecordingIndex& index, std::size_t begin, std::size_t end);

// Appends rows [begin, end) as members of the answer array: a comma before
// every row but the first of the index. The caller writes the brackets.
// REQUIRES: the rows' sizes are measured.
void write_index_rows_json(std::string& out, const RecordingIndex& index, std::size_t begin,
                           std::size_t end);
// The whole answer array ("[]" for no rows), appended to out.
void write_recording_index_json(std::string& out, const RecordingIndex& index);
// A room estimate for the answer of `index` that is seldom exceeded.
std::size_t recording_index_json_room(const RecordingIndex& index);
// Takes that room in out at once, on huge pages where the system allows.
void reserve_index_answer(std::string& out, const RecordingIndex& index);

// The row as the light LibraryRecording (roster read, detail_loaded false).
// `roster`: the roster read from a text equal to the row's, copied instead of
// reading the text again.
records::LibraryRecording index_row_record(
    const IndexRow& row, const std::vector<records::RosterMember>* roster = nullptr);

}  // namespace dl::library
