#include "wcl-parser/output.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "columnar/arrow.hpp"
#include "columnar/parquet_writer.hpp"
#include "json/quote.hpp"
#include "json/write.hpp"

namespace dl::wcl {

namespace col = dl::columnar;

std::string_view unit_type_text(UnitType type) {
  switch (type) {
    case UnitType::player:
      return "player";
    case UnitType::pet:
      return "pet";
    case UnitType::creature:
      return "creature";
    case UnitType::other:
      return "other";
  }
  return "other";
}

std::string_view fight_kind_text(FightKind kind) {
  switch (kind) {
    case FightKind::raid:
      return "raid";
    case FightKind::mythic_plus:
      return "mythic_plus";
    case FightKind::trash:
      return "trash";
  }
  return "raid";
}

std::string WclError::display() const {
  switch (kind) {
    case Kind::Parquet:
      return "parquet: " + message;
    case Kind::Json:
      return "json: " + message;
    case Kind::Io:
      return "io: " + message;
  }
  return message;
}

namespace {

struct FightWindow {
  int64_t start_ms;
  int64_t end_ms;
};

WclError parquet_error(std::string_view step, const col::Error& e) {
  return WclError{WclError::Kind::Parquet, std::string(step) + e.message};
}

// One fixed-width column of a row group being filled in place; without
// `on`, a column left alone (another thread fills it).
template <typename T, bool on = true>
class Column {
 public:
  Column(col::Array& a, size_t rows, bool nullable = true) {
    if constexpr (on) values_ = a.begin_fill(rows, nullable ? &valid_ : nullptr);
  }
  void set(size_t i, T v) {
    if constexpr (!on) {
      return;
    } else if constexpr (std::is_same_v<T, bool>) {
      values_[i] = v ? 1 : 0;
    } else {
      std::memcpy(values_ + i * sizeof(T), &v, sizeof(T));
    }
  }
  // Without a branch: the value's bits, cleared when there is none.
  void put(size_t i, const Opt<T>& v) {
    if constexpr (!on) return;
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint8_t>>;
    // Both read before the stores, which could otherwise change the row.
    const bool has = v.has;
    Bits bits;
    std::memcpy(&bits, &v.v, sizeof(T));
    bits &= Bits(0) - Bits(has);
    std::memcpy(values_ + i * sizeof(T), &bits, sizeof(T));
    valid_[i] = uint8_t(has);
  }

