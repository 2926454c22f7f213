// Recording rows: the reads as the interface receives them, the index form, the
// single-value reads and the writes of a pull with the revision counter.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "db_helpers.hpp"
#include "library/db_recordings.hpp"
#include "library/recording_index.hpp"

namespace dl::library {
namespace {

using records::LibraryRecording;
using testing::exec_sql;
using testing::sqlite3_cli;

// Every test gets an empty library database in its own temporary directory. Rows are set up with
// raw SQL or the library's write functions, then read back through the full form, the index form
// or sqlite3_cli on the file. The last one sees committed data only, so a test that opens a
// transaction has to end it before looking.
class LibraryRows : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() / "library.db";
    auto db = open_library_db(path_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }
  // A minimal row; `extra` is ", col = value" pairs applied afterwards.
  void add_row(const std::string& id, std::int64_t started_at, const std::string& extra = "") {
    // The title is derived from the id, "T g1" for g1, which later tests rely on. Values go into
    // the SQL unescaped, so callers quote their own text. Columns not named in extra keep the
    // table's defaults.
    exec_sql(*db_, "INSERT INTO recordings (id, title, started_at) VALUES ('" + id + "', 'T " + id +
                       "', " + std::to_string(started_at) + ")");
    if (!extra.empty())
      exec_sql(*db_, "UPDATE recordings SET " + extra + " WHERE id = '" + id + "'");
  }
  LibraryRecording full(const std::string& id) {
    // A failed or empty read is recorded as a test failure and a default record is returned, so
    // the caller can go on comparing fields without dereferencing nothing.
    auto r = get_recording_row(*db_, id);
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : LibraryRecording{};
  }
  LibraryRecording index_row(const std::string& id) {
    // The whole index is read and searched by id, so one unreadable row elsewhere in the table
    // fails this helper too.
    auto rows = list_recording_index_rows(*db_);
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) {
      for (auto& r : *rows) {
        if (r.id == id) return r;
      }
    }
    ADD_FAILURE() << "no index row " << id;
    return {};
  }

  // Members are destroyed in reverse order: the database handle goes first and the temporary
  // directory last, so the file is no longer open through db_ when tmp_ is destroyed.
  testing::TempDir tmp_;
  std::filesystem::path path_;
  std::unique_ptr<LibraryDb> db_;
};

TEST_F(LibraryRows, GoldenRecordWithKeysInOrder) {
  // The video is a real file because its size is measured during the read; the row itself sets no
  // file_size.
  const std::string video = (tmp_.path() / "v.mp4").string();
  testing::write_file(video, 1234);
  add_row("g1", 1700000000000,
          "content_type = 'mythic_plus', encounter_id = 2820, difficulty = 12, pull_number = 3, "
          "ended_at = 1700000059999, success = 0, file_path = '" +
              video +
              "', "
              "deaths = 9, deaths_json = '[{\"name\":\"Aria\",\"time\":12,\"cause_id\":5,"
              "\"cause\":\"Fire\",\"recap\":[],\"defensives\":[]}]', "
              "mplus_json = '{\"keystone_level\":12,\"affixes\":[9,10],\"map_id\":503,"
              "\"duration_ms\":null,\"run_rio\":null,\"total_rio\":null}', "
              "roster_json = '[{\"guid\":\"Player-1\",\"name\":\"Aria\",\"realm\":null,"
              "\"class\":\"MAGE\",\"spec\":\"Fire\",\"role\":\"dps\",\"faction\":1,\"spec_id\":63,"
              "\"item_level\":620,\"talents\":[[1,2,1]]}]', "
              "boss_hp_json = '[{\"t\":1,\"hp\":50}]', lowest_hp_pct = 9, aborted = 0, "
              "interrupts_json = '[{\"time\":4,\"source\":\"Aria\",\"spell_id\":2139,"
              "\"spell\":\"Counterspell\"}]', permanent = 1, recorder = 'Aria', "
              "recorder_guid = 'Player-1', bosses_json = '[{\"encounter_id\":2820,"
              "\"name\":\"Boss\",\"time\":50}]', wcl_url = 'https://example.invalid/r', "
              "spans_json = '[{\"kind\":\"boss\",\"id\":2820,\"name\":\"Boss\",\"start\":0,"
              "\"end\":59,\"ok\":true}]', cloud_record_id = 'c-1', advanced_logging = 1, "
              "recorder_tech_json = '{\"fps\":60,\"width\":1920,\"height\":1080,"
              "\"encoder\":\"x264\",\"path\":\"cpu\",\"vfr\":false,\"quality\":\"high\","
              "\"app_version\":\"1.0.0\",\"first_frame_epoch_ms\":null}', "
              "source_recording_id = NULL, pvp_json = NULL, spans_schema_version = 4, "
              "spans_phases_hash = 77, lead_in_ms = 3000, game_version = '11.0.5', "
              "fight_started_at = 1700000003000, fight_ended_at = 1700000058000, "
              "video_broken = 2, stage_hp_pct = 40");
  std::string text;
  serialize_library_recording(full("g1"), text);
  std::stringstream golden;
  golden << std::ifstream(DL_TEST_DATA_DIR "/golden_recording.json").rdbuf();
  // The serialized text does not end in a newline, so those at the end of the golden file are cut
  // off before the comparison.
  std::string expected = golden.str();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // The golden text holds the video path as a placeholder.
  const auto at = expected.find("@VIDEO@");
  // Replacing at npos would throw, so a golden file without the placeholder stops the test here.
  ASSERT_NE(at, std::string::npos);
  // Seven is the length of "@VIDEO@". The real path differs from run to run because it lies in the
  // temporary directory.
  expected.replace(at, 7, video);
  EXPECT_EQ(text, expected);

  const auto json_path = tmp_.path() / "g1.json";
  { std::ofstream(json_path) << text; }
  // keys_unsorted keeps the keys in the order of the text, where jq's plain keys would sort them
  // and hide a changed order. The stream that writes the file lives in its own block, so the text
  // is flushed and closed before jq reads it.
  EXPECT_EQ(testing::run("jq -c keys_unsorted " + testing::quote(json_path.string())),
            "[\"id\",\"content_type\",\"title\",\"encounter_id\",\"difficulty\",\"pull_number\","
            "\"started_at\",\"ended_at\",\"duration_secs\",\"success\",\"file_path\",\"deaths\","
            "\"keystone\",\"pvp\",\"roster\",\"boss_hp\",\"lowest_hp_pct\",\"aborted\","
            "\"interrupts\",\"permanent\",\"recorder\",\"recorder_guid\",\"bosses\",\"wcl_url\","
            "\"spans\",\"file_size\",\"cloud_record_id\",\"advanced_logging\",\"recorder_tech\","
            "\"source_recording_id\",\"spans_schema_version\",\"spans_phases_hash\","
            "\"lead_in_ms\",\"game_version\",\"fight_started_at\",\"fight_ended_at\","
            "\"video_broken\",\"stage_hp_pct\",\"death_count\",\"detail_loaded\"]");
  // The measured size is not written back.
  EXPECT_EQ(sqlite3_cli(path_, "SELECT ifnull(file_size, 'NULL') FROM recordings"), "NULL");
}

