/*
 * Turns JSON filters into lists of matching row numbers over a pull's event table. Loading maps
 * the Parquet file, decodes its column chunks in parallel and hands the batches to the builder,
 * which numbers the kept rows, records the batch position and time of each, and starts background
 * jobs that group row numbers by event type and by id. A lookup with a list condition joins those
 * jobs first, then intersects ascending row lists and narrows them to a time range by binary
 * search. That search needs times that do not fall as row numbers rise.
 */
#include "scripting/store.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "analysis/frame.hpp"
#include "analysis/mapped_file.hpp"
#include "analysis/package.hpp"
#include "base/jobs.hpp"
#include "columnar/parquet_reader.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace dl::scripting {

namespace {

using columnar::Array;
using columnar::RecordBatch;
using columnar::Type;

constexpr const char* kOneOrMany = "data did not match any variant of untagged enum OneOrMany";

// Describes a JSON value for the "invalid type" messages: true becomes "boolean `true`" and 5
// becomes "integer `5`". Arrays and objects are named by kind alone, without their contents.
std::string what_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case json::Kind::Number:
      switch (v.number_kind()) {
        case json::NumberKind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
        case json::NumberKind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
        case json::NumberKind::F64: return "floating point `" + json::format_f64(v.as_f64()) + "`";
      }
      return "number";
    case json::Kind::String: return "string " + json::to_text(v);
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

// Accepts a number held as an unsigned integer of at most 4294967295. Numbers held as signed or
// floating point are refused, and `out` is left untouched on failure.
bool id_of(const json::Value& v, std::uint32_t& out) {
  if (!v.is_number() || v.number_kind() != json::NumberKind::U64) return false;
  if (v.as_u64() > std::numeric_limits<std::uint32_t>::max()) return false;
  out = std::uint32_t(v.as_u64());
  return true;
}

// Null and an empty array differ: null gives an absent list, which sets no condition, while []
// gives a present but empty list, which matches no row in filter(). A single id is treated as a
// list of one, and one bad element fails the whole list.
Result<std::optional<std::vector<std::uint32_t>>, std::string> ids_of(const json::Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::uint32_t>>{};
  std::vector<std::uint32_t> ids;
  std::uint32_t id = 0;
  if (id_of(v, id)) {
    ids.push_back(id);
  } else if (v.is_array()) {
    for (const json::Value& item : v.as_array()) {
      if (!id_of(item, id)) return Err(std::string(kOneOrMany));
      ids.push_back(id);
    }
  } else {
    return Err(std::string(kOneOrMany));
  }
  return std::optional(std::move(ids));
}

Result<std::optional<std::vector<std::string>>, std::string> texts_of(const json::Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> texts;
  if (v.is_string()) {
    texts.push_back(v.as_string());
  } else if (v.is_array()) {
    for (const json::Value& item : v.as_array()) {
      if (!item.is_string()) return Err(std::string(kOneOrMany));
      texts.push_back(item.as_string());
    }
  } else {
    return Err(std::string(kOneOrMany));
  }
  return std::optional(std::move(texts));
}

Result<std::optional<double>, std::string> bound_of(const json::Value& v) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return Err("invalid type: " + what_of(v) + ", expected f64");
  return std::optional(v.as_f64());
}

