// The library read and single-recording commands, called as the interface
// calls them, on a library the orchestrator made from a scripted raid night.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "commands/night.hpp"
#include "config/records.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "records/library.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::NightFixture;

class LibraryReads : public NightFixture {
 protected:
  std::vector<records::LibraryRecording> read_list(const std::string& name,
                                                   const std::string& args) {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "none");
    if (!answer || !answer->ok) return {};
    auto list = json::from_text<std::vector<records::LibraryRecording>>(answer->json);
    EXPECT_TRUE(list) << answer->json;
    return list ? *list : std::vector<records::LibraryRecording>{};
  }
  static std::vector<std::string> ids_of(const std::vector<records::LibraryRecording>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  }
};

TEST_F(LibraryReads, ListsAndOneRecordMatchTheDatabase) {
  const auto index = read_list("list_recording_index", "{}");
  EXPECT_EQ(ids_of(index), ids_);
  for (const auto& r : index) {
    EXPECT_FALSE(r.detail_loaded);
    EXPECT_EQ(r.title, "Vexie and the Geargrinders");
  }
  // The kill is the newest recording.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].success, std::optional<bool>(true));
  EXPECT_EQ(index[0].file_path.value_or(""), lines(sql("SELECT file_path FROM recordings WHERE id = '" +
                                                       ids_[0] + "'"))
                                                 .at(0));

  struct Page {
    const char* args;
    std::vector<std::string> ids;
  };
  const Page pages[] = {
      {"{}", ids_},
      {R"({"limit":null,"offset":null})", ids_},
      {R"({"limit":0})", {ids_[0]}},
      {R"({"limit":5000})", ids_},
      {R"({"offset":1})", {ids_[1]}},
      {R"({"limit":1,"offset":1})", {ids_[1]}},
      {R"({"offset":10})", {}},
      {R"({"offset":4294967295})", {}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.args);
    const auto list = read_list("list_recordings", page.args);
    EXPECT_EQ(ids_of(list), page.ids);
    for (const auto& r : list) EXPECT_TRUE(r.detail_loaded);
  }

  for (const std::string& id : ids_) {
    const auto answer = call("get_recording", R"({"id":")" + id + "\"}");
    ASSERT_TRUE(answer && answer->ok);
    auto one = json::from_text<records::LibraryRecording>(answer->json);
    ASSERT_TRUE(one) << answer->json;
    EXPECT_EQ(one->id, id);
    EXPECT_TRUE(one->detail_loaded);
    EXPECT_EQ(one->pull_number, std::stoll(lines(sql("SELECT pull_number FROM recordings WHERE id = '" +
                                                     id + "'"))
                                               .at(0)));
  }
  EXPECT_EQ(call("get_recording", R"({"id":"no-such-id"})"), (Answer{true, "null"}));
}

TEST_F(LibraryReads, IndexCountsDeathsInTheDatabase) {
  sql("UPDATE recordings SET deaths_json = '[{},{},{}]', deaths = 9 WHERE id = '" + ids_[0] + "'");
  sql("UPDATE recordings SET deaths_json = 'not json', deaths = 4 WHERE id = '" + ids_[1] + "'");
  auto index = read_list("list_recording_index", "{}");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].death_count, 3);
  EXPECT_EQ(index[1].death_count, 4);
  EXPECT_TRUE(index[0].deaths.empty());  // the light form leaves the list out
}

TEST_F(LibraryReads, ArgumentsAreCheckedBeforeTheLibrary) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"list_recordings", R"({"limit":-1})",
       "invalid args `limit` for command `list_recordings`: invalid value: integer `-1`, expected u32"},
      {"list_recordings", R"({"limit":4294967296})",
       "invalid args `limit` for command `list_recordings`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"list_recordings", R"({"limit":10.5})",
       "invalid args `limit` for command `list_recordings`: invalid type: floating point `10.5`, "
       "expected u32"},
      {"list_recordings", R"({"offset":"3"})",
       "invalid args `offset` for command `list_recordings`: invalid type: string \"3\", expected "
       "u32"},
      {"get_recording", "{}",
       "invalid args `id` for command `get_recording`: command get_recording missing required key id"},
      {"delete_local_recording", R"({"id":null})",
       "invalid args `id` for command `delete_local_recording`: invalid type: null, expected a string"},
      {"set_permanent", R"({"id":"x","permanent":1})",
       "invalid args `permanent` for command `set_permanent`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_permanent", R"({"id":"x"})",
       "invalid args `permanent` for command `set_permanent`: command set_permanent missing required "
       "key permanent"},
      {"get_boss_hp", R"({"id":["x"]})",
       "invalid args `id` for command `get_boss_hp`: invalid type: sequence, expected a string"},
  };
  const auto before = revision();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const auto answer = call(c.name, c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    auto text = json::from_text<std::string>(answer->json);
    ASSERT_TRUE(text) << answer->json;
    EXPECT_EQ(*text, c.error);
  }
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(sql("SELECT count(*), sum(permanent) FROM recordings"), "2|0\n");
}