TEST_F(LibraryRows, DeathCountsOfFullAndIndexRows) {
  // Both strings are pasted into the UPDATE as they are, so text needs its own SQL quotes and NULL
  // has none.
  struct Case {
    const char* deaths_json;  // SQL literal
    const char* deaths;
    std::int64_t full_count;
    std::int64_t index_count;
  };
  // The two forms count differently. The full row counts the entries it could parse, so a NULL
  // list gives 0 even with deaths = 5. The index row falls back to the deaths column when the list
  // is NULL and gives 5. An empty list beats the column in both, giving 0.
  const Case cases[] = {
      {"'[]'", "5", 0, 0},
      {"NULL", "5", 0, 5},
      {"'{\"a\":1}'", "5", 0, 0},  // not an array
      {"'not json'", "0", 0, 0},
      {"'[{\"name\":\"A\",\"time\":1,\"cause_id\":0,\"cause\":\"\",\"recap\":[],"
       "\"defensives\":[]},{\"x\":1}]'",
       "0", 0, 2},  // the second entry fails the list read; the database still counts 2
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "d" + std::to_string(n++);
    SCOPED_TRACE(id);
    add_row(id, n, std::string("deaths_json = ") + c.deaths_json + ", deaths = " + c.deaths);
    EXPECT_EQ(full(id).death_count, c.full_count);
    EXPECT_EQ(index_row(id).death_count, c.index_count);
  }
}

TEST_F(LibraryRows, DerivedFieldsAndFlags) {
  // The end minus the start is 59999 ms, which gives 59 whole seconds.
  add_row("a", 100000, "ended_at = 159999, video_broken = NULL, success = NULL");
  // The end lies 1500 ms before the start. The division truncates towards zero, so the duration is
  // -1, not -2, and it is not clamped to 0.
  add_row("b", 100000, "ended_at = 98500, video_broken = 0, success = 0, advanced_logging = 0");
  // Flags stored as integers are true for any of the nonzero values here: 2, 7 and 3. With no end
  // there is no duration.
  add_row("c", 100000, "video_broken = 2, success = 7, aborted = 3");
  const auto a = full("a"), b = full("b"), c = full("c");
  EXPECT_EQ(a.duration_secs, 59);
  EXPECT_EQ(b.duration_secs, -1);
  EXPECT_EQ(c.duration_secs, std::nullopt);
  EXPECT_FALSE(a.video_broken);
  EXPECT_FALSE(b.video_broken);
  EXPECT_TRUE(c.video_broken);
  // A NULL success stays unknown and must not turn into false, whereas a NULL video_broken reads
  // as false.
  EXPECT_EQ(a.success, std::nullopt);
  EXPECT_EQ(b.success, false);
  EXPECT_EQ(c.success, true);
  EXPECT_EQ(b.advanced_logging, false);
  EXPECT_TRUE(c.aborted);
  EXPECT_EQ(a.file_size, std::nullopt);
}

TEST_F(LibraryRows, IndexRowsDropDetailAndKeepOrder) {
  add_row("old", 1,
          "roster_json = '[{\"guid\":\"P\",\"name\":\"N\",\"realm\":null,"
          "\"class\":\"MAGE\",\"spec\":\"Fire\",\"role\":\"dps\",\"faction\":0,"
          "\"spec_id\":63,\"item_level\":1,\"talents\":[[1,2,1],[3,4,2]]}]', "
          "interrupts_json = '[{\"time\":1,\"source\":\"N\",\"spell_id\":1,"
          "\"spell\":\"S\"}]', recorder_tech_json = '{\"fps\":60,\"width\":1,"
          "\"height\":1,\"encoder\":\"e\",\"path\":\"cpu\",\"vfr\":false,"
          "\"quality\":\"q\",\"app_version\":\"v\",\"first_frame_epoch_ms\":null}'");
  add_row("new", 2);
  auto rows = list_recording_index_rows(*db_);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "new");
  const auto& idx = (*rows)[1];
  // detail_loaded tells a reader of the index that the empty lists were left out, not that the
  // recording has none.
  EXPECT_FALSE(idx.detail_loaded);
  ASSERT_EQ(idx.roster.size(), 1u);
  EXPECT_TRUE(idx.roster[0].talents.empty());
  EXPECT_TRUE(idx.interrupts.empty());
  EXPECT_FALSE(idx.recorder_tech.has_value());

  const auto f = full("old");
  EXPECT_TRUE(f.detail_loaded);
  EXPECT_EQ(f.roster[0].talents.size(), 2u);
  EXPECT_EQ(f.interrupts.size(), 1u);
  EXPECT_TRUE(f.recorder_tech.has_value());
  // Everything of the roster but the talents is there.
  auto light = f.roster;
  // Clearing the talents of the full roster gives exactly what the index row should hold, so any
  // other field lost on the way shows up here.
  for (auto& member : light) member.talents.clear();
  EXPECT_EQ(idx.roster, light);
}