 private:
  uint8_t* valid_ = nullptr;
  uint8_t* values_ = nullptr;
};

// A text of the rows as Array::fill_texts takes it (no data for none).
std::string_view text_of(const OptText& v) {
  return v ? std::string_view(v.p, v.n) : std::string_view();
}

}  // namespace

namespace {

// The selection; without its event rows when `with_events` is false.
WclParser select_tables(const WclParser& state, const std::vector<uint32_t>& fight_ids,
                        bool with_events) {
  std::unordered_set<uint32_t> chosen(fight_ids.begin(), fight_ids.end());
  std::vector<FightWindow> windows;
  for (const WclFight& f : state.fights)
    if (chosen.count(f.fight_id))
      windows.push_back({f.start_ms, f.end_ms.value_or(std::numeric_limits<int64_t>::max())});
  WclParser out;
  out.meta = state.meta;
  out.actors = state.actors;
  out.spell_names = state.spell_names;
  out.texts = state.texts;
  for (const WclFight& f : state.fights)
    if (chosen.count(f.fight_id)) out.fights.push_back(f);
  if (with_events)
    for (const WclEvent& e : state.events)
      if (chosen.count(e.fight_id)) out.events.push_back(e);
  for (const WclDeath& d : state.deaths)
    if (chosen.count(d.fight_id)) out.deaths.push_back(d);
  for (const WclParse& p : state.parses)
    if (chosen.count(p.fight_id)) out.parses.push_back(p);
  auto overlaps = [&](int64_t start, std::optional<int64_t> end, int64_t lead) {
    for (const FightWindow& w : windows) {
      // Saturating: a lead before the smallest time keeps everything.
      int64_t from = w.start_ms < std::numeric_limits<int64_t>::min() + lead
                         ? std::numeric_limits<int64_t>::min()
                         : w.start_ms - lead;
      if (start <= w.end_ms && (!end || *end >= from)) return true;
    }
    return false;
  };
  for (const WclAura& a : state.auras)
    if (overlaps(a.start_ms, a.end_ms, 0)) out.auras.push_back(a);
  for (const WclCast& c : state.casts)
    if (overlaps(c.start_ms, c.end_ms, 20'000)) out.casts.push_back(c);
  for (const WclCooldown& c : state.cooldowns)
    if (overlaps(c.start_ms, c.end_ms, 0)) out.cooldowns.push_back(c);
  return out;
}

}  // namespace

WclParser select_fight_tables(const WclParser& state, const std::vector<uint32_t>& fight_ids) {
  return select_tables(state, fight_ids, true);
}

namespace {

// Rows picked out of the state by pointer, so the selection need not copy them.
struct RowRefs {
  std::vector<const WclEvent*> rows;
  size_t size() const { return rows.size(); }
  const WclEvent& operator[](size_t i) const { return *rows[i]; }
};

constexpr size_t kPieceRows = 1024;

const std::vector<col::Field>& event_fields() {
  using T = col::Type;
  static const std::vector<col::Field> kFields = {
      {"fight_id", T::UInt32, false},
      {"t_ms", T::UInt32, false},
      {"event_type", T::Utf8, false},
      {"source_actor_id", T::UInt32, false},
      {"dest_actor_id", T::UInt32, false},
      {"spell_id", T::UInt32, true},
      {"amount", T::Int64, true},
      {"overhealing", T::Int64, true},
      {"overkill", T::Int32, true},
      {"absorbed", T::Int64, true},
      {"resisted", T::Int64, true},
      {"blocked", T::Int64, true},
      {"critical", T::Boolean, true},
      {"miss_type", T::Utf8, true},
      {"school", T::UInt8, true},
      {"aura_type", T::Utf8, true},
      {"stacks", T::UInt32, true},
      {"power_type", T::Int32, true},
      {"over_energize", T::Int64, true},
      {"adv_power_type", T::Int32, true},
      {"adv_power_current", T::Int64, true},
      {"adv_actor_id", T::UInt32, true},
      {"extra_spell_id", T::UInt32, true},
      {"fail_reason", T::Utf8, true},
      {"ability_hint", T::Utf8, true},
      {"environmental_type", T::Utf8, true},
      {"ui_map_id", T::UInt32, true},
      {"pos_x", T::Float32, true},
      {"pos_y", T::Float32, true},
      {"facing", T::Float32, true},
      {"is_off_hand", T::Boolean, true},
      {"current_hp", T::Int64, true},
      {"max_hp", T::Int64, true},
      {"support_actor_id", T::UInt32, true},
      {"absorb_caster_id", T::UInt32, true},
      {"shield_spell_id", T::UInt32, true},
      {"raw_amount", T::Int64, true},
      {"source_marker", T::UInt8, true},
      {"dest_marker", T::UInt8, true},
  };
  return kFields;
}

constexpr size_t kColumns = 39;

// Rows [from, from + m) of `rows` into rows [0, m) of the batch's reused
// columns [first, last) (the others are left alone): fixed-width values are
// written straight into the column buffers, texts a column at a time.
template <size_t first = 0, size_t last = kColumns, typename Rows>
bool fill(col::RecordBatch& batch, const Rows& rows, size_t from, size_t m) {
  using T = col::Type;
  std::vector<col::Array>& cols = batch.columns;
  constexpr auto in = [](size_t k) { return k >= first && k < last; };
  Column<uint32_t, in(0)> fight(cols[0], m, false);
  Column<uint32_t, in(1)> t_ms(cols[1], m, false);
  Column<uint32_t, in(3)> src(cols[3], m, false);
  Column<uint32_t, in(4)> dst(cols[4], m, false);
  Column<uint32_t, in(5)> spell(cols[5], m);
  Column<int64_t, in(6)> amount(cols[6], m);
  Column<int64_t, in(7)> overhealing(cols[7], m);
  Column<int32_t, in(8)> overkill(cols[8], m);
  Column<int64_t, in(9)> absorbed(cols[9], m);
  Column<int64_t, in(10)> resisted(cols[10], m);
  Column<int64_t, in(11)> blocked(cols[11], m);
  Column<bool, in(12)> critical(cols[12], m);
  Column<uint8_t, in(14)> school(cols[14], m);
  Column<uint32_t, in(16)> stacks(cols[16], m);
  Column<int32_t, in(17)> power_type(cols[17], m);
  Column<int64_t, in(18)> over_energize(cols[18], m);
  Column<int32_t, in(19)> adv_power_type(cols[19], m);
  Column<int64_t, in(20)> adv_power_current(cols[20], m);
  Column<uint32_t, in(21)> adv_actor(cols[21], m);
  Column<uint32_t, in(22)> extra_spell(cols[22], m);
  Column<uint32_t, in(26)> ui_map(cols[26], m);
  Column<float, in(27)> pos_x(cols[27], m);
  Column<float, in(28)> pos_y(cols[28], m);
  Column<float, in(29)> facing(cols[29], m);
  Column<bool, in(30)> is_off_hand(cols[30], m);
  Column<int64_t, in(31)> current_hp(cols[31], m);
  Column<int64_t, in(32)> max_hp(cols[32], m);
  Column<uint32_t, in(33)> support(cols[33], m);
  Column<uint32_t, in(34)> absorb_caster(cols[34], m);
  Column<uint32_t, in(35)> shield(cols[35], m);
  Column<int64_t, in(36)> raw_amount(cols[36], m);
  Column<uint8_t, in(37)> source_marker(cols[37], m);
  Column<uint8_t, in(38)> dest_marker(cols[38], m);
  for (size_t i = 0; i < m; ++i) {
    const WclEvent& r = rows[from + i];
    fight.set(i, r.fight_id);
    t_ms.set(i, r.t_ms);
    src.set(i, r.source_actor_id);
    dst.set(i, r.dest_actor_id);
    spell.put(i, r.spell_id);
    amount.put(i, r.amount);
    overhealing.put(i, r.overhealing);
    overkill.put(i, r.overkill);
    absorbed.put(i, r.absorbed);
    resisted.put(i, r.resisted);
    blocked.put(i, r.blocked);
    critical.put(i, r.critical);
    school.put(i, r.school);
    stacks.put(i, r.stacks);
    power_type.put(i, r.power_type);
    over_energize.put(i, r.over_energize);
    adv_power_type.put(i, r.adv_power_type);
    adv_power_current.put(i, r.adv_power_current);
    adv_actor.put(i, r.adv_actor_id);
    extra_spell.put(i, r.extra_spell_id);
    ui_map.put(i, r.ui_map_id);
    pos_x.put(i, r.pos_x);
    pos_y.put(i, r.pos_y);
    facing.put(i, r.facing);
    is_off_hand.put(i, r.is_off_hand);
    current_hp.put(i, r.current_hp);
    max_hp.put(i, r.max_hp);
    support.put(i, r.support_actor_id);
    absorb_caster.put(i, r.absorb_caster_id);
    shield.put(i, r.shield_spell_id);
    raw_amount.put(i, r.raw_amount);
    source_marker.put(i, r.source_marker);
    dest_marker.put(i, r.dest_marker);
  }
  for (size_t k = first; k < last; ++k)
    if (cols[k].type() != T::Utf8) cols[k].end_fill();
  // The texts a column at a time; the row's name is never absent.
  bool text_ok = !in(2) || cols[2].fill_texts(m, [&](size_t i) {
    const std::string_view t = rows[from + i].event_type;
    return t.data() != nullptr ? t : std::string_view("");
  });
  const std::pair<size_t, OptText WclEvent::*> texts[] = {
      {13, &WclEvent::miss_type},          {15, &WclEvent::aura_type},
      {23, &WclEvent::fail_reason},        {24, &WclEvent::ability_hint},
      {25, &WclEvent::environmental_type},
  };
  for (const auto& [k, member] : texts)
    if (in(k))
      text_ok = text_ok &&
                cols[k].fill_texts(m, [&](size_t i) { return text_of(rows[from + i].*member); });
  if (!text_ok) return false;
  batch.num_rows = m;
  return true;
}

WclError text_range_error() {
  return parquet_error("record batch: ", {"text column passes the 32-bit offset range"});
}

// The columns of the threads that write them side by side, [bounds[t],
// bounds[t + 1]) for thread t: split where the encoding of a raid log's
// rows costs about as much on either side.
constexpr size_t kTwoThreads[] = {0, 18, kColumns};
constexpr size_t kThreeThreads[] = {0, 8, 24, kColumns};

using FillColumns = bool (*)(col::RecordBatch&, const WclEvent* const&, size_t, size_t);

// Thread t's fill of its columns, when `threads` write them.
FillColumns fill_of(unsigned threads, unsigned t) {
  static constexpr FillColumns kTwo[] = {fill<kTwoThreads[0], kTwoThreads[1], const WclEvent*>,
                                         fill<kTwoThreads[1], kTwoThreads[2], const WclEvent*>};
  static constexpr FillColumns kThree[] = {
      fill<kThreeThreads[0], kThreeThreads[1], const WclEvent*>,
      fill<kThreeThreads[1], kThreeThreads[2], const WclEvent*>,
      fill<kThreeThreads[2], kThreeThreads[3], const WclEvent*>};
  return threads == 2 ? kTwo[t] : kThree[t];
}

// Threads that take turns of work side by side: run(job) calls job(t) for
// every part t, returning once all are done, and raises the first
// exception of a part again. The caller's thread takes parts too, every one
// that no other thread has taken when it is done with its own: a thread
// slow to wake (on a busy machine) holds no one up, nor one that could
// not be started.
class ColumnTeam {
 public:
  explicit ColumnTeam(unsigned parts) : parts_(parts), failures_(parts) {
    threads_.reserve(parts);
    for (unsigned t = 1; t < parts; ++t) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::exception&) {
        break;  // the caller's thread takes the parts of the rest
      }
    }
  }
  ~ColumnTeam() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ColumnTeam(const ColumnTeam&) = delete;
  ColumnTeam& operator=(const ColumnTeam&) = delete;

  void run(const std::function<void(unsigned)>& job) {
    uint32_t round;
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      done_parts_ = 0;
      round = ++round_;
      claims_.store(uint64_t(round) << 32, std::memory_order_release);
    }
    start_.notify_all();
    unsigned done = 0;
    for (unsigned t; claim(round, t);) {
      part(job, t);
      ++done;
    }
    std::unique_lock lock(mutex_);
    done_parts_ += done;
    finished_.wait(lock, [&] { return done_parts_ == parts_; });
    job_ = nullptr;
    for (std::exception_ptr& f : failures_)
      if (f) std::rethrow_exception(std::exchange(f, nullptr));
  }

