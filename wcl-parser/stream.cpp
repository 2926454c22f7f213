#include "wcl-parser/stream.hpp"

#include <sched.h>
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

// Complete lines of the file (the last chunk: the piece after the last line
// feed).
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t capacity = 0, size = 0;
  bool last = false;
  // Its lines split, by a splitter thread; `split` is read once `done` is set.
  SplitLines split;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;  // its split threw
  // Split and decoded, assuming the block length of `hint`, which it
  // updates when its lines change it (a guess only: the parser checks).
  void split_now(std::atomic<uint8_t>& hint) {
    const uint8_t block = hint.load(std::memory_order_relaxed);
    split_lines(std::string_view(data.get(), size), last, split, {.on = true, .block = block});
    if (split.block_after != block) hint.store(split.block_after, std::memory_order_relaxed);
    mark_done();
  }
  void mark_done(bool failure = false) {
    std::lock_guard lock(mutex);
    failed = failure;
    done = true;
    cv.notify_all();  // under the lock: the chunk may be reused once it is seen
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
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
constexpr size_t kChunksInFlight = 2;
constexpr size_t kBlocksInFlight = 3;

// Reads the file into chunks cut after a line feed.
class Reader {
 public:
  using Ptr = std::unique_ptr<Chunk>;
  Reader(gzFile file, size_t read_bytes, Pipe<Ptr>& full, Pipe<Chunk*>& work, Pipe<Ptr>& empty)
      : file_(file),
        read_bytes_(std::max<size_t>(read_bytes, 1)),
        full_(full),
        work_(work),
        empty_(empty) {}

  // False on a read error.
  bool run() {
    std::string tail;
    for (;;) {
      Ptr p = empty_.try_pop().value_or(nullptr);
      if (!p) p = std::make_unique<Chunk>();
      Chunk& c = *p;
      c.last = false;
      c.done = false;
      c.failed = false;
      bool at_end = false;
      const std::optional<size_t> cut = read_lines(file_, read_bytes_, c, tail, at_end);
      if (!cut) return false;
      c.size = *cut;
      if (c.size != 0 && !hand_on(std::move(p))) return true;
      if (at_end) {
        auto last = std::make_unique<Chunk>();
        last->reserve(tail.size() + 1);
        std::memcpy(last->data.get(), tail.data(), tail.size());
        last->size = tail.size();
        last->last = true;
        hand_on(std::move(last));
        return true;
      }
    }
  }

 private:
  // To the splitters and, in order, to the parser.
  bool hand_on(Ptr p) {
    Chunk* c = p.get();
    return full_.push(std::move(p)) && work_.push(c);
  }

  gzFile file_;
  size_t read_bytes_;
  Pipe<Ptr>& full_;
  Pipe<Chunk*>& work_;
  Pipe<Ptr>& empty_;
};

// The processors the process may run on.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Threads that split lines: one fewer than the processors the process may
// run on, at least one. Splitting is about half the work, and the reader,
// parser and encoder each need a processor only part of the time, so they
// share the last one with the splitters.
unsigned splitter_count() { return unsigned(std::clamp(usable_cpus() - 1, 1, 6)); }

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
  gzbuffer(file, 1u << 17);
  if (const int cpus = usable_cpus(); cpus <= 2) {
    struct Close {
      gzFile f;
      ~Close() { gzclose(f); }
    } close{file};
    return one_pass_here(file, fight_ids, out, options, known, cpus == 2);
  }
  auto writer = EventTableWriter::open();
  if (!writer) {
    gzclose(file);
    return Err(writer.error());
  }
  const unsigned splitters = splitter_count();
  const size_t in_flight = kChunksInFlight + splitters;
  Pipe<Reader::Ptr> full_chunks(in_flight), empty_chunks(in_flight + 2);
  Pipe<Chunk*> work(in_flight);
  Pipe<Block> full_blocks(kBlocksInFlight), empty_blocks(kBlocksInFlight + 3);
  bool read_ok = true;
  // An exception on any thread stops them all; the first is raised again
  // here once they are joined.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto stop_all = [&] {
    full_chunks.stop();
    work.stop();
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
  std::thread reader([&] {
    try {
      read_ok = Reader(file, options.read_bytes, full_chunks, work, empty_chunks).run();
    } catch (...) {
      failed();
    }
    full_chunks.close();
    work.close();
  });
  std::vector<std::thread> splitting;
  for (unsigned i = 0; i < splitters; ++i)
    splitting.emplace_back([&] {
      while (auto c = work.pop()) {
        try {
          (*c)->split_now(block_hint);
        } catch (...) {
          failed();
          (*c)->mark_done(true);  // the parser waiting for it sees the failure
        }
      }
    });
  Encoder encoder(*writer, out, fight_ids);
  Result<void, WclError> encoded = Ok();
  std::thread encoding([&] {
    try {
      encoded = encoder.run(full_blocks, empty_blocks);
    } catch (...) {
      failed();
    }
    if (!encoded) stop_all();  // nothing more is taken: the parser and the reader stop
  });
  Pass pass;
  try {
    while (auto c = full_chunks.pop()) {
      (*c)->wait();
      if ((*c)->failed) break;
      parser.split((*c)->split);
      block_hint.store(parser.block_length(), std::memory_order_relaxed);
      empty_chunks.offer(std::move(*c));
    }
  } catch (...) {
    failed();
  }
  // A reader still waiting for room ends; splitters finish what they hold.
  full_chunks.stop();
  work.stop();
  reader.join();
  for (std::thread& t : splitting) t.join();
  try {
    if (!failure) pass.state = parser.finish("");
  } catch (...) {
    failed();
  }
  full_blocks.close();
  encoding.join();
  if (failure) {
    gzclose(file);
    std::rethrow_exception(failure);
  }
  gzclose(file);
  if (!read_ok) return Err(WclError{WclError::Kind::Io, "read"});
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
    const unsigned threads = unsigned(std::clamp(usable_cpus(), 1, 4));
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