TEST_F(LibraryRows, IndexesThatReuseTheRoomOfDroppedOnesKeepTheirOwnTexts) {
  // One text longer than a block, so that both block sizes come back.
  add_row("a", 1, "title = 'first " + std::string(5 << 20, 'x') + "', recorder = 'R1'");
  add_row("b", 2, "recorder = 'R2'");
  // Two indexes are compared by their serialized text, which has to read the texts of the rows and
  // so shows when one of them was overwritten.
  const auto json = [](const RecordingIndex& index) {
    std::string out;
    write_recording_index_json(out, index);
    return out;
  };
  auto first = read_recording_index(*db_);
  ASSERT_TRUE(first) << first.error().message;
  const std::string first_text = json(*first);
  // A second index while the first still holds its blocks.
  exec_sql(*db_, "UPDATE recordings SET recorder = 'changed', title = 'short' WHERE id = 'a'");
  auto second = read_recording_index(*db_);
  ASSERT_TRUE(second);
  const std::string second_text = json(*second);
  EXPECT_NE(second_text, first_text);
  // The first index keeps the long title and 'R1' although the table has changed since: an index
  // holds its own copy of the texts and does not go back to the database.
  EXPECT_EQ(json(*first), first_text);
  // Dropped, the first's room goes to the next index; the second keeps its texts.
  { auto dropped = std::move(*first); }
  // The new text 'again' makes the third index differ from the second. If the third were written
  // into room the second still uses, the second would serialize differently below.
  exec_sql(*db_, "UPDATE recordings SET recorder = 'again' WHERE id = 'b'");
  auto third = read_recording_index(*db_);
  ASSERT_TRUE(third);
  EXPECT_EQ(json(*second), second_text);
  // Rows come newest first, so place 1 is "a" with start 1 and place 0 is "b" with start 2.
  EXPECT_EQ((*third).rows.at(1).recorder, std::optional<std::string_view>("changed"));
  EXPECT_EQ((*third).rows.at(0).recorder, std::optional<std::string_view>("again"));
  EXPECT_EQ((*third).rows.size(), 2u);
}

TEST_F(LibraryRows, IndexRowsReadTheLightRosterAsTheyReadTheRosterText) {
  add_row("a", 1);
  records::RosterMember member;
  member.guid = "Player-1-0A";
  member.name = "N";
  member.class_name = "MAGE";
  member.spec = "Fire";
  member.role = "dps";
  // Talents are the part the index form drops. Gear and stats are filled as well, so that the
  // comparison below covers them.
  member.talents = {{1, 2, 1}, {3, 4, 2}};
  member.gear = {{1, 200, 630, 0, {10, 11}, {}}};
  member.stats = records::CombatantStats{};
  // The setter stores two columns: the full roster and the lighter roster_index_json, which the
  // index read uses when it is there.
  ASSERT_TRUE(set_recording_roster(*db_, "a", {member, member}));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT roster_index_json IS NOT NULL FROM recordings"), "1");
  const auto from_light = index_row("a");
  // Without the light form the index read has to work from the full roster text. Both ways must
  // give the same row, since a library can hold rows of either kind.
  exec_sql(*db_, "UPDATE recordings SET roster_index_json = NULL");
  EXPECT_EQ(index_row("a"), from_light);
  // The expected member loses its talents and nothing else, so gear and stats must survive in the
  // light form.
  member.talents.clear();
  EXPECT_EQ(from_light.roster, (std::vector<records::RosterMember>{member, member}));
  // The full read takes the roster from its own column, so it still has both talents after the
  // light form was cleared.
  EXPECT_EQ(full("a").roster.at(0).talents.size(), 2u);
}

TEST_F(LibraryRows, TheOpenBackFillStoresTheMissingLightRostersOnly) {
  constexpr const char* kLight =
      "SELECT id || ' ' || ifnull(roster_index_json, 'NULL') FROM recordings ORDER BY id";
  add_row("a", 1);
  add_row("b", 2);
  add_row("c", 3);  // no roster
  records::RosterMember member;
  member.guid = "Player-1-0A";
  member.name = "N";
  member.class_name = "MAGE";
  member.talents = {{1, 2, 1}};
  ASSERT_TRUE(set_recording_roster(*db_, "a", {member}));
  ASSERT_TRUE(set_recording_roster(*db_, "b", {member, member}));
  // What the setter stored is kept as the reference: the back-fill must produce the same text for
  // row "a".
  const std::string stored = sqlite3_cli(path_, kLight);
  const std::string a_line = stored.substr(0, stored.find('\n'));
  // If the setter stored no light form, the comparison after the back-fill would expect NULL and
  // prove nothing.
  ASSERT_NE(a_line, "a NULL");
  exec_sql(*db_, "UPDATE recordings SET roster_index_json = NULL");
  // The text 'kept' is not even JSON. It shows that a value already present is left as it is,
  // whatever it holds.
  exec_sql(*db_, "UPDATE recordings SET roster_index_json = 'kept' WHERE id = 'b'");
  const auto revision = db_->revision.load();

  auto filled = backfill_roster_index(db_->connection);
  ASSERT_TRUE(filled) << filled.error().message;
  // One row is filled: "a" has a roster and no light form, "b" already has a value, and "c" has no
  // roster to derive one from.
  EXPECT_EQ(*filled, 1);
  EXPECT_EQ(sqlite3_cli(path_, kLight), a_line + "\nb kept\nc NULL");
  // The revision counter stays put, which fits the fact that index rows read the same from either
  // form.
  EXPECT_EQ(db_->revision.load(), revision);

  filled = backfill_roster_index(db_->connection);
  ASSERT_TRUE(filled) << filled.error().message;
  // A second run finds nothing left to do. Row "c" still holds NULL but is not counted, so the
  // back-fill can run again without repeating work.
  EXPECT_EQ(*filled, 0);
}