TEST_F(LibraryReads, PermanentMarkAndDeletionChangeRowAndFiles) {
  const auto start = revision();
  EXPECT_EQ(call("set_permanent", R"({"id":")" + ids_[1] + R"(","permanent":true})"),
            (Answer{true, "null"}));
  EXPECT_EQ(sql("SELECT id FROM recordings WHERE permanent = 1"), ids_[1] + "\n");
  EXPECT_EQ(call("set_permanent", R"({"id":"unknown","permanent":true})"), (Answer{true, "null"}));
  EXPECT_EQ(revision(), start + 2);

  const fs::path video = lines(sql("SELECT file_path FROM recordings WHERE id = '" + ids_[0] + "'")).at(0);
  ASSERT_TRUE(fs::exists(video));
  ASSERT_TRUE(fs::exists(video.string() + ".clog.gz"));
  std::ofstream(fs::path(video).replace_extension("mic.m4a")) << "track";
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(video.parent_path())) {
    if (entry.path().filename().string().rfind(video.stem().string() + ".", 0) == 0)
      bytes += entry.file_size();
  }
  EXPECT_EQ(call("delete_local_recording", R"({"id":")" + ids_[0] + "\"}"),
            (Answer{true, R"({"freed_bytes":)" + std::to_string(bytes) + R"(,"kept":[]})"}));
  EXPECT_EQ(sql("SELECT id FROM recordings"), ids_[1] + "\n");
  EXPECT_FALSE(fs::exists(video));
  EXPECT_FALSE(fs::exists(video.string() + ".clog.gz"));
  EXPECT_FALSE(fs::exists(fs::path(video).replace_extension("mic.m4a")));
  EXPECT_EQ(revision(), start + 3);

  // A row without a video and an unknown id: the row goes, no file is touched.
  const fs::path other = lines(sql("SELECT file_path FROM recordings WHERE id = '" + ids_[1] + "'")).at(0);
  sql("UPDATE recordings SET file_path = NULL");
  const Answer nothing{true, R"({"freed_bytes":0,"kept":[]})"};
  EXPECT_EQ(call("delete_local_recording", R"({"id":")" + ids_[1] + "\"}"), nothing);
  EXPECT_EQ(call("delete_local_recording", R"({"id":"unknown"})"), nothing);
  EXPECT_EQ(sql("SELECT count(*) FROM recordings"), "0\n");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(revision(), start + 5);
  EXPECT_EQ(call("list_recording_index", "{}"), (Answer{true, "[]"}));
}

