#include "analysis/frame.hpp"

#include <algorithm>

#include "analysis/files.hpp"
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

struct EventsTable::Impl {
  detail::MappedFile file;
  std::optional<columnar::ParquetReader> reader;
  FrameTexts texts;
  std::optional<std::vector<std::string>> projection;  // none: every column
  size_t next_group = 0;                               // of next_where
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
  auto mapped = detail::map_file(path);
  if (!mapped) return Err(path.string() + ": " + mapped.error());
  auto impl = std::make_unique<EventsTable::Impl>();
  impl->file = std::move(*mapped);
  impl->texts = texts;
  auto reader = columnar::ParquetReader::open_view(impl->file.bytes, impl->file.keep);
  if (!reader) return Err(texts.reader + path.string() + ": " + reader.error().message);
  if (projection != nullptr) {
    reader->select_columns(*projection);
    impl->projection = *projection;
  }
  impl->reader.emplace(std::move(*reader));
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

bool EventsTable::has_column(std::string_view name, columnar::Type type) const {
  for (const columnar::Field& field : impl_->reader->schema().fields) {
    if (field.name == name) return field.type == type;
  }
  return false;
}

QueryResult<std::optional<columnar::RecordBatch>> EventsTable::next_where(
    const std::vector<std::string>& probe,
    const std::function<bool(const columnar::RecordBatch&)>& wanted) {
  columnar::ParquetReader& reader = *impl_->reader;
  std::vector<std::string> rest;
  if (impl_->projection) {
    for (const std::string& name : *impl_->projection) {
      if (std::find(probe.begin(), probe.end(), name) == probe.end()) rest.push_back(name);
    }
  } else {
    for (const columnar::Field& field : reader.schema().fields) {
      if (std::find(probe.begin(), probe.end(), field.name) == probe.end()) {
        rest.push_back(field.name);
      }
    }
  }
  while (impl_->next_group < reader.num_row_groups()) {
    const size_t group = impl_->next_group++;
    reader.select_columns(probe);
    auto first = reader.read_row_group(group);
    if (!first) return Err(impl_->texts.batch + first.error().message);
    if (!wanted(*first)) continue;
    reader.select_columns(rest);
    auto second = reader.read_row_group(group);
    if (!second) return Err(impl_->texts.batch + second.error().message);
    columnar::RecordBatch& out = *first;
    for (size_t k = 0; k < second->columns.size(); ++k) {
      out.schema.fields.push_back(second->schema.fields[k]);
      out.columns.push_back(std::move(second->columns[k]));
    }
    return std::optional<columnar::RecordBatch>(std::move(out));
  }
  return std::optional<columnar::RecordBatch>();
}

QueryResult<std::optional<columnar::RecordBatch>> EventsTable::next() {
  auto batch = impl_->reader->next();
  if (!batch) return Err(impl_->texts.batch + batch.error().message);
  return std::move(*batch);
}

}  // namespace dl::analysis