 private:
  // The next part of round `round` not yet taken, into `t`; false when none.
  bool claim(uint32_t round, unsigned& t) {
    uint64_t seen = claims_.load(std::memory_order_acquire);
    for (;;) {
      if (uint32_t(seen >> 32) != round || uint32_t(seen) >= parts_) return false;
      if (claims_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) {
        t = unsigned(uint32_t(seen));
        return true;
      }
    }
  }
  void part(const std::function<void(unsigned)>& job, unsigned t) {
    try {
      job(t);
    } catch (...) {
      failures_[t] = std::current_exception();
    }
  }
  void serve() {
    uint32_t seen = 0;
    for (;;) {
      const std::function<void(unsigned)>* job;
      uint32_t round;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return ending_ || round_ != seen; });
        if (ending_) return;
        seen = round = round_;
        job = job_;
      }
      unsigned done = 0;
      for (unsigned t; claim(round, t);) {
        part(*job, t);
        ++done;
      }
      if (done == 0) continue;  // the round was over, or others took its parts
      std::lock_guard lock(mutex_);
      done_parts_ += done;
      if (done_parts_ == parts_) finished_.notify_one();
    }
  }

  const unsigned parts_;
  std::mutex mutex_;
  std::condition_variable start_, finished_;
  const std::function<void(unsigned)>* job_ = nullptr;  // guarded by mutex_, as are:
  uint32_t round_ = 0;
  unsigned done_parts_ = 0;
  bool ending_ = false;
  // The round and the parts taken of it (round << 32 | parts taken).
  std::atomic<uint64_t> claims_{0};
  std::vector<std::exception_ptr> failures_;  // by part, written by the part's thread
  std::vector<std::thread> threads_;
};

}  // namespace

