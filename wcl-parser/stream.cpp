#include "wcl-parser/stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/processors.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"

namespace dl::wcl {

namespace {

// A queue of at most `capacity` items between two threads; stop() wakes and
// ends both sides.
template <typename T>
class Pipe {
 public:
  explicit Pipe(size_t capacity) : capacity_(capacity) {}
  // False once stopped.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || items_.size() < capacity_; });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  // Nothing once closed and empty, or stopped.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || closed_ || !items_.empty(); });
    if (stopped_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  // Keeps the item if there is room (spare storage: dropped otherwise).
  void offer(T item) {
    std::lock_guard lock(mutex_);
    if (items_.size() < capacity_) items_.push_back(std::move(item));
  }
  // An item without waiting, if there is one.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false, stopped_ = false;
};

// A piece of the file: complete lines, and with `last` the piece after the
// file's last line feed.
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t capacity = 0, size = 0;
  size_t lines = 0;  // the bytes of the complete lines; the last piece follows
  bool last = false;
  uint64_t number = 0;  // the chunk's place in the file
  unsigned owner = 0;   // the splitter that reads and splits it
  // Its complete lines and the last piece split, by its splitter.
  SplitLines split, rest;
  void reserve(size_t n) {
    if (n <= capacity) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = n;
  }
};

// `tail` (the rest of the last read) and then reads of the file into `c`
// until it holds a line feed or the file ends (`at_end`): the bytes up to
// and with its last line feed, which are the chunk's; `tail` keeps the rest.
// Nothing on a read error.
std::optional<size_t> read_lines(gzFile file, size_t read_bytes, Chunk& c, std::string& tail,
                                 bool& at_end) {
  c.size = 0;
  c.reserve(tail.size() + read_bytes + 1);
  std::memcpy(c.data.get(), tail.data(), tail.size());
  c.size = tail.size();
  size_t cut = 0;
  size_t target = std::max(read_bytes, c.size + 1);
  for (;;) {
    while (c.size < target && !at_end) {
      c.reserve(target);
      const size_t want = std::min<size_t>(target - c.size, size_t(1) << 30);
      const int n = gzread(file, c.data.get() + c.size, unsigned(want));
      if (n < 0) return std::nullopt;
      if (n == 0)
        at_end = true;
      else
        c.size += size_t(n);
    }
    const void* nl = c.size ? memrchr(c.data.get(), '\n', c.size) : nullptr;
    cut = nl ? size_t(static_cast<const char*>(nl) - c.data.get()) + 1 : 0;
    if (cut != 0 || at_end) break;
    target = c.size + read_bytes;  // a line longer than a read
  }
  tail.assign(c.data.get() + cut, c.size - cut);
  return cut;
}

// The text split at a time on one processor: its lines and fields stay in
// the cache until they are parsed.
constexpr size_t kSplitBytes = size_t(64) << 10;
constexpr size_t kBlocksInFlight = 3;
// A splitter's own chunks: one being parsed, one waiting for the parser,
// one being split.
constexpr size_t kChunksPerSplitter = 3;

// A chunk's lines split and decoded, assuming the block length of `hint`,
// which it updates when its lines change it (a guess only: the parser
// checks).
void split_chunk(Chunk& c, std::atomic<uint8_t>& hint) {
  const uint8_t block = hint.load(std::memory_order_relaxed);
  const std::string_view text(c.data.get(), c.size);
  split_lines(text.substr(0, c.lines), false, c.split, {.on = true, .block = block});
  uint8_t after = c.split.block_after;
  if (c.last) {
    split_lines(text.substr(c.lines), true, c.rest, {.on = true, .block = after});
    after = c.rest.block_after;
  }
  if (after != block) hint.store(after, std::memory_order_relaxed);
}

// The file read in turns by the splitters: each read takes the next piece
// of at most `read_bytes` (at least one line, or the rest of the file) and
// numbers it, so that the parser takes the pieces in the file's order.
class TurnReader {
 public:
  TurnReader(gzFile file, size_t read_bytes)
      : file_(file), read_bytes_(std::max<size_t>(read_bytes, 1)) {}
  // The next piece into `c`; false once the file has ended or failed.
  bool read(Chunk& c) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    bool at_end = false;
    const std::optional<size_t> cut = read_lines(file_, read_bytes_, c, tail_, at_end);
    if (!cut) {
      ended_ = true;
      failed_ = true;
      return false;
    }
    c.lines = *cut;
    c.last = at_end;
    c.number = next_++;
    ended_ = at_end;
    return true;
  }
  // A read failed.
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  gzFile file_;  // guarded by mutex_, as are the members below
  size_t read_bytes_;
  std::string tail_;
  uint64_t next_ = 0;
  bool ended_ = false, failed_ = false;
};

// The chunks between the splitters and the parser: a splitter takes one of
// its own free chunks, reads and splits it, and puts it in its place; the
// parser takes them in the file's order and gives each back to its
// splitter. The parser has chunks of its own too (splitter number
// `splitters`), which it splits while the next chunk is not ready. stop()
// wakes and ends both sides.
class ChunkOrder {
 public:
  explicit ChunkOrder(unsigned splitters)
      : places_((splitters + 1) * kChunksPerSplitter, nullptr),
        free_(splitters + 1),
        made_by_(splitters + 1, 0),
        room_(std::make_unique<std::condition_variable[]>(splitters + 1)) {}

