#include "analysis/frame.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <system_error>

#include "analysis/detail/files.hpp"
#include "analysis/detail/processors.hpp"
#include "analysis/package.hpp"
#include "columnar/parquet_reader.hpp"
#include "json/record.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

QueryResult<std::string> read_meta_text(const fs::path& video) {
  const fs::path meta = analysis_paths(video).meta;
  auto text = detail::read_text_file(meta);
  if (!text) return Err(meta.string() + ": " + text.error());
  return std::move(*text);
}

QueryResult<records::MetaFile> read_meta_file(const fs::path& video) {
  auto text = read_meta_text(video);
  if (!text) return Err(std::move(text).error());
  auto meta = json::from_text<records::MetaFile>(*text);
  if (!meta) return Err(analysis_paths(video).meta.string() + ": " + meta.error().text());
  return std::move(*meta);
}

QueryResult<std::vector<records::MetaActor>> read_meta_actors(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors);
  if (!meta) return Err(std::move(meta).error());
  return std::move(meta->actors);
}

QueryResult<records::MetaFile> read_analysis_meta(const fs::path& video) {
  auto meta = read_meta_file(video);
  if (meta) complete_aura_types(*meta);
  return meta;
}

ActorTable build_actor_table(const std::vector<records::MetaActor>& actors) {
  ActorTable table;
  table.reserve(actors.size());
  for (const records::MetaActor& actor : actors) table[actor.actor_id] = &actor;
  return table;
}

std::uint32_t resolve_owner(const ActorTable& table, std::uint32_t id) {
  std::uint32_t current = id;
  for (int step = 0; step < 8; ++step) {
    const records::MetaActor* actor = find_actor(table, current);
    if (actor == nullptr || !actor->owner_actor_id) break;
    const std::uint32_t owner = *actor->owner_actor_id;
    if (owner == current || owner == 0) break;
    current = owner;
  }
  return current;
}

std::string_view split_on_dash(std::string_view name) {
  const size_t dash = name.find('-');
  return dash == std::string_view::npos ? name : name.substr(0, dash);
}

// Row groups are decoded ahead of the caller on helper threads, a few at a
// time, and handed out in file order: a batch's failure reaches the caller
// where it would have reached it without the read-ahead. A helper touches
// only the reader's const reads; the caller's probe functions run on the
// caller's thread.
struct EventsTable::Impl {
  using Pending = std::future<columnar::Result<columnar::RecordBatch>>;
  struct Slot {
    size_t group = 0;
    Pending first;             // next(): the batch; next_where(): its probe columns
    bool judged = false;       // next_where(): probe read and judged
    std::optional<columnar::RecordBatch> probe;
    std::optional<std::string> failure;  // the probe's reading failure
    Pending rest;                        // an accepted group's other columns
  };

  MappedFile file;
  std::optional<columnar::ParquetReader> reader;
  FrameTexts texts;
  std::vector<std::string> columns;  // the projection, or every column of the schema
  size_t next_start = 0;             // the next row group to start reading
  std::vector<bool> skipped;         // per row group, when some are left out
  size_t depth = 1;                  // row groups read ahead of the one handed out next
  bool on_caller = false;            // one processor to run on: no helper threads
  // Last, so that it is destroyed first: the helpers finish before the reader goes.
  std::deque<Slot> ahead;

  // The next row group to read at or after next_start, or the group count.
  size_t next_group() {
    const size_t groups = reader->num_row_groups();
    while (next_start < groups && next_start < skipped.size() && skipped[next_start]) ++next_start;
    return next_start;
  }

  // A row group is read once: its pages of the mapped file are given back
  // as soon as it is decoded, so that a long table does not stay mapped.
  void release(size_t group) {
    const auto [begin, end] = reader->row_group_bytes(group);
    release_pages(file, begin, end);
  }

  Pending start(size_t group, const std::vector<std::string>& names) {
    const columnar::ParquetReader* r = &*reader;
    auto read = [r, group, names] { return r->read_row_group(group, names); };
    if (on_caller) return std::async(std::launch::deferred, read);
    try {
      return std::async(std::launch::async, read);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, read);  // no thread to be had: read on demand
    }
  }
};

EventsTable::EventsTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventsTable::EventsTable(EventsTable&&) noexcept = default;
EventsTable& EventsTable::operator=(EventsTable&&) noexcept = default;
EventsTable::~EventsTable() = default;

namespace {

// The mapped events file and its reader; `projection` null reads every column.
QueryResult<std::unique_ptr<EventsTable::Impl>> open_impl(
    const fs::path& video, const std::vector<std::string>* projection, FrameTexts texts) {
  const fs::path path = analysis_paths(video).events;
  auto mapped = map_file(path);
  if (!mapped) return Err(path.string() + ": " + mapped.error());
  auto impl = std::make_unique<EventsTable::Impl>();
  impl->file = std::move(*mapped);
  impl->texts = texts;
  auto reader = columnar::ParquetReader::open_view(impl->file.bytes, impl->file.keep);
  if (!reader) return Err(texts.reader + path.string() + ": " + reader.error().message);
  reader->set_dictionary_texts(true);
  if (projection != nullptr) {
    reader->select_columns(*projection);
    impl->columns = *projection;
  } else {
    for (const columnar::Field& field : reader->schema().fields) impl->columns.push_back(field.name);
  }
  impl->reader.emplace(std::move(*reader));
  const unsigned cores = detail::query_processors();
  impl->on_caller = cores <= 1;
  impl->depth = impl->on_caller ? 0 : std::clamp<size_t>(cores - 1, 1, 3);
  return impl;
}

}  // namespace