struct EventTableWriter::Impl {
  col::ParquetWriter writer;
  col::RecordBatch batch;
  std::optional<uint32_t> fight;  // of the open run of rows
  // With threads writing the columns side by side: the team, each
  // member's batch and the first row of the piece it holds.
  std::unique_ptr<ColumnTeam> team;
  std::vector<col::RecordBatch> member_batches;
  std::vector<size_t> held;

  // Rows [from, to) of one fight, a piece at a time.
  template <typename Rows>
  Result<void, WclError> write_run(const Rows& rows, size_t from, size_t to) {
    if (fight && *fight != rows[from].fight_id) {
      if (auto s = flush(); !s) return s;
    }
    fight = rows[from].fight_id;
    for (; from < to; from += kPieceRows) {
      const size_t m = std::min(to - from, kPieceRows);
      if (!fill(batch, rows, from, m)) return Err(text_range_error());
      if (auto s = writer.write(batch, 0, m); !s) return Err(parquet_error("write: ", s.error()));
    }
    return Ok();
  }

  // The same pieces with the team, each member filling and writing its
  // columns, in turns that end where the open row group fills.
  Result<void, WclError> write_run_side_by_side(const WclEvent* rows, size_t from, size_t to) {
    if (fight && *fight != rows[from].fight_id) {
      if (auto s = flush(); !s) return s;
    }
    fight = rows[from].fight_id;
    const unsigned members = unsigned(member_batches.size());
    const size_t* bounds = members == 2 ? kTwoThreads : kThreeThreads;
    std::fill(held.begin(), held.end(), SIZE_MAX);
    std::vector<std::optional<WclError>> errors(members);
    for (size_t at = from; at < to;) {
      const size_t room = writer.open_room();
      const size_t end = std::min(to, at + room);
      const bool fills = end - at == room;
      team->run([&](unsigned t) {
        col::RecordBatch& mine = member_batches[t];
        for (size_t piece = from + (at - from) / kPieceRows * kPieceRows; piece < end;
             piece += kPieceRows) {
          const size_t m = std::min(to - piece, kPieceRows);
          if (held[t] != piece) {
            if (!fill_of(members, t)(mine, rows, piece, m)) {
              errors[t] = text_range_error();
              return;
            }
            held[t] = piece;
          }
          const size_t lo = std::max(at, piece), hi = std::min(end, piece + m);
          if (auto s = writer.write_columns(mine, lo - piece, hi - lo, bounds[t], bounds[t + 1]);
              !s) {
            errors[t] = parquet_error("write: ", s.error());
            return;
          }
        }
        if (fills) writer.finish_columns(bounds[t], bounds[t + 1]);
      });
      for (std::optional<WclError>& e : errors)
        if (e) return Err(std::move(*e));
      if (auto s = writer.end_rows(end - at); !s) return Err(parquet_error("write: ", s.error()));
      at = end;
    }
    return Ok();
  }

  // The open pages taken into the row group by the team, the work of
  // closing it side by side.
  void finish_columns() {
    if (!team) return;
    const unsigned members = unsigned(member_batches.size());
    const size_t* bounds = members == 2 ? kTwoThreads : kThreeThreads;
    team->run([&](unsigned t) { writer.finish_columns(bounds[t], bounds[t + 1]); });
  }

  Result<void, WclError> flush() {
    finish_columns();
    if (auto s = writer.flush(); !s) return Err(parquet_error("flush: ", s.error()));
    return Ok();
  }

  template <typename Rows>
  Result<void, WclError> add(const Rows& rows, size_t n) {
    for (size_t start = 0; start < n;) {
      size_t end = start + 1;
      while (end < n && rows[end].fight_id == rows[start].fight_id) ++end;
      Result<void, WclError> r = Ok();
      if constexpr (std::is_same_v<Rows, const WclEvent*>) {
        r = team ? write_run_side_by_side(rows, start, end) : write_run(rows, start, end);
      } else {
        r = write_run(rows, start, end);
      }
      if (!r) return r;
      start = end;
    }
    return Ok();
  }
};

EventTableWriter::EventTableWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventTableWriter::EventTableWriter(EventTableWriter&&) noexcept = default;
EventTableWriter& EventTableWriter::operator=(EventTableWriter&&) noexcept = default;
EventTableWriter::~EventTableWriter() = default;