  // A free chunk of `splitter` (made on its first calls); nullptr once
  // stopped, or without `wait` when it has none free.
  Chunk* take_free(unsigned splitter, bool wait = true) {
    std::unique_lock lock(mutex_);
    std::vector<Chunk*>& mine = free_[splitter];
    if (mine.empty() && made_by_[splitter] < kChunksPerSplitter) {
      ++made_by_[splitter];
      made_.push_back(std::make_unique<Chunk>());
      made_.back()->owner = splitter;
      return made_.back().get();
    }
    if (wait) room_[splitter].wait(lock, [&] { return stopped_ || !mine.empty(); });
    if (stopped_ || mine.empty()) return nullptr;
    Chunk* c = mine.back();
    mine.pop_back();
    return c;
  }
  // A chunk split, for the parser.
  void put(Chunk* c) {
    std::lock_guard lock(mutex_);
    places_[c->number % places_.size()] = c;
    if (c->number == next_) ready_.notify_one();
  }
  // The next chunk in the file's order; nullptr once stopped, or without
  // `wait` when it is not split yet.
  Chunk* next(bool wait = true) {
    std::unique_lock lock(mutex_);
    Chunk*& place = places_[next_ % places_.size()];
    auto ready = [&] { return place != nullptr && place->number == next_; };
    if (wait) ready_.wait(lock, [&] { return stopped_ || ready(); });
    if (stopped_ || !ready()) return nullptr;
    Chunk* c = place;
    place = nullptr;
    ++next_;
    return c;
  }
  // A chunk parsed, back to its splitter.
  void give_back(Chunk* c) {
    std::lock_guard lock(mutex_);
    free_[c->owner].push_back(c);
    room_[c->owner].notify_one();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
    for (size_t i = 0; i < free_.size(); ++i) room_[i].notify_all();
  }