// Reads both forms into six member pointers first, so the conversion below is shared. In an
// object, a missing key keeps pointing at the null value and so sets no condition, and unknown
// keys are ignored. An array needs exactly six elements. Members are converted in the order of
// kKeys, and the first one that fails decides the error.
Result<Filter, std::string> filter_of(const json::Value& v) {
  const json::Value kNull;
  const json::Value* members[6] = {&kNull, &kNull, &kNull, &kNull, &kNull, &kNull};
  static constexpr std::string_view kKeys[6] = {"type", "spell", "src", "dst", "from", "to"};
  if (v.is_object()) {
    for (int i = 0; i < 6; ++i) {
      if (const json::Value* m = v.find(kKeys[i])) members[i] = m;
    }
  } else if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.size() != 6) {
      return Err("invalid length " + std::to_string(items.size()) +
                 ", expected struct Filter with 6 elements");
    }
    for (int i = 0; i < 6; ++i) members[i] = &items[size_t(i)];
  } else {
    return Err("invalid type: " + what_of(v) + ", expected struct Filter");
  }
  Filter f;
  auto type = texts_of(*members[0]);
  if (!type) return Err(std::move(type).error());
  f.type = std::move(*type);
  // The order must match kKeys[1] to kKeys[3], because the loop pairs list i with member i + 1.
  std::optional<std::vector<std::uint32_t>>* lists[3] = {&f.spell, &f.src, &f.dst};
  for (int i = 0; i < 3; ++i) {
    auto ids = ids_of(*members[i + 1]);
    if (!ids) return Err(std::move(ids).error());
    *lists[i] = std::move(*ids);
  }
  auto from = bound_of(*members[4]);
  if (!from) return Err(std::move(from).error());
  auto to = bound_of(*members[5]);
  if (!to) return Err(std::move(to).error());
  f.from = *from;
  f.to = *to;
  return f;
}

// The ascending union of ascending lists: a few are merged in one by one,
// many joined and sorted.
PullEventStore::RowList merged(const std::vector<const PullEventStore::RowList*>& lists) {
  constexpr std::size_t kMergedLists = 4;
  std::size_t total = 0;
  for (const auto* list : lists) total += list->size();
  PullEventStore::RowList out;
  out.reserve(total);
  for (const auto* list : lists) {
    // Kept as an offset: everything before it is the sorted result so far, everything after it the
    // list just appended. For {1,4} and {2,4} the merge gives 1,2,4,4.
    const auto middle = std::ptrdiff_t(out.size());
    out.insert(out.end(), list->begin(), list->end());
    if (lists.size() <= kMergedLists) std::inplace_merge(out.begin(), out.begin() + middle, out.end());
  }
  if (lists.size() > kMergedLists) std::sort(out.begin(), out.end());
  // Lists can share rows, for instance when a filter names the same id twice. Duplicates are
  // neighbours after sorting, so 1,2,4,4 becomes 1,2,4.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Keys without an entry in the index add nothing, so a filter that names only unknown keys gets an
// empty list and matches no row.
template <typename Key, typename Keys>
PullEventStore::RowList union_of(const std::unordered_map<Key, PullEventStore::RowList>& index,
                                 const Keys& keys) {
  std::vector<const PullEventStore::RowList*> lists;
  for (const auto& key : keys) {
    auto it = index.find(key);
    if (it != index.end()) lists.push_back(&it->second);
  }
  return merged(lists);
}

// Needs `rows` in ascending order, which the index builders and merged() both keep.
bool contains(const PullEventStore::RowList& rows, std::uint32_t row) {
  return std::binary_search(rows.begin(), rows.end(), row);
}

}  // namespace

// The fixed names are tried first, since the general rule would turn "t_ms" into "tMs" instead of
// "t". Otherwise underscores are dropped and a lower-case ASCII letter after one is raised; other
// characters stay as they are, so "a_1" gives "a1".
std::string alias_script_column(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"t_ms", "t"},           {"event_type", "type"}, {"source_actor_id", "src"},
      {"dest_actor_id", "dst"}, {"spell_id", "spell"}, {"adv_actor_id", "advActor"},
      {"pos_x", "x"},          {"pos_y", "y"},         {"current_hp", "hp"},
      {"max_hp", "maxHp"},
  };
  for (const auto& [from, to] : kFixed) {
    if (name == from) return std::string(to);
  }
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper) {
      out.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    } else {
      out.push_back(c);
    }
    upper = false;
  }
  return out;
}

Result<Filter, std::string> parse_filter(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return Err(value.error().text());
  return filter_of(*value);
}

