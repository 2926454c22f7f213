// The interface's reads of the local library and the changes it makes to one
// recording: list, open, mark, read the health curve, delete.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "config/config_store.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "library/recording_index.hpp"
#include "library/recording_page.hpp"
#include "log/log.hpp"
#include "records/identity.hpp"
#include "records/library.hpp"
#include "records/pull.hpp"
#include "runtime/thread.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

constexpr const char* kTarget = "dusklanterns::commands";

using Cell = runtime::Locked<library::LibraryDb>;

// `work` on the library under the "db lock", released before this returns.
template <typename F>
auto under_lock(const Cell& cell, F&& work)
    -> Result<std::invoke_result_t<F&, library::LibraryDb&>, runtime::PoisonError> {
  auto guard = cell->lock();
  if (!guard) return Err(guard.error());
  return work(**guard);
}

Result<Cell, Outcome> library_cell(const Call& call) {
  auto state = state_param(call);
  if (!state) return Err(Outcome(Err(std::move(state).error())));
  // Null only when set-up could not open the library.
  if (!(*state)->db) return Err(encode(CommandError::backend("library not open")));
  return (*state)->db;
}

Outcome db_failure(const library::DbError& error) {
  return encode(CommandError::backend(error.message));
}

Outcome lock_failure(const runtime::PoisonError& error) {
  return encode(CommandError::backend("db lock: " + error.text()));
}

// An index read and its answer, shared by the reader (under the db lock) and
// the job of the blocking pool that writes the rows while they are read.
struct IndexAnswer {
  library::RecordingIndex index;
  library::IndexProgress progress;
};

// Writes the rows into one answer as the reader hands them on; the file sizes
// the rows lack are asked for here, off the db lock. The room is taken once,
// from the texts of the first rows, on ordinary pages: asking for huge pages
// for a fresh answer of tens of MiB makes the kernel compact memory while the
// answer is written, which on a loaded machine stalls it for tens of ms. The
// pages are mapped in one call before the first row is written, not faulted
// in one by one as the answer grows.
std::string write_index_answer(const std::shared_ptr<IndexAnswer>& shared) {
  std::string out;
  std::size_t done = 0;
  for (;;) {
    const auto seen = shared->progress.wait_beyond(done);
    if (done == 0 && seen.ready > 0) {
      const std::size_t per_row = seen.text_bytes / seen.ready + 1024;
      out.reserve(2 + per_row * seen.total + per_row * seen.total / 4);
      prefault_pages(out.data(), 2 + per_row * seen.total);
      out.push_back('[');
    }
    for (; done < seen.ready; ++done) library::write_index_row_json(out, seen.rows, done);
    if (seen.finished) break;
  }
  if (done == 0) out.push_back('[');
  out.push_back(']');
  return out;
}

}  // namespace

runtime::Task<Outcome> list_recording_index(Call call, const Row&) {
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto shared = std::make_shared<IndexAnswer>();
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) {
    // No pool: read, then write.
    auto read = under_lock(*cell, [&](library::LibraryDb& db) {
      return library::read_recording_index_into(db, shared->index, &shared->progress);
    });
    if (!read) co_return lock_failure(read.error());
    if (!*read) co_return db_failure(read->error());
    co_return write_index_answer(shared);
  }
  auto write = [shared] { return write_index_answer(shared); };
  auto written = rt->spawn_blocking(std::move(write));
  auto read = under_lock(*cell, [&](library::LibraryDb& db) {
    return library::read_recording_index_into(db, shared->index, &shared->progress);
  });
  if (!read) shared->progress.finish(nullptr, 0);  // the lock failed: no row comes
  // The writer reads the rows: it is waited for before anything is dropped.
  auto answer = co_await std::move(written);
  if (!read) co_return lock_failure(read.error());
  if (!*read) co_return db_failure(read->error());
  if (!answer)
    co_return encode(
        CommandError::backend(runtime::join_failure_text("index answer", answer.error())));
  co_return std::move(*answer);
}

