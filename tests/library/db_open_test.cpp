// Opening the library: a fresh file, the version-4 upgrade with its backup, a
// newer file left at its number, a damaged file; checked with the sqlite3 CLI.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "db_helpers.hpp"
#include "library/db.hpp"
#include "support/log_capture.hpp"

namespace dl::library {
namespace {

using testing::sqlite3_cli;
using testing::TempDir;

// Collects "LEVEL message" of every record while installed (INFO for any
// level but WARN).
class CapturedLog : public dl::testing::LogCapture {
 public:
  // Only Warn keeps its own prefix, so an error record would also read "INFO ..." here; a test
  // that must tell the two apart needs more than these lines.
  std::vector<std::string> lines() const {
    return each([](const dl::testing::LogRecord& record) {
      return (record.level == dl::log::Level::Warn ? "WARN " : "INFO ") + record.message;
    });
  }
};

// Installs a CapturedLog for the scope and gives access to it.
struct LogCapture {
  std::unique_ptr<CapturedLog> log = std::make_unique<CapturedLog>();
};

// The columns of a current recordings table, in the order a new file has them.
constexpr const char* kRecordingColumns =
    "id,content_type,title,encounter_id,difficulty,pull_number,started_at,ended_at,success,"
    "file_path,deaths,deaths_json,mplus_json,roster_json,boss_hp_json,aborted,interrupts_json,"
    "permanent,recorder,bosses_json,wcl_url,meter_events_json,spans_json,cloud_record_id,"
    "content_hash,public_hash,advanced_logging,upload_id,upload_offset,recorder_tech_json,"
    "source_recording_id,lowest_hp_pct,file_size,pvp_json,recorder_guid,spans_schema_version,"
    "spans_phases_hash,lead_in_ms,game_version,fight_started_at,fight_ended_at,log_path,"
    "log_start,log_end,log_pre,video_broken,stage_hp_pct,analysis_error,analysis_error_detail,"
    "analysis_attempts,analysis_attempt_at,restored_at,roster_index_json";

// The names come joined in column order, so comparing the string checks order as well as presence.
// A missing table gives an empty string, not an error. The table name is pasted into the SQL and
// must hold no single quote.
std::string columns(const std::filesystem::path& db, const std::string& table) {
  return sqlite3_cli(db, "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
}

// Sorted because directory_iterator returns entries in no fixed order. Every entry counts, so a
// stray backup or SQLite side file makes an exact comparison fail.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The two parent folders do not exist yet, so the open has to create them along with the file. It
// must also log nothing and start the revision at 1.
TEST(LibraryOpen, FreshFileGetsTheWholeSchemaAndVersion5) {
  TempDir tmp;
  const auto path = tmp.path() / "nested" / "data" / "library.db";
  LogCapture capture;
  auto db = open_library_db(path);
  EXPECT_TRUE(capture.log->lines().empty());
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ((*db)->revision.load(), 1u);
  // Lets go of the library before the CLI and the folder listing look at it, so they see the file
  // as it is left after use.
  db->reset();

  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "5");
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT group_concat(name, ',') FROM "
                        "(SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"),
            "app_state,download_parts,download_queue,pending_aborts,pending_cloud_deletes,"
            "recordings,upload_queue");
  // Compares the full list, so adding, dropping or moving a column in the schema means changing
  // kRecordingColumns too.
  EXPECT_EQ(columns(path, "recordings"), kRecordingColumns);
  EXPECT_EQ(columns(path, "upload_queue"),
            "recording_id,title,guild_id,status,held_reason,held_details,upload_id,auto,error,"
            "position");
  EXPECT_EQ(columns(path, "download_queue"),
            "cloud_id,title,size_bytes,status,error,position,save_to");
  EXPECT_EQ(columns(path, "download_parts"), "cloud_id,local_id,target_path");
  // Reads back as type, not-null flag and default: "INTEGER 1 0" is INTEGER NOT NULL DEFAULT 0.
  // The column name notnull is quoted because SQLite also has NOTNULL as an operator.
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') "
                        "FROM pragma_table_info('recordings') WHERE name = 'analysis_attempts'"),
            "INTEGER 1 0");
  // A new file is never backed up.
  EXPECT_EQ(files_in(path.parent_path()), std::vector<std::string>{"library.db"});
}

// The file is already at version 5 on the second open, so no upgrade is due. The row put in
// between still changes: its upload_id is cleared and its type goes from raid to manual, which
// shows that the value fix-ups run on each open and not just during a migration.
TEST(LibraryOpen, ReopeningIsHarmlessAndRepeatsTheFixUps) {
  TempDir tmp;
  const auto path = tmp.path() / "library.db";
  // The returned library is a temporary that dies at the end of this statement, so the CLI below
  // writes to a file no longer held by the test.
  ASSERT_TRUE(open_library_db(path));
  sqlite3_cli(path,
              "INSERT INTO recordings (id, title, started_at, upload_id, content_type) "
              "VALUES ('a', 'Manuelle Aufnahme', 1, 'up', 'raid')");
  auto db = open_library_db(path);
  ASSERT_TRUE(db) << db.error().message;
  db->reset();
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT ifnull(upload_id, 'NULL') || ' ' || content_type "
                        "FROM recordings"),
            "NULL manual");
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "5");
  EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"library.db"});
}