TEST_F(LibraryRows, IndexRowsWithEqualAndDifferentRostersInTurnEachGetTheirOwn) {
  const auto member = [](const std::string& name, std::uint32_t item_level) {
    records::RosterMember m;
    m.guid = "Player-1-" + name;
    m.name = name;
    m.class_name = "MAGE";
    m.spec = "Fire";
    m.role = "dps";
    m.item_level = item_level;
    return m;
  };
  const std::vector<records::RosterMember> two = {member("A", 600), member("B", 610)};
  // This roster differs from the first in the name and guid of its second member only, so a loose
  // comparison of neighbours, say by size or first member, would take them for equal.
  const std::vector<records::RosterMember> other = {member("A", 600), member("C", 610)};
  const std::vector<records::RosterMember> none;
  // Newest first: equal neighbours, a change, a row without any, a return.
  const struct {
    const char* id;
    const std::vector<records::RosterMember>* roster;
    bool light;  // stored with its light form
  } cases[] = {
      {"r6", &two, true},  {"r5", &two, true},  {"r4", &other, true},  {"r3", &none, false},
      {"r2", &two, false}, {"r1", &two, false}, {"r0", &other, false},
  };
  // The start times count down from 100, so the table of cases is already in newest-first order
  // and rows[i] can be compared with cases[i].
  std::int64_t started = 100;
  for (const auto& c : cases) {
    add_row(c.id, started--);
    // Row r3 never gets a roster. The rows after it have one again, so neither the roster before
    // it may leak into r3 nor the emptiness of r3 into r2.
    if (c.roster->empty()) continue;
    ASSERT_TRUE(set_recording_roster(*db_, c.id, *c.roster));
    // The last three rows lose their light form, so the change from r4 through r3 to r2 also
    // switches between the two sources of the roster.
    if (!c.light) {
      exec_sql(*db_, std::string("UPDATE recordings SET roster_index_json = NULL WHERE id = '") +
                         c.id + "'");
    }
  }
  auto rows = list_recording_index_rows(*db_);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*rows)[i].id, cases[i].id);
    EXPECT_EQ((*rows)[i].roster, *cases[i].roster) << cases[i].id;
  }
}

TEST_F(LibraryRows, PagesAndTheIndexAgreeOnOrderAlsoForEqualStarts) {
  // The starts are 0, 1 and 2 with four rows each, so page borders fall inside groups of equal
  // starts.
  for (int i = 0; i < 12; ++i) add_row("r" + std::to_string(i), i % 3);
  auto index = list_recording_index_rows(*db_);
  ASSERT_TRUE(index);
  std::vector<std::string> from_index;
  for (const auto& row : *index) from_index.push_back(row.id);
  std::vector<std::string> from_pages;
  // Pages of five at offsets 0, 5 and 10 give 5, 5 and 2 rows. If equal starts were ordered
  // differently from one query to the next, a row could appear on two pages and another on none.
  for (std::uint32_t offset = 0; offset < 12; offset += 5) {
    auto page = list_recordings_rows(*db_, 5, offset);
    ASSERT_TRUE(page);
    for (const auto& row : *page) from_pages.push_back(row.id);
  }
  EXPECT_EQ(from_pages, from_index);
  ASSERT_EQ(from_index.size(), 12u);
  for (std::size_t i = 1; i < from_index.size(); ++i) {
    EXPECT_GE(full(from_index[i - 1]).started_at, full(from_index[i]).started_at);
  }
}