Result<EventTableWriter, WclError> EventTableWriter::open(unsigned threads) {
  using T = col::Type;
  const std::vector<col::Field>& fields = event_fields();
  col::Schema schema;
  schema.fields = fields;
  schema.metadata = {{kPackageVersionKey, kPackageVersion}};
  col::WriterProperties props;
  props.compression = col::Compression::Snappy;
  props.statistics = true;
  props.max_row_group_rows = 65'536;
  // Columns are filled kPieceRows rows at a time and reused: the whole table
  // is never held twice and a piece stays in the cache while the writer takes
  // it. Columns [first, last) get room.
  auto make_batch = [&](size_t first, size_t last) {
    std::vector<col::Array> c;
    c.reserve(fields.size());
    for (size_t k = 0; k < fields.size(); ++k) {
      const col::Field& f = fields[k];
      c.emplace_back(f.type);
      if (k < first || k >= last) continue;
      size_t text = 0;
      if (f.name == "event_type")
        text = 20;
      else if (f.name == "ability_hint")
        text = 3;
      else if (f.type == T::Utf8)
        text = 5;
      c.back().reserve(kPieceRows, kPieceRows * text);
    }
    return col::RecordBatch::make(schema, std::move(c));
  };
  threads = std::clamp(threads, 1u, 3u);
  auto batch = make_batch(0, threads == 1 ? fields.size() : 0);
  if (!batch) return Err(parquet_error("record batch: ", batch.error()));
  auto writer = col::ParquetWriter::open(schema, props);
  if (!writer) return Err(parquet_error("writer init: ", writer.error()));
  auto impl = std::make_unique<Impl>(Impl{std::move(*writer), std::move(*batch), std::nullopt});
  if (threads > 1) {
    const size_t* bounds = threads == 2 ? kTwoThreads : kThreeThreads;
    for (unsigned t = 0; t < threads; ++t) {
      auto mine = make_batch(bounds[t], bounds[t + 1]);
      if (!mine) return Err(parquet_error("record batch: ", mine.error()));
      impl->member_batches.push_back(std::move(*mine));
    }
    impl->held.assign(threads, SIZE_MAX);
    impl->team = std::make_unique<ColumnTeam>(threads);
  }
  return EventTableWriter(std::move(impl));
}

Result<void, WclError> EventTableWriter::add(const WclEvent* rows, size_t n) {
  return impl_->add(rows, n);
}

void EventTableWriter::take_written(std::string& bytes) { impl_->writer.take_written(bytes); }

Result<std::string, WclError> EventTableWriter::close() {
  if (auto s = impl_->flush(); !s) return Err(s.error());
  auto file = impl_->writer.close();
  if (!file) return Err(parquet_error("close: ", file.error()));
  return std::move(*file);
}

namespace {

template <typename Rows>
Result<std::string, WclError> build_columns(const Rows& rows) {
  auto writer = EventTableWriter::open();
  if (!writer) return Err(writer.error());
  if (auto r = writer->impl().add(rows, rows.size()); !r) return Err(r.error());
  return writer->close();
}

}  // namespace

Result<std::string, WclError> build_event_columns(const std::vector<WclEvent>& rows) {
  return build_columns(rows);
}

namespace {

template <typename T>
void opt_u(json::Writer& w, const std::optional<T>& v) {
  if (v)
    w.u64(uint64_t(*v));
  else
    w.null();
}
void opt_i(json::Writer& w, const std::optional<int64_t>& v) {
  if (v)
    w.i64(*v);
  else
    w.null();
}
void opt_b(json::Writer& w, const std::optional<bool>& v) {
  if (v)
    w.boolean(*v);
  else
    w.null();
}
void opt_s(json::Writer& w, const std::optional<std::string>& v) {
  if (v)
    w.string(*v);
  else
    w.null();
}

}  // namespace