// Builds a version-4 library from the SQL dump with the CLI, so the code under test has no part in
// making its own input. A failed ASSERT in SetUp keeps the test body from running on a half-built
// file.
class LibraryOpenV4 : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() / "library.db";
    const std::string out = testing::run("sqlite3 " + testing::quote(path_.string()) + " < " +
                                         testing::quote(DL_TEST_DATA_DIR "/v4_library.sql"));
    // The CLI prints nothing when the script succeeds, and run() merges stderr into the output, so
    // any text here is an error.
    ASSERT_EQ(out, "");
    ASSERT_EQ(sqlite3_cli(path_, "PRAGMA user_version"), "4");
  }
  TempDir tmp_;
  std::filesystem::path path_;
};

// Plants two older backups and one file whose name merely starts alike. After the upgrade just the
// library, one new backup and the look-alike may remain, and the log must tell the steps in order.
TEST_F(LibraryOpenV4, MigratesWithABackupAndPrunesOlderOnes) {
  testing::write_file(tmp_.path() / "library.db.v3-20250101-000000", 10);
  testing::write_file(tmp_.path() / "library.db.v4-old", 10);
  testing::write_file(tmp_.path() / "library.dbx", 10);  // not a backup name

  LogCapture capture;
  auto db = open_library_db(path_);
  ASSERT_TRUE(db) << db.error().message;
  db->reset();

  const auto names = files_in(tmp_.path());
  // Must be an ASSERT, since names[1] and names[2] are read below. The sort puts library.db first
  // as the shortest prefix, then the backup, because '.' sorts before the 'x' of library.dbx.
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "library.db");
  // The planted library.db.v4-old would not match: the new name ends in eight digits, a dash and
  // six digits.
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(library\.db\.v4-\d{8}-\d{6})"))) << names[1];
  EXPECT_EQ(names[2], "library.dbx");
  const auto backup = tmp_.path() / names[1];
  auto lines = capture.log->lines();
  // Entries 1 and 2 are the two removal messages, which may come in either order. Sorting just
  // that range leaves the others in place, so the comparison still checks that the backup is
  // logged first and the meter-event drop last.
  std::sort(lines.begin() + 1, lines.begin() + std::min<std::size_t>(3, lines.size()));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "INFO library schema v4 backed up to " + backup.string() + " before migrating",
                "INFO library: removed old backup library.db.v3-20250101-000000",
                "INFO library: removed old backup library.db.v4-old",
                "INFO library: dropped the old meter events of 3 recording(s)"}));

  // The backup keeps the old schema and rows but loses its meter events.
  EXPECT_EQ(sqlite3_cli(backup, "PRAGMA user_version"), "4");
  // All four rows are kept although the log speaks of 3 recordings: only three of them had meter
  // events to lose, and losing them clears a column, not the row.
  EXPECT_EQ(sqlite3_cli(backup, "SELECT count(*) FROM recordings"), "4");
  EXPECT_EQ(
      sqlite3_cli(backup, "SELECT count(*) FROM recordings WHERE meter_events_json IS NOT NULL"),
      "0");
  EXPECT_EQ(sqlite3_cli(backup, "PRAGMA integrity_check"), "ok");

  EXPECT_EQ(sqlite3_cli(path_, "PRAGMA user_version"), "5");
  EXPECT_EQ(sqlite3_cli(path_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(
      sqlite3_cli(path_, "SELECT count(*) FROM recordings WHERE meter_events_json IS NOT NULL"),
      "0");
}

// Checks the upgraded file by content: retired columns and tables are gone, newer columns are
// there, and each sample row has its corrected values.
TEST_F(LibraryOpenV4, RetiresOldNamesAndFixesValues) {
  auto db = open_library_db(path_);
  ASSERT_TRUE(db) << db.error().message;
  db->reset();

  const std::string rec_cols = columns(path_, "recordings");
  EXPECT_EQ(rec_cols.find("tus_location"), std::string::npos);
  for (const char* c : {"upload_id", "advanced_logging", "analysis_attempts", "restored_at"}) {
    EXPECT_NE(rec_cols.find(c), std::string::npos) << c;
  }
  // The order differs from a fresh file: held_reason, held_details and upload_id come after
  // position here, but before auto there. SQL that relies on column positions would therefore work
  // on one kind of file and break on the other, so columns must be named.
  EXPECT_EQ(columns(path_, "upload_queue"),
            "recording_id,title,guild_id,status,auto,error,position,held_reason,held_details,"
            "upload_id");
  EXPECT_EQ(sqlite3_cli(path_, "SELECT held_reason FROM upload_queue"), "size");
  EXPECT_EQ(
      sqlite3_cli(path_, "SELECT count(*) FROM sqlite_master WHERE name = 'upload_part_etags'"),
      "0");
  // Each row becomes one line of eight fields. The ifnull calls matter because joining with NULL
  // gives NULL, which would blank the whole line. For r2 the line reads: upload id cloud-2, no
  // hashes, type raid, then no lowest health, recorder or recorder guid.
  EXPECT_EQ(
      sqlite3_cli(path_,
                  "SELECT id || '|' || ifnull(upload_id,'') || '|' || ifnull(content_hash,'') "
                  "|| '|' || ifnull(public_hash,'') || '|' || content_type || '|' || "
                  "ifnull(lowest_hp_pct,'') || '|' || ifnull(recorder,'') || '|' || "
                  "ifnull(recorder_guid,'') FROM recordings ORDER BY id"),
      "c1||||clip||Aria|Player-1-0A\n"
      "r1||||raid|12|Aria|Player-1-0A\n"
      "r2|cloud-2|||raid|||\n"
      "r3||||manual|||");
}

TEST(LibraryOpen, NewerVersionIsMigratedButKeepsItsNumber) {
  TempDir tmp;
  const auto path = tmp.path() / "library.db";
  ASSERT_TRUE(open_library_db(path));
  // The file is made by the current code and only its number is raised to 7, so any change seen
  // afterwards comes from how the open treats the number and the values. The title is what turns
  // the raid row into a manual one.
  sqlite3_cli(path,
              "INSERT INTO recordings (id, content_type, title, started_at, meter_events_json) "
              "VALUES ('a', 'raid', 'Manuelle Aufnahme', 1, '[1]');"
              "PRAGMA user_version = 7;");
  auto db = open_library_db(path);
  ASSERT_TRUE(db) << db.error().message;
  db->reset();
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "7");
  // No backup and no meter-event drop above version 4; the value fix-ups still run.
  EXPECT_EQ(sqlite3_cli(path, "SELECT content_type || ' ' || meter_events_json FROM recordings"),
            "manual [1]");
  EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"library.db"});
}