// A recording's files go wherever its row says they lie: in an earlier
// recordings folder after a change of folder, named directly or through "..".
// Only regular files go: a video that is a link stays (its target too), and
// a folder reached through a link outside the recordings folder is left; what
// stays is named in the answer. Other files beside them are never touched.
TEST_F(LibraryReads, DeletionRemovesTheRowsOwnFilesWhereverTheyLieAndNamesWhatStays) {
  const fs::path earlier = data_ / "earlier recordings" / "Raid" / "2026-01-01";
  fs::create_directories(earlier);
  const auto write = [](const fs::path& path, std::size_t size) {
    std::ofstream(path) << std::string(size, 'x');
  };
  write(earlier / "a.mp4", 1000);
  write(earlier / "a.mp4.clog.gz", 200);
  write(earlier / "a.mp4.events.parquet", 30);
  write(earlier / "a.mp4.meta.json", 4);
  write(earlier / "a.Game.m4a", 500);
  write(earlier / "b.mp4", 70);
  write(earlier / "not ours.mp4", 9);
  write(data_ / "link target.txt", 5);
  fs::create_symlink(data_ / "link target.txt", earlier / "d.mp4");
  fs::create_directory_symlink(earlier, data_ / "recordings" / "linked");
  const auto literal = [](const fs::path& path) { return "'" + path.string() + "'"; };
  sql("UPDATE recordings SET file_path = " + literal(earlier / "a.mp4") + " WHERE id = '" +
      ids_[0] + "'");
  sql("UPDATE recordings SET file_path = " +
      literal(data_ / "recordings" / ".." / "earlier recordings" / "Raid" / "2026-01-01" /
              "b.mp4") +
      " WHERE id = '" + ids_[1] + "'");
  write(earlier / "c.mp4", 40);
  sql("INSERT INTO recordings (id, title, started_at, file_path) VALUES ('linked', 't', 1, " +
      literal(data_ / "recordings" / "linked" / "c.mp4") + ")");
  sql("INSERT INTO recordings (id, title, started_at, file_path) VALUES ('link', 't', 1, " +
      literal(earlier / "d.mp4") + ")");

  const auto quoted_list = [](std::initializer_list<fs::path> paths) {
    std::string out = "[";
    for (const fs::path& p : paths)
      out += (out.size() > 1 ? "," : "") + json::to_text(json::Value(p.string()));
    return out + "]";
  };
  struct Case {
    std::string id;
    std::uint64_t freed;
    std::string kept;
  };
  const Case cases[] = {
      {ids_[0], 1734, "[]"},
      {ids_[1], 70, "[]"},
      {"linked", 0, quoted_list({data_ / "recordings" / "linked" / "c.mp4"})},
      {"link", 0, quoted_list({earlier / "d.mp4"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(call("delete_local_recording", R"({"id":")" + c.id + "\"}"),
              (Answer{true, R"({"freed_bytes":)" + std::to_string(c.freed) + R"(,"kept":)" +
                                c.kept + "}"}));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM recordings"), "0\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(earlier))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c.mp4", "d.mp4", "not ours.mp4"}));
  EXPECT_TRUE(fs::is_symlink(earlier / "d.mp4"));
  EXPECT_TRUE(fs::exists(data_ / "link target.txt"));
}

TEST_F(LibraryReads, BossHealthCurveAsStored) {
  struct Case {
    const char* stored;  // SQL literal
    const char* answer;
  };
  const Case cases[] = {
      {"'[{\"t\":0,\"hp\":100},{\"t\":1500,\"hp\":42}]'", R"([{"t":0,"hp":100},{"t":1500,"hp":42}])"},
      {"'[]'", "[]"},
      {"'{\"t\":1}'", "[]"},
      {"'garbage'", "[]"},
      {"NULL", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    sql(std::string("UPDATE recordings SET boss_hp_json = ") + c.stored);
    EXPECT_EQ(call("get_boss_hp", R"({"id":")" + ids_[0] + "\"}"), (Answer{true, c.answer}));
  }
  EXPECT_EQ(call("get_boss_hp", R"({"id":"unknown"})"), (Answer{true, "[]"}));
}

TEST_F(LibraryReads, PoisonedLockIsAnsweredEachInItsOwnWay) {
  poison();
  const std::string full = R"("backend: db lock: poisoned lock: another task failed inside")";
  const std::pair<std::string, Answer> cases[] = {
      {"list_recording_index", {false, full}},
      {"list_recordings", {false, full}},
      {"get_recording", {false, full}},
      {"delete_local_recording", {false, R"("backend: db lock")"}},
      {"set_permanent", {true, "null"}},
      {"get_boss_hp", {true, "[]"}},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, R"({"id":")" + ids_[0] + R"(","permanent":true})"), expected);
  }
  EXPECT_EQ(sql("SELECT count(*), sum(permanent) FROM recordings"), "2|0\n");
}