 private:
  std::mutex mutex_;
  // By chunk number modulo their count: at most that many are read and not
  // yet given back, and those are the numbers from next_ on.
  std::vector<Chunk*> places_;
  std::vector<std::vector<Chunk*>> free_;
  std::vector<std::unique_ptr<Chunk>> made_;
  std::vector<size_t> made_by_;  // chunks made per splitter
  std::unique_ptr<std::condition_variable[]> room_;
  std::condition_variable ready_;
  uint64_t next_ = 0;
  bool stopped_ = false;
};

// Threads that read and split lines: one fewer than the `cpus` the
// process may run on, at least one. Splitting is about half the work, and
// the parser and encoder each need a processor only part of the time, so
// they share the last one with the splitters.
unsigned splitter_count(int cpus) { return unsigned(std::clamp(cpus - 1, 1, 6)); }

// Threads that encode a block's columns side by side: the encoder's and one
// more on four processors or more.
unsigned encoder_count(int cpus) { return cpus >= 4 ? 2 : 1; }

using Block = std::vector<WclEvent>;

// Hands the parser's blocks to the encoder and gives it back emptied ones.
class BlockPipe : public RowSink {
 public:
  BlockPipe(Pipe<Block>& full, Pipe<Block>& empty) : full_(full), empty_(empty) {}
  void rows(std::vector<WclEvent>& block) override {
    Block spare = empty_.try_pop().value_or(Block{});
    spare.clear();
    spare.swap(block);
    full_.push(std::move(spare));
  }

 private:
  Pipe<Block>& full_;
  Pipe<Block>& empty_;
};

// Writes the blocks of chosen fights into the table file.
class Encoder {
 public:
  Encoder(EventTableWriter& writer, std::FILE* out, const std::optional<std::vector<uint32_t>>& ids)
      : writer_(writer), out_(out) {
    if (ids) chosen_ = std::unordered_set<uint32_t>(ids->begin(), ids->end());
  }

  Result<void, WclError> run(Pipe<Block>& full, Pipe<Block>& empty) {
    while (auto block = full.pop()) {
      if (auto r = encode(*block); !r) return r;
      block->clear();
      empty.offer(std::move(*block));
    }
    return Ok();
  }
  // One block into the table, and the bytes written so far to the file.
  Result<void, WclError> encode(const Block& rows) {
    if (auto r = add(rows); !r) return r;
    writer_.take_written(written_);
    if (!put(written_)) return Err(WclError{WclError::Kind::Io, "write"});
    return Ok();
  }
  Result<void, WclError> close() {
    auto rest = writer_.close();
    if (!rest) return Err(rest.error());
    if (!put(*rest)) return Err(WclError{WclError::Kind::Io, "write"});
    return Ok();
  }
  std::vector<std::pair<uint32_t, size_t>>& counts() { return counts_; }

 private:
  Result<void, WclError> add(const Block& rows) {
    const size_t n = rows.size();
    for (size_t start = 0; start < n;) {
      const uint32_t fight = rows[start].fight_id;
      size_t end = start + 1;
      while (end < n && rows[end].fight_id == fight) ++end;
      if (!chosen_ || chosen_->count(fight)) {
        if (counts_.empty() || counts_.back().first != fight) counts_.emplace_back(fight, 0);
        counts_.back().second += end - start;
        if (auto r = writer_.add(rows.data() + start, end - start); !r) return r;
      }
      start = end;
    }
    return Ok();
  }
  bool put(const std::string& bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size();
  }

  EventTableWriter& writer_;
  std::FILE* out_;
  std::optional<std::unordered_set<uint32_t>> chosen_;
  std::vector<std::pair<uint32_t, size_t>> counts_;
  std::string written_;  // the bytes taken from the writer, storage reused
};

struct Pass {
  WclParser state;
  std::vector<std::pair<uint32_t, size_t>> counts;
  bool replay = false;
  LateChanges late;
};

// Encodes each block as the parser hands it over; after a failure the rest
// is dropped and the failure kept.
class EncodingSink : public RowSink {
 public:
  explicit EncodingSink(Encoder& encoder) : encoder_(encoder) {}
  void rows(std::vector<WclEvent>& block) override {
    if (result_) result_ = encoder_.encode(block);
    block.clear();
  }
  const Result<void, WclError>& result() const { return result_; }