// The index reads the rows in one pass over the table and puts each in its
// place: the rows come in start order whatever order they are stored in, also
// to a writer that takes them in batches while the read goes on.
TEST_F(LibraryRows, IndexRowsComeInStartOrderWhateverOrderTheyAreStoredIn) {
  constexpr int kRows = 600;  // more than two batches
  // The shuffled layout multiplies by 379, which shares no factor with 600, so each row gets a
  // start of its own: 0, 379, 158 and so on. Equal starts gives 200 rows to each of three start
  // times, where the order within a group matters too.
  const struct {
    const char* layout;
    std::int64_t (*started_at)(int stored);
  } cases[] = {
      {"oldest stored first", [](int stored) -> std::int64_t { return stored; }},
      {"newest stored first", [](int stored) -> std::int64_t { return kRows - stored; }},
      {"shuffled", [](int stored) -> std::int64_t { return stored * 379 % kRows; }},
      {"equal starts", [](int stored) -> std::int64_t { return stored % 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    exec_sql(*db_, "DELETE FROM recordings");
    // One transaction holds all 600 inserts, which spares a commit per row. It has to be committed
    // before sqlite3_cli looks, since another connection does not see open changes.
    exec_sql(*db_, "BEGIN");
    for (int stored = 0; stored < kRows; ++stored) {
      add_row("r" + std::to_string(stored), c.started_at(stored));
    }
    exec_sql(*db_, "COMMIT");
    // The expected order comes from SQLite's own sort, so for rows with equal starts the index
    // must also agree with what this query returns.
    const std::string order = sqlite3_cli(
        path_,
        "SELECT group_concat(id, ' ') FROM (SELECT id FROM recordings ORDER BY started_at DESC)");

    RecordingIndex index;
    IndexProgress progress;
    std::string written = "[";
    // The writer runs beside the read and turns rows into JSON as they become ready. It shares
    // index and progress with this thread, so both are declared before it and stay alive until it
    // is joined.
    std::thread writer([&] {
      std::size_t done = 0;
      for (;;) {
        const auto seen = progress.wait_beyond(done);
        // The ready rows are written before finished is checked. One wake-up can bring the last
        // rows and the end together, and leaving first would drop those rows.
        for (; done < seen.ready; ++done) write_index_row_json(written, seen.rows, done);
        if (seen.finished) break;
      }
      written.push_back(']');
    });
    auto read = read_recording_index_into(*db_, index, &progress);
    // The join comes before any ASSERT. A failed ASSERT returns from the function, and destroying
    // a thread that was not joined ends the whole program. It also makes it valid to read written
    // from here.
    writer.join();
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(index.rows.size(), static_cast<std::size_t>(kRows));
    std::string ids;
    for (const IndexRow& row : index.rows) {
      if (!ids.empty()) ids += ' ';
      ids += row.id;
      EXPECT_EQ(row.title, "T " + std::string(row.id));
    }
    EXPECT_EQ(ids, order);
    std::string whole;
    write_recording_index_json(whole, index);
    // Row by row in batches or all at once, the text must be identical, brackets and separators
    // included.
    EXPECT_EQ(written, whole);
  }
}

// A read that fails stops where a read in answer order stops: at the failure
// of the bad row with the first place, the rows before it kept, whatever
// order the rows are stored in.
TEST_F(LibraryRows, IndexReadFailsAtTheFirstBadRowInAnswerOrder) {
  // Places 0 to 4, newest first, in the order they are stored.
  const char* const layouts[] = {"43210", "01234", "31420"};
  // X'00' puts a blob into a text column and 'x' a text into an integer column, and both make the
  // row unreadable. The failure text names the column, so with two bad rows it also tells which of
  // them was reported. The kept count equals the place of the first bad row: with places 1 and 3
  // bad, just p0 remains.
  const struct {
    const char* name;
    std::vector<std::pair<int, const char*>> bad;  // place, the columns set
    const char* failure;
    std::size_t kept;
  } cases[] = {
      {"one bad row", {{2, "title = X'00'"}}, "index: 2, name: title", 2},
      {"the first of two",
       {{1, "pull_number = 'x'"}, {3, "title = X'00'"}},
       "index: 5, name: pull_number",
       1},
      {"the first of two, the other way",
       {{3, "pull_number = 'x'"}, {1, "title = X'00'"}},
       "index: 2, name: title",
       1},
      {"the first of two, the later one met after it",
       {{4, "pull_number = 'x'"}, {2, "title = X'00'"}},
       "index: 2, name: title",
       2},
      {"the newest and the oldest",
       {{4, "pull_number = 'x'"}, {0, "title = X'00'"}},
       "index: 2, name: title",
       0},
  };
  for (const char* layout : layouts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", stored as " + layout);
      exec_sql(*db_, "DELETE FROM recordings");
      for (const char* place = layout; *place != '\0'; ++place) {
        // Place 0 gets start 5 and place 4 gets start 1, so the place is the position in the
        // newest-first answer. The layout string decides the order of insertion alone.
        add_row(std::string("p") + *place, 5 - (*place - '0'));
      }
      for (const auto& [place, set] : c.bad) {
        // The columns are spoiled after all rows are inserted, and an UPDATE of these columns
        // leaves the stored order as it was.
        exec_sql(*db_, std::string("UPDATE recordings SET ") + set + " WHERE id = 'p" +
                           std::to_string(place) + "'");
      }
      RecordingIndex index;
      IndexProgress progress;
      // Nothing waits on progress during this read, so the read must be able to end without a
      // writer taking the rows.
      auto read = read_recording_index_into(*db_, index, &progress);
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(c.failure), std::string::npos) << read.error().message;
      ASSERT_EQ(index.rows.size(), c.kept);
      for (std::size_t place = 0; place < c.kept; ++place) {
        EXPECT_EQ(index.rows[place].id, "p" + std::to_string(place));
      }
      // A failed read must also mark the progress as finished, since that is what ends the loop of
      // a writer waiting for more rows. The ready count stops at the kept rows, so a writer never
      // gets one from behind the failure.
      const auto seen = progress.wait_beyond(c.kept);
      EXPECT_TRUE(seen.finished);
      EXPECT_EQ(seen.ready, c.kept);
    }
  }
}