namespace {

void actor_json(json::Writer& w, const WclActor& a) {
  w.begin_object();
  w.key("actor_id"), w.u64(a.actor_id);
  w.key("guid"), w.string(a.guid);
  w.key("name"), w.string(a.name);
  w.key("unit_type"), w.string(unit_type_text(a.unit_type));
  w.key("owner_actor_id"), opt_u(w, a.owner_actor_id);
  w.key("npc_id"), opt_u(w, a.npc_id);
  w.key("class"), opt_s(w, a.class_name);
  w.key("spec"), opt_s(w, a.spec);
  const std::pair<const char*, const std::optional<uint32_t>*> stats[] = {
      {"spec_id", &a.spec_id},
      {"ilvl", &a.ilvl},
      {"gear_count", &a.gear_count},
      {"primary_stat", &a.primary_stat},
      {"stamina", &a.stamina},
      {"crit_rating", &a.crit_rating},
      {"speed_rating", &a.speed_rating},
      {"leech_rating", &a.leech_rating},
      {"haste_rating", &a.haste_rating},
      {"avoidance_rating", &a.avoidance_rating},
      {"mastery_rating", &a.mastery_rating},
      {"versatility_rating", &a.versatility_rating},
  };
  for (const auto& [key, value] : stats) w.key(key), opt_u(w, *value);
  w.end_object();
}

void fight_json(json::Writer& w, const WclFight& f) {
  w.begin_object();
  w.key("fight_id"), w.u64(f.fight_id);
  w.key("kind"), w.string(fight_kind_text(f.kind));
  w.key("encounter_name"), opt_s(w, f.encounter_name);
  w.key("encounter_id"), opt_u(w, f.encounter_id);
  w.key("difficulty"), opt_u(w, f.difficulty);
  w.key("group_size"), opt_u(w, f.group_size);
  w.key("success"), opt_b(w, f.success);
  w.key("start_ms"), w.i64(f.start_ms);
  w.key("end_ms"), opt_i(w, f.end_ms);
  w.key("keystone_level"), opt_u(w, f.keystone_level);
  w.key("affixes");
  w.begin_array();
  for (uint32_t affix : f.affixes) w.u64(affix);
  w.end_array();
  w.key("encounters");
  w.begin_array();
  for (const WclEncounter& e : f.encounters) {
    w.begin_object();
    w.key("encounter_id"), w.u64(e.encounter_id);
    w.key("encounter_name"), w.string(e.encounter_name);
    w.key("difficulty"), opt_u(w, e.difficulty);
    w.key("group_size"), opt_u(w, e.group_size);
    w.key("success"), opt_b(w, e.success);
    w.key("start_ms"), w.i64(e.start_ms);
    w.key("end_ms"), opt_i(w, e.end_ms);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void cooldown_json(json::Writer& w, const WclCooldown& c) {
  w.begin_object();
  w.key("spell_id"), w.u64(c.spell_id);
  w.key("caster_id"), w.u64(c.caster_id);
  w.key("start_ms"), w.i64(c.start_ms);
  w.key("end_ms"), w.i64(c.end_ms);
  w.key("approximation"), w.boolean(c.approximation);
  w.end_object();
}

void death_json(json::Writer& w, const WclDeath& d) {
  w.begin_object();
  w.key("fight_id"), w.u64(d.fight_id);
  w.key("t_ms"), w.u64(d.t_ms);
  w.key("victim_id"), w.u64(d.victim_id);
  w.key("event_type"), w.string(d.event_type);
  w.end_object();
}

void parse_json(json::Writer& w, const WclParse& p) {
  w.begin_object();
  w.key("report_id"), w.string(p.report_id);
  w.key("fight_id"), w.u64(p.fight_id);
  w.key("player_guid"), w.string(p.player_guid);
  w.key("spec_id"), opt_u(w, p.spec_id);
  w.key("encounter_id"), opt_u(w, p.encounter_id);
  w.key("difficulty"), opt_u(w, p.difficulty);
  w.key("duration_ms"), opt_i(w, p.duration_ms);
  w.key("damage_done"), w.i64(p.damage_done);
  w.key("healing_done"), w.i64(p.healing_done);
  w.key("deaths"), w.u64(p.deaths);
  w.key("ilvl"), opt_u(w, p.ilvl);
  w.end_object();
}

// Auras and casts are most of the document: their items are written
// straight as text, byte for byte as the writer above would write them,
// through a cursor into room made at the end of the text (cut to what was
// written when it goes).
class TextCursor {
 public:
  TextCursor(std::string& out, size_t most) : out_(out), start_(out.size()) {
    out.resize(start_ + most);
    at_ = out.data() + start_;
  }
  ~TextCursor() { out_.resize(size_t(at_ - out_.data())); }
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  template <size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void number(uint64_t v) { at_ = std::to_chars(at_, at_ + 20, v).ptr; }
  void number(int64_t v) { at_ = std::to_chars(at_, at_ + 20, v).ptr; }
  void number(const std::optional<int64_t>& v) {
    if (v)
      number(*v);
    else
      literal("null");
  }

 private:
  std::string& out_;
  size_t start_;
  char* at_;
};

void aura_text(std::string& out, const WclAura& a) {
  {
    TextCursor c(out, 160);
    c.literal("{\"spell_id\":");
    c.number(uint64_t(a.spell_id));
    c.literal(",\"source_id\":");
    c.number(uint64_t(a.source_id));
    c.literal(",\"target_id\":");
    c.number(uint64_t(a.target_id));
    c.literal(",\"start_ms\":");
    c.number(a.start_ms);
    c.literal(",\"end_ms\":");
    c.number(a.end_ms);
    c.literal(",\"aura_type\":");
  }
  if (a.aura_type)
    json::append_string(out, *a.aura_type);
  else
    out += "null";
  TextCursor c(out, 40);
  c.literal(",\"max_stacks\":");
  c.number(uint64_t(a.max_stacks));
  c.literal("}");
}

void cast_text(std::string& out, const WclCast& c) {
  TextCursor t(out, 140);
  t.literal("{\"spell_id\":");
  t.number(uint64_t(c.spell_id));
  t.literal(",\"caster_id\":");
  t.number(uint64_t(c.caster_id));
  t.literal(",\"start_ms\":");
  t.number(c.start_ms);
  t.literal(",\"end_ms\":");
  t.number(c.end_ms);
  t.literal(",\"success\":");
  if (!c.success)
    t.literal("null");
  else if (*c.success)
    t.literal("true");
  else
    t.literal("false");
  t.literal("}");
}

constexpr size_t kDocumentBatch = 4096;

// The compact document in pieces: each list is written a batch of items at a
// time (the text of "[a,b]" without its brackets), so the text is never held
// whole. The first failing text stops it.
// The text of items [from, to) of a list as text_list writes it: a comma
// before each but the list's first.
template <typename Items, typename Item>
void list_text(std::string& text, const Items& items, size_t from, size_t to, Item&& item) {
  text.clear();
  for (size_t i = from; i < to; ++i) {
    if (i != 0) text += ',';
    item(text, items[i]);
  }
}

// Threads that write the texts of a list's batches while the caller hands
// them on in order: batch b is written into place b % places by the thread
// that takes it, the next batch whose place is free; while the next text is
// not ready the caller writes one itself. The first exception of a thread is
// raised again on the caller's thread.
class ListTexts {
 public:
  // `workers`: the threads that write texts, the caller's among them (or
  // fewer, when no more can be started).
  explicit ListTexts(unsigned workers) : places_(2 * size_t(workers)) {
    threads_.reserve(workers);
    for (unsigned w = 1; w < workers; ++w) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::exception&) {
        break;
      }
    }
  }
  ~ListTexts() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ListTexts(const ListTexts&) = delete;
  ListTexts& operator=(const ListTexts&) = delete;

  // The batches of `items` (kDocumentBatch each) as list_text writes them,
  // handed to put() in order.
  template <typename Items, typename Item, typename Put>
  void run(const Items& items, Item&& item, Put&& put) {
    const std::function<void(std::string&, size_t)> text = [&](std::string& out, size_t batch) {
      const size_t from = batch * kDocumentBatch;
      list_text(out, items, from, std::min(items.size(), from + kDocumentBatch), item);
    };
    std::unique_lock lock(mutex_);
    text_ = &text;
    batches_ = (items.size() + kDocumentBatch - 1) / kDocumentBatch;
    taken_ = handed_ = 0;
    work_.notify_all();
    std::exception_ptr failure;
    while (handed_ < batches_ && !failure_) {
      Place& next = places_[handed_ % places_.size()];
      if (next.ready && next.batch == handed_) {
        lock.unlock();
        put(std::string_view(next.text));
        lock.lock();
        next.ready = false;
        ++handed_;
        work_.notify_all();
      } else if (can_take()) {
        make(lock, taken_++);
      } else {
        ready_.wait(lock);
      }
    }
    // No thread writes a text of these items once this returns.
    ready_.wait(lock, [&] { return making_ == 0; });
    batches_ = 0;
    text_ = nullptr;
    failure = std::exchange(failure_, nullptr);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct Place {
    std::string text;
    size_t batch = 0;
    bool ready = false;
  };
  // A batch to write whose place is free.
  bool can_take() const { return taken_ < batches_ && taken_ < handed_ + places_.size(); }
  // Writes `batch` into its place, without the lock meanwhile.
  void make(std::unique_lock<std::mutex>& lock, size_t batch) {
    Place& place = places_[batch % places_.size()];
    const std::function<void(std::string&, size_t)>& text = *text_;
    ++making_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      text(place.text, batch);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --making_;
    place.batch = batch;
    place.ready = true;
    if (failure && !failure_) failure_ = failure;
    ready_.notify_one();
  }
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return ending_ || (can_take() && !failure_); });
      if (ending_) return;
      make(lock, taken_++);
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, ready_;
  std::vector<Place> places_;  // guarded by mutex_ (a place's text by the thread writing it)
  const std::function<void(std::string&, size_t)>* text_ = nullptr;  // guarded by mutex_, as are:
  size_t batches_ = 0, taken_ = 0, handed_ = 0;
  unsigned making_ = 0;
  bool ending_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

template <typename Put>
Result<void, WclError> write_document(const WclParser& s, Put&& put, unsigned workers = 1) {
  auto finish = [&](json::Writer&& w, size_t trim) -> Result<void, WclError> {
    auto text = std::move(w).finish();
    if (!text) return Err(WclError{WclError::Kind::Json, text.error().text()});
    put(std::string_view(*text).substr(trim, text->size() - 2 * trim));
    return Ok();
  };
  auto list = [&](const char* head, const auto& items, auto&& item) -> Result<void, WclError> {
    put(head);
    for (size_t from = 0; from < items.size(); from += kDocumentBatch) {
      if (from != 0) put(",");
      json::Writer w(json::Style::Compact);
      w.begin_array();
      for (size_t i = from; i < std::min(items.size(), from + kDocumentBatch); ++i)
        item(w, items[i]);
      w.end_array();
      if (auto r = finish(std::move(w), 1); !r) return r;
    }
    put("]");
    return Ok();
  };
  // The same lists from items written as text, a batch at a time (on
  // several threads when there are workers).
  std::optional<ListTexts> list_texts;
  if (workers > 1) list_texts.emplace(workers);
  auto text_list = [&](const char* head, const auto& items, auto&& item) {
    put(head);
    if (list_texts) {
      list_texts->run(items, item, put);
    } else {
      std::string text;
      for (size_t from = 0; from < items.size(); from += kDocumentBatch) {
        list_text(text, items, from, std::min(items.size(), from + kDocumentBatch), item);
        put(std::string_view(text));
      }
    }
    put("]");
  };
  put("{\"meta\":");
  {
    json::Writer w(json::Style::Compact);
    w.begin_object();
    w.key("format_version"), w.u64(s.meta.format_version);
    w.key("advanced_logging"), w.boolean(s.meta.advanced_logging);
    w.key("build_version"), w.string(s.meta.build_version);
    w.key("parser_version"), w.string(s.meta.parser_version);
    w.end_object();
    if (auto r = finish(std::move(w), 0); !r) return r;
  }
  if (auto r = list(",\"actors\":[", s.actors, actor_json); !r) return r;
  if (auto r = list(",\"fights\":[", s.fights, fight_json); !r) return r;
  text_list(",\"auras\":[", s.auras, aura_text);
  text_list(",\"casts\":[", s.casts, cast_text);
  if (auto r = list(",\"cooldowns\":[", s.cooldowns, cooldown_json); !r) return r;
  if (auto r = list(",\"deaths\":[", s.deaths, death_json); !r) return r;
  if (auto r = list(",\"parses\":[", s.parses, parse_json); !r) return r;
  put(",\"spell_names\":{");
  auto it = s.spell_names.begin();
  for (bool first = true; it != s.spell_names.end(); first = false) {
    if (!first) put(",");
    json::Writer w(json::Style::Compact);
    w.begin_object();
    for (size_t n = 0; n < kDocumentBatch && it != s.spell_names.end(); ++n, ++it)
      w.key(std::to_string(it->first)), w.string(it->second);
    w.end_object();
    if (auto r = finish(std::move(w), 1); !r) return r;
  }
  put("}}");
  return Ok();
}

}  // namespace

