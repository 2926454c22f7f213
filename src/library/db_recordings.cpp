/*
 * Reads recordings out of the library database in several shapes: whole records, pages, a compact
 * index, and single facts about one recording. The list readers first fetch only the rowids in
 * answer order and then the rows themselves, both inside one read transaction, so order and rows
 * agree. Column values are taken by position, so the shared column list, the mappers and the extra
 * index columns must change together. Stored JSON that does not parse becomes an empty list or no
 * value, while SQLite errors and values of a wrong type go back to the caller. The index reader
 * can also hand finished rows to a consumer while it is still reading.
 */
#include "library/db_recordings.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "base/huge_pages.hpp"
#include "json/record.hpp"
#include "library/detail/db_sql.hpp"
#include "library/recording_index.hpp"
#include "library/recording_page.hpp"
#include "library/roster_text.hpp"
#include "log/log.hpp"

namespace dl::library {

using records::LibraryRecording;
using sql::collect;
using sql::flag;
using sql::prepare;
using sql::size_on_disk;
using sql::Stmt;

// The order is a contract: map_recording_row and read_index_row read these columns by number, from
// id at 0 to stage_hp_pct at 35. A new column belongs at the end, together with a new
// kDeathCountColumn. The names must stay separated by commas, because replace_column finds them by
// that.
const char* const RECORDING_LIST_COLUMNS =
    "id, content_type, title, encounter_id, difficulty, pull_number, started_at, ended_at, "
    "success, file_path, deaths_json, mplus_json, roster_json, lowest_hp_pct, aborted, "
    "interrupts_json, permanent, recorder, bosses_json, wcl_url, spans_json, cloud_record_id, "
    "advanced_logging, recorder_tech_json, source_recording_id, file_size, pvp_json, "
    "recorder_guid, spans_schema_version, spans_phases_hash, lead_in_ms, game_version, "
    "fight_started_at, fight_ended_at, video_broken, stage_hp_pct";

namespace {

// The first position after the 36 shared columns (0 to 35). index_columns appends the death count
// there, so this number has to grow with RECORDING_LIST_COLUMNS.
constexpr int kDeathCountColumn = 36;

// A NULL column and a text that does not parse both give an empty list, so one damaged value costs
// only its own field and not the whole row. Callers cannot tell the two cases apart.
template <typename T>
std::vector<T> read_list_column(const std::optional<std::string_view>& text) {
  if (!text) return {};
  auto r = json::from_text<std::vector<T>>(*text);
  if (!r) return {};
  return std::move(*r);
}

// The counterpart of read_list_column for a single object: NULL and unparsable text both read as
// no value.
template <typename T>
std::optional<T> read_record_column(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto r = json::from_text<T>(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A roster member as the light form reads it: the talents are passed over,
// not read (the light form leaves them out).
struct LightMember : records::RosterMember {};

// A pointer to a base member converts implicitly to a pointer to the same member in the derived
// class. Spelling that out here lets the description below name LightMember as its owner without a
// cast.
template <typename M>
M LightMember::*light(M records::RosterMember::*member) {
  return member;
}

// The overload on LightMember is what gives this type its own field list while the storage stays
// that of RosterMember. A field added to the light form must be listed here, otherwise it keeps
// its default value. The description is built once, on first use.
const json::RecordDesc& describe(const LightMember*) {
  using R = records::RosterMember;
  static const auto desc = json::Record<LightMember>("RosterMember")
                               .defaulted("guid", light(&R::guid))
                               .required("name", light(&R::name))
                               .defaulted("realm", light(&R::realm))
                               .required("class", light(&R::class_name))
                               .required("spec", light(&R::spec))
                               .required("role", light(&R::role))
                               .defaulted("faction", light(&R::faction))
                               .defaulted("spec_id", light(&R::spec_id))
                               .defaulted("item_level", light(&R::item_level))
                               .defaulted("gear", light(&R::gear))
                               .omit_when_empty()
                               .defaulted("stats", light(&R::stats))
                               .omit_when_empty()
                               .done();
  return desc;
}

// Parses as LightMember and returns plain roster members, so callers handle one type whichever
// form was read. Talents keep their default value in the result.
std::vector<records::RosterMember> read_light_roster(const std::optional<std::string_view>& text) {
  std::vector<LightMember> members = read_list_column<LightMember>(text);
  std::vector<records::RosterMember> roster;
  roster.reserve(members.size());
  // This moves only the RosterMember part of each element. Nothing is lost, because LightMember
  // adds no fields of its own.
  for (LightMember& member : members) roster.push_back(std::move(member));
  return roster;
}

// Chooses how map_recording_row parses the roster: Full reads every field of a member, Light
// leaves out the talents. The other columns are read the same way in both forms.
enum class Form { Full, Light };

// One read transaction over the statements of a list read (unless the caller
// has a transaction open): the rows come from one state of the file, and the
// file's lock is taken once instead of once per statement.
class ReadTransaction {
 public:
  // Autocommit is non-zero when no transaction is open, and only then is one begun, since SQLite
  // does not nest BEGIN. If BEGIN fails, the read goes on without a transaction of its own, which
  // is why the readers still cope with rows that vanish between two statements.
  explicit ReadTransaction(LibraryDb& db) : c_(db.connection.get()) {
    if (sqlite3_get_autocommit(c_) != 0) began_ = sql::exec(c_, "BEGIN").ok();
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  // Ends only a transaction this object began, and leaves the caller's alone. When COMMIT fails,
  // the rollback keeps the connection from staying inside a transaction. Declare the object before
  // the statements that read under it, so that they are destroyed first.
  ~ReadTransaction() {
    if (began_ && !sql::exec(c_, "COMMIT")) sql::exec(c_, "ROLLBACK").ignore();
  }

 private:
  // Borrowed from the LibraryDb, which must outlive this object.
  sqlite3* c_;
  bool began_ = false;
};

}  // namespace

namespace {

// With `kept_roster`, a roster column in the writer's form is kept there as
// its text and the record's roster stays empty.
Result<LibraryRecording, DbError> map_recording_row(
    const Stmt& row, Form form, std::optional<std::string>* kept_roster = nullptr) {
  // Every column is fetched before the record is filled, in query order, so the first column that
  // cannot be read decides the error and no partial record gets out.
  LibraryRecording r;
  DL_DB_GET(id, row.text(0));
  DL_DB_GET(content_type, row.text(1));
  DL_DB_GET(title, row.text(2));
  DL_DB_GET(encounter_id, row.opt_integer(3));
  DL_DB_GET(difficulty, row.opt_integer(4));
  DL_DB_GET(pull_number, row.integer(5));
  DL_DB_GET(started_at, row.integer(6));
  DL_DB_GET(ended_at, row.opt_integer(7));
  DL_DB_GET(success, row.opt_integer(8));
  DL_DB_GET(file_path, row.opt_text(9));
  // The JSON columns are taken as views into the current row to spare a copy. They hold only until
  // the statement is stepped or reset, so they must be parsed or copied before this function
  // returns.
  DL_DB_GET(deaths_json, row.opt_view(10));
  DL_DB_GET(mplus_json, row.opt_view(11));
  DL_DB_GET(roster_json, row.opt_view(12));
  DL_DB_GET(lowest_hp_pct, row.opt_integer(13));
  DL_DB_GET(aborted, row.integer(14));
  DL_DB_GET(interrupts_json, row.opt_view(15));
  DL_DB_GET(permanent, row.integer(16));
  DL_DB_GET(recorder, row.opt_text(17));
  DL_DB_GET(bosses_json, row.opt_view(18));
  DL_DB_GET(wcl_url, row.opt_text(19));
  DL_DB_GET(spans_json, row.opt_view(20));
  DL_DB_GET(cloud_record_id, row.opt_text(21));
  DL_DB_GET(advanced_logging, row.opt_integer(22));
  DL_DB_GET(recorder_tech_json, row.opt_view(23));
  DL_DB_GET(source_recording_id, row.opt_text(24));
  DL_DB_GET(file_size, row.opt_integer(25));
  DL_DB_GET(pvp_json, row.opt_view(26));
  DL_DB_GET(recorder_guid, row.opt_text(27));
  DL_DB_GET(spans_schema_version, row.opt_integer(28));
  DL_DB_GET(spans_phases_hash, row.opt_integer(29));
  DL_DB_GET(lead_in_ms, row.opt_integer(30));
  DL_DB_GET(game_version, row.opt_text(31));
  DL_DB_GET(fight_started_at, row.opt_integer(32));
  DL_DB_GET(fight_ended_at, row.opt_integer(33));
  DL_DB_GET(video_broken, row.opt_integer(34));
  DL_DB_GET(stage_hp_pct, row.opt_integer(35));

  r.id = std::move(id);
  r.content_type = std::move(content_type);
  r.title = std::move(title);
  r.encounter_id = encounter_id;
  r.difficulty = difficulty;
  r.pull_number = pull_number;
  r.started_at = started_at;
  r.ended_at = ended_at;
  // A recording without an end gets no duration. With a start of 5000 and an end of 7999 the
  // difference is 2999 ms, which gives 2 seconds.
  if (ended_at) r.duration_secs = (*ended_at - started_at) / 1000;  // truncates toward zero
  r.success = flag(success);
  r.file_path = std::move(file_path);
  r.deaths = read_list_column<records::DeathRecord>(deaths_json);
  r.keystone = read_record_column<records::KeystoneInfo>(mplus_json);
  r.pvp = read_record_column<records::PvpInfo>(pvp_json);
  // The text is copied into kept_roster because the view dies with the row. A roster text in any
  // other form is parsed below even when the caller offered a place for it, so the caller must
  // expect either a kept text or a filled roster.
  if (kept_roster != nullptr && roster_json && is_written_roster_text(*roster_json)) {
    kept_roster->emplace(*roster_json);
  } else {
    r.roster = form == Form::Light ? read_light_roster(roster_json)
                                   : read_list_column<records::RosterMember>(roster_json);
  }
  r.lowest_hp_pct = lowest_hp_pct;
  r.aborted = aborted != 0;
  r.interrupts = read_list_column<records::InterruptRecord>(interrupts_json);
  r.permanent = permanent != 0;
  r.recorder = std::move(recorder);
  r.recorder_guid = std::move(recorder_guid);
  r.bosses = read_list_column<records::BossKill>(bosses_json);
  r.wcl_url = std::move(wcl_url);
  r.spans = read_list_column<records::TimelineSpan>(spans_json);
  r.file_size = file_size;
  // Rows without a stored size are measured on disk here, one file lookup per such row, and the
  // result is not written back. The index path puts this work off instead, through measure_size.
  if (!r.file_size && r.file_path) r.file_size = size_on_disk(*r.file_path);
  r.cloud_record_id = std::move(cloud_record_id);
  r.advanced_logging = flag(advanced_logging);
  r.recorder_tech = read_record_column<records::RecordingTech>(recorder_tech_json);
  r.source_recording_id = std::move(source_recording_id);
  r.spans_schema_version = spans_schema_version;
  r.spans_phases_hash = spans_phases_hash;
  r.lead_in_ms = lead_in_ms;
  r.game_version = std::move(game_version);
  r.fight_started_at = fight_started_at;
  r.fight_ended_at = fight_ended_at;
  // NULL and 0 both read as not broken in the record. The database does keep them apart:
  // list_recordings_to_repair selects on NULL.
  r.video_broken = video_broken.value_or(0) != 0;
  r.stage_hp_pct = stage_hp_pct;
  // Counted from the parsed list, so an unreadable deaths text gives 0 here. The index reader
  // counts in SQL and can fall back to the deaths column, so the two may differ for such a row.
  r.death_count = static_cast<std::int64_t>(r.deaths.size());
  r.detail_loaded = true;
  return r;
}

// The rows of `rowids` in that order through the list column set, then
// `extra` columns; rows gone meanwhile are passed over.
template <typename T = LibraryRecording, typename F>
Result<std::vector<T>, DbError> rows_by_rowid(LibraryDb& db,
                                              const std::vector<std::int64_t>& rowids,
                                              const std::string& columns, F map) {
  // One prepared statement serves all the rowids; only its parameter changes from row to row.
  DL_DB_GET(stmt, prepare(db, "SELECT " + columns + " FROM recordings WHERE rowid = ?1"));
  std::vector<T> out;
  out.reserve(rowids.size());
  for (const std::int64_t rowid : rowids) {
    // SQLite refuses to bind a parameter on a statement that has been stepped and not reset, so
    // the reset must come first.
    stmt.reset();
    stmt.bind(1, rowid);
    DL_DB_GET(found, stmt.step());
    if (!found) continue;
    DL_DB_GET(rec, map(stmt));
    out.push_back(std::move(rec));
  }
  return out;
}

// The rowids of `order_sql` (a SELECT of rowid). Sorting these alone keeps
// the big list columns out of SQLite's sorter.
Result<std::vector<std::int64_t>, DbError> rowids_of(Stmt& stmt) {
  // Expects a statement whose parameters are already bound and that has not been stepped. An error
  // on the way drops the rowids gathered so far.
  std::vector<std::int64_t> out;
  for (;;) {
    DL_DB_GET(row, stmt.step());
    if (!row) return out;
    DL_DB_GET(rowid, stmt.integer(0));
    out.push_back(rowid);
  }
}

}  // namespace

// The row must come from a query that starts with RECORDING_LIST_COLUMNS, because the mapper goes
// by position alone.
Result<LibraryRecording, DbError> recording_row_mapper(const Stmt& row) {
  return map_recording_row(row, Form::Full);
}

// An unknown id is a success with no value; only a database error or an unreadable column is a
// failure.
Result<std::optional<LibraryRecording>, DbError> get_recording_row(LibraryDb& db,
                                                                   std::string_view id) {
  DL_DB_GET(stmt, prepare(db, std::string("SELECT ") + RECORDING_LIST_COLUMNS +
                                  " FROM recordings WHERE id = ?1"));
  stmt.bind(1, id);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<LibraryRecording>{};
  DL_DB_GET(rec, recording_row_mapper(stmt));
  return std::optional<LibraryRecording>(std::move(rec));
}

namespace {

// The page's order first, then its rows: the same rows in the same order as
// SELECT {columns} FROM recordings ORDER BY started_at DESC LIMIT ?1 OFFSET ?2.
Result<std::vector<std::int64_t>, DbError> page_rowids(LibraryDb& db, std::uint32_t limit,
                                                       std::uint32_t offset) {
  // A limit of 50 with an offset of 100 gives the 101st to the 150th newest recording. An offset
  // past the end gives an empty list. Recordings with the same started_at come in no defined order
  // among themselves, so two pages need not split such a tie consistently.
  DL_DB_GET(order, prepare(db, "SELECT rowid FROM recordings ORDER BY started_at DESC "
                               "LIMIT ?1 OFFSET ?2"));
  order.bind(1, static_cast<std::int64_t>(limit));
  order.bind(2, static_cast<std::int64_t>(offset));
  return rowids_of(order);
}

}  // namespace

Result<std::vector<LibraryRecording>, DbError> list_recordings_rows(LibraryDb& db,
                                                                    std::uint32_t limit,
                                                                    std::uint32_t offset) {
  // Open until the function returns, so the rowids and the rows looked up by them come from the
  // same state of the table.
  ReadTransaction read(db);
  DL_DB_GET(rowids, page_rowids(db, limit, offset));
  return rows_by_rowid(db, rowids, RECORDING_LIST_COLUMNS, recording_row_mapper);
}

// Selects the same rows in the same order as list_recordings_rows, but parses rosters in the light
// form and keeps a roster already in the writer's form as text, which saves parsing it.
Result<RecordingPage, DbError> read_recording_page(LibraryDb& db, std::uint32_t limit,
                                                   std::uint32_t offset) {
  ReadTransaction read(db);
  DL_DB_GET(rowids, page_rowids(db, limit, offset));
  RecordingPage page;
  DL_DB_GET(stmt, prepare(db, std::string("SELECT ") + RECORDING_LIST_COLUMNS +
                                  " FROM recordings WHERE rowid = ?1"));
  page.rows.reserve(rowids.size());
  for (const std::int64_t rowid : rowids) {
    stmt.reset();
    stmt.bind(1, rowid);
    DL_DB_GET(found, stmt.step());
    if (!found) continue;  // deleted meanwhile
    PageRow row;
    // After this call the row holds either a roster text or a parsed roster in its record, as
    // map_recording_row decides by the form of the stored text.
    DL_DB_GET(rec, map_recording_row(stmt, Form::Full, &row.roster_text));
    row.record = std::move(rec);
    // The JSON columns (all read as text by the mapper above).
    for (const int col : {10, 11, 12, 15, 18, 20, 23, 26}) {
      // Has to run while the statement still stands on this row. NULL columns add nothing, and a
      // roster counts with its stored length whether it was kept as text or parsed.
      if (auto text = stmt.opt_view(col); text && *text) page.text_bytes += (*text)->size();
    }
    page.rows.push_back(std::move(row));
  }
  return page;
}

namespace {

// Replaces the whole column name `name` in a column list by `with`.
void replace_column(std::string& cols, std::string_view name, std::string_view with) {
  // Whole names only: "deaths_json" must not match inside another name.
  std::size_t at = 0;
  // A hit counts only when it begins the list or follows a space or comma, and ends at a comma or
  // the end of the list. Looking for id therefore passes over encounter_id, where an underscore
  // stands before the match. Only the first whole name is replaced, and a name that is absent
  // leaves the list as it was.
  while ((at = cols.find(name, at)) != std::string::npos) {
    const bool starts = at == 0 || cols[at - 1] == ' ' || cols[at - 1] == ',';
    const std::size_t end = at + name.size();
    const bool ends = end == cols.size() || cols[end] == ',';
    if (starts && ends) {
      cols.replace(at, name.size(), with);
      return;
    }
    // Searching on from the end of the false match is what makes the loop advance.
    at = end;
  }
}

// Position 37, directly after the death count; it must match the order in which index_columns
// appends the two.
constexpr int kRosterIndexColumn = kDeathCountColumn + 1;

// The list column set without the three detail columns, the roster text only
// for a row without its light form, then the death count and the light form.
std::string index_columns() {
  std::string cols = RECORDING_LIST_COLUMNS;
  for (const char* name : {"deaths_json", "interrupts_json", "recorder_tech_json"}) {
    // The columns are replaced and not removed, so every later column keeps its number and
    // read_index_row can use the positions of the shared list.
    replace_column(cols, name, "NULL");
  }
  // When the light form is present this yields NULL at position 12, and the large roster text is
  // not handed over. read_index_row then takes the text from roster_index_json.
  replace_column(cols, "roster_json", "CASE WHEN roster_index_json IS NULL THEN roster_json END");
  // The death count is the length of the stored array when the text is valid JSON, else the deaths
  // column, else 0. A stored array of two entries gives 2; a text that is not valid JSON beside a
  // deaths value of 3 gives 3; NULL in both gives 0. Valid JSON that is not an array has length 0
  // and does not fall back to the deaths column.
  cols +=
      ", COALESCE(CASE WHEN json_valid(deaths_json) THEN json_array_length(deaths_json) END, "
      "deaths, 0), roster_index_json";
  return cols;
}

}  // namespace

// Produces the light form by parsing the roster without talents and writing it out again. A text
// that does not parse is written as an empty list, not reported.
std::string roster_index_text(std::string_view roster_json) {
  std::string out;
  records::write_roster_member_list_json(out, read_light_roster(roster_json));
  return out;
}

// Runs the shared reader without a consumer. On failure the caller gets only the error; the rows
// read before it are dropped with the local index.
Result<RecordingIndex, DbError> read_recording_index(LibraryDb& db) {
  RecordingIndex index;
  DL_DB_TRY(read_recording_index_into(db, index, nullptr));
  return index;
}

namespace {

// Position 38: read_recording_index_into appends rowid after everything that index_columns
// selects.
constexpr int kRowidColumn = kRosterIndexColumn + 1;

// The row `stmt` stands on, through the index columns. Its texts are copied
// out of SQLite's buffers once, into the index's blocks.
Result<IndexRow, DbError> read_index_row(const Stmt& stmt, RecordingIndex& index) {
  // The returned view points into the index's own storage, not into SQLite's row, so it survives
  // the next step. An IndexRow is thus usable only as long as the index that keeps its texts.
  const auto text = [&](int col) -> Result<std::string_view, DbError> {
    DL_DB_GET(v, stmt.view(col));
    return index.keep(v);
  };
  const auto opt_text = [&](int col) -> Result<std::optional<std::string_view>, DbError> {
    DL_DB_GET(v, stmt.opt_view(col));
    if (!v) return std::optional<std::string_view>{};
    return std::optional<std::string_view>(index.keep(*v));
  };
  IndexRow r;
  // Columns in query order, so that the first bad one is the one reported.
  DL_DB_GET(id, text(0));
  DL_DB_GET(content_type, text(1));
  DL_DB_GET(title, text(2));
  DL_DB_GET(encounter_id, stmt.opt_integer(3));
  DL_DB_GET(difficulty, stmt.opt_integer(4));
  DL_DB_GET(pull_number, stmt.integer(5));
  DL_DB_GET(started_at, stmt.integer(6));
  DL_DB_GET(ended_at, stmt.opt_integer(7));
  DL_DB_GET(success, stmt.opt_integer(8));
  DL_DB_GET(file_path, opt_text(9));
  // This position holds NULL in the index query. It is still read, without keeping a value, so
  // that the sequence stays in step with the column list; the same goes for positions 15 and 23.
  DL_DB_TRY(stmt.opt_view(10));
  DL_DB_GET(mplus_json, opt_text(11));
  DL_DB_GET(roster_json, opt_text(12));
  DL_DB_GET(lowest_hp_pct, stmt.opt_integer(13));
  DL_DB_GET(aborted, stmt.integer(14));
  DL_DB_TRY(stmt.opt_view(15));
  DL_DB_GET(permanent, stmt.integer(16));
  DL_DB_GET(recorder, opt_text(17));
  DL_DB_GET(bosses_json, opt_text(18));
  DL_DB_GET(wcl_url, opt_text(19));
  DL_DB_GET(spans_json, opt_text(20));
  DL_DB_GET(cloud_record_id, opt_text(21));
  DL_DB_GET(advanced_logging, stmt.opt_integer(22));
  DL_DB_TRY(stmt.opt_view(23));
  DL_DB_GET(source_recording_id, opt_text(24));
  DL_DB_GET(file_size, stmt.opt_integer(25));
  DL_DB_GET(pvp_json, opt_text(26));
  DL_DB_GET(recorder_guid, opt_text(27));
  DL_DB_GET(spans_schema_version, stmt.opt_integer(28));
  DL_DB_GET(spans_phases_hash, stmt.opt_integer(29));
  DL_DB_GET(lead_in_ms, stmt.opt_integer(30));
  DL_DB_GET(game_version, opt_text(31));
  DL_DB_GET(fight_started_at, stmt.opt_integer(32));
  DL_DB_GET(fight_ended_at, stmt.opt_integer(33));
  DL_DB_GET(video_broken, stmt.opt_integer(34));
  DL_DB_GET(stage_hp_pct, stmt.opt_integer(35));
  DL_DB_GET(death_count, stmt.integer(kDeathCountColumn));
  DL_DB_GET(light, opt_text(kRosterIndexColumn));
  r.id = id;
  r.content_type = content_type;
  r.title = title;
  r.encounter_id = encounter_id;
  r.difficulty = difficulty;
  r.pull_number = pull_number;
  r.started_at = started_at;
  r.ended_at = ended_at;
  r.success = success;
  r.file_path = file_path;
  r.mplus_json = mplus_json;
  // The flag tells later readers which of the two forms roster_json holds. The light form wins
  // when it exists, and in that case the query has returned NULL for the full one.
  r.roster_is_light = light.has_value();
  r.roster_json = light ? light : roster_json;
  r.lowest_hp_pct = lowest_hp_pct;
  r.aborted = aborted != 0;
  r.permanent = permanent != 0;
  r.recorder = recorder;
  r.bosses_json = bosses_json;
  r.wcl_url = wcl_url;
  r.spans_json = spans_json;
  r.cloud_record_id = cloud_record_id;
  r.advanced_logging = advanced_logging;
  r.source_recording_id = source_recording_id;
  r.file_size = file_size;
  // Only marks the row, since a file lookup for each row would slow down the scan. A caller that
  // needs the sizes runs measure_index_sizes afterwards, as list_recording_index_rows does.
  r.measure_size = !file_size && file_path;
  r.pvp_json = pvp_json;
  r.recorder_guid = recorder_guid;
  r.spans_schema_version = spans_schema_version;
  r.spans_phases_hash = spans_phases_hash;
  r.lead_in_ms = lead_in_ms;
  r.game_version = game_version;
  r.fight_started_at = fight_started_at;
  r.fight_ended_at = fight_ended_at;
  r.video_broken = video_broken.value_or(0) != 0;
  r.stage_hp_pct = stage_hp_pct;
  r.death_count = death_count;
  return r;
}

}  // namespace

// progress may be null; otherwise it receives batches during the scan and one finish call at the
// end, on success and on failure alike. After a failure the index still holds the rows whose
// places come before the failing one, so a caller may use them along with the error.
Result<void, DbError> read_recording_index_into(LibraryDb& db, RecordingIndex& index,
                                                IndexProgress* progress) {
  // Rows [0, complete) are read and in their place. Whatever ends the read,
  // the index keeps those alone and the writer learns that no further row
  // comes.
  std::size_t complete = 0;
  // Its destructor covers every return below, including the early ones inside the DL_DB macros.
  // Being declared before the transaction and the statements, it runs after they are gone. It
  // holds a reference to complete, so it sees the final value.
  struct Finish {
    IndexProgress* progress;
    RecordingIndex& index;
    const std::size_t& complete;
    ~Finish() {
      // The vector only shrinks here, within room already reserved, so the rows handed on earlier
      // stay at their addresses.
      index.rows.resize(complete);
      if (progress != nullptr) progress->finish(index.rows.data(), index.rows.size());
    }
  } finish{progress, index, complete};
  // Rows are handed on in batches, so the writer is woken seldom.
  constexpr std::size_t kBatch = 256;
  // As SELECT {index columns} FROM recordings ORDER BY started_at DESC, in two
  // steps: the order from the rowids alone (see list_recordings_rows), then
  // the rows in one pass over the table, each put in its place. The pass
  // reads the pages in the file's order; a lookup per row took about 1.4
  // times as long, most of it in reaching the light roster through the
  // overflow pages of the roster text stored before it.
  static const std::string columns = index_columns();
  ReadTransaction read(db);
  DL_DB_GET(order, prepare(db, "SELECT rowid FROM recordings ORDER BY started_at DESC"));
  DL_DB_GET(rowids, rowids_of(order));
  const std::size_t total = rowids.size();
  // Each rowid with its place in the answer, highest rowid first as the pass
  // meets them (newer rows mostly have both the higher rowid and the first
  // places, so the places fill from the front and are handed on early).
  std::vector<std::pair<std::int64_t, std::size_t>> places;
  places.reserve(total);
  // With the rowids 9, 4, 7 in answer order the pairs are (9,0), (4,1), (7,2). Sorted downwards by
  // rowid they become (9,0), (7,2), (4,1), which is the order in which the table scan delivers the
  // rows.
  for (std::size_t place = 0; place < total; ++place) places.emplace_back(rowids[place], place);
  std::sort(places.begin(), places.end(), std::greater<>());
  DL_DB_GET(stmt, prepare(db, "SELECT " + columns + ", rowid FROM recordings ORDER BY rowid DESC"));
  // Room for every row at once: rows handed on never move.
  index.rows.reserve(total);
  // Comes before the resize, which is the first to write to this memory. It uses the capacity
  // because the size does not yet cover the reserved room.
  advise_huge_pages(index.rows.data(), index.rows.capacity() * sizeof(IndexRow));
  index.rows.resize(total);
  // Marks the places that hold a row that was read. The scan fills places out of order, so a place
  // beyond complete may already be filled while an earlier one is still empty.
  std::vector<bool> filled(total, false);
  // The failure of the row with the first place among the failing ones: the
  // one a read in answer order would have stopped at.
  std::optional<std::pair<std::size_t, DbError>> failure;
  std::size_t next_place = 0;  // into places
  std::size_t scanned = 0;     // rows read
  std::size_t published = 0;
  // A failing row never fills its place, so complete cannot pass it. Once complete reaches that
  // place, every row before it has been read and no later row can change the result, so the scan
  // may stop early.
  while (complete < total && !(failure && complete >= failure->first)) {
    DL_DB_GET(found, stmt.step());
    if (!found) break;
    DL_DB_GET(rowid, stmt.integer(kRowidColumn));
    while (next_place < places.size() && places[next_place].first > rowid) ++next_place;
    // A row the order did not see (none within the read's transaction).
    if (next_place == places.size() || places[next_place].first != rowid) continue;
    // Both sequences run downwards by rowid, so next_place only moves forward and matching the
    // whole table takes one walk through places.
    const std::size_t place = places[next_place++].second;
    // With a failure at place 5, the row for place 8 is skipped because the result ends before it.
    // The row for place 3 is still read: it belongs to the result, or it fails itself and becomes
    // the new end.
    if (failure && place > failure->first) continue;  // past the read's end
    auto row = read_index_row(stmt, index);
    if (!row) {
      // Replaces an earlier failure without comparing, since the check above lets through only
      // places before the recorded one.
      failure.emplace(place, std::move(row).error());
      continue;
    }
    index.rows[place] = *row;
    // The loop after this moves complete over the filled places without a gap. If places 0, 2 and
    // 1 are filled in that order, complete goes to 1, stays at 1, then jumps to 3.
    filled[place] = true;
    ++scanned;
    while (complete < total && filled[complete]) ++complete;
    if (progress != nullptr && complete >= published + kBatch) {
      // The text bytes of the rows handed on, as far as the rows read tell.
      const std::size_t text_bytes = index.text_bytes() / scanned * complete;
      // The consumer may read the rows below complete while the scan goes on: each place is
      // written once, and nothing below complete is written again.
      progress->publish(index.rows.data(), total, complete, text_bytes);
      published = complete;
    }
  }
  // Rows gone between the two steps (only without a transaction) leave
  // their places: the rows after them move up. None of those was handed on.
  const std::size_t end = failure ? failure->first : total;
  // Starts at complete, so published rows are not touched. With complete at 2, five places and
  // only 3 and 4 filled beyond it, those rows move to 2 and 3 and complete becomes 4.
  std::size_t kept = complete;
  for (std::size_t place = complete; place < end; ++place) {
    if (filled[place]) index.rows[kept++] = index.rows[place];
  }
  // Must be set before either return, since finish cuts the index to this value.
  complete = kept;
  if (failure) return Err{std::move(failure->second)};
  return Ok{};
}

Result<std::vector<LibraryRecording>, DbError> list_recording_index_rows(LibraryDb& db) {
  DL_DB_GET(index, read_recording_index(db));
  // The read transaction has ended by now, so looking up file sizes does not hold the database's
  // read lock.
  measure_index_sizes(index, 0, index.rows.size());
  std::vector<LibraryRecording> out;
  out.reserve(index.rows.size());
  for (std::size_t i = 0; i < index.rows.size(); ++i) {
    const IndexRow& row = index.rows[i];
    // The pulls of one night mostly share their roster: a roster text equal
    // to the one of the row before is read once. (No reallocation: out has
    // its room, so the previous record stays where it is.)
    const bool same_roster = i > 0 && row.roster_json && index.rows[i - 1].roster_json &&
                             *row.roster_json == *index.rows[i - 1].roster_json;
    // The pointer leads to the roster of the record pushed just before and is null when the texts
    // differ, when either row has no roster text, and for the first row.
    out.push_back(index_row_record(row, same_roster ? &out.back().roster : nullptr));
  }
  return out;
}

std::vector<records::RosterMember> light_roster(std::string_view roster_json) {
  return read_light_roster(roster_json);
}

void serialize_library_recording(const LibraryRecording& record, std::string& out) {
  records::write_library_recording_json(out, record);
}

// Gives no value in two cases: the id is unknown, or the recording has no file path. A caller that
// must tell them apart needs another query.
Result<std::optional<RecordingDetail>, DbError> get_recording_detail_row(LibraryDb& db,
                                                                         std::string_view id) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT title, file_path, deaths_json, interrupts_json, bosses_json, "
                          "roster_json, recorder, recorder_guid, lead_in_ms FROM recordings WHERE id = ?1"));
  stmt.bind(1, id);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<RecordingDetail>{};
  DL_DB_GET(title, stmt.text(0));
  DL_DB_GET(file_path, stmt.opt_text(1));
  if (!file_path) return std::optional<RecordingDetail>{};
  RecordingDetail d;
  d.title = std::move(title);
  d.file_path = std::move(*file_path);
  DL_DB_GET(deaths, stmt.opt_text(2));
  DL_DB_GET(interrupts, stmt.opt_text(3));
  DL_DB_GET(bosses, stmt.opt_text(4));
  DL_DB_GET(roster, stmt.opt_text(5));
  d.deaths = read_list_column<records::DeathRecord>(deaths);
  d.interrupts = read_list_column<records::InterruptRecord>(interrupts);
  d.bosses = read_list_column<records::BossKill>(bosses);
  // The full roster with talents, unlike the list and index readers, which use the light form.
  d.roster = read_list_column<records::RosterMember>(roster);
  DL_DB_GET(recorder, stmt.opt_text(6));
  DL_DB_GET(recorder_guid, stmt.opt_text(7));
  d.recorder = std::move(recorder);
  d.recorder_guid = std::move(recorder_guid);
  DL_DB_GET(lead_in_ms, stmt.opt_integer(8));
  d.lead_in_ms = lead_in_ms;
  return std::optional<RecordingDetail>(std::move(d));
}

// A row without a usable span reads like an unknown id: both give no value and no error.
Result<std::optional<LogSpan>, DbError> get_recording_log_span(LibraryDb& db, std::string_view id) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT log_path, log_start, log_end, log_pre FROM recordings "
                          "WHERE id = ?1"));
  stmt.bind(1, id);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<LogSpan>{};
  DL_DB_GET(path, stmt.opt_text(0));
  DL_DB_GET(start, stmt.opt_integer(1));
  DL_DB_GET(end, stmt.opt_integer(2));
  DL_DB_GET(pre, stmt.opt_integer(3));
  // A span needs a path, a start that is not negative and an end after the start. A recording
  // whose log_end is still NULL has none; list_interrupted_pulls finds the aborted ones among
  // those.
  if (!path || !start || *start < 0 || !end || *start >= *end) return std::optional<LogSpan>{};
  // log_pre begins equal to the start and moves back only for a stored value from 0 up to just
  // below it. With a start of 1000, a stored 400 gives 400, while NULL or 1200 leaves 1000.
  LogSpan span{std::move(*path), *start, *start, *end};
  if (pre && *pre >= 0 && *pre < *start) span.log_pre = *pre;
  return std::optional<LogSpan>(std::move(span));
}

