/*
 * Holds the library index compactly in memory and turns it into JSON. Texts are copied by keep
 * into large blocks and the rows only view them, so a row is usable no longer than its
 * RecordingIndex. A complete index goes through measure_index_sizes and then
 * write_index_rows_json; an index still being filled is announced through IndexProgress, and the
 * waiting thread can write ready rows with write_index_row_json, which measures as it goes. Both
 * ways end in the same write_row, so the row text has one source. Blocks and row capacity of
 * destroyed indexes wait in one process-wide room behind a mutex.
 */
#include "library/recording_index.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>

#include "base/huge_pages.hpp"
#include "json/record.hpp"
#include "library/db_recordings.hpp"
#include "library/row_json.hpp"
#include "records/pull.hpp"

namespace dl::library {

namespace {

// Texts go into blocks of this size, each on whole huge pages; a longer text
// gets a block of its own.
constexpr std::size_t kBlock = std::size_t{4} << 20;
// Allocation and release must both pass this alignment. A regular block of 4 MiB covers exactly
// two units of 2 MiB.
constexpr std::align_val_t kBlockAlign{std::size_t{2} << 20};

// A missing column and a text that does not parse both give an empty list, so one bad column costs
// its own value and not the whole row.
template <typename T>
std::vector<T> read_list(const std::optional<std::string_view>& text) {
  if (!text) return {};
  auto r = json::from_text<std::vector<T>>(*text);
  if (!r) return {};
  return std::move(*r);
}

// As read_list, but a missing or unparsable text gives no value, which the JSON shows as null.
template <typename T>
std::optional<T> read_record(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto r = json::from_text<T>(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Copies the text out of the index's blocks, so that a record built from a row can outlive the
// index.
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Whole seconds from millisecond stamps: a start of 10000 and an end of 12999 give 2999 / 1000 =
// 2. Without an end there is no duration.
std::optional<std::int64_t> duration_of(const IndexRow& row) {
  if (!row.ended_at) return std::nullopt;
  return (*row.ended_at - row.started_at) / 1000;  // truncates toward zero
}

// Keeps three states apart: no value stays none, 0 is false, and any other number is true.
std::optional<bool> flag(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return *v != 0;
}

using row_json::put_bool;
using row_json::put_flag;
using row_json::put_int;
using row_json::put_text;

// Appends the text raw, without quoting: each literal carries its own quotes, colon and leading
// comma or brace.
void put_key(std::string& out, std::string_view key_text) { out.append(key_text); }

// Gives the size without storing it, because the row is const here and may belong to a read still
// going on in another thread. A file that cannot be asked yields none and so null. A row with
// measure_size set must have a file_path, since it is dereferenced unchecked.
std::optional<std::int64_t> measured_size(const IndexRow& row) {
  if (!row.measure_size) return row.file_size;
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(*row.file_path), ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// `file_size`: the row's size as the answer gives it.
void write_row(std::string& out, const IndexRow& r, const std::optional<std::int64_t>& file_size) {
  put_key(out, R"({"id":)");
  put_text(out, r.id);
  put_key(out, R"(,"content_type":)");
  put_text(out, r.content_type);
  put_key(out, R"(,"title":)");
  put_text(out, r.title);
  put_key(out, R"(,"encounter_id":)");
  put_int(out, r.encounter_id);
  put_key(out, R"(,"difficulty":)");
  put_int(out, r.difficulty);
  put_key(out, R"(,"pull_number":)");
  put_int(out, r.pull_number);
  put_key(out, R"(,"started_at":)");
  put_int(out, r.started_at);
  put_key(out, R"(,"ended_at":)");
  put_int(out, r.ended_at);
  put_key(out, R"(,"duration_secs":)");
  put_int(out, duration_of(r));
  put_key(out, R"(,"success":)");
  put_flag(out, r.success);
  put_key(out, R"(,"file_path":)");
  put_text(out, r.file_path);
  // The light form has no deaths.
  put_key(out, R"(,"deaths":[],"keystone":)");
  // The stored text is parsed and written again rather than copied, so a text that does not parse
  // becomes null and cannot break the answer.
  if (auto keystone = read_record<records::KeystoneInfo>(r.mplus_json)) {
    records::write_keystone_info_json(out, *keystone);
  } else {
    out.append("null", 4);
  }
  put_key(out, R"(,"pvp":)");
  records::write_recording_pvp_field(out, read_record<records::PvpInfo>(r.pvp_json));
  put_key(out, R"(,"roster":)");
  // A light roster is copied as stored, which requires roster_json to be set whenever the flag is.
  // Any other stored roster first goes through roster_index_text.
  if (r.roster_is_light) {
    out.append(*r.roster_json);
  } else if (r.roster_json) {
    out.append(roster_index_text(*r.roster_json));
  } else {
    out.append("[]", 2);
  }
  // Nor a health curve or interrupts.
  put_key(out, R"(,"boss_hp":[],"lowest_hp_pct":)");
  put_int(out, r.lowest_hp_pct);
  put_key(out, R"(,"aborted":)");
  put_bool(out, r.aborted);
  put_key(out, R"(,"interrupts":[],"permanent":)");
  put_bool(out, r.permanent);
  put_key(out, R"(,"recorder":)");
  put_text(out, r.recorder);
  put_key(out, R"(,"recorder_guid":)");
  put_text(out, r.recorder_guid);
  put_key(out, R"(,"bosses":)");
  records::write_boss_kill_list_json(out, read_list<records::BossKill>(r.bosses_json));
  put_key(out, R"(,"wcl_url":)");
  put_text(out, r.wcl_url);
  put_key(out, R"(,"spans":)");
  records::write_timeline_span_list_json(out, read_list<records::TimelineSpan>(r.spans_json));
  put_key(out, R"(,"file_size":)");
  // Uses the argument and not r.file_size, which is still empty for a row that was measured only
  // for this call.
  put_int(out, file_size);
  put_key(out, R"(,"cloud_record_id":)");
  put_text(out, r.cloud_record_id);
  put_key(out, R"(,"advanced_logging":)");
  put_flag(out, r.advanced_logging);
  // Nor a technical record.
  put_key(out, R"(,"recorder_tech":null,"source_recording_id":)");
  put_text(out, r.source_recording_id);
  put_key(out, R"(,"spans_schema_version":)");
  put_int(out, r.spans_schema_version);
  put_key(out, R"(,"spans_phases_hash":)");
  put_int(out, r.spans_phases_hash);
  put_key(out, R"(,"lead_in_ms":)");
  put_int(out, r.lead_in_ms);
  put_key(out, R"(,"game_version":)");
  put_text(out, r.game_version);
  put_key(out, R"(,"fight_started_at":)");
  put_int(out, r.fight_started_at);
  put_key(out, R"(,"fight_ended_at":)");
  put_int(out, r.fight_ended_at);
  put_key(out, R"(,"video_broken":)");
  put_bool(out, r.video_broken);
  put_key(out, R"(,"stage_hp_pct":)");
  put_int(out, r.stage_hp_pct);
  put_key(out, R"(,"death_count":)");
  put_int(out, r.death_count);
  put_key(out, R"(,"detail_loaded":false})");
}

}  // namespace

namespace {

// Blocks and row room of dropped indexes, for the next one. At most this many
// blocks wait (64 MiB); blocks of other sizes are freed at once.
constexpr std::size_t kIdleBlocks = 16;

// The mutex guards both vectors. The blocks are owned here as raw pointers until idle_block hands
// one out.
struct IdleRoom {
  std::mutex mutex;
  std::vector<char*> blocks;   // each kBlock bytes, aligned to kBlockAlign
  std::vector<IndexRow> rows;  // empty, with its capacity
};

IdleRoom& idle_room() {
  static IdleRoom* room = new IdleRoom;  // never destroyed: indexes may outlive statics
  return *room;
}

// Passes ownership of one block to the caller, or gives nullptr when none waits. The block still
// holds old text, which is harmless because keep writes the bytes before it hands out a view of
// them.
char* idle_block() {
  IdleRoom& room = idle_room();
  std::lock_guard lock(room.mutex);
  if (room.blocks.empty()) return nullptr;
  char* block = room.blocks.back();
  room.blocks.pop_back();
  return block;
}

}  // namespace

// The swap leaves the room with no row capacity, so a second index created meanwhile starts from
// nothing instead of sharing it.
RecordingIndex::RecordingIndex() {
  IdleRoom& room = idle_room();
  std::lock_guard lock(room.mutex);
  rows.swap(room.rows);
}

RecordingIndex::~RecordingIndex() {
  IdleRoom& room = idle_room();
  std::lock_guard lock(room.mutex);
  // release() gives up ownership, so a block put in the room is not freed along with blocks_.
  // Oversized blocks and those beyond the bound stay in blocks_ and are freed with it.
  for (auto& block : blocks_) {
    if (block.get_deleter().size == kBlock && room.blocks.size() < kIdleBlocks) {
      room.blocks.push_back(block.release());
    }
  }
  // Only the larger of the two capacities is worth keeping; the smaller is freed with this index.
  // The rows are cleared first because their views point into blocks that are about to be reused
  // or freed.
  if (rows.capacity() > room.rows.capacity()) {
    rows.clear();
    room.rows.swap(rows);
  }
}

std::string_view RecordingIndex::keep(std::string_view text) {
  if (text.empty()) return {};
  // What is left of the current block is given up, since a text must lie in one piece. A text of 5
  // MiB gets a block of exactly that size and fills it, so the next text that is not empty opens
  // another block. Earlier blocks stay in place, which keeps the views already handed out valid.
  if (text.size() > left_) {
    const std::size_t size = std::max(kBlock, text.size());
    char* block = size == kBlock ? idle_block() : nullptr;
    if (block == nullptr) {
      // Not zero-filled: every byte handed out is written first.
      block = static_cast<char*>(::operator new(size, kBlockAlign));
      advise_huge_pages(block, size);
    }
    blocks_.emplace_back(block, FreeBlock{size});
    free_ = block;
    left_ = size;
  }
  char* at = free_;
  std::memcpy(at, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  text_bytes_ += text.size();
  return {at, text.size()};
}

void RecordingIndex::FreeBlock::operator()(char* block) const {
  ::operator delete(block, kBlockAlign);
}

void measure_index_sizes(RecordingIndex& index, std::size_t begin, std::size_t end) {
  for (std::size_t row_idx = begin; row_idx < end && row_idx < index.rows.size(); ++row_idx) {
    IndexRow& row = index.rows[row_idx];
    // Rows with a stored size, or already measured, are skipped, so a repeated call does not ask
    // the file system again.
    if (!row.measure_size) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(*row.file_path), ec);
    if (!ec) row.file_size = static_cast<std::int64_t>(size);
    // Cleared after a failure too: the file is asked once and the size then stays as it was.
    row.measure_size = false;
  }
}

void write_index_rows_json(std::string& out, const RecordingIndex& index, std::size_t begin,
                           std::size_t end) {
  for (std::size_t row_idx = begin; row_idx < end && row_idx < index.rows.size(); ++row_idx) {
    // The comma depends on the position in the whole index, not in the range, so separately
    // written ranges can simply be joined: [0, 2) gives "a,b" and [2, 4) gives ",c,d".
    if (row_idx > 0) out.push_back(',');
    write_row(out, index.rows[row_idx], index.rows[row_idx].file_size);
  }
}

void write_index_row_json(std::string& out, const IndexRow* rows, std::size_t row_idx) {
  if (row_idx > 0) out.push_back(',');
  write_row(out, rows[row_idx], measured_size(rows[row_idx]));
}

// The row array must not move once rows are published, because the pointer is taken only while the
// state is 0. A call with ready 0 leaves the state at 0, so the next call sets the pointer and
// total again.
void IndexProgress::publish(const IndexRow* rows, std::size_t total, std::size_t ready,
                            std::size_t text_bytes) {
  // rows_ and total_ are written before the first release below and never after.
  if (state_.load(std::memory_order_relaxed) == 0) {
    rows_ = rows;
    total_ = total;
  }
  text_bytes_.store(text_bytes, std::memory_order_relaxed);
  // The release store comes last: a thread that sees this count also sees the finished rows, the
  // pointer and the total.
  state_.store(ready, std::memory_order_release);
  state_.notify_one();
}

void IndexProgress::finish(const IndexRow* rows, std::size_t ready) {
  // True when no row was published before the end; the total is then just the rows that are ready.
  if (state_.load(std::memory_order_relaxed) == 0) {
    rows_ = rows;
    total_ = ready;
  }
  state_.store(ready | kFinished, std::memory_order_release);
  state_.notify_one();
}

IndexProgress::Seen IndexProgress::wait_beyond(std::size_t have) const {
  for (;;) {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    // The top bit is the end mark and the rest is the count: an end after 5 rows is stored as 2^63
    // + 5 and splits into ready 5 and finished true.
    const std::size_t ready = static_cast<std::size_t>(state & ~kFinished);
    const bool finished = (state & kFinished) != 0;
    if (ready > have || finished) {
      // With no ready rows the plain fields are not read, since the reader thread may still be
      // setting them.
      return {ready, finished, ready > 0 ? rows_ : nullptr, ready > 0 ? total_ : 0,
              text_bytes_.load(std::memory_order_relaxed)};
    }
    // Sleeps only while the state still equals the value just examined, so a publish between the
    // load and this call is not missed.
    state_.wait(state, std::memory_order_acquire);
  }
}

void reserve_index_answer(std::string& out, const RecordingIndex& index) {
  out.reserve(out.size() + recording_index_json_room(index));
  advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
}

void write_recording_index_json(std::string& out, const RecordingIndex& index) {
  reserve_index_answer(out, index);
  out.push_back('[');
  write_index_rows_json(out, index, 0, index.rows.size());
  out.push_back(']');
}

std::size_t recording_index_json_room(const RecordingIndex& index) {
  // About 700 bytes of keys and numbers a row, and the texts as they stand.
  return 2 + index.text_bytes() + index.rows.size() * 1024;
}

records::LibraryRecording index_row_record(const IndexRow& row,
                                           const std::vector<records::RosterMember>* roster) {
  records::LibraryRecording r;
  r.id = std::string(row.id);
  r.content_type = std::string(row.content_type);
  r.title = std::string(row.title);
  r.encounter_id = row.encounter_id;
  r.difficulty = row.difficulty;
  r.pull_number = row.pull_number;
  r.started_at = row.started_at;
  r.ended_at = row.ended_at;
  r.duration_secs = duration_of(row);
  r.success = flag(row.success);
  r.file_path = owned(row.file_path);
  r.keystone = read_record<records::KeystoneInfo>(row.mplus_json);
  r.pvp = read_record<records::PvpInfo>(row.pvp_json);
  if (roster != nullptr) {
    // A given roster wins over the row's own text and is copied, so the caller's vector may be
    // shared by several rows.
    r.roster = *roster;
  } else if (row.roster_json) {
    r.roster = light_roster(*row.roster_json);
  }
  r.lowest_hp_pct = row.lowest_hp_pct;
  r.aborted = row.aborted;
  r.permanent = row.permanent;
  r.recorder = owned(row.recorder);
  r.recorder_guid = owned(row.recorder_guid);
  r.bosses = read_list<records::BossKill>(row.bosses_json);
  r.wcl_url = owned(row.wcl_url);
  r.spans = read_list<records::TimelineSpan>(row.spans_json);
  // Taken as it stands, with no look at the file: a row still marked measure_size gives no size
  // here.
  r.file_size = row.file_size;
  r.cloud_record_id = owned(row.cloud_record_id);
  r.advanced_logging = flag(row.advanced_logging);
  r.source_recording_id = owned(row.source_recording_id);
  r.spans_schema_version = row.spans_schema_version;
  r.spans_phases_hash = row.spans_phases_hash;
  r.lead_in_ms = row.lead_in_ms;
  r.game_version = owned(row.game_version);
  r.fight_started_at = row.fight_started_at;
  r.fight_ended_at = row.fight_ended_at;
  r.video_broken = row.video_broken;
  r.stage_hp_pct = row.stage_hp_pct;
  r.death_count = row.death_count;
  r.detail_loaded = false;
  return r;
}

}  // namespace dl::library