TEST_F(LibraryReads, IdentityIsAnsweredAndStoredOnlyWhenItChanged) {
  const fs::path config = data_ / "config.toml";
  fs::remove(config);
  EXPECT_EQ(call("get_identity", "{}"), (Answer{true, "null"}));
  EXPECT_FALSE(fs::exists(config));

  state_->player_identity = runtime::make_locked(std::optional<config::Identity>(
      config::Identity{"Thrall", std::nullopt, "Player-1-0000000A"}));
  const std::string expected = R"({"name":"Thrall","realm":null,"guid":"Player-1-0000000A"})";
  EXPECT_EQ(call("get_identity", "{}"), (Answer{true, expected}));
  const auto stored = testing::run_shell(
      "python3 -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\"))[\"identity\"]; "
      "print(d[\"name\"], d.get(\"realm\"), d[\"guid\"])' " +
      testing::quoted(config));
  EXPECT_EQ(stored.out, "Thrall None Player-1-0000000A\n");

  // The same identity again: the file is not written.
  const auto written = fs::last_write_time(config);
  fs::last_write_time(config, written - std::chrono::hours(1));
  EXPECT_EQ(call("get_identity", "{}"), (Answer{true, expected}));
  EXPECT_EQ(fs::last_write_time(config), written - std::chrono::hours(1));

  // A settings file that cannot be read is refused by the store; the answer stays.
  std::ofstream(config, std::ios::trunc) << "this is [ not toml";
  EXPECT_EQ(call("get_identity", "{}"), (Answer{true, expected}));
}

// A library file as version 5 wrote it, before the rosters had a light form:
// recordings with rosters in every stored form (data/index_library.sql), and
// the index answer the version before the light form gave for it
// (data/index_answer.json).
class StoredLibraryIndex : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    const auto script = fs::path(DL_TEST_DATA_DIR) / "data" / "index_library.sql";
    ASSERT_EQ(testing::run_shell("sqlite3 " + testing::quoted(db_path()) + " < " +
                                 testing::quoted(script))
                  .status,
              0);
    std::ifstream golden(fs::path(DL_TEST_DATA_DIR) / "data" / "index_answer.json");
    std::stringstream text;
    text << golden.rdbuf();
    answer_before_ = text.str();
    while (!answer_before_.empty() && answer_before_.back() == '\n') answer_before_.pop_back();
    ASSERT_FALSE(answer_before_.empty());
    open();
    manage();
  }
  fs::path db_path() const { return data_ / "library.db"; }
  // (Re)opens the file as the application does, migration included.
  void open() {
    state_->db.reset();
    auto library = open_library_cell(db_path());
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
  }
  std::string sql(const std::string& query) {
    const auto file = data_ / "query.sql";
    std::ofstream(file, std::ios::trunc) << query << ";\n";
    const auto shell =
        testing::run_shell("sqlite3 " + testing::quoted(db_path()) + " < " + testing::quoted(file));
    EXPECT_EQ(shell.status, 0) << query;
    return shell.out;
  }
  std::string index() {
    const auto answer = call("list_recording_index", "{}");
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "none");
    return answer ? answer->json : "";
  }
  std::string answer_before_;
};

TEST_F(StoredLibraryIndex, OpenStoresLightRostersAndTheAnswerStaysTheSame) {
  // The open added the column (no trigger: the schema has none) and filled
  // every row that has a roster text; the version stays.
  EXPECT_EQ(sql("SELECT name FROM pragma_table_info('recordings') WHERE name LIKE 'roster%'"),
            "roster_json\nroster_index_json\n");
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "0\n");
  EXPECT_EQ(sql("PRAGMA user_version"), "5\n");
  EXPECT_EQ(sql("SELECT id, roster_index_json IS NULL FROM recordings "
                "WHERE roster_json IS NULL OR roster_index_json IS NULL"),
            "rec-02|1\n");
  EXPECT_EQ(sql("SELECT id, roster_index_json FROM recordings WHERE id IN "
                "('rec-03', 'rec-04', 'rec-05') ORDER BY id"),
            "rec-03|[]\nrec-04|[]\nrec-05|[]\n");
  // The light form is the stored roster with empty talents, in the writer's
  // form (empty item lists left out); jq as the reference.
  for (const char* id : {"rec-01", "rec-10"}) {
    SCOPED_TRACE(id);
    const auto light =
        sql(std::string("SELECT roster_index_json FROM recordings WHERE id = '") + id + "'");
    const auto stored =
        sql(std::string("SELECT roster_json FROM recordings WHERE id = '") + id + "'");
    std::ofstream(data_ / "roster.json", std::ios::trunc) << stored;
    const auto reference = testing::run_shell(
        "jq -c '[.[] | .talents = [] | if has(\"gear\") then "
        ".gear |= map(with_entries(select(.value != []))) else . end]' " +
        testing::quoted(data_ / "roster.json"));
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(light, reference.out);
  }

  EXPECT_EQ(index(), answer_before_);
  // Read from the roster texts alone, the answer is the same too.
  sql("UPDATE recordings SET roster_index_json = NULL");
  EXPECT_EQ(index(), answer_before_);
  // The next open makes the light forms again.
  open();
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE roster_index_json IS NULL"), "1\n");
  EXPECT_EQ(index(), answer_before_);
}