runtime::Task<Outcome> list_recordings(Call call, const Row&) {
  DL_CO_ARG(limit_arg, std::optional<std::uint32_t>, call, "limit");
  DL_CO_ARG(offset_arg, std::optional<std::uint32_t>, call, "offset");
  const std::uint32_t limit = std::clamp<std::uint32_t>(limit_arg.value_or(200), 1, 1000);
  const std::uint32_t offset = offset_arg.value_or(0);
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto read = under_lock(*cell, [&](library::LibraryDb& db) {
    return library::read_recording_page(db, limit, offset);
  });
  if (!read) co_return lock_failure(read.error());
  auto& page = *read;
  if (!page) co_return db_failure(page.error());
  std::string out;
  library::write_recording_page_json(out, *page);
  co_return out;
}

runtime::Task<Outcome> get_recording(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto read =
      under_lock(*cell, [&](library::LibraryDb& db) { return library::get_recording_row(db, id); });
  if (!read) co_return lock_failure(read.error());
  auto& row = *read;
  if (!row) co_return db_failure(row.error());
  if (!*row) co_return encode_null();
  std::string out;
  records::write_library_recording_json(out, **row);
  co_return out;
}

runtime::Task<Outcome> get_identity(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  std::optional<config::Identity> known;
  if ((*state)->player_identity) {
    auto slot = (*state)->player_identity->lock();
    // A poisoned slot counts as no identity.
    if (slot) known = **slot;
  }
  if (!known) co_return encode_null();
  const auto config_file = (*state)->app_data_dir / "config.toml";
  const config::AppConfig stored = config::read_config(config_file);
  if (stored.identity != known) {
    // Refused (for example an unreadable file) or not, the answer stays.
    (void)config::store_identity(config_file, *known);
  }
  std::string out;
  records::write_identity_json(out, *known);
  co_return out;
}

namespace {

// No link on the way to the file's folder: its real folder is the one named.
bool reached_directly(const std::string& video) {
  const std::filesystem::path folder = std::filesystem::path(video).parent_path();
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
  return !ec && real == folder.lexically_normal();
}

// {"freed_bytes": N, "kept": [paths]}.
std::string removal_json(const library::RemovedFiles& removed) {
  json::Value kept = json::Value::array();
  for (const auto& path : removed.kept) kept.push_back(utf8_lossy(path.string()));
  return "{\"freed_bytes\":" + std::to_string(removed.freed_bytes) +
         ",\"kept\":" + json::to_text(kept) + "}";
}

}  // namespace

runtime::Task<Outcome> delete_local_recording(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const std::filesystem::path recordings =
      config::read_config((*state)->app_data_dir / "config.toml").recordings_dir;
  std::optional<std::string> video;
  {
    auto guard = (*cell)->lock();
    if (!guard) co_return encode(CommandError::backend("db lock"));
    library::LibraryDb& db = **guard;
    auto path = library::get_recording_file_path(db, id);
    if (!path) co_return db_failure(path.error());
    auto deleted = library::run_statement(db, "DELETE FROM recordings WHERE id = ?1", {id});
    if (!deleted) co_return db_failure(deleted.error());
    db.bump_revision();
    video = std::move(*path);
  }
  // The row is gone first. Its files go wherever the row says they lie (an
  // earlier recordings folder too), but never through a linked folder outside
  // the recordings folder; whatever stays is named in the answer, since the
  // library no longer knows it.
  library::RemovedFiles removed;
  if (video) {
    if (reached_directly(*video) || library::lies_inside(*video, recordings)) {
      removed = library::remove_recording_files(*video);
    } else {
      removed.kept.push_back(*video);
    }
    for (const auto& path : removed.kept) {
      DL_WARN(kTarget, "delete_local_recording: {} could not be deleted", path.string());
    }
  }
  co_return removal_json(removed);
}

runtime::Task<Outcome> set_permanent(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(permanent, bool, call, "permanent");
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto guard = (*cell)->lock();
  if (!guard) co_return encode_null();
  library::LibraryDb& db = **guard;
  auto changed = library::run_statement(db, "UPDATE recordings SET permanent = ?1 WHERE id = ?2",
                                        {std::int64_t{permanent ? 1 : 0}, id});
  if (!changed) co_return db_failure(changed.error());
  db.bump_revision();
  co_return encode_null();
}

runtime::Task<Outcome> get_boss_hp(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto read = under_lock(
      *cell, [&](library::LibraryDb& db) { return library::get_recording_boss_hp(db, id); });
  if (!read) co_return std::string("[]");
  auto& samples = *read;
  if (!samples) co_return db_failure(samples.error());
  std::string out;
  records::write_hp_sample_list_json(out, *samples);
  co_return out;
}

}  // namespace dl::commands