// The query itself leaves out rows without an analysis error, so a recording that has none and an
// unknown id both give no value.
Result<std::optional<AnalysisFailureRow>, DbError> get_analysis_failure_row(LibraryDb& db,
                                                                            std::string_view id) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT analysis_error, analysis_error_detail, analysis_attempts, "
                          "analysis_attempt_at FROM recordings "
                          "WHERE id = ?1 AND analysis_error IS NOT NULL"));
  stmt.bind(1, id);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<AnalysisFailureRow>{};
  DL_DB_GET(error, stmt.text(0));
  DL_DB_GET(detail, stmt.opt_text(1));
  DL_DB_GET(attempts, stmt.integer(2));
  DL_DB_GET(at, stmt.opt_integer(3));
  return std::optional<AnalysisFailureRow>(
      AnalysisFailureRow{std::move(error), std::move(detail), attempts, at});
}

namespace {

// Expects a query with one text parameter, and reads the first column of the first row. No row and
// a NULL value both come back as none, so the callers below cannot tell an unknown id from an
// empty column.
Result<std::optional<std::string>, DbError> single_text(LibraryDb& db, const char* text,
                                                        std::string_view key) {
  DL_DB_GET(stmt, prepare(db, text));
  stmt.bind(1, key);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<std::string>{};
  return stmt.opt_text(0);
}

// The integer twin of single_text, with the same merging of no row and NULL.
Result<std::optional<std::int64_t>, DbError> single_integer(LibraryDb& db, const char* text,
                                                            std::string_view key) {
  DL_DB_GET(stmt, prepare(db, text));
  stmt.bind(1, key);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<std::int64_t>{};
  return stmt.opt_integer(0);
}

}  // namespace