Result<std::vector<Filter>, std::string> parse_filter_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return Err(value.error().text());
  if (!value->is_array()) return Err("invalid type: " + what_of(*value) + ", expected a sequence");
  std::vector<Filter> out;
  // One bad filter fails the whole request; the filters read before it are discarded.
  for (const json::Value& item : value->as_array()) {
    auto f = filter_of(item);
    if (!f) return Err(std::move(f).error());
    out.push_back(std::move(*f));
  }
  return out;
}

namespace {

// Threads that share the decoding of a pull's row groups and the building of
// its indexes.
unsigned helper_threads(std::size_t jobs) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. With 8
  // cores, 10 jobs get 3 threads and 2 jobs get 2; zero jobs give 0.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({jobs, 3, hw}));
}

// Runs job(0..count-1) on up to helper_threads(count) threads (the caller's
// among them); every job runs once.
void run_jobs(std::size_t count, const std::function<void(std::size_t)>& job) {
  dl::run_jobs(count, helper_threads(count), job);
}

}  // namespace

PullEventStore PullEventStore::build(std::vector<RecordBatch> batches,
                                     std::optional<std::uint32_t> cut) {
  // The schema is copied out before the batches are moved into the other overload.
  const columnar::Schema schema = batches.empty() ? columnar::Schema{} : batches.front().schema;
  return build(schema, std::move(batches), cut);
}

namespace {

using Loc = PullEventStore::Loc;
using RowList = PullEventStore::RowList;

// Rows are visited in ascending order and appended, so each list comes out sorted without a sort;
// filter() depends on that. Rows with a null type, or in a batch without the column, enter no
// list.
void build_type_index(const Loc* locs, std::uint32_t rows, const StoreColumn* types,
                      std::unordered_map<std::string, RowList>& index) {
  if (types == nullptr) return;
  // Texts in dictionary form: each batch's codes name their list once.
  std::vector<RowList*> by_code;
  std::uint32_t coded_batch = std::numeric_limits<std::uint32_t>::max();
  auto list_of = [&](const Array& a, std::uint32_t batch, std::uint32_t code) -> RowList* {
    // Codes have a meaning only within their own batch's dictionary, so the table is cleared when
    // the batch changes. It fills lazily: a code's text is hashed at its first use in the batch,
    // and later rows follow the pointer.
    if (batch != coded_batch) {
      coded_batch = batch;
      by_code.assign(a.dictionary()->length(), nullptr);
    }
    if (code >= by_code.size()) return nullptr;
    RowList*& list = by_code[code];
    // Keeping the address is sound because unordered_map does not move its elements when it
    // rehashes.
    if (list == nullptr) list = &index[std::string(a.dictionary()->text(code))];
    return list;
  };
  std::string_view last_text;
  RowList* last_list = nullptr;
  for (std::uint32_t row = 0; row < rows; ++row) {
    const Loc& l = locs[row];
    const Array* a = types->per_batch[l.batch];
    if (a == nullptr || a->is_null(l.row)) continue;
    if (a->dictionary_encoded()) {
      if (RowList* list = list_of(*a, l.batch, a->codes()[l.row])) {
        list->push_back(row);
        continue;
      }
    }
    // Reached for plain text columns and for codes outside the dictionary. Runs of equal text
    // reuse the last list and cost a single map lookup.
    std::string_view text = a->text(l.row);
    if (last_list == nullptr || text != last_text) {
      last_list = &index[std::string(text)];
      last_text = text;
    }
    last_list->push_back(row);
  }
}

// Ids below this bound are gathered in a flat table (counted first, so each
// list is allocated once); larger ones in the map directly.
constexpr std::uint32_t kFlatIds = 1u << 22;

// Gives each id an ascending list of its rows. The flat path makes three passes, to find the
// largest id, count the rows per id and fill the lists, in exchange for no hashing per row.
void build_id_index(const Loc* locs, std::uint32_t rows, const StoreColumn* col,
                    std::unordered_map<std::uint32_t, RowList>& index) {
  if (col == nullptr) return;
  // Calls fn(row, id) for the rows with a value, in ascending order. The value and validity
  // pointers are fetched again only when the batch changes; a null validity pointer means that no
  // row of the batch is null.
  auto each = [&](auto&& fn) {
    std::uint32_t batch = std::numeric_limits<std::uint32_t>::max();
    const std::uint32_t* values = nullptr;
    const std::uint8_t* valid = nullptr;
    for (std::uint32_t row = 0; row < rows; ++row) {
      const Loc& l = locs[row];
      if (l.batch != batch) {
        batch = l.batch;
        const Array* a = col->per_batch[batch];
        values = a != nullptr ? a->values<std::uint32_t>() : nullptr;
        valid = a != nullptr ? a->validity() : nullptr;
      }
      if (values == nullptr || (valid != nullptr && valid[l.row] == 0)) continue;
      fn(row, values[l.row]);
    }
  };
  std::uint32_t max_id = 0;
  each([&](std::uint32_t, std::uint32_t id) { max_id = std::max(max_id, id); });
  // The table is sized by the largest id, not by how many ids there are. Ids 5, 5, 9 give ten
  // counters, room for two rows in list 5 and for one in list 9. Without any id, max_id stays 0
  // and nothing enters the index.
  if (max_id < kFlatIds) {
    std::vector<std::uint32_t> counts(std::size_t(max_id) + 1, 0);
    each([&](std::uint32_t, std::uint32_t id) { ++counts[id]; });
    std::vector<RowList> lists(counts.size());
    for (std::size_t id = 0; id < counts.size(); ++id) {
      if (counts[id] != 0) lists[id].reserve(counts[id]);
    }
    each([&](std::uint32_t row, std::uint32_t id) { lists[id].push_back(row); });
    for (std::size_t id = 0; id < lists.size(); ++id) {
      if (!lists[id].empty()) index.emplace(std::uint32_t(id), std::move(lists[id]));
    }
    return;
  }
  // One id at or above the bound sends the whole column this way, small ids included. Neighbouring
  // rows with the same id share a lookup.
  std::uint32_t last_id = 0;
  RowList* last_list = nullptr;
  each([&](std::uint32_t row, std::uint32_t id) {
    if (last_list == nullptr || id != last_id) {
      last_list = &index[id];
      last_id = id;
    }
    last_list->push_back(row);
  });
}

}  // namespace

