// Records of finished recordings derived again from their saved combat-log
// slices and written back into their rows: roster details, haste spans and
// the defensive states at each death. The "db lock" is held for the list
// read and for each single write, never while a slice is read.
#include <zlib.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "combatlog/defensives.hpp"
#include "combatlog/event.hpp"
#include "combatlog/line.hpp"
#include "commands/call.hpp"
#include "commands/talent_reparse.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "library/db_scans.hpp"
#include "log/log.hpp"
#include "shell/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::commands";
constexpr std::uint32_t kLustSecs = 40;
constexpr std::int64_t kDayMs = 86'400'000;

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

using Cell = runtime::Locked<library::LibraryDb>;

Result<Cell, Outcome> library_cell(const Call& call) {
  auto state = state_param(call);
  if (!state) return Err(Outcome(Err(std::move(state).error())));
  if (!(*state)->db) return Err(backend("library not open"));
  return (*state)->db;
}

// The list read of a list command; Err: the outcome to answer.
template <typename F>
auto read_list(const Cell& cell, F&& read)
    -> Result<typename std::invoke_result_t<F&, library::LibraryDb&>::value_type, Outcome> {
  auto guard = cell->lock();
  if (!guard) return Err(backend("db lock"));
  auto rows = read(**guard);
  if (!rows) return Err(backend(rows.error().message));
  return std::move(*rows);
}

// One row's write; a poisoned lock or a failed statement is not counted.
template <typename F>
bool write_row(const Cell& cell, F&& write) {
  auto guard = cell->lock();
  if (!guard) return false;
  return static_cast<bool>(write(**guard));
}

// The whole decompressed slice; none when it cannot be read or is not text.
std::optional<std::string> read_slice_text(const fs::path& slice) {
  gzFile file = gzopen(slice.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  gzbuffer(file, 32 * 1024);
  std::string text;
  char first = 0;
  // zlib reads a file without the gzip header as it stands; a slice is never that.
  if (gzread(file, &first, 0) < 0 || gzdirect(file) == 1) {
    gzclose(file);
    return std::nullopt;
  }
  char buffer[32 * 1024];
  bool failed = false;
  for (;;) {
    const int n = gzread(file, buffer, sizeof buffer);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  int err = Z_OK;
  gzerror(file, &err);
  if (err != Z_OK && err != Z_BUF_ERROR) failed = true;
  gzclose(file);
  if (failed || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// The haste spans of a slice's text: one "lust" span per buff at least 40 s
// after the previous one, in seconds from the first pull start.
std::vector<records::TimelineSpan> lust_spans_of_slice(std::string_view text) {
  std::vector<records::TimelineSpan> spans;
  std::optional<std::int64_t> pull_start;
  std::optional<std::uint32_t> last_start;
  combatlog::FieldList fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto event = combatlog::classify_log_line(line, fields);
    if (!event) continue;
    const auto t = static_cast<std::int64_t>(event->ts_ms);
    if (std::holds_alternative<combatlog::EncounterStart>(event->kind) ||
        std::holds_alternative<combatlog::ChallengeModeStart>(event->kind)) {
      if (!pull_start) pull_start = t;
      continue;
    }
    const auto* buff = std::get_if<combatlog::HasteBuff>(&event->kind);
    if (!buff || !pull_start) continue;
    const std::int64_t since = (t < *pull_start ? t + kDayMs : t) - *pull_start;
    const auto second = static_cast<std::uint32_t>(since / 1000);
    if (last_start && second < *last_start + kLustSecs) continue;
    spans.push_back({"lust", buff->spell_id, "", second, second + kLustSecs, true});
    last_start = second;
  }
  return spans;
}

runtime::Task<Outcome> reparse_roster(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  std::optional<records::LibraryRecording> row;
  {
    auto guard = (*cell)->lock();
    if (!guard) co_return backend("db lock");
    auto read = library::get_recording_row(**guard, id);
    if (!read) co_return backend(read.error().message);
    row = std::move(*read);
  }
  if (!row || !row->file_path) co_return encode(false);

  struct Refreshed {
    bool changed = false;
    std::vector<records::RosterMember> roster;
  };
  auto refresh = [video = fs::path(*row->file_path), roster = row->roster]() mutable {
    const bool changed = reparse_talents_from_logs(video, roster);
    return Refreshed{changed, std::move(roster)};
  };
  runtime::Runtime* rt = runtime::Runtime::current();
  Refreshed refreshed;
  if (rt == nullptr) {
    refreshed = refresh();
  } else {
    auto job = co_await rt->spawn_blocking(std::move(refresh));
    if (!job) co_return backend(job.error().text());
    refreshed = std::move(*job);
  }
  if (!refreshed.changed) co_return encode(false);
  auto guard = (*cell)->lock();
  if (!guard) co_return backend("db lock");
  auto written = library::set_recording_roster(**guard, id, refreshed.roster);
  if (!written) co_return backend(written.error().message);
  co_return encode(true);
}

runtime::Task<Outcome> reparse_all_talents(Call call, const Row&) {
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto rows = read_list(*cell, library::list_recordings_with_roster);
  if (!rows) co_return std::move(rows).error();
  std::uint32_t count = 0;
  for (auto& row : *rows) {
    if (!reparse_talents_from_logs(row.file_path, row.roster)) continue;
    if (write_row(*cell, [&](library::LibraryDb& db) {
          return library::set_recording_roster(db, row.id, row.roster);
        })) {
      ++count;
    }
  }
  DL_INFO(kTarget, "reparse_all_talents: updated {} recording(s)", count);
  co_return encode(count);
}

runtime::Task<Outcome> reparse_spans(Call call, const Row&) {
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto rows = read_list(*cell, library::list_recordings_with_spans);
  if (!rows) co_return std::move(rows).error();
  std::uint32_t count = 0;
  for (auto& row : *rows) {
    auto text = read_slice_text(row.file_path + ".clog.gz");
    if (!text) continue;
    std::vector<records::TimelineSpan> spans;
    for (auto& span : row.spans) {
      if (span.kind != "lust") spans.push_back(std::move(span));
    }
    for (auto& span : lust_spans_of_slice(*text)) spans.push_back(std::move(span));
    text.reset();
    std::stable_sort(spans.begin(), spans.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    if (write_row(*cell, [&](library::LibraryDb& db) {
          return library::set_recording_spans(db, row.id, spans);
        })) {
      ++count;
    }
  }
  DL_INFO(kTarget, "reparse_spans: updated {} recording(s)", count);
  co_return encode(count);
}

runtime::Task<Outcome> reparse_all_defensives(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const combatlog::DefensiveCatalog catalogue =
      combatlog::load_defensive_catalog((*state)->app_data_dir);
  auto cell = library_cell(call);
  if (!cell) co_return std::move(cell).error();
  auto rows = read_list(*cell, library::list_recordings_with_deaths);
  if (!rows) co_return std::move(rows).error();
  std::uint32_t count = 0;
  for (auto& row : *rows) {
    auto found = combatlog::scan_log_for_defensives(row.file_path + ".clog.gz", catalogue);
    if (found.empty()) continue;
    combatlog::attach_defensives_to_deaths(row.deaths, found);
    if (write_row(*cell, [&](library::LibraryDb& db) {
          return library::set_recording_deaths(db, row.id, row.deaths);
        })) {
      ++count;
    }
  }
  DL_INFO(kTarget, "reparse_all_defensives: enriched {} recording(s)", count);
  co_return encode(count);
}

}  // namespace dl::commands