Result<std::optional<std::string>, DbError> get_recording_file_path(LibraryDb& db,
                                                                    std::string_view id) {
  // Code 0 is SQLite's success code, so an error carrying it did not come from SQLite but from
  // reading the value. Real database errors have another code and are passed on below.
  auto r = single_text(db, "SELECT file_path FROM recordings WHERE id = ?1 LIMIT 1", id);
  // A value that is not text reads as no path.
  if (!r && r.error().code == 0) return std::optional<std::string>{};
  return r;
}

Result<std::optional<std::string>, DbError> get_recording_cloud_id(LibraryDb& db,
                                                                   std::string_view id) {
  return single_text(db, "SELECT cloud_record_id FROM recordings WHERE id = ?1", id);
}

Result<std::optional<std::int64_t>, DbError> get_recording_encounter_id(LibraryDb& db,
                                                                        std::string_view id) {
  return single_integer(db, "SELECT encounter_id FROM recordings WHERE id = ?1", id);
}

Result<std::optional<std::int64_t>, DbError> get_recording_phases_hash(LibraryDb& db,
                                                                       std::string_view id) {
  return single_integer(db, "SELECT spans_phases_hash FROM recordings WHERE id = ?1", id);
}

// An unknown id, a NULL column and an unreadable text all give an empty list; only a database
// error is a failure.
Result<std::vector<records::HpSample>, DbError> get_recording_boss_hp(LibraryDb& db,
                                                                      std::string_view id) {
  DL_DB_GET(text, single_text(db, "SELECT boss_hp_json FROM recordings WHERE id = ?1", id));
  return read_list_column<records::HpSample>(text);
}