// A file that is no database, and an empty one (what a truncated library
// looks like), are damaged: an error, and the file stays as it is.
TEST(LibraryOpen, DamagedFileIsAnErrorAndStaysInPlace) {
  // The empty case needs its own check in the library: SQLite by itself takes a zero-byte file for
  // a new, empty database and would report no error. Both cases must give the same code and the
  // same classification.
  for (const std::string& garbage : {std::string(4096, 'Z'), std::string()}) {
    SCOPED_TRACE(garbage.size());
    // Made inside the loop so that each case starts in an empty folder and the listing at the end
    // covers that case alone.
    TempDir tmp;
    const auto path = tmp.path() / "library.db";
    { std::ofstream(path, std::ios::binary) << garbage; }
    auto db = open_library_db(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, SQLITE_NOTADB);
    EXPECT_EQ(classify_open_failure(path, db.error()), OpenFault::Damaged);
    EXPECT_FALSE(db.error().message.empty());
    std::stringstream now;
    // Read after classify_open_failure, so this also shows that classifying leaves the bytes
    // alone. With an empty file the insertion sets the stream's failbit, but str() still returns
    // the empty text that is expected.
    now << std::ifstream(path, std::ios::binary).rdbuf();
    EXPECT_EQ(now.str(), garbage);
    EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"library.db"});
  }
}

// The four-column recordings table is handled before the queue's step fails. The open returns an
// error, yet the earlier work stays in the file, so the steps are not undone as one unit and a
// later open meets a partly updated library.
TEST(LibraryOpen, FatalStepStopsTheOpenAndKeepsEarlierSteps) {
  TempDir tmp;
  const auto path = tmp.path() / "library.db";
  // A view in the upload queue's place makes its column check fail.
  sqlite3_cli(path,
              "CREATE TABLE recordings (id TEXT PRIMARY KEY, content_type TEXT NOT NULL DEFAULT "
              "'raid', title TEXT NOT NULL, started_at INTEGER NOT NULL);"
              "INSERT INTO recordings VALUES ('a', 'raid', 'Manuelle Aufnahme', 1);"
              "CREATE VIEW upload_queue AS SELECT 1 AS x;"
              "PRAGMA user_version = 5;");
  auto db = open_library_db(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(sqlite3_cli(path, "SELECT content_type FROM recordings"), "manual");
  // The table was created with four columns and without this one, so finding it proves that the
  // failed open added it.
  EXPECT_NE(columns(path, "recordings").find("analysis_attempts"), std::string::npos);
}

}  // namespace
}  // namespace dl::library
