#include "scripting/export.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "analysis/frame.hpp"
#include "base/utf8.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "scripting/engine.hpp"
#include "scripting/store.hpp"

namespace dl::scripting {
namespace {

// Every row as an object of its non-null cells, keys in byte order.
std::string events_json(const PullEventStore& store) {
  const auto& columns = store.columns();
  const auto& names = store.column_names();
  std::vector<std::size_t> order(columns.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  json::Writer w;
  w.begin_array();
  for (std::uint32_t row = 0; row < store.size(); ++row) {
    const PullEventStore::Loc& loc = store.loc(row);
    w.begin_object();
    for (std::size_t c : order) {
      const columnar::Array* a = columns[c].per_batch[loc.batch];
      if (a == nullptr || a->is_null(loc.row)) continue;
      switch (columns[c].type) {
        case columnar::Type::Boolean:
          w.key(names[c]);
          w.boolean(a->values<std::uint8_t>()[loc.row] != 0);
          break;
        case columnar::Type::UInt8:
          w.key(names[c]);
          w.u64(a->values<std::uint8_t>()[loc.row]);
          break;
        case columnar::Type::UInt32:
          w.key(names[c]);
          w.u64(a->values<std::uint32_t>()[loc.row]);
          break;
        case columnar::Type::Int32:
          w.key(names[c]);
          w.i64(a->values<std::int32_t>()[loc.row]);
          break;
        case columnar::Type::Int64:
          w.key(names[c]);
          w.i64(a->values<std::int64_t>()[loc.row]);
          break;
        case columnar::Type::Float32: {
          const double v = a->values<float>()[loc.row];
          if (!std::isfinite(v)) break;
          w.key(names[c]);
          w.f64(v);
          break;
        }
        case columnar::Type::Utf8:
          w.key(names[c]);
          w.string(a->text(loc.row));
          break;
      }
    }
    w.end_object();
  }
  w.end_array();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("[]");
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<std::string, ExportError> write_encounter_tool_export(const std::filesystem::path& video,
                                                             const std::vector<std::int64_t>& phase_starts,
                                                             const std::filesystem::path& target,
                                                             std::uint32_t encounter) {
  auto store = engine_pull_columns(video, std::nullopt);
  if (!store) return Err(ExportError{std::nullopt, std::move(store).error()});
  auto meta = analysis::read_analysis_meta(video);
  auto tracks = pull_tracks_json(*store, meta ? &*meta : nullptr);
  if (!tracks) return Err(ExportError{std::nullopt, tracks.error().text});
  std::string starts = "[";
  for (std::size_t i = 0; i < phase_starts.size(); ++i) {
    if (i > 0) starts += ",";
    starts += std::to_string(phase_starts[i]);
  }
  starts += "]";
  const std::string doc = "{\"encounter\":" + std::to_string(encounter) + ",\"events\":" + events_json(*store) +
                          ",\"phaseStarts\":" + starts + ",\"tracks\":" + *tracks + "}";

  std::FILE* file = std::fopen(target.c_str(), "wb");
  if (file == nullptr) return Err(ExportError{last_error(), {}});
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fclose(file);
    return Err(ExportError{std::nullopt, "gzip: cannot start the encoder"});
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(doc.data()));
  z.avail_in = static_cast<uInt>(doc.size());
  unsigned char out[65536];
  int rc = Z_OK;
  do {
    z.next_out = out;
    z.avail_out = sizeof out;
    rc = deflate(&z, Z_FINISH);
    const std::size_t n = sizeof out - z.avail_out;
    if (n > 0 && std::fwrite(out, 1, n, file) != n) {
      const std::error_code e = last_error();
      deflateEnd(&z);
      std::fclose(file);
      return Err(ExportError{e, {}});
    }
  } while (rc == Z_OK);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    std::fclose(file);
    return Err(ExportError{std::nullopt, "gzip: the stream did not finish"});
  }
  if (std::fclose(file) != 0) return Err(ExportError{last_error(), {}});
  return utf8_lossy(target.string());
}

}  // namespace dl::scripting