 private:
  Encoder& encoder_;
  Result<void, WclError> result_ = Ok();
};

// The pass on one processor: reading, splitting, parsing and encoding take
// turns on the caller's thread, each step on a few lines (kSplitBytes)
// while the last step's data is still in the cache, instead of four threads
// taking turns on one core. The text comes from zlib (which passes a plain
// file through) in the chunks the reader thread cuts, so a log that grows or
// shrinks while it is read is read as far as it goes, as on several cores.
// With `encode_aside` (two processors) the blocks of rows are encoded on a
// thread of their own, the rest stays on the caller's.
Result<Pass, WclError> one_pass_here(gzFile file,
                                     const std::optional<std::vector<uint32_t>>& fight_ids,
                                     std::FILE* out, const StreamOptions& options,
                                     const LateChanges* known, bool encode_aside) {
  auto writer = EventTableWriter::open();
  if (!writer) return Err(writer.error());
  Encoder encoder(*writer, out, fight_ids);
  EncodingSink here(encoder);
  Pipe<Block> full_blocks(kBlocksInFlight), empty_blocks(kBlocksInFlight + 3);
  BlockPipe aside(full_blocks, empty_blocks);
  SliceParser parser(encode_aside ? static_cast<RowSink*>(&aside) : &here, options.block_rows,
                     known);
  Result<void, WclError> encoded = Ok();
  std::exception_ptr failure;
  std::atomic<bool> stopped{false};  // the encoder failed or threw
  std::thread encoding;
  if (encode_aside)
    encoding = std::thread([&] {
      try {
        encoded = encoder.run(full_blocks, empty_blocks);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!encoded || failure) {
        stopped.store(true, std::memory_order_relaxed);
        full_blocks.stop();
      }
    });
  // Ends the encoder thread (when there is one) before the pass returns.
  struct Join {
    std::thread& t;
    Pipe<Block>& blocks;
    ~Join() {
      if (!t.joinable()) return;
      blocks.close();
      t.join();
    }
  } join{encoding, full_blocks};
  auto going = [&] { return here.result() && !stopped.load(std::memory_order_relaxed); };
  SplitLines split;
  // Complete lines split and parsed a few at a time, so that their fields
  // are still in the cache when they are parsed.
  auto parse_lines = [&](const char* text, size_t size) {
    for (size_t from = 0; from < size;) {
      const char* p = text + from;
      size_t take = size - from;
      if (take > kSplitBytes) {
        const void* nl = memrchr(p, '\n', kSplitBytes);
        if (nl == nullptr) nl = std::memchr(p + kSplitBytes, '\n', take - kSplitBytes);
        take = size_t(static_cast<const char*>(nl) - p) + 1;
      }
      split_lines(std::string_view(p, take), false, split);
      parser.split(split);
      from += take;
    }
  };
  auto parse_last = [&](std::string_view rest) {
    split_lines(rest, true, split);
    parser.split(split);
  };
  const size_t read_bytes = std::max<size_t>(options.read_bytes, 1);
  Chunk c;
  std::string tail;
  for (bool at_end = false; !at_end && going();) {
    const std::optional<size_t> cut = read_lines(file, read_bytes, c, tail, at_end);
    if (!cut) return Err(WclError{WclError::Kind::Io, "read"});
    parse_lines(c.data.get(), *cut);
    if (at_end) parse_last(tail);
  }
  Pass pass;
  if (going()) pass.state = parser.finish("");
  if (encoding.joinable()) {
    full_blocks.close();
    encoding.join();
    if (failure) std::rethrow_exception(failure);
    if (!encoded) return Err(encoded.error());
  }
  if (!here.result()) return Err(here.result().error());
  if (auto r = encoder.close(); !r) return Err(r.error());
  pass.counts = std::move(encoder.counts());
  pass.replay = parser.replay_needed();
  pass.late = parser.late();
  return pass;
}

Result<Pass, WclError> one_pass(const std::string& log_path,
                                const std::optional<std::vector<uint32_t>>& fight_ids,
                                std::FILE* out, const StreamOptions& options,
                                const LateChanges* known) {
  gzFile file = gzopen(log_path.c_str(), "rb");  // plain files are read unchanged
  if (file == nullptr) return Err(WclError{WclError::Kind::Io, "read"});
  struct Close {
    gzFile f;
    ~Close() { gzclose(f); }
  } close{file};
  const int cpus = int(usable_processors());
  if (cpus <= 2) {
    gzbuffer(file, 1u << 17);
    return one_pass_here(file, fight_ids, out, options, known, cpus == 2);
  }
  // Reads of a chunk at least twice zlib's buffer go straight into the
  // chunk (inflated there, or copied by the system from a plain file), so
  // the text is first written on the processor that splits it.
  gzbuffer(file, 1u << 14);
  auto writer = EventTableWriter::open(encoder_count(cpus));
  if (!writer) return Err(writer.error());
  const unsigned splitters = splitter_count(cpus);
  TurnReader reader(file, std::min(options.read_bytes, kSplitBytes));
  ChunkOrder chunks(splitters);
  Pipe<Block> full_blocks(kBlocksInFlight), empty_blocks(kBlocksInFlight + 3);
  // An exception on any thread stops them all; the first is raised again
  // here once they are joined.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto stop_all = [&] {
    chunks.stop();
    full_blocks.stop();
  };
  auto failed = [&] {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
    stop_all();
  };
  BlockPipe sink(full_blocks, empty_blocks);
  SliceParser parser(&sink, options.block_rows, known);
  // The advanced block length the splitters decode with: the parser's, or
  // a version line's a splitter saw.
  std::atomic<uint8_t> block_hint{parser.block_length()};
  std::vector<std::thread> splitting;
  splitting.reserve(splitters);
  Encoder encoder(*writer, out, fight_ids);
  Result<void, WclError> encoded = Ok();
  // Without a thread for the encoder (none could be started, and nothing
  // is read yet) the pass runs on this thread alone.
  std::thread encoding;
  try {
    encoding = std::thread([&] {
      try {
        encoded = encoder.run(full_blocks, empty_blocks);
      } catch (...) {
        failed();
      }
      if (!encoded) stop_all();  // nothing more is taken: the parser and the splitters stop
    });
  } catch (const std::exception&) {
    gzbuffer(file, 1u << 17);
    return one_pass_here(file, fight_ids, out, options, known, false);
  }
  // Fewer splitters when no more can be started: the parser splits the
  // chunks none takes.
  for (unsigned i = 0; i < splitters; ++i) {
    try {
      splitting.emplace_back([&, i] {
        try {
          while (Chunk* c = chunks.take_free(i)) {
            if (!reader.read(*c)) {
              if (reader.failed()) chunks.stop();  // the parser waits for no more
              return;
            }
            split_chunk(*c, block_hint);
            chunks.put(c);
          }
        } catch (...) {
          failed();
        }
      });
    } catch (const std::exception&) {
      break;
    }
  }
  Pass pass;
  bool parsed = false;  // up to the file's end
  // While the next chunk is not split yet, the parser reads and splits one
  // of its own (which it parses later on the processor that split it)
  // instead of waiting for a splitter that may be slow to run.
  auto next = [&]() -> Chunk* {
    for (;;) {
      if (Chunk* c = chunks.next(false)) return c;
      Chunk* own = chunks.take_free(splitters, false);
      if (own == nullptr) return chunks.next();
      if (!reader.read(*own)) {
        chunks.give_back(own);
        if (reader.failed()) chunks.stop();
        return chunks.next();
      }
      split_chunk(*own, block_hint);
      chunks.put(own);
    }
  };
  try {
    while (Chunk* c = next()) {
      parser.split(c->split);
      if (c->last) parser.split(c->rest);
      block_hint.store(parser.block_length(), std::memory_order_relaxed);
      parsed = c->last;
      chunks.give_back(c);
      if (parsed) break;
    }
  } catch (...) {
    failed();
  }
  // Splitters waiting for a chunk end.
  chunks.stop();
  for (std::thread& t : splitting) t.join();
  try {
    if (!failure && parsed) pass.state = parser.finish("");
  } catch (...) {
    failed();
  }
  full_blocks.close();
  encoding.join();
  if (failure) std::rethrow_exception(failure);
  if (reader.failed()) return Err(WclError{WclError::Kind::Io, "read"});
  if (!encoded) return Err(encoded.error());
  if (auto r = encoder.close(); !r) return Err(r.error());
  pass.counts = std::move(encoder.counts());
  pass.replay = parser.replay_needed();
  pass.late = parser.late();
  return pass;
}

}  // namespace