// If several recordings carry the same cloud id, LIMIT 1 returns one of them and the query does
// not define which.
Result<std::optional<std::string>, DbError> find_recording_by_cloud_id(LibraryDb& db,
                                                                       std::string_view cloud_id) {
  return single_text(db, "SELECT id FROM recordings WHERE cloud_record_id = ?1 LIMIT 1", cloud_id);
}

// A recording counts as unfinished while ended_at is NULL, which also holds for one that is being
// recorded at this moment. The caller has to keep that one apart.
Result<std::vector<std::pair<std::string, std::int64_t>>, DbError> list_unfinished_recordings(
    LibraryDb& db) {
  using Row = std::pair<std::string, std::int64_t>;
  DL_DB_GET(stmt, prepare(db, "SELECT id, started_at FROM recordings WHERE ended_at IS NULL"));
  return collect<Row>(stmt, [](const Stmt& row) -> Result<Row, DbError> {
    DL_DB_GET(id, row.text(0));
    DL_DB_GET(started, row.integer(1));
    return Row{std::move(id), started};
  });
}

// A NULL in video_broken is what keeps an aborted recording on this list. Storing 0 as well as 1
// takes it off, so a repair pass must write one of them or it meets the same row again.
Result<std::vector<std::pair<std::string, std::string>>, DbError> list_recordings_to_repair(
    LibraryDb& db) {
  using Row = std::pair<std::string, std::string>;
  DL_DB_GET(stmt, prepare(db,
                          "SELECT id, file_path FROM recordings WHERE aborted = 1 "
                          "AND file_path IS NOT NULL AND video_broken IS NULL"));
  return collect<Row>(stmt, [](const Stmt& row) -> Result<Row, DbError> {
    DL_DB_GET(id, row.text(0));
    DL_DB_GET(path, row.text(1));
    return Row{std::move(id), std::move(path)};
  });
}