TEST_F(LibraryRows, PagesAndAbsentRows) {
  for (int i = 0; i < 3; ++i) add_row("p" + std::to_string(i), i);
  // Limit 2 and offset 1 skip the newest row p2. A limit of 0 or an offset at the end gives an
  // empty page, not an error.
  auto page = list_recordings_rows(*db_, 2, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, "p1");
  EXPECT_EQ((*page)[1].id, "p0");
  EXPECT_TRUE(list_recordings_rows(*db_, 0, 0)->empty());
  EXPECT_TRUE(list_recordings_rows(*db_, 5, 3)->empty());

  // The outer result tells whether the query worked, the inner optional whether there is something
  // to return. An absent row is therefore no error. The health samples are a plain list, which is
  // simply empty.
  EXPECT_FALSE(get_recording_row(*db_, "nope")->has_value());
  EXPECT_FALSE(get_recording_detail_row(*db_, "nope")->has_value());
  EXPECT_FALSE(get_recording_detail_row(*db_, "p0")->has_value());  // file_path NULL
  EXPECT_FALSE(get_recording_file_path(*db_, "p0")->has_value());
  EXPECT_FALSE(get_recording_cloud_id(*db_, "nope")->has_value());
  EXPECT_FALSE(get_recording_encounter_id(*db_, "nope")->has_value());
  EXPECT_FALSE(get_recording_log_span(*db_, "nope")->has_value());
  EXPECT_TRUE(get_recording_boss_hp(*db_, "nope")->empty());
  EXPECT_FALSE(get_analysis_failure_row(*db_, "p0")->has_value());
}

TEST_F(LibraryRows, WrongStorageClassFailsTheRowAndTheLists) {
  add_row("ok", 1);
  // SQLite accepts a blob in a text column, so the wrong type is noticed on reading. One such row
  // fails both lists as a whole, while reading another row by its id still works.
  add_row("bad", 2, "title = X'00'");
  auto one = get_recording_row(*db_, "bad");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().message.find("title"), std::string::npos) << one.error().message;
  EXPECT_FALSE(list_recordings_rows(*db_, 10, 0));
  EXPECT_FALSE(list_recording_index_rows(*db_));
  EXPECT_TRUE(get_recording_row(*db_, "ok"));
  // A path that is not text reads as none rather than failing.
  add_row("num", 3, "file_path = X'00'");
  auto path = get_recording_file_path(*db_, "num");
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->has_value());
}

TEST_F(LibraryRows, LogSpanRules) {
  struct Case {
    const char* set;
    bool present;
    std::int64_t pre;
  };
  // A span needs a path, a start that is not negative and an end after the start; 10 to 10 is
  // empty and gives none. A log_pre of 5 or 10 is taken as it is, while -1 or NULL falls back to
  // log_start, here 10.
  const Case cases[] = {
      {"log_path = 'l', log_start = 10, log_end = 20, log_pre = 5", true, 5},
      {"log_path = 'l', log_start = 10, log_end = 10, log_pre = 5", false, 0},
      {"log_path = 'l', log_start = 10, log_end = 20, log_pre = 10", true, 10},
      {"log_path = 'l', log_start = 10, log_end = 20, log_pre = -1", true, 10},
      {"log_path = 'l', log_start = 10, log_end = 20, log_pre = NULL", true, 10},
      {"log_path = 'l', log_start = -1, log_end = 20", false, 0},
      {"log_path = NULL, log_start = 1, log_end = 20", false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    SCOPED_TRACE(c.set);
    add_row(id, n, c.set);
    auto span = get_recording_log_span(*db_, id);
    ASSERT_TRUE(span);
    ASSERT_EQ(span->has_value(), c.present);
    // The value is looked at only where a span is expected, because dereferencing an empty
    // optional is undefined.
    if (c.present) {
      EXPECT_EQ((*span)->log_pre, c.pre);
    }
  }
}

TEST_F(LibraryRows, AnalysisFailureNeedsItsAttemptCount) {
  // Error and count are both set here. A row that sets neither reads as no failure, as p0 shows in
  // PagesAndAbsentRows.
  add_row("f", 1, "analysis_error = 'timeout', analysis_attempts = 2");
  auto row = get_analysis_failure_row(*db_, "f");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->analysis_error, "timeout");
  EXPECT_EQ((*row)->analysis_attempts, 2);
}

// ---- writes ----

ActiveRecording keystone_run(std::optional<std::uint32_t> map_id,
                             std::optional<std::uint32_t> level) {
  // The id is fixed at "k", so a test has to delete the row before it inserts the next run.
  ActiveRecording rec;
  rec.id = "k";
  rec.content_type = "mythic_plus";
  rec.title = "Key";
  rec.difficulty = level;
  rec.keystone_affixes = {9, 10};
  rec.keystone_map_id = map_id;
  rec.started_at = 1000;
  return rec;
}

TEST_F(LibraryRows, KeystoneJsonAtInsertAndFinish) {
  // With a map id the JSON is written at the start of the run already, and the values known only
  // at the end are null.
  ASSERT_TRUE(insert_recording(*db_, keystone_run(503, 12)));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT mplus_json FROM recordings"),
            "{\"keystone_level\":12,\"affixes\":[9,10],\"map_id\":503,\"duration_ms\":null,"
            "\"run_rio\":null,\"total_rio\":null}");
  FinishArgs finish;
  finish.id = "k";
  finish.ended_at = 2000;
  // These arguments carry no keystone, and finishing then leaves the stored JSON in place instead
  // of clearing it.
  ASSERT_TRUE(finish_recording(*db_, finish));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT json_extract(mplus_json, '$.map_id') FROM recordings"),
            "503");

  exec_sql(*db_, "DELETE FROM recordings");
  // Without a map id nothing is stored at insert. The keystone given at the finish fills the
  // column later, with map 600.
  ASSERT_TRUE(insert_recording(*db_, keystone_run(std::nullopt, 12)));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT ifnull(mplus_json, 'NULL') FROM recordings"), "NULL");
  finish.keystone = records::KeystoneInfo{12, {9}, 600, 1800000, 1.5, 2.5};
  ASSERT_TRUE(finish_recording(*db_, finish));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT json_extract(mplus_json, '$.map_id') FROM recordings"),
            "600");

  exec_sql(*db_, "DELETE FROM recordings");
  // The map id decides whether JSON is written; a missing level becomes 0.
  ASSERT_TRUE(insert_recording(*db_, keystone_run(503, std::nullopt)));
  EXPECT_EQ(
      sqlite3_cli(path_, "SELECT json_extract(mplus_json, '$.keystone_level') FROM recordings"),
      "0");
  EXPECT_FALSE(insert_recording(*db_, keystone_run(503, 1)));  // the id exists
}