Result<StreamResult, WclError> convert_log_file(
    const std::string& log_path, const std::optional<std::vector<uint32_t>>& fight_ids,
    const std::string& parquet_path, const std::string& document_path,
    const StreamOptions& options) {
  namespace fs = std::filesystem;
  const std::string parquet_part = parquet_path + ".part";
  const std::string document_part = document_path + ".part";
  auto fail = [&](WclError e) -> Result<StreamResult, WclError> {
    std::error_code ec;
    fs::remove(parquet_part, ec);
    fs::remove(document_part, ec);
    return Err(std::move(e));
  };
  StreamResult result;
  LateChanges known;
  Pass pass;
  for (;;) {
    std::FILE* out = std::fopen(parquet_part.c_str(), "wb");
    if (out == nullptr) return fail(WclError{WclError::Kind::Io, "write"});
    auto p = [&] {
      try {
        return one_pass(log_path, fight_ids, out, options, result.passes > 1 ? &known : nullptr);
      } catch (...) {
        std::fclose(out);
        std::error_code ec;
        fs::remove(parquet_part, ec);
        throw;
      }
    }();
    const bool closed = std::fclose(out) == 0;
    if (!p) return fail(p.error());
    if (!closed) return fail(WclError{WclError::Kind::Io, "write"});
    pass = std::move(*p);
    if (!pass.replay) break;
    known.absorbed.insert(pass.late.absorbed.begin(), pass.late.absorbed.end());
    known.unsorted_fights.insert(pass.late.unsorted_fights.begin(),
                                 pass.late.unsorted_fights.end());
    ++result.passes;
  }
  std::vector<uint32_t> ids;
  if (fight_ids) {
    ids = *fight_ids;
  } else {
    for (const WclFight& f : pass.state.fights) ids.push_back(f.fight_id);
  }
  result.tables = take_fight_tables(std::move(pass.state), ids);
  {
    std::FILE* out = std::fopen(document_part.c_str(), "wb");
    if (out == nullptr) return fail(WclError{WclError::Kind::Io, "write"});
    WclError error;
    // The texts of the long lists side by side on a few processors.
    const unsigned threads = std::clamp(usable_processors(), 1u, 4u);
    bool written = write_log_tables(result.tables, out, error, threads);
    if (std::fclose(out) != 0 && written) {
      written = false;
      error = WclError{WclError::Kind::Io, "write"};
    }
    if (!written) return fail(error);
  }
  std::error_code ec;
  fs::rename(parquet_part, parquet_path, ec);
  if (ec) return fail(WclError{WclError::Kind::Io, "write"});
  fs::rename(document_part, document_path, ec);
  if (ec) {
    fs::remove(parquet_path, ec);
    return fail(WclError{WclError::Kind::Io, "write"});
  }
  // Rows per chosen fight, in fight order (none for a fight without rows).
  for (const WclFight& f : result.tables.fights) {
    size_t rows = 0;
    for (const auto& [id, n] : pass.counts)
      if (id == f.fight_id) rows += n;
    result.rows.emplace_back(f.fight_id, rows);
  }
  return result;
}

}  // namespace dl::wcl