// Both the path and the start must match exactly; a path spelled differently for the same file
// finds nothing.
Result<std::optional<std::string>, DbError> find_recording_by_log_start(LibraryDb& db,
                                                                        std::string_view log_path,
                                                                        std::int64_t log_start) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT id FROM recordings WHERE log_path = ?1 AND log_start = ?2 "
                          "LIMIT 1"));
  stmt.bind(1, log_path);
  stmt.bind(2, log_start);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<std::string>{};
  DL_DB_GET(id, stmt.text(0));
  return std::optional<std::string>(std::move(id));
}

// Selects aborted recordings that know where their log part starts but not where it ends. As soon
// as log_end is stored, the row leaves this list and get_recording_log_span can return its span.
Result<std::vector<InterruptedPull>, DbError> list_interrupted_pulls(LibraryDb& db) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT id, file_path, log_path, log_pre, log_start, started_at, "
                          "ended_at, fight_started_at, lead_in_ms FROM recordings WHERE aborted = 1 AND "
                          "file_path IS NOT NULL AND log_path IS NOT NULL AND log_start IS NOT "
                          "NULL AND log_end IS NULL AND ended_at IS NOT NULL"));
  // The columns read as required here are those the query demands to be present; log_pre,
  // fight_started_at and lead_in_ms may be NULL and are read as optional.
  return collect<InterruptedPull>(stmt, [](const Stmt& row) -> Result<InterruptedPull, DbError> {
    InterruptedPull pull;
    DL_DB_GET(id, row.text(0));
    DL_DB_GET(path, row.text(1));
    DL_DB_GET(log_path, row.text(2));
    DL_DB_GET(pre, row.opt_integer(3));
    DL_DB_GET(start, row.integer(4));
    DL_DB_GET(started, row.integer(5));
    DL_DB_GET(ended, row.integer(6));
    DL_DB_GET(fight, row.opt_integer(7));
    DL_DB_GET(lead_in, row.opt_integer(8));
    pull.id = std::move(id);
    pull.file_path = std::move(path);
    pull.log_path = std::move(log_path);
    pull.log_start = start;
    // Keeps log_pre from lying after the start: with a start of 1000, a stored 400 is taken, while
    // 1200 or NULL gives 1000.
    pull.log_pre = pre && *pre <= start ? *pre : start;
    pull.started_at = started;
    pull.ended_at = ended;
    pull.fight_started_at = fight;
    pull.lead_in_ms = lead_in;
    return pull;
  });
}