TEST_F(StoredLibraryIndex, ARosterWrittenThroughTheLibraryKeepsItsLightFormTrue) {
  // A new roster replaces the row's stored light form in the same write.
  ASSERT_EQ(sql("SELECT roster_index_json IS NOT NULL FROM recordings WHERE id = 'rec-13'"), "1\n");
  {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    records::RosterMember member;
    member.name = "Through the library";
    member.class_name = "PRIEST";
    member.talents = {{1, 2, 3}};
    ASSERT_TRUE(library::set_recording_roster(**guard, "rec-13", {member}));
  }
  EXPECT_EQ(sql("SELECT roster_index_json FROM recordings WHERE id = 'rec-13'"),
            "[{\"guid\":\"\",\"name\":\"Through the library\",\"realm\":null,\"class\":\"PRIEST\","
            "\"spec\":\"\",\"role\":\"\",\"faction\":0,\"spec_id\":0,\"item_level\":0,"
            "\"talents\":[]}]\n");
  const auto with_light = index();
  sql("UPDATE recordings SET roster_index_json = NULL");
  EXPECT_EQ(index(), with_light);
}

TEST_F(StoredLibraryIndex, PagesKeepTheAnswerTheFullRecordsGive) {
  // data/page_answer.json: the whole list as the version before gave it,
  // rosters in every stored form included.
  std::ifstream golden(fs::path(DL_TEST_DATA_DIR) / "data" / "page_answer.json");
  std::stringstream text;
  text << golden.rdbuf();
  std::string before = text.str();
  while (!before.empty() && before.back() == '\n') before.pop_back();
  const auto whole = call("list_recordings", R"({"limit":1000})");
  ASSERT_TRUE(whole && whole->ok);
  EXPECT_EQ(whole->json, before);
  // Every page is the record writer's text of the same page of full records.
  for (const auto& [limit, offset] : std::vector<std::pair<int, int>>{{1, 0}, {5, 3}, {200, 12}, {200, 13}}) {
    SCOPED_TRACE(std::to_string(limit) + "@" + std::to_string(offset));
    std::string expected;
    {
      auto guard = state_->db->lock();
      ASSERT_TRUE(guard);
      auto rows = library::list_recordings_rows(**guard, static_cast<std::uint32_t>(limit),
                                                static_cast<std::uint32_t>(offset));
      ASSERT_TRUE(rows);
      records::write_library_recording_list_json(expected, *rows);
    }
    const auto page = call("list_recordings", "{\"limit\":" + std::to_string(limit) +
                                                  ",\"offset\":" + std::to_string(offset) + "}");
    ASSERT_TRUE(page && page->ok);
    EXPECT_EQ(page->json, expected);
  }
}