QueryResult<EventsTable> EventsTable::open(const fs::path& video,
                                           const std::vector<std::string>& projection,
                                           FrameTexts texts) {
  auto impl = open_impl(video, &projection, texts);
  if (!impl) return Err(std::move(impl).error());
  return EventsTable(std::move(*impl));
}

QueryResult<EventsTable> EventsTable::open_all(const fs::path& video, FrameTexts texts) {
  auto impl = open_impl(video, nullptr, texts);
  if (!impl) return Err(std::move(impl).error());
  return EventsTable(std::move(*impl));
}

std::int64_t EventsTable::num_rows() const { return impl_->reader->num_rows(); }

std::optional<columnar::Type> EventsTable::column_type(std::string_view name) const {
  for (const columnar::Field& field : impl_->reader->schema().fields) {
    if (field.name == name) return field.type;
  }
  return std::nullopt;
}

void EventsTable::skip_groups_without(std::string_view column,
                                      const std::vector<std::string_view>& texts) {
  Impl& t = *impl_;
  const size_t groups = t.reader->num_row_groups();
  t.skipped.assign(groups, false);
  for (size_t group = 0; group < groups; ++group) {
    const auto dictionary = t.reader->chunk_dictionary(group, column);
    if (!dictionary) continue;
    bool found = false;
    for (const std::string& entry : *dictionary) {
      if (std::find(texts.begin(), texts.end(), entry) != texts.end()) {
        found = true;
        break;
      }
    }
    t.skipped[group] = !found;
  }
}

QueryResult<std::optional<columnar::RecordBatch>> EventsTable::next_where(
    const std::vector<std::string>& probe,
    const std::function<bool(const columnar::RecordBatch&)>& wanted) {
  Impl& t = *impl_;
  std::vector<std::string> rest;
  for (const std::string& name : t.columns) {
    if (std::find(probe.begin(), probe.end(), name) == probe.end()) rest.push_back(name);
  }
  const size_t groups = t.reader->num_row_groups();
  // Judges a slot's probe (blocking until it is read); an accepted group's
  // other columns start reading at once.
  auto judge = [&](Impl::Slot& slot) {
    auto first = slot.first.get();
    slot.judged = true;
    if (!first) {
      slot.failure = first.error().message;
      return;
    }
    if (wanted(*first)) {
      slot.probe = std::move(*first);
      slot.rest = t.start(slot.group, rest);
    }
  };
  for (;;) {
    while (t.ahead.size() < t.depth + 1 && t.next_group() < groups) {
      Impl::Slot slot;
      slot.group = t.next_start++;
      slot.first = t.start(slot.group, probe);
      t.ahead.push_back(std::move(slot));
    }
    if (t.ahead.empty()) return std::optional<columnar::RecordBatch>();
    // Every probe in flight is judged now, in file order (a probe is a
    // column or two, quickly read), so that the accepted groups' other
    // columns are read while the caller works on this one.
    for (Impl::Slot& slot : t.ahead) {
      if (!slot.judged) judge(slot);
    }
    Impl::Slot slot = std::move(t.ahead.front());
    t.ahead.pop_front();
    if (slot.failure) return Err(t.texts.batch + *slot.failure);
    if (!slot.probe) {
      t.release(slot.group);
      continue;  // not wanted
    }
    auto second = slot.rest.get();
    t.release(slot.group);
    if (!second) return Err(t.texts.batch + second.error().message);
    columnar::RecordBatch& out = *slot.probe;
    for (size_t k = 0; k < second->columns.size(); ++k) {
      out.schema.fields.push_back(second->schema.fields[k]);
      out.columns.push_back(std::move(second->columns[k]));
    }
    return std::optional<columnar::RecordBatch>(std::move(out));
  }
}

QueryResult<std::optional<columnar::RecordBatch>> EventsTable::next() {
  Impl& t = *impl_;
  const size_t groups = t.reader->num_row_groups();
  while (t.ahead.size() < t.depth + 1 && t.next_group() < groups) {
    Impl::Slot slot;
    slot.group = t.next_start++;
    slot.first = t.start(slot.group, t.columns);
    t.ahead.push_back(std::move(slot));
  }
  if (t.ahead.empty()) return std::optional<columnar::RecordBatch>();
  Impl::Slot slot = std::move(t.ahead.front());
  t.ahead.pop_front();
  auto batch = slot.first.get();
  t.release(slot.group);
  if (!batch) return Err(t.texts.batch + batch.error().message);
  return std::optional<columnar::RecordBatch>(std::move(*batch));
}

}  // namespace dl::analysis
