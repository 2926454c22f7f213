/*
 * Builds test packages on disk: a video path with an events table and a JSON document beside it.
 * Event rows or hand-picked columns first become Parquet bytes in memory, and only complete bytes
 * go to disk, through the same helper that writes the video and the JSON. A failed assertion in a
 * helper returns from that helper only, so the calling test runs on with whatever files exist.
 */
#include "analysis/fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "columnar/parquet_writer.hpp"
#include "wcl-parser/output.hpp"

namespace dl::analysis::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Flushing pushes buffered bytes out before the check, so a failed open, write or flush is
  // reported here instead of being lost in the destructor.
  ASSERT_TRUE(out.flush()) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

wcl::WclEvent event(std::uint32_t t_ms, std::string_view type, std::uint32_t source,
                    std::uint32_t dest) {
  wcl::WclEvent e;
  e.fight_id = 1;
  e.t_ms = t_ms;
  e.event_type = type;
  e.source_actor_id = source;
  e.dest_actor_id = dest;
  return e;
}

fs::path PackageTest::events_path() const {
  fs::path p = video();
  // Appending to the path's text keeps the video's extension: pull.mp4 gives
  // pull.mp4.events.parquet.
  p += ".events.parquet";
  return p;
}

fs::path PackageTest::meta_path() const {
  fs::path p = video();
  p += ".meta.json";
  return p;
}

void PackageTest::write_video() const { write_file(video(), "not really a video"); }

void PackageTest::write_events(const std::vector<wcl::WclEvent>& rows) const {
  auto bytes = wcl::build_event_columns(rows);
  ASSERT_TRUE(bytes) << bytes.error().display();
  write_file(events_path(), *bytes);
}

void PackageTest::write_columns(const std::vector<std::pair<std::string, columnar::Array>>& columns,
                                const columnar::KeyValueList& metadata) const {
  columnar::Schema schema;
  std::vector<columnar::Array> arrays;
  // One pass fills both lists, so field i always describes array i.
  for (const auto& [name, array] : columns) {
    schema.fields.push_back({name, array.type(), true});
    arrays.push_back(array);
  }
  schema.metadata = metadata;
  auto batch = columnar::RecordBatch::make(schema, std::move(arrays));
  ASSERT_TRUE(batch) << batch.error().message;
  auto writer = columnar::ParquetWriter::open(schema, {});
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(writer->write(*batch, 0, batch->num_rows));
  auto file = writer->close();
  ASSERT_TRUE(file) << file.error().message;
  write_file(events_path(), *file);
}

void PackageTest::write_meta(std::string_view json) const { write_file(meta_path(), json); }

}  // namespace dl::analysis::testing