// A library larger than one slice of file-size reads: the sizes are asked for
// on the blocking pool while the answer is written, and the answer is still
// the text the record writer gives for the index rows.
class LargeLibraryIndex : public testing::DispatcherFixture {
 protected:
  static constexpr int kRows = 2'600;
  void SetUp() override {
    DispatcherFixture::SetUp();
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    library::LibraryDb& db = **guard;
    ASSERT_TRUE(library::run_statement(db, "BEGIN", {}));
    records::RosterMember member;
    member.guid = "Player-1-0A";
    member.name = "Mage \"the\" Bold";
    member.class_name = "MAGE";
    member.talents = {{1, 2, 1}};
    for (int i = 0; i < kRows; ++i) {
      library::ActiveRecording rec;
      rec.id = "rec-" + std::to_string(i);
      rec.content_type = i % 7 == 0 ? "mythic_plus" : "raid";
      rec.title = i % 5 == 0 ? "Tab\there \"quoted\"\n\x01 Ünïcode" : "Vexie";
      rec.encounter_id = i % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(3009);
      rec.difficulty = 16;
      rec.pull_number = static_cast<std::uint32_t>(i % 30 + 1);
      rec.started_at = 1'700'000'000'000 + std::int64_t{i} * 60'000;
      ASSERT_TRUE(library::insert_recording(db, rec));
      if (i % 4 != 3) {
        ASSERT_TRUE(library::set_recording_roster(db, rec.id, {member}));
      }
      // Every third row has a video on disk without a stored size, every
      // fifth a stored size, the rest a path that leads nowhere.
      const fs::path video = data_ / (rec.id + ".mp4");
      if (i % 3 == 0) std::ofstream(video) << std::string(static_cast<std::size_t>(i % 50), 'v');
      ASSERT_TRUE(library::run_statement(
          db,
          "UPDATE recordings SET file_path = ?1, ended_at = started_at + ?2, "
          "file_size = CASE WHEN ?3 % 5 = 0 THEN ?3 END, "
          "mplus_json = CASE WHEN ?3 % 7 = 0 THEN '{\"keystone_level\":12,\"affixes\":[9,10],"
          "\"map_id\":2,\"duration_ms\":1800000}' END, "
          "bosses_json = CASE WHEN ?3 % 11 = 0 THEN '[{\"encounter_id\":1,\"name\":\"B\","
          "\"time\":5}]' WHEN ?3 % 13 = 0 THEN 'not json' END, "
          "roster_json = CASE WHEN ?3 % 4 = 3 THEN '[{\"name\":\"Old\",\"class\":\"MAGE\","
          "\"spec\":\"Fire\",\"role\":\"dps\",\"talents\":[[1,2,3]]}]' ELSE roster_json END, "
          "deaths_json = '[{},{}]' WHERE id = ?4",
          {video.string(), std::int64_t{i} * 1'001, std::int64_t{i}, rec.id}));
    }
    ASSERT_TRUE(library::run_statement(db, "COMMIT", {}));
  }
};

TEST_F(LargeLibraryIndex, AnswerIsTheRecordTextWithMeasuredSizes) {
  std::string expected;
  {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    auto rows = library::list_recording_index_rows(**guard);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRows));
    records::write_library_recording_list_json(expected, *rows);
  }
  const auto answer = call("list_recording_index", "{}");
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->json, expected);

  auto list = json::from_text<std::vector<records::LibraryRecording>>(answer->json);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kRows));
  struct Probe {
    int row;  // as inserted; the answer is newest first
    std::optional<std::int64_t> size;
  };
  const Probe probes[] = {
      {0, 0},               // a stored size 0 wins over the file
      {3, 3},               // measured
      {2'598, 48},          // measured, in the last slice
      {2'599, std::nullopt},  // no file
      {2'595, 2'595},       // stored
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.row);
    const auto& rec = (*list)[static_cast<std::size_t>(kRows - 1 - probe.row)];
    EXPECT_EQ(rec.id, "rec-" + std::to_string(probe.row));
    EXPECT_EQ(rec.file_size, probe.size);
    EXPECT_EQ(rec.death_count, 2);
    EXPECT_EQ(rec.duration_secs, std::int64_t{probe.row} * 1'001 / 1'000);
  }
  EXPECT_EQ((*list)[kRows - 1 - 3].roster.at(0).name, "Old");
  EXPECT_TRUE((*list)[kRows - 1 - 3].roster.at(0).talents.empty());
}

TEST_F(LargeLibraryIndex, ABadRowAfterManyGoodOnesFailsTheWholeAnswer) {
  // Rows are written while later ones are still read: a row that fails late
  // (here the second oldest) still ends the answer with the read's error.
  const auto set_title = [this](const std::string& sql) {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(library::run_statement(**guard, sql.c_str(), {std::string("rec-1")}));
  };
  set_title("UPDATE recordings SET title = X'00' WHERE id = ?1");
  std::string expected;
  {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    auto rows = library::list_recording_index_rows(**guard);
    ASSERT_FALSE(rows);
    expected = rows.error().message;
  }
  const auto answer = call("list_recording_index", "{}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->json.find(expected), std::string::npos) << answer->json;
  // The library still answers afterwards.
  set_title("UPDATE recordings SET title = 'ok' WHERE id = ?1");
  const auto again = call("list_recording_index", "{}");
  ASSERT_TRUE(again && again->ok);
}

}  // namespace
}  // namespace dl::commands