// The indexes and the thread that builds them. Its jobs read the store's rows
// and columns through pointers to their elements, which stay where they are
// when the store is moved.
struct PullEventStore::Indexes {
  std::unordered_map<std::string, RowList> type;
  std::unordered_map<std::uint32_t, RowList> spell, src, dst, adv;
  std::thread builder;
  // Several readers may make their first lookup at once, but a thread can be joined only once.
  // call_once also holds the others back until the join is done.
  std::once_flag joined;

  // The jobs are moved into the closure, so they outlive the caller's vector. If the system cannot
  // start a thread, they run before start() returns, and the later wait() finds nothing to join.
  void start(std::vector<std::function<void()>> jobs) {
    auto all = [jobs = std::move(jobs)] { run_jobs(jobs.size(), [&](std::size_t i) { jobs[i](); }); };
    try {
      builder = std::thread(all);
    } catch (const std::system_error&) {
      all();
    }
  }
  void wait() {
    std::call_once(joined, [this] {
      if (builder.joinable()) builder.join();
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so the builder is joined
  // even when no lookup ever took place.
  ~Indexes() { wait(); }
};

// The indexes live on the heap so that the running jobs' references to the maps stay valid when
// the store object is moved.
PullEventStore::PullEventStore() : indexes_(std::make_unique<Indexes>()) {}
PullEventStore::PullEventStore(PullEventStore&&) noexcept = default;
PullEventStore& PullEventStore::operator=(PullEventStore&&) noexcept = default;
PullEventStore::~PullEventStore() = default;

// Index lookups must go through here: until the builder is joined, its threads may still be
// writing the maps.
const PullEventStore::Indexes& PullEventStore::indexes() const {
  indexes_->wait();
  return *indexes_;
}

PullEventStore PullEventStore::build(const columnar::Schema& schema, std::vector<RecordBatch> batches,
                                     std::optional<std::uint32_t> cut) {
  PullEventStore s;
  s.batches_ = std::move(batches);
  // Rows and times batch by batch, side by side: first what each batch
  // keeps, then each batch's rows at their place.
  const std::size_t groups = s.batches_.size();
  std::vector<analysis::U32Column> times;
  times.reserve(groups);
  for (const RecordBatch& b : s.batches_) times.push_back(analysis::u32_column(b, "t_ms"));
  // A row without a time is kept whatever the cut; a row exactly at the cut is kept too.
  auto kept = [&](std::size_t bi, std::uint32_t r) {
    if (!cut) return true;
    std::optional<std::uint32_t> time = times[bi].get(r);
    return !time || *time <= *cut;
  };
  // Slot bi + 1 first holds the number of rows batch bi keeps; the running sum then turns slot bi
  // into that batch's first row number. Kept counts 3, 0, 2 give {0,3,0,2} and then {0,3,3,5}, so
  // the third batch fills rows 3 and 4.
  std::vector<std::size_t> first(groups + 1, 0);
  if (cut) {
    run_jobs(groups, [&](std::size_t bi) {
      std::size_t n = 0;
      for (std::uint32_t r = 0; r < s.batches_[bi].num_rows; ++r) n += kept(bi, r) ? 1 : 0;
      first[bi + 1] = n;
    });
  } else {
    for (std::size_t bi = 0; bi < groups; ++bi) first[bi + 1] = s.batches_[bi].num_rows;
  }
  for (std::size_t bi = 0; bi < groups; ++bi) first[bi + 1] += first[bi];
  s.rows_ = first[groups];
  // Both arrays start uninitialised. The jobs below write separate ranges that together cover
  // every slot, so they need no lock.
  s.locs_.reset(new Loc[s.rows_]);
  s.times_.reset(new std::uint32_t[s.rows_]);
  run_jobs(groups, [&](std::size_t bi) {
    std::size_t at = first[bi];
    for (std::uint32_t r = 0; r < s.batches_[bi].num_rows; ++r) {
      if (!kept(bi, r)) continue;
      s.locs_[at] = {std::uint32_t(bi), r};
      // A missing time is stored as 0.
      s.times_[at] = times[bi].get(r).value_or(0);
      ++at;
    }
  });
  // Without batches the store has no columns, even if the schema names some.
  if (!s.batches_.empty()) {
    for (const columnar::Field& field : schema.fields) {
      if (field.name == "fight_id") continue;
      StoreColumn col;
      col.script_name = alias_script_column(field.name);
      col.type = field.type;
      // These point into batches_, which must not be changed from here on. Moving the vector keeps
      // its elements in place, so the pointers survive a move of the store.
      for (const RecordBatch& b : s.batches_) col.per_batch.push_back(b.column(field.name, field.type));
      s.columns_.push_back(std::move(col));
      s.column_names_.push_back(field.name);
    }
  }
  // One pass per column over the store's rows, the columns side by side.
  const Loc* locs = s.locs_.get();
  const auto rows = std::uint32_t(s.rows_);
  Indexes& x = *s.indexes_;
  const StoreColumn* types = s.column("event_type", Type::Utf8);
  const StoreColumn* ids[] = {s.column("spell_id", Type::UInt32), s.column("source_actor_id", Type::UInt32),
                              s.column("dest_actor_id", Type::UInt32), s.column("adv_actor_id", Type::UInt32)};
  std::unordered_map<std::uint32_t, RowList>* id_maps[] = {&x.spell, &x.src, &x.dst, &x.adv};
  std::vector<std::function<void()>> jobs;
  jobs.push_back([=, &x] { build_type_index(locs, rows, types, x.type); });
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    // Each job fills a map of its own, so the jobs need no locking among themselves. A column that
    // is missing or has another type arrives as null and leaves its map empty.
    jobs.push_back([=, col = ids[i], map = id_maps[i]] { build_id_index(locs, rows, col, *map); });
  }
  // This has to come last: from here on other threads read the rows and columns, which therefore
  // must be complete.
  x.start(std::move(jobs));
  return s;
}

// The first column with the name decides; if its type differs, the result is null and the search
// does not go on.
const StoreColumn* PullEventStore::column(std::string_view name, Type type) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (column_names_[i] == name) return columns_[i].type == type ? &columns_[i] : nullptr;
  }
  return nullptr;
}