TEST_F(LibraryRows, FinishOverwritesListsAndMeasuresTheFile) {
  // The old lists hold dummy content. The finish arguments bring none of their own, and all four
  // columns must end up NULL, unlike the keystone JSON, which survives such a finish.
  add_row("f", 1,
          "boss_hp_json = '[1]', lowest_hp_pct = 3, interrupts_json = '[1]', "
          "bosses_json = '[1]'");
  const std::string video = (tmp_.path() / "f.mp4").string();
  testing::write_file(video, 321);
  FinishArgs finish;
  finish.id = "f";
  finish.success = true;
  finish.file_path = video;
  finish.ended_at = 5000;
  ASSERT_TRUE(finish_recording(*db_, finish));
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT ifnull(boss_hp_json,'N') || ifnull(lowest_hp_pct,'N') || "
                        "ifnull(interrupts_json,'N') || ifnull(bosses_json,'N') || ' ' || "
                        "success || ' ' || file_size FROM recordings"),
            "NNNN 1 321");
}

TEST_F(LibraryRows, RevisionCounter) {
  ActiveRecording rec;
  rec.id = "r";
  rec.content_type = "raid";
  rec.title = "R";
  rec.started_at = 1;
  const auto rev = [&] { return db_->revision.load(); };
  // The counter starts at 1 on a freshly opened library, and the tests below count steps from
  // there.
  ASSERT_EQ(rev(), 1u);
  ASSERT_TRUE(insert_recording(*db_, rec));
  EXPECT_EQ(rev(), 2u);
  FinishArgs finish;
  finish.id = "no-such-row";
  // Finishing a row that does not exist succeeds and still moves the counter, so a step does not
  // prove that a row changed.
  ASSERT_TRUE(finish_recording(*db_, finish));
  EXPECT_EQ(rev(), 3u);
  // Storing a file size is the write that does not count: the value lands in the row while the
  // counter stays at 3.
  ASSERT_TRUE(set_recording_file_size(*db_, "r", 99));
  EXPECT_EQ(rev(), 3u);
  EXPECT_EQ(sqlite3_cli(path_, "SELECT file_size FROM recordings"), "99");
  // An empty death list is stored as [] with a count of 0, while an empty roster or span list
  // below is stored as NULL. The difference matters to the index count, which falls back to the
  // deaths column for NULL alone.
  ASSERT_TRUE(set_recording_deaths(*db_, "r", {}));
  EXPECT_EQ(rev(), 4u);
  EXPECT_EQ(sqlite3_cli(path_, "SELECT deaths || ' ' || deaths_json FROM recordings"), "0 []");
  ASSERT_TRUE(set_recording_roster(*db_, "r", {}));
  ASSERT_TRUE(set_recording_spans(*db_, "r", {}));
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT ifnull(roster_json,'N') || ifnull(spans_json,'N') "
                        "FROM recordings"),
            "NN");
}

// The 4 ends up in spans_schema_version. The function returns the hash for the one known encounter
// and nothing for others, which the tests use to get a stored hash or a NULL.
EncounterPhases phases_for(std::uint32_t known_encounter, std::uint32_t hash) {
  return EncounterPhases{4, [=](std::uint32_t e) -> std::optional<std::uint32_t> {
                           if (e == known_encounter) return hash;
                           return std::nullopt;
                         }};
}

TEST_F(LibraryRows, FinishPullWithDetailsInOneTransaction) {
  add_row("p", 1000, "encounter_id = 2820");
  PullDetails d;
  d.id = "p";
  // The lowest sample is 12, but the fight percentage below says 9 overall and 40 for the stage,
  // and those are the values stored.
  d.boss_hp = {{1, 37}, {2, 12}, {3, 55}};
  d.fight_pct = records::FightPct{9, 40};
  d.recorder_guid = "Player-9";
  d.advanced_logging = true;
  FinishArgs finish;
  finish.id = "p";
  finish.ended_at = 9000;
  bool cleanup_in_transaction = false;
  finish_pull_with_details(*db_, finish, d, phases_for(2820, 4242), [&](LibraryDb& db) {
    // SQLite reports autocommit as 0 while a transaction is open, so this shows that the cleanup
    // runs before the commit, together with the pull.
    cleanup_in_transaction = sqlite3_get_autocommit(db.connection.get()) == 0;
  });
  EXPECT_TRUE(cleanup_in_transaction);
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT lowest_hp_pct || ' ' || stage_hp_pct || ' ' || "
                        "spans_phases_hash || ' ' || spans_schema_version || ' ' || "
                        "advanced_logging || ' ' || recorder_guid || ' ' || ended_at || "
                        "' ' || deaths_json FROM recordings"),
            "9 40 4242 4 1 Player-9 9000 []");

  // Same flag again: that statement changes nothing and does not count.
  const auto before = db_->revision.load();
  // Encounter 2820 is unknown to these phases, so the hash 4242 from the first call is replaced by
  // NULL rather than kept.
  store_pull_details(*db_, d, phases_for(1, 1));
  const auto steps = db_->revision.load() - before;
  EXPECT_EQ(steps, 10u);  // eleven statements, the unchanged flag not counted
  EXPECT_EQ(sqlite3_cli(path_, "SELECT ifnull(spans_phases_hash, 'NULL') FROM recordings"), "NULL");
}