Result<std::string, WclError> serialize_log_tables(const WclParser& s) {
  std::string out;
  if (auto r = write_document(s, [&](std::string_view piece) { out += piece; }); !r)
    return Err(r.error());
  return out;
}

bool write_log_tables(const WclParser& s, std::FILE* out, WclError& error, unsigned threads) {
  bool written = true;
  auto r = write_document(
      s,
      [&](std::string_view text) {
        written = written && std::fwrite(text.data(), 1, text.size(), out) == text.size();
      },
      std::max(threads, 1u));
  if (!r) {
    error = r.error();
    return false;
  }
  if (!written) error = WclError{WclError::Kind::Io, "write"};
  return written;
}

WclParser take_fight_tables(WclParser state, const std::vector<uint32_t>& fight_ids) {
  std::unordered_set<uint32_t> chosen(fight_ids.begin(), fight_ids.end());
  std::vector<FightWindow> windows;
  for (const WclFight& f : state.fights)
    if (chosen.count(f.fight_id))
      windows.push_back({f.start_ms, f.end_ms.value_or(std::numeric_limits<int64_t>::max())});
  auto overlaps = [&](int64_t start, std::optional<int64_t> end, int64_t lead) {
    for (const FightWindow& w : windows) {
      int64_t from = w.start_ms < std::numeric_limits<int64_t>::min() + lead
                         ? std::numeric_limits<int64_t>::min()
                         : w.start_ms - lead;
      if (start <= w.end_ms && (!end || *end >= from)) return true;
    }
    return false;
  };
  auto unchosen = [&](const auto& r) { return !chosen.count(r.fight_id); };
  std::erase_if(state.fights, unchosen);
  std::erase_if(state.events, unchosen);
  std::erase_if(state.deaths, unchosen);
  std::erase_if(state.parses, unchosen);
  std::erase_if(state.auras, [&](const WclAura& a) { return !overlaps(a.start_ms, a.end_ms, 0); });
  std::erase_if(state.casts,
                [&](const WclCast& c) { return !overlaps(c.start_ms, c.end_ms, 20'000); });
  std::erase_if(state.cooldowns,
                [&](const WclCooldown& c) { return !overlaps(c.start_ms, c.end_ms, 0); });
  return state;
}

Result<std::pair<std::string, std::string>, WclError> parse_log_slice(
    const WclParser& state, const std::vector<uint32_t>& fight_ids) {
  WclParser selection = select_tables(state, fight_ids, false);
  std::unordered_set<uint32_t> chosen(fight_ids.begin(), fight_ids.end());
  // The chosen runs of rows, one look-up per run of one fight.
  std::vector<std::pair<size_t, size_t>> runs;
  size_t chosen_rows = 0;
  const size_t total = state.events.size();
  for (size_t start = 0; start < total;) {
    size_t end = start + 1;
    while (end < total && state.events[end].fight_id == state.events[start].fight_id) ++end;
    if (chosen.count(state.events[start].fight_id)) {
      runs.emplace_back(start, end);
      chosen_rows += end - start;
    }
    start = end;
  }
  auto build = [&]() -> Result<std::string, WclError> {
    // Every row chosen: the rows themselves, in their order.
    if (chosen_rows == total) return build_columns(state.events);
    RowRefs refs;
    refs.rows.reserve(chosen_rows);
    for (auto [start, end] : runs)
      for (size_t i = start; i < end; ++i) refs.rows.push_back(&state.events[i]);
    return build_columns(refs);
  };
  auto parquet = build();
  if (!parquet) return Err(parquet.error());
  auto doc = serialize_log_tables(selection);
  if (!doc) return Err(doc.error());
  return std::pair{std::move(*parquet), std::move(*doc)};
}

}  // namespace dl::wcl