// Waits for the indexes. The returned list belongs to the store, and null means that no row has
// this id.
const PullEventStore::RowList* PullEventStore::adv_actor_rows(std::uint32_t id) const {
  const auto& adv = indexes().adv;
  auto it = adv.find(id);
  return it == adv.end() ? nullptr : &it->second;
}

PullEventStore::RowList PullEventStore::filter(const Filter& f, bool first) const {
  const double lo = f.from ? *f.from : -std::numeric_limits<double>::infinity();
  const double hi = f.to ? *f.to : std::numeric_limits<double>::infinity();

  // Candidate lists in the order spell, dst, src, type; the shortest wins.
  std::optional<RowList> lists[4];
  // A filter with times alone skips this block and so does not wait for the index builder.
  if (f.spell || f.dst || f.src || f.type) {
    const Indexes& x = indexes();
    if (f.spell) lists[0] = union_of(x.spell, *f.spell);
    if (f.dst) lists[1] = union_of(x.dst, *f.dst);
    if (f.src) lists[2] = union_of(x.src, *f.src);
    if (f.type) lists[3] = union_of(x.type, *f.type);
  }
  const RowList* candidates = nullptr;
  for (const auto& list : lists) {
    // Walking the shortest list means the fewest membership tests. On equal sizes the earlier list
    // stays, as the comparison is strict.
    if (list && (candidates == nullptr || list->size() < candidates->size())) candidates = &*list;
  }
  // The candidate list itself is skipped, since its rows are in it by definition; the others are
  // checked by binary search.
  auto passes = [&](std::uint32_t row) {
    for (const auto& list : lists) {
      if (list && &*list != candidates && !contains(*list, row)) return false;
    }
    return true;
  };
  RowList out;
  auto time_of = [this](std::uint32_t row) { return double(times_[row]); };
  if (candidates != nullptr) {
    // Searches the candidates by the time of their rows. With rows 2, 5, 9 at times 100, 250, 400
    // and bounds 200 to 400, the walk starts at row 5 and yields 5 and 9.
    auto it = std::lower_bound(candidates->begin(), candidates->end(), lo,
                               [&](std::uint32_t row, double bound) { return time_of(row) < bound; });
    if (!first) {
      // Only sizes the output, as an upper limit before the other lists are tested. Searching from
      // `it` keeps the difference from going negative when `from` is above `to`; the loop then
      // stops at its first row.
      auto end = std::upper_bound(it, candidates->end(), hi,
                                  [&](double bound, std::uint32_t row) { return bound < time_of(row); });
      out.reserve(std::size_t(end - it));
    }
    for (; it != candidates->end(); ++it) {
      if (time_of(*it) > hi) break;
      if (!passes(*it)) continue;
      out.push_back(*it);
      if (first) break;
    }
    return out;
  }
  // With no list condition the times array is searched directly, and an element's offset in it is
  // its row number.
  const std::uint32_t* times = times_.get();
  const std::uint32_t* end = times + rows_;
  auto begin = std::lower_bound(times, end, lo,
                                [](std::uint32_t t, double bound) { return double(t) < bound; });
  for (auto it = begin; it != end; ++it) {
    if (double(*it) > hi) break;
    out.push_back(std::uint32_t(it - times));
    if (first) break;
  }
  return out;
}