// Rows without an end are left out, so a recording still in progress does not appear among the
// files to sort.
Result<std::vector<FolderSortRow>, DbError> list_recordings_for_folder_sort(LibraryDb& db) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT id, file_path, content_type, started_at FROM recordings "
                          "WHERE file_path IS NOT NULL AND ended_at IS NOT NULL"));
  return collect<FolderSortRow>(stmt, [](const Stmt& row) -> Result<FolderSortRow, DbError> {
    DL_DB_GET(id, row.text(0));
    DL_DB_GET(path, row.text(1));
    DL_DB_GET(type, row.text(2));
    DL_DB_GET(started, row.integer(3));
    return FolderSortRow{std::move(id), std::move(path), std::move(type), started};
  });
}

// The bound is inclusive, so a pull that is already stored and started exactly at since counts
// itself. Aborted and unfinished pulls count too, while rows with a NULL encounter or difficulty
// never match.
Result<std::int64_t, DbError> count_earlier_pulls(LibraryDb& db, std::uint32_t encounter_id,
                                                  std::uint32_t difficulty, std::int64_t since) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT COUNT(*) FROM recordings WHERE encounter_id = ?1 "
                          "AND difficulty = ?2 AND started_at >= ?3"));
  stmt.bind(1, static_cast<std::int64_t>(encounter_id));
  stmt.bind(2, static_cast<std::int64_t>(difficulty));
  stmt.bind(3, since);
  DL_DB_GET(row, stmt.step());
  // COUNT gives one row even when nothing matches, so this is only a fallback.
  if (!row) return std::int64_t{0};
  return stmt.integer(0);
}

}  // namespace dl::library