TEST_F(LibraryRows, FailedBeginRunsTheStatementsWithoutCommit) {
  add_row("p", 1000);
  exec_sql(*db_, "BEGIN");  // a transaction already open makes BEGIN fail
  PullDetails d;
  d.id = "p";
  d.deaths = {};
  // The inner BEGIN fails because one is already open. The statements then run inside the outer
  // transaction, and the function must not commit something it did not begin.
  store_pull_details(*db_, d, {});
  EXPECT_EQ(sqlite3_get_autocommit(db_->connection.get()), 0);  // still the outer transaction
  // Rolling back the outer transaction takes the statements with it, so deaths_json is NULL again
  // and not [].
  exec_sql(*db_, "ROLLBACK");
  EXPECT_EQ(sqlite3_cli(path_, "SELECT ifnull(deaths_json, 'NULL') FROM recordings"), "NULL");
}

TEST_F(LibraryRows, RefreshedSpansLeaveHealthAloneWithoutSamples) {
  add_row("p", 1000, "boss_hp_json = '[{\"t\":1,\"hp\":5}]', lowest_hp_pct = 5, stage_hp_pct = 7");
  // With no samples the health columns keep 5 and 7, while the new spans and the given hash 123
  // are stored.
  store_refreshed_spans(*db_, "p", {{"boss", 1, "B", 0, 10, true}}, phases_for(0, 0), 123, {},
                        std::nullopt);
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT lowest_hp_pct || ' ' || stage_hp_pct || ' ' || "
                        "spans_phases_hash || ' ' || json_array_length(spans_json) "
                        "FROM recordings"),
            "5 7 123 1");
  // One sample of 30 is enough to replace the health values. As there is no fight percentage, the
  // old stage value 7 is cleared instead of being left beside a new lowest value.
  store_refreshed_spans(*db_, "p", {}, phases_for(0, 0), std::nullopt, {{1, 30}}, std::nullopt);
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT lowest_hp_pct || ' ' || ifnull(stage_hp_pct, 'NULL') "
                        "FROM recordings"),
            "30 NULL");
}

TEST_F(LibraryRows, BackfillsOnReopen) {
  const std::string video = (tmp_.path() / "b.mp4").string();
  testing::write_file(video, 77);
  add_row("src", 1, "recorder = 'Aria', recorder_guid = 'G'");
  add_row("clip", 2,
          "content_type = 'clip', source_recording_id = 'src', file_path = '" + video + "'");
  // Nothing can be filled in for this row: its source is gone, its file does not exist and its
  // sample list is empty. All of these must leave NULL and not stop the open.
  add_row("orphan", 3,
          "content_type = 'clip', source_recording_id = 'gone', "
          "file_path = '/nonexistent/x.mp4', boss_hp_json = '[]'");
  add_row("hp", 4, "boss_hp_json = '[{\"t\":1,\"hp\":44},{\"t\":2,\"hp\":41}]'");
  // The first handle is closed before the same file is opened again, since the back-fills under
  // test run during the open.
  db_.reset();
  auto db = open_library_db(path_);
  ASSERT_TRUE(db) << db.error().message;
  // The back-fills do not move the counter; a reopened library starts at 1 like a new one.
  EXPECT_EQ((*db)->revision.load(), 1u);
  db->reset();
  // The clip takes recorder and guid from its source and the size 77 from its file. The last row
  // gets 41, the minimum of 44 and 41.
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT id || ' ' || ifnull(recorder,'N') || ' ' || "
                        "ifnull(recorder_guid,'N') || ' ' || ifnull(file_size,'N') || ' ' || "
                        "ifnull(lowest_hp_pct,'N') FROM recordings ORDER BY started_at"),
            "src Aria G N N\nclip Aria G 77 N\norphan N N N N\nhp N N N 41");
}

TEST_F(LibraryRows, FailedCommitRollsTheWholePullBack) {
  add_row("p", 1000, "boss_hp_json = '[{\"t\":1,\"hp\":5}]', lowest_hp_pct = 5");
  // A reader holding its shared lock keeps the commit from taking the file.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock in SQLite; it is the SELECT that makes the reader hold its shared
  // lock until it commits.
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM recordings;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The short timeout of 10 ms lets the commit give up soon instead of waiting for a reader that
  // will not finish.
  sqlite3_busy_timeout(db_->connection.get(), 10);

  PullDetails d;
  d.id = "p";
  d.fight_pct = records::FightPct{9, 40};
  FinishArgs finish;
  finish.id = "p";
  finish.ended_at = 9000;
  const auto before = db_->revision.load();
  // Nothing is returned, so the failure shows only in the state afterwards. No cleanup is passed,
  // which is allowed.
  finish_pull_with_details(*db_, finish, d, {}, nullptr);
  EXPECT_GT(db_->revision.load(), before);  // the steps taken still count
  // Back in autocommit mode, the connection has no half-done transaction left that would swallow
  // later writes.
  EXPECT_NE(sqlite3_get_autocommit(db_->connection.get()), 0);

  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // All columns are as before the call: no end time, lowest health still 5 rather than 9, and no
  // death list or stage value.
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT ifnull(ended_at, 'NULL') || ' ' || lowest_hp_pct || ' ' || "
                        "ifnull(deaths_json, 'NULL') || ' ' || ifnull(stage_hp_pct, 'NULL') "
                        "FROM recordings"),
            "NULL 5 NULL NULL");
}

}  // namespace
}  // namespace dl::library