Result<PullEventStore, std::string> engine_pull_columns(const std::filesystem::path& video,
                                                        std::optional<std::uint32_t> cut) {
  const std::filesystem::path path = analysis::analysis_paths(video).events;
  auto mapped = analysis::map_file(path);
  if (!mapped) return Err(path.string() + ": " + mapped.error());
  auto first = columnar::ParquetReader::open_view(mapped->bytes, mapped->keep);
  if (!first) return Err("parquet: " + path.string() + ": " + first.error().message);
  const std::size_t groups = first->num_row_groups();
  // Texts stay as codes into each chunk's dictionary: event types and the
  // like repeat, and are never copied out row by row.
  first->set_dictionary_texts(true);
  // One job per column chunk, in file order. Chunks whose statistics count
  // every row as null are not decoded: the batch lacks the column, which
  // reads as nulls all the same.
  const columnar::Schema& schema = first->schema();
  // One column of one row group. A job is written only by the thread that took it, so array and
  // error need no lock. If both stay empty, the batch simply lacks that column.
  struct Job {
    std::size_t group;
    std::size_t field;
    std::optional<columnar::Array> array;
    std::optional<std::string> error;
  };
  std::vector<Job> jobs;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto rows = first->row_group_num_rows(g);
    for (std::size_t f = 0; f < schema.fields.size(); ++f) {
      const columnar::Field& field = schema.fields[f];
      if (field.nullable && rows > 0 && first->chunk_null_count(g, field.name) == rows) continue;
      jobs.push_back({g, f, std::nullopt, std::nullopt});
    }
  }
  // Each thread decodes chunks with a reader of its own over the one mapping.
  const unsigned threads = std::max(1u, helper_threads(jobs.size()));
  std::vector<std::optional<columnar::ParquetReader>> readers(threads);
  readers[0].emplace(std::move(*first));
  for (unsigned k = 1; k < threads; ++k) {
    auto reader = columnar::ParquetReader::open_view(mapped->bytes, mapped->keep);
    if (!reader) return Err("parquet: " + path.string() + ": " + reader.error().message);
    reader->set_dictionary_texts(true);
    readers[k].emplace(std::move(*reader));
  }
  std::atomic<std::size_t> next{0};
  auto work = [&](unsigned k) {
    // The shared counter gives each job to exactly one thread, and a thread that finishes early
    // takes the next one. A failed chunk does not stop the others.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      Job& job = jobs[i];
      auto batch = readers[k]->read_row_group(job.group, {schema.fields[job.field].name});
      if (!batch) {
        job.error = "parquet: " + batch.error().message;
      } else if (batch->columns.size() == 1) {
        job.array.emplace(std::move(batch->columns.front()));
      }
    }
  };
  // There are as many jobs as readers and each k runs once, so no two threads use the same reader.
  dl::run_jobs(threads, threads, [&](std::size_t k) { work(static_cast<unsigned>(k)); });
  std::vector<RecordBatch> out(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    // Row counts come from the file, not from the decoded columns, so a group whose chunks were
    // all skipped still contributes its rows.
    out[g].num_rows = std::size_t(readers[0]->row_group_num_rows(g));
    out[g].schema.metadata = schema.metadata;
  }
  // Jobs were queued by group and then by field, so columns are added in schema order, and with
  // several failures the one earliest in the file is reported, whichever thread finished first.
  for (Job& job : jobs) {
    if (job.error) return Err(std::move(*job.error));
    if (!job.array) continue;
    out[job.group].schema.fields.push_back(schema.fields[job.field]);
    out[job.group].columns.push_back(std::move(*job.array));
  }
  // The file's full schema is passed along, because a batch may lack columns that were skipped as
  // all null.
  return PullEventStore::build(schema, std::move(out), cut);
}

}  // namespace dl::scripting
