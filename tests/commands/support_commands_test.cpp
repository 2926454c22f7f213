// The settings, storage, add-on, queue-label and system commands through the
// dispatcher, on a data folder, a recordings folder and a library of the
// test's own; the appliers called directly.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "combatlog/defensives.hpp"
#include "commands/export_dialog.hpp"
#include "commands/folder_dialog.hpp"
#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "commands/settings_appliers.hpp"
#include "commands/storage_commands.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "platform/storage/storage.hpp"
#include "records/encounter_db.hpp"
#include "runtime/sync.hpp"
#include "support/log_capture.hpp"

namespace dl::commands {
namespace {

using testing::DispatcherFixture;
namespace fs = std::filesystem;

// Reads in binary, so comparisons are byte for byte. A file that cannot be opened gives an empty
// string, which then fails the caller's comparison instead of throwing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent folders come first because ofstream does not create them and would fail silently. The
// temporary stream closes at the end of its statement, so the bytes can be read back on the next
// line.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Shared ground for the command tests. SetUp only lays out paths and leaves manage() to the test,
// which can first put a library, a database or another data folder into `state_`. TearDown takes
// back the dialog, the volumes and the broken-settings mark, which are set through free functions
// and would otherwise reach the next test.
class SupportCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    recordings_ = data_ / "videos";
    fs::create_directories(recordings_);
    config_ = data_ / "config.toml";
  }
  void TearDown() override {
    set_folder_dialog(nullptr);
    set_storage_volumes(nullptr);
    config::note_config_broken(config_, std::nullopt);
    DispatcherFixture::TearDown();
  }

  // Writes the settings through the settings writer.
  void settings(const std::function<void(config::AppConfig&)>& change) {
    // Each call starts again from the defaults, so changes from an earlier call do not add up. The
    // recordings folder is set before `change` runs, which lets a test replace it.
    config::AppConfig c = config::default_app_config();
    c.recordings_dir = recordings_;
    change(c);
    // The settings lock is held across the save, as a change to the file has to be one step for
    // other holders of the lock.
    std::lock_guard lock(config::config_lock());
    ASSERT_TRUE(config::save_config(c, config_));
  }

  void open_library() {
    auto cell = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(cell) << cell.error();
    state_->db = std::move(*cell);
  }
  // Holds the library lock for this one statement, so call it before the test takes a guard of its
  // own. A failed ASSERT leaves only this helper: the failure is recorded and the test carries on.
  void sql(const std::string& text) {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    auto done = library::run_statement(**guard, text.c_str(), {});
    ASSERT_TRUE(done) << done.error().message << "\n" << text;
  }
  // A finished recording with its video (and a slice) of `bytes` in the
  // recordings folder; `file` empty: no file path.
  void recording(const std::string& id, const std::string& type, std::int64_t started_at,
                 const std::string& file, std::size_t bytes, const std::string& extra = "") {
    // The path is spliced into the statement as text, either the bare word NULL or a quoted
    // literal. Nothing is escaped, so ids, types and file names must not contain a single quote.
    std::string path = "NULL";
    if (!file.empty()) {
      const fs::path video = recordings_ / type / file;
      write_file(video, std::string(bytes, 'v'));
      path = "'" + video.string() + "'";
    }
    // `extra` is one "column=value" pair, split at its first "=". "success=1" adds the column
    // success and the value 1; a text value brings its own quotes, as in "cloud_record_id='c1'".
    // An end one second after the start is what makes the recording a finished one.
    sql("INSERT INTO recordings (id, content_type, title, started_at, ended_at, file_path" +
        std::string(extra.empty() ? "" : ", " + extra.substr(0, extra.find('='))) +
        ") VALUES ('" + id + "', '" + type + "', 'Pull " + id + "', " +
        std::to_string(started_at) + ", " + std::to_string(started_at + 1000) + ", " + path +
        (extra.empty() ? "" : ", " + extra.substr(extra.find('=') + 1)) + ")");
  }

  // Records a failure but does not stop the test: a missing, failed or unparsable answer is
  // reported or comes back as an empty value, so look-ups in the caller may find nothing.
  json::Value ok_value(const std::string& name, std::string_view args = "{}") {
    auto answer = call(name, args);
    EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->json : "no answer");
    auto value = json::parse(answer ? answer->json : "null");
    return value ? std::move(*value) : json::Value();
  }

  fs::path recordings_;
  fs::path config_;
};

// ---- settings ----------------------------------------------------------------

TEST_F(SupportCommands, DefensivesCacheKeepsTheExactTextOnlyOfAValidCatalogue) {
  manage();
  const fs::path cache = data_ / "defensives_cache.json";
  // A known old content shows that a refused catalogue leaves the file as it was, neither emptied
  // nor half written.
  write_file(cache, "previous");
  // Four ways to be wrong: no JSON, a list without entries, an object in place of the list, and an
  // entry whose spell id is text.
  for (const char* bad : {"not json", "[]", "{}", "[{\"spell_id\": \"x\"}]"}) {
    SCOPED_TRACE(bad);
    // The arguments are built as a value, not as text, so the quotes inside the catalogue need no
    // escaping by hand.
    json::Value args = json::Value::object();
    args["json"] = json::Value(std::string(bad));
    auto answer = call_payload("set_defensives_cache", std::move(args));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (testing::Answer{false, R"("backend: invalid defensives JSON")"}));
    EXPECT_EQ(slurp(cache), "previous");
  }
  // The built-in catalogue with a trailing blank line: stored byte for byte.
  const std::string text = std::string(combatlog::builtin_defensives_json()) + "\n\n";
  json::Value args = json::Value::object();
  args["json"] = json::Value(text);
  auto answer = call_payload("set_defensives_cache", std::move(args));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (testing::Answer{true, "null"}));
  EXPECT_EQ(slurp(cache), text);
}

TEST_F(SupportCommands, DefensivesCacheReportsAFolderItCannotWriteInto) {
  // Neither "missing" nor "deeper" exists. The command does not create the data folder, so the
  // write fails with the system's error 2, and that text is passed on to the caller.
  state_->app_data_dir = data_ / "missing" / "deeper";
  manage();
  json::Value args = json::Value::object();
  args["json"] = json::Value(std::string(combatlog::builtin_defensives_json()));
  auto answer = call_payload("set_defensives_cache", std::move(args));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json,
            R"x("backend: write defensives cache: No such file or directory (os error 2)")x");
}

TEST_F(SupportCommands, LandedUpdateAttemptIsClearedOnlyForTheRunningVersion) {
  struct Case {
    std::string recorded;
    std::uint32_t count;
    std::string running;
    std::string want_version;
    std::uint32_t want_count;
    bool logged;
  };
  // Only the first case has the recorded version equal to the running one: its version becomes
  // empty, its count 0, and one line is logged. A different version keeps both values, and an
  // empty record has nothing to clear, so neither is logged.
  const Case cases[] = {
      {"0.1.25", 2, "0.1.25", "", 0, true},
      {"0.1.26", 2, "0.1.25", "0.1.26", 2, false},
      {"", 0, "0.1.25", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    settings([&](config::AppConfig& s) {
      s.update_attempt_version = c.recorded;
      s.update_attempt_count = c.count;
    });
    dl::testing::LogCapture logs;
    // Read after settings(), so that the save made there is not counted and the difference of one
    // belongs to the call under test.
    const std::uint64_t revision = config::config_revision();
    clear_landed_update_attempt(config_, c.running);
    const config::AppConfig after = config::read_config(config_);
    EXPECT_EQ(after.update_attempt_version, c.want_version);
    EXPECT_EQ(after.update_attempt_count, c.want_count);
    // The file is rewritten (and the revision moves) in every case.
    EXPECT_EQ(config::config_revision(), revision + 1);
    const auto lines = logs.messages_of("dusklanterns::commands");
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged && !lines.empty()) {
      EXPECT_EQ(lines[0], "update to 0.1.25 landed — clearing the install-attempt guard");
    }
  }
}

TEST_F(SupportCommands, LandedUpdateAttemptLeavesAnUnreadableFileAlone) {
  // Written past the settings writer, which could not produce such a file. The text and the
  // revision are both checked afterwards, because a rewrite with defaults would lose what the user
  // could still repair by hand.
  write_file(config_, "update_attempt_version = [broken\n");
  (void)config::read_config(config_);  // marks it unreadable
  const std::uint64_t revision = config::config_revision();
  clear_landed_update_attempt(config_, "0.1.25");
  EXPECT_EQ(slurp(config_), "update_attempt_version = [broken\n");
  EXPECT_EQ(config::config_revision(), revision);
}

TEST_F(SupportCommands, UpdateAttemptsCountOnlyForTheExactVersion) {
  settings([](config::AppConfig& s) {
    s.update_attempt_version = "0.1.26";
    s.update_attempt_count = 3;
  });
  // The version is compared as a whole string. Another version, a trailing space or an empty text
  // all count as never tried and give 0, although 3 attempts are on record.
  EXPECT_EQ(update_attempts_for_version(config_, "0.1.26"), 3u);
  EXPECT_EQ(update_attempts_for_version(config_, "0.1.27"), 0u);
  EXPECT_EQ(update_attempts_for_version(config_, "0.1.26 "), 0u);
  EXPECT_EQ(update_attempts_for_version(config_, ""), 0u);
}

TEST_F(SupportCommands, UpdateEndpointsAskTheReleaseLineThenTheVersionFile) {
  // The order matters to the caller: the release line is first, the version file second. A channel
  // changes only the first address, as a query, and the second stays the same.
  const auto regular = update_endpoints(std::nullopt);
  ASSERT_EQ(regular.size(), 2u);
  EXPECT_EQ(regular[0], "https://dusklanterns.app/api/v1/releases/latest");
  EXPECT_EQ(regular[1], "https://dusklanterns.app/recorder/version.json");
  const auto stable = update_endpoints("stable");
  ASSERT_EQ(stable.size(), 2u);
  EXPECT_EQ(stable[0], "https://dusklanterns.app/api/v1/releases/latest?channel=stable");
  EXPECT_EQ(stable[1], regular[1]);
}

TEST_F(SupportCommands, AutostartEntryMirrorsTheSetting) {
  const fs::path dir = data_ / "autostart";
  const fs::path entry = dir / "dusklanterns.desktop";
  set_autostart(false, dir);  // nothing there: silently nothing
  EXPECT_FALSE(fs::exists(entry));
  // Switched on twice in a row: the second call must replace the entry, not add another. Counting
  // everything in the folder also catches a temporary file left behind.
  set_autostart(true, dir);
  set_autostart(true, dir);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  const std::string text = slurp(entry);
  // The entry has to start the program that wrote it, here the test binary itself. Its path stands
  // in double quotes, so that a folder name with a space stays one argument.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("Exec=\"" + exe + "\" --minimized\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  set_autostart(false, dir);
  EXPECT_FALSE(fs::exists(entry));
}

// Keeps only the latest list: each call replaces the grants of the one before, so a test sees
// exactly what the last update handed over.
class RecordingScope final : public AssetScope {
 public:
  void set_grants(const std::vector<AssetGrant>& g) override { grants = g; }
  std::vector<AssetGrant> grants;
};

TEST_F(SupportCommands, AssetScopeGrantsTheSettingsFoldersAndTheOverrideFolders) {
  using K = AssetGrant::Kind;
  config::AppConfig s = config::default_app_config();
  s.recordings_dir = recordings_;
  s.recorder.cover_slots.clear();
  config::CoverSlot image;
  image.enabled = false;  // disabled slots count too
  image.fill.value = config::CoverFill::Image{"/pics/logo.png"};
  // This slot keeps its default fill and names no picture, so it adds no grant to the expected
  // lists.
  config::CoverSlot color;
  s.recorder.cover_slots = {image, color};
  // "src" is found at any depth, as "/n/c.png" inside "x" shows. Each picture grants its parent
  // folder once, so "/m" appears a single time for two pictures. The relative path and the number
  // grant nothing.
  write_file(data_ / "mechanics.local.json",
             R"({"maps":[{"src":"/m/a.png"},{"src":"/m/b.png","x":{"src":"/n/c.png"}},)"
             R"({"src":"maps/rel.png"},{"src":7}]})");
  const std::vector<AssetGrant> base = {
      {K::Tree, recordings_}, {K::Entries, data_ / "covers"}, {K::File, "/pics/logo.png"}};
  const std::vector<AssetGrant> with_overrides = {{K::Tree, recordings_},
                                                  {K::Entries, data_ / "covers"},
                                                  {K::File, "/pics/logo.png"},
                                                  {K::Entries, "/m"},
                                                  {K::Entries, "/n"}};
  struct Case {
    const char* env;  // null: unset
    std::vector<AssetGrant> want;
  };
  // Only the exact text "1" switches the overrides on. "true" and "01" behave like an unset
  // variable, even though the override file is there in all four cases.
  const Case cases[] = {{nullptr, base}, {"true", base}, {"01", base}, {"1", with_overrides}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      ::setenv("DL_LOCAL_OVERRIDES", c.env, 1);
    } else {
      ::unsetenv("DL_LOCAL_OVERRIDES");
    }
    RecordingScope scope;
    // Without a library connection there are no recordings to look up, so the grants come from the
    // settings and the override file alone.
    update_asset_scopes(scope, s, data_, nullptr);
    EXPECT_EQ(scope.grants, c.want);
  }
  // An override file that is not JSON grants no override folder.
  write_file(data_ / "mechanics.local.json", "{broken");
  RecordingScope scope;
  update_asset_scopes(scope, s, data_, nullptr);
  EXPECT_EQ(scope.grants, base);
  ::unsetenv("DL_LOCAL_OVERRIDES");
  // A recordings folder no save would take, left in the file, is not served.
  // The data folder itself (its settings file and library) neither.
  const std::string data_text = data_.string(), data_dot = (data_ / ".").string();
  // "/proc/self" is a link, and the data folder is given a second time with a trailing "." so that
  // a plain comparison of texts would not be enough. A refused folder loses its own grant only;
  // the covers folder and the picture stay.
  for (const char* folder : {"/", "/etc", "/proc/self", "relative", data_text.c_str(),
                             data_dot.c_str()}) {
    s.recordings_dir = folder;
    RecordingScope refused;
    update_asset_scopes(refused, s, data_, nullptr);
    EXPECT_EQ(refused.grants,
              (std::vector<AssetGrant>{{K::Entries, data_ / "covers"}, {K::File, "/pics/logo.png"}}))
        << folder;
  }
}

TEST_F(SupportCommands, AssetScopeGrantsOnlyTheOwnFilesOfRecordingsOutsideTheRecordingsFolder) {
  using K = AssetGrant::Kind;
  open_library();
  // An older recordings folder with one recording, an unrelated file and a
  // side file that links elsewhere.
  const fs::path old = data_ / "old";
  fs::create_directories(old / "x");
  // A video whose name begins with a dot owns its own side files only, not
  // the folder's dot files.
  for (const char* name : {"pull.mp4", "pull.mp4.clog.gz", "pull.thumb.jpg", "notes.txt",
                           "x/pull.mp4", ".evil.mp4", ".evil.mp4.clog.gz", ".ssh_key",
                           ".evilx.txt", "..mp4"}) {
    write_file(old / name, "bytes");
  }
  // The name fits a side file of pull.mp4, but the link leads to the settings file in the data
  // folder. It must be missing from the grants, or the link would open a way to that file.
  fs::create_symlink(data_ / "config.toml", old / "pull.mp4.meta.json");
  // Rows a and b lie under the recordings folder, whose tree grant already covers them. Only c and
  // g lead to grants of their own: d and h name videos that were not written, e is a text file,
  // and f has no path.
  sql("INSERT INTO recordings (id, title, started_at, file_path) VALUES "
      "('a', 't', 1, '" + (recordings_ / "raid" / "recording_a.mp4").string() + "'), "
      "('b', 't', 2, '" + (recordings_ / "recording_b.mp4").string() + "'), "
      "('c', 't', 3, '" + (old / "pull.mp4").string() + "'), "
      "('d', 't', 4, '/x.mp4'), ('e', 't', 5, '" + (old / "notes.txt").string() + "'), "
      "('f', 't', 6, NULL), ('g', 't', 7, '" + (old / ".evil.mp4").string() + "'), "
      "('h', 't', 8, '" + (old / ".mp4").string() + "')");
  config::AppConfig s = config::default_app_config();
  s.recordings_dir = recordings_ / "";  // a trailing separator changes nothing
  s.recorder.cover_slots.clear();
  RecordingScope scope;
  // Held until the end of the test because the bare connection taken from it is used by the
  // update. The sql() call above has already given the lock back.
  auto guard = state_->db->lock();
  update_asset_scopes(scope, s, data_, &**guard);
  // The single files come in path order, not in row order: ".evil.mp4" from row g stands before
  // "pull.mp4" from row c. The other dot files, the notes and the namesake in "x" are absent.
  const std::vector<AssetGrant> want = {{K::Tree, recordings_ / ""},
                                        {K::Entries, data_ / "covers"},
                                        {K::File, old / ".evil.mp4"},
                                        {K::File, old / ".evil.mp4.clog.gz"},
                                        {K::File, old / "pull.mp4"},
                                        {K::File, old / "pull.mp4.clog.gz"},
                                        {K::File, old / "pull.thumb.jpg"}};
  EXPECT_EQ(scope.grants, want);
}

TEST_F(SupportCommands, EncounterDbInfoSummarisesTheLoadedDatabase) {
  records::EncounterDb db;
  db.schema_version = 3;
  db.generated_at = "2026-01-02T03:04:05Z";
  // Given out of order on purpose. With no current raids stored, the answer makes one nameless
  // raid with id 0 from these ids and sorts them: 2898, 2902, 2917.
  db.current_encounter_ids = {2917, 2902, 2898};
  records::Raid raid;
  raid.id = 1296;
  raid.name = "Liberation of Undermine";
  raid.expansion = "tww";
  raid.current = true;
  raid.encounter_ids = {3009};
  db.raids = {raid};
  // A portrait for the encounter goes before the icons of its entities, so encounter 3 answers
  // "portrait.png" and not "ignored".
  db.boss_portraits[3] = "portrait.png";
  auto entity = [](bool primary, std::optional<std::string> role,
                   std::optional<std::string> icon) {
    records::EntityDef e;
    e.primary = primary;
    e.role = std::move(role);
    e.icon = std::move(icon);
    return e;
  };
  // The icon is picked by rank. In 1 the primary entity's B beats the boss's A. In 2 there is no
  // primary and the boss has no icon, so the add's C is taken. In 4 the primary has none, so the
  // boss's D follows. In 5 no entity has one, and the key is left out rather than set to null.
  db.encounters[1].entities = {entity(false, "boss", "A"), entity(true, "add", "B")};
  db.encounters[2].entities = {entity(false, "add", std::nullopt), entity(false, "add", "C"),
                               entity(false, "boss", std::nullopt)};
  db.encounters[3].entities = {entity(true, "boss", "ignored")};
  db.encounters[4].entities = {entity(true, "boss", std::nullopt), entity(false, "boss", "D")};
  db.encounters[5].entities = {entity(false, std::nullopt, std::nullopt)};
  // The database is put into the state before manage(), and the command reads it from there. Later
  // changes go through the lock of this stored copy, not through `db`.
  state_->encounter_db = runtime::make_read_write(db);
  manage();
  // The record's own field order, as written.
  auto raw = [this] { return call("get_encounter_db_info", "{}")->json; };
  const std::string text = raw();
  EXPECT_TRUE(text.starts_with(
      R"({"schema_version":3,"generated_at":"2026-01-02T03:04:05Z","encounter_count":5,)"
      R"("url":"https://dusklanterns.app/api/v1/encounters",)"
      R"("current_raids":[{"id":0,"name":"","encounter_ids":[2898,2902,2917]}],)"
      R"("raids":[{"id":1296,"name":"Liberation of Undermine","expansion":"tww","current":true,)"
      R"("encounter_ids":[3009]}],"boss_icons":{)"))
      << text;
  json::Value info = ok_value("get_encounter_db_info");
  EXPECT_EQ(info.find("encounter_count")->as_u64(), 5u);
  EXPECT_EQ(info.find("url")->as_string(), "https://dusklanterns.app/api/v1/encounters");
  const json::Value& icons = *info.find("boss_icons");
  EXPECT_EQ(icons.find("1")->as_string(), "B");
  EXPECT_EQ(icons.find("2")->as_string(), "C");
  EXPECT_EQ(icons.find("3")->as_string(), "portrait.png");
  EXPECT_EQ(icons.find("4")->as_string(), "D");
  EXPECT_EQ(icons.find("5"), nullptr);

  // Stored current raids are taken as they are; nothing current gives [].
  {
    // The braces matter: the write guard must be gone before raw() runs the command, which needs
    // the same database for reading.
    auto guard = state_->encounter_db->write();
    ASSERT_TRUE(guard);
    (*guard)->current_raids = {records::CurrentRaid{7, "Seven", {9, 8}}};
  }
  EXPECT_NE(raw().find(R"("current_raids":[{"id":7,"name":"Seven","encounter_ids":[9,8]}],)"),
            std::string::npos);
  {
    auto guard = state_->encounter_db->write();
    (*guard)->current_raids.clear();
    (*guard)->current_encounter_ids.clear();
  }
  // Raid 1296 still carries its own current flag, yet the list is empty: the flag plays no part in
  // choosing the current raids.
  EXPECT_NE(raw().find(R"("current_raids":[],)"), std::string::npos);
}

// ---- storage -----------------------------------------------------------------

class StorageCommands : public SupportCommands {
 protected:
  // The library is in the state before manage() is called. The empty change still writes a
  // settings file, and that is what points the commands to the test's recordings folder instead of
  // the default one.
  void SetUp() override {
    SupportCommands::SetUp();
    open_library();
    manage();
    settings([](config::AppConfig&) {});
  }
};

TEST_F(StorageCommands, BreakdownSplitsRaidsAndCountsPathlessRecordingsWithZero) {
  // Categories come largest first. The kill counts its side file, 4000 + 100 = 4100; the two wipes
  // add up to 3000 + 500 = 3500; the clip without a path counts as one recording of 0 bytes.
  recording("k", "raid", 1, "recording_k.mp4", 4000, "success=1");
  recording("w", "raid", 2, "recording_w.mp4", 3000, "success=0");
  recording("n", "raid", 3, "recording_n.mp4", 500);  // success NULL: a wipe
  recording("m", "mythic_plus", 4, "recording_m.mp4", 6000);
  recording("c", "clip", 5, "", 0);
  write_file(recordings_ / "raid" / "recording_k.clog.gz", std::string(100, 'g'));
  // Lacks the "recording_" prefix, so its 9999 bytes are in neither answer. The used space is 4000
  // + 3000 + 500 + 6000 + 100 + 777 = 14377, where the last number is the orphan.
  write_file(recordings_ / "stray.mp4", std::string(9999, 's'));
  write_file(recordings_ / "recording_orphan.mp4", std::string(777, 'o'));
  // An unfinished recording is left out.
  sql("INSERT INTO recordings (id, content_type, title, started_at) VALUES ('u', 'arena', 't', 9)");
  EXPECT_EQ(call("get_storage_breakdown", "{}")->json,
            R"([{"category":"mythic_plus","size_bytes":6000,"count":1},)"
            R"({"category":"raid_kill","size_bytes":4100,"count":1},)"
            R"({"category":"raid_wipe","size_bytes":3500,"count":2},)"
            R"({"category":"clip","size_bytes":0,"count":1}])");
  // Used counts every recording_ file, orphans too.
  EXPECT_EQ(call("get_storage_usage", "{}")->json,
            R"({"used_bytes":14377,"cap_gb":0})");
}

TEST_F(StorageCommands, PreviewWalksOldestFirstUntilTheCapHolds) {
  // 1 GB cap over 2.5 GB in use.
  recording("old", "raid", 100, "recording_old.mp4", 0);
  recording("perm", "raid", 200, "recording_perm.mp4", 0, "permanent=1");
  recording("nopath", "clip", 300, "", 0);
  recording("mid", "raid", 400, "recording_mid.mp4", 0);
  recording("new", "raid", 500, "recording_new.mp4", 0);
  // Growing the empty files sets their size without writing the bytes, which keeps gigabytes of
  // test data cheap.
  for (const char* name : {"old", "perm", "mid", "new"}) {
    fs::resize_file(recordings_ / "raid" / (std::string("recording_") + name + ".mp4"),
                    std::string(name) == "perm" ? 100'000'000 : 800'000'000);
  }
  // 2,500,000,000 used: "old" and "mid" bring it to 900,000,000.
  const std::string items = call("preview_storage_cleanup", R"({"capGb":1})")->json;
  EXPECT_EQ(items,
            R"([{"id":"old","title":"Pull old","content_type":"raid","started_at":100,)"
            R"("size_bytes":800000000},{"id":"nopath","title":"Pull nopath","content_type":"clip",)"
            R"("started_at":300,"size_bytes":0},{"id":"mid","title":"Pull mid","content_type":"raid",)"
            R"("started_at":400,"size_bytes":800000000}])");
  // Used exactly at the cap, and no cap at all: nothing.
  EXPECT_EQ(call("preview_storage_cleanup", R"({"capGb":0})")->json, "[]");
  // Now 800 + 100 + 800 + 300 million bytes are in use, exactly 2 GB. Being at the cap is not
  // being over it, so nothing is proposed.
  fs::resize_file(recordings_ / "raid" / "recording_new.mp4", 300'000'000);
  EXPECT_EQ(call("preview_storage_cleanup", R"({"capGb":2})")->json, "[]");
  // The argument is required and typed.
  EXPECT_FALSE(call("preview_storage_cleanup", "{}")->ok);
  EXPECT_FALSE(call("preview_storage_cleanup", R"({"capGb":-1})")->ok);
}

TEST_F(StorageCommands, CleanupNowDeletesOldRecordingsAndTellsTheInterface) {
  // Milliseconds since the epoch, 48 hours back. Recording b starts one second after a, which
  // makes a the oldest and the first to go.
  const std::int64_t day_ago = (std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()) -
                                std::chrono::hours(48))
                                   .count();
  recording("a", "raid", day_ago, "recording_a.mp4", 0, "cloud_record_id='c1'");
  recording("b", "raid", day_ago + 1000, "recording_b.mp4", 0);
  fs::resize_file(recordings_ / "raid" / "recording_a.mp4", 700'000'000);
  fs::resize_file(recordings_ / "raid" / "recording_b.mp4", 600'000'000);
  // A cap of 0 means no limit: nothing is deleted, and no event is sent for a run that did
  // nothing.
  EXPECT_EQ(call("run_cleanup_now", R"({"capGb":0})")->json, "0");
  EXPECT_TRUE(handle_->events().empty());
  // 1.3 GB are in use. Deleting a frees 0.7 GB and leaves 0.6 GB, under the cap, so b stays. That
  // a has a cloud record does not keep it from being deleted.
  EXPECT_EQ(call("run_cleanup_now", R"({"capGb":1})")->json, "1");
  EXPECT_FALSE(fs::exists(recordings_ / "raid" / "recording_a.mp4"));
  EXPECT_TRUE(fs::exists(recordings_ / "raid" / "recording_b.mp4"));
  ASSERT_EQ(handle_->events().size(), 1u);
  EXPECT_EQ(handle_->events()[0].first, "storage-cleaned");
  EXPECT_EQ(handle_->events()[0].second,
            R"({"capGb":1,"deleted":1,"freeSpaceUnreachable":false,"freedBytes":700000000,)"
            R"("minFreeGb":0})");
  // Checked with the real reader.
  const std::string command =
      "sqlite3 '" + (data_ / "library.db").string() + "' 'SELECT id FROM recordings'";
  // A second process opens the library file, so the row must really be gone from the file and not
  // just from the view of the test's own connection. This needs the sqlite3 program on the
  // machine.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(buffer, n), "b\n");
}

TEST_F(StorageCommands, APoisonedLibraryLockFailsTheLibraryCommands) {
  // The exception leaves the scope with the guard held, which poisons the library lock for every
  // later command of this test.
  try {
    auto guard = state_->db->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Ten bytes, far below the cap of 1 GB. The preview is therefore done before it needs the
  // library and still answers, while the cleanup with the same cap fails on the lock.
  write_file(recordings_ / "recording_x.mp4", std::string(10, 'x'));
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_storage_breakdown", "{}"},
           {"run_cleanup_now", R"({"capGb":1})"},
           {"cloud_upload_activities", R"({"ids":["a"]})"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*call(name, args), (testing::Answer{false, R"("backend: db lock")"}));
  }
  // The preview gets to the library only when over the cap.
  EXPECT_EQ(call("preview_storage_cleanup", R"({"capGb":1})")->json, "[]");
}

TEST_F(StorageCommands, DiskStatusJudgesTheFreeSpaceAndAsksTheDriveKindOncePerFolder) {
  // Answers with the free space the test sets and notes each question about the drive kind, so the
  // test can count how often the command asks.
  class CountingVolumes final : public platform::storage::Volumes {
   public:
    std::optional<platform::storage::FreeSpace> free_space(const fs::path&) override {
      return space;
    }
    platform::storage::MediaType media_type(const fs::path& path) override {
      asked.push_back(path);
      return platform::storage::MediaType::Hdd;
    }
    std::optional<platform::storage::FreeSpace> space;
    std::vector<fs::path> asked;
  } volumes;
  set_storage_volumes(&volumes);
  write_file(recordings_ / "recording_a.mp4", std::string(321, 'a'));

  struct Case {
    std::uint32_t min_free_gb;
    std::optional<std::uint64_t> free;
    const char* want;  // the answer's tail after media_type
  };
  // One byte under the wanted 15 GB is low. A minimum of 0 turns the low warning off, but
  // 999,999,999 bytes free are critical all the same. When the system gives no numbers, the answer
  // is unknown, with both warnings off.
  const Case cases[] = {
      {15, 20'000'000'000, R"("volume":null,"min_free_gb":15,"unknown":false,"low":false,"critical":false})"},
      {15, 14'999'999'999, R"("volume":null,"min_free_gb":15,"unknown":false,"low":true,"critical":false})"},
      {0, 999'999'999, R"("volume":null,"min_free_gb":0,"unknown":false,"low":false,"critical":true})"},
      {15, std::nullopt, R"("volume":null,"min_free_gb":15,"unknown":true,"low":false,"critical":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    settings([&](config::AppConfig& s) { s.recorder.min_free_gb = c.min_free_gb; });
    volumes.space.reset();
    if (c.free) volumes.space = platform::storage::FreeSpace{*c.free, 50'000'000'000};
    // With the free space unknown, both sizes are reported as 0; the "unknown" field tells this
    // apart from a full disk.
    const std::string total = c.free ? "50000000000" : "0";
    EXPECT_EQ(call("disk_status", "{}")->json,
              "{\"free_bytes\":" + std::to_string(c.free.value_or(0)) + ",\"total_bytes\":" +
                  total + ",\"used_by_app_bytes\":0,\"media_type\":\"hdd\"," + c.want);
  }
  // Four calls but one question: the drive kind is remembered for the folder, while the free space
  // was read afresh each time, as the differing answers show.
  EXPECT_EQ(volumes.asked.size(), 1u);
  // Adding up the app's files happens only on request. Without the argument, or with null, the
  // field stays 0 even though 321 bytes are there.
  EXPECT_NE(call("disk_status", R"({"withUsage":true})")->json.find("\"used_by_app_bytes\":321,"),
            std::string::npos);
  EXPECT_NE(call("disk_status", R"({"withUsage":null})")->json.find("\"used_by_app_bytes\":0,"),
            std::string::npos);
  // Another folder is asked anew.
  settings([&](config::AppConfig& s) { s.recordings_dir = data_ / "elsewhere"; });
  (void)call("disk_status", "{}");
  ASSERT_EQ(volumes.asked.size(), 2u);
  EXPECT_EQ(volumes.asked[1], data_ / "elsewhere");
}

// The disk's total is what the user can fill, so that total − free is what
// files take ("other files" on the storage page) and never the blocks kept
// back for the administrator.
TEST(VolumeSpace, LeavesOutTheBlocksReservedForTheAdministrator) {
  struct Case {
    const char* what;
    std::uint64_t blocks, free_blocks, available_blocks;
    std::uint64_t available, total;
  };
  // The total is the available blocks plus the used ones, and used is blocks less free blocks.
  // Half full: 450 + (1000 - 500) = 950. In the last case more blocks are free than exist, so used
  // counts as 0 instead of wrapping below zero, and the total equals the 1100 available.
  const Case cases[] = {
      {"an empty volume with 5 % reserved", 1000, 1000, 950, 950 * 4096, 950 * 4096},
      {"a half-full volume with 5 % reserved", 1000, 500, 450, 450 * 4096, 950 * 4096},
      {"a full volume, only the reserve left", 1000, 50, 0, 0, 950 * 4096},
      {"nothing reserved", 1000, 300, 300, 300 * 4096, 1000 * 4096},
      {"counts the system reports inconsistently", 1000, 1200, 1100, 1100 * 4096, 1100 * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto space =
        platform::storage::volume_space(4096, c.blocks, c.free_blocks, c.available_blocks);
    EXPECT_EQ(space.available, c.available);
    EXPECT_EQ(space.total, c.total);
  }
}

TEST_F(StorageCommands, PickedRecordingsFolderIsCheckedBeforeItIsProposed) {
  // Lies beside the data folder, because a recordings folder inside it is refused. The "..", kept
  // in the text, also shows that the chosen path comes back as it was picked.
  const fs::path usable = data_ / ".." / (data_.filename().string() + "-pick");
  fs::create_directories(usable);
  const fs::path readonly = usable / "ro";
  fs::create_directories(readonly);
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::optional<std::string> chosen;
    bool ok;
    std::string want;
  };
  const std::string u = usable.string();
  // No choice means the dialog was cancelled, which is a success with null and not an error. The
  // refusals name the folder and the reason.
  const Case cases[] = {
      {std::nullopt, true, "null"},
      {u, true, "\"" + u + "\""},
      {u + "/missing", false, "\"backend: recordings folder " + u + "/missing: not an existing folder\""},
      {(data_ / "views").string(), false,
       "\"backend: recordings folder " + (data_ / "views").string() +
           ": inside the application's data folder\""},
  };
  fs::create_directories(data_ / "views");
  std::vector<std::string> titles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    set_folder_dialog([&](const std::string& title) {
      titles.push_back(title);
      return c.chosen;
    });
    EXPECT_EQ(*call("pick_recordings_dir", "{}"), (testing::Answer{c.ok, c.want}));
  }
  // Root may write regardless of the permission bits, so this refusal can only be seen as an
  // ordinary user.
  if (::geteuid() != 0) {
    set_folder_dialog([&](const std::string&) { return readonly.string(); });
    EXPECT_EQ(call("pick_recordings_dir", "{}")->json,
              "\"backend: recordings folder " + readonly.string() + ": not writable\"");
  }
  EXPECT_EQ(titles.front(), "Aufnahme-Verzeichnis wählen");
  // The settings are untouched by a pick.
  EXPECT_EQ(config::read_config(config_).recordings_dir, recordings_);
  set_folder_dialog([&](const std::string& title) {
    titles.push_back(title);
    return std::optional<std::string>(u);
  });
  EXPECT_EQ(call("pick_log_dir", "{}")->json, "\"" + u + "\"");
  EXPECT_EQ(titles.back(), "WoW Logs-Ordner wählen");
  fs::permissions(readonly, fs::perms::owner_all);
  fs::remove_all(usable);
}

TEST_F(StorageCommands, FolderPickersShowThePagesTitle) {
  // The dialog answers with no choice, as on a cancel, since only the title matters here. The
  // video folder command takes it as "dialogTitle", the other two as "title".
  std::vector<std::string> titles;
  set_folder_dialog([&](const std::string& title) {
    titles.push_back(title);
    return std::optional<std::string>();
  });
  EXPECT_EQ(call("pick_log_dir", R"({"title":"Choose the log folder"})")->json, "null");
  EXPECT_EQ(call("pick_recordings_dir", R"({"title":"Choose the recordings folder"})")->json,
            "null");
  EXPECT_EQ(call("pick_video_save_folder", R"({"dialogTitle":"Choose the folder for the videos"})")->json,
            "null");
  EXPECT_EQ(titles, (std::vector<std::string>{"Choose the log folder", "Choose the recordings folder",
                                              "Choose the folder for the videos"}));
}

// The file pickers show the title the page passes in its language; without
// one, their own.
TEST_F(StorageCommands, FilePickersShowThePagesTitle) {
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  set_export_dialogs(dialogs);
  struct Case {
    const char* command;
    std::string args;
    std::string title;
  } cases[] = {
      {"pick_export_path", R"({"defaultName":"a.mp4","dialogTitle":"Export the video"})", "Export the video"},
      {"pick_video_save_path", R"({"defaultName":"a.mp4","dialogTitle":"Save the video"})", "Save the video"},
      {"pick_cover_image", R"({"dialogTitle":"Choose the cover picture"})", "Choose the cover picture"},
      {"save_screenshot", R"({"pngBase64":"AAAA","defaultName":"a.png","dialogTitle":"Save it"})", "Save it"},
      {"analysis_pick_log", R"({"id":"r1","dialogTitle":"Choose the combat log"})", "Choose the combat log"},
      {"pick_cover_image", "{}", "Cover-Bild wählen"},
  };
  for (const Case& c : cases) {
    // Remembering the count shows that each command opens exactly one dialog, and that the last
    // title seen belongs to this command. The answers themselves are not judged.
    const std::size_t before = dialogs->seen.size();
    const auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    ASSERT_EQ(dialogs->seen.size(), before + 1) << c.command << " " << answer->json;
    EXPECT_EQ(dialogs->seen.back().title, c.title) << c.command;
  }
  // The fixture's TearDown resets the folder dialog but not these, so the scripted dialogs are
  // taken out here.
  set_export_dialogs(nullptr);
}

// Without a portal, zenity, kdialog or display a picker fails with the text
// the page recognises, never the null of a cancel.
TEST_F(StorageCommands, PickersWithoutAnyDialogSaySoInsteadOfCancelling) {
  // The environment belongs to the whole process, so the old values are kept and put back at the
  // end. An empty value marks a variable that was not set and is to stay that way.
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    ::unsetenv(name);
  }
  set_folder_dialog(nullptr);
  set_export_dialogs(nullptr);
  dl::testing::LogCapture logs;
  const std::string want = "\"backend: no file dialog on this system\"";
  for (const char* command : {"pick_log_dir", "pick_recordings_dir", "pick_video_save_folder"}) {
    EXPECT_EQ(*call(command, "{}"), (testing::Answer{false, want})) << command;
  }
  EXPECT_EQ(*call("pick_export_path", R"({"defaultName":"a.mp4"})"), (testing::Answer{false, want}));
  for (const Saved& s : saved) {
    if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
  }
}

TEST_F(StorageCommands, TypedFoldersAreCheckedWithTheReason) {
  const fs::path outside = data_ / ".." / (data_.filename().string() + "-typed");
  fs::create_directories(outside / "ro");
  std::ofstream(outside / "file.txt") << "x";
  fs::create_directories(data_ / "views");
  // Two game versions with a log folder each, to show which one is chosen: from "wow" the check
  // leads to the one under _retail_.
  fs::create_directories(outside / "wow" / "_classic_" / "Logs");
  fs::create_directories(outside / "wow" / "_retail_" / "Logs");
  fs::create_directories(outside / "held" / "Logs");
  // This folder has a "Logs" folder inside but also holds a combat log itself. The log marks it as
  // a log folder, so the check does not lead further down.
  std::ofstream(outside / "held" / "WoWCombatLog-010226_200000.txt") << "x\n";
  fs::permissions(outside / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits do not bind root, so the expected answers for the read-only folder depend on
  // who runs the test.
  const bool root = ::geteuid() == 0;
  // "folder" is in the answer only when the check leads elsewhere than the typed path. A log
  // folder needs to be readable, a recordings folder writable. For a recordings folder that does
  // not exist, the part of the path that does exist decides: a file there gives not_folder, a
  // read-only folder not_writable.
  struct Case {
    std::string kind;
    fs::path path;
    std::string want;
  } cases[] = {
      {"logs", outside, R"({"ok":true})"},
      {"recordings", outside, R"({"ok":true})"},
      {"logs", "relative/Logs", R"({"ok":false,"reason":"not_absolute"})"},
      {"recordings", "", R"({"ok":false,"reason":"not_absolute"})"},
      {"logs", outside / "missing", R"({"ok":false,"reason":"missing"})"},
      {"recordings", outside / "file.txt", R"({"ok":false,"reason":"not_folder"})"},
      {"logs", outside / "ro", R"({"ok":true})"},
      {"recordings", outside / "ro", root ? R"({"ok":true})" : R"({"ok":false,"reason":"not_writable"})"},
      {"recordings", data_ / "views", R"({"ok":false,"reason":"inside_data"})"},
      {"logs", data_ / "views", R"({"ok":true})"},
      // A game folder leads to its log folder; a log folder stays itself.
      {"logs", outside / "wow" / "_retail_",
       R"({"ok":true,"folder":")" + (outside / "wow" / "_retail_" / "Logs").string() + "\"}"},
      {"logs", outside / "wow",
       R"({"ok":true,"folder":")" + (outside / "wow" / "_retail_" / "Logs").string() + "\"}"},
      {"logs", outside / "wow" / "_retail_" / "Logs", R"({"ok":true})"},
      {"logs", outside / "held", R"({"ok":true})"},
      {"recordings", outside / "wow", R"({"ok":true})"},
      // A recordings folder that does not exist yet is made at its first use.
      {"recordings", outside / "new" / "Videos", R"({"ok":true})"},
      {"recordings", outside / "file.txt" / "Videos", R"({"ok":false,"reason":"not_folder"})"},
      {"recordings", outside / "ro" / "Videos",
       root ? R"({"ok":true})" : R"({"ok":false,"reason":"not_writable"})"},
  };
  for (const Case& c : cases) {
    const std::string body =
        "{\"kind\":\"" + c.kind + "\",\"path\":\"" + c.path.string() + "\"}";
    EXPECT_EQ(call("check_folder", body)->json, c.want) << c.kind << " " << c.path;
  }
  EXPECT_FALSE(fs::exists(outside / "new")) << "the check makes no folder";
  if (!root) {
    fs::create_directories(outside / "closed");
    fs::permissions(outside / "closed", fs::perms::none);
    EXPECT_EQ(call("check_folder", R"({"kind":"logs","path":")" + (outside / "closed").string() + "\"}")->json,
              R"({"ok":false,"reason":"unreadable"})");
    fs::permissions(outside / "closed", fs::perms::owner_all);
  }
  // Paths the system would read as another folder, and folders no recording
  // belongs in.
  const struct {
    const char* kind;
    std::string json_path;
    const char* reason;
  } refused[] = {
      {"logs", R"("/etc\u0000/nonexistent")", "control_character"},
      {"recordings", R"("/etc\u0000/nonexistent")", "control_character"},
      {"recordings", R"("/tmp\n/x")", "control_character"},
      {"recordings", R"("/")", "system_folder"},
      {"recordings", R"("/proc")", "system_folder"},
      {"recordings", R"("/sys")", "system_folder"},
      {"recordings", R"("/usr/share")", "system_folder"},
      {"recordings", "\"" + data_.parent_path().string() + "\"", "holds_data"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("check_folder", std::string(R"({"kind":")") + c.kind + R"(","path":)" +
                                       c.json_path + "}")
                  ->json,
              std::string(R"({"ok":false,"reason":")") + c.reason + "\"}")
        << c.kind << " " << c.json_path;
  }
  // An unknown kind fails the command itself, unlike a refused folder, which is a successful
  // answer with "ok" false and a reason.
  EXPECT_EQ(*call("check_folder", R"({"kind":"videos","path":"/"})"),
            (testing::Answer{false, "\"backend: unknown folder kind videos\""}));
  fs::permissions(outside / "ro", fs::perms::owner_all);
  fs::remove_all(outside);
}

// ---- queue labels and system -------------------------------------------------

TEST_F(StorageCommands, UploadActivitiesNameEachKnownRecording) {
  // What the difficulty column means depends on the type: 16 on a raid is the difficulty id, named
  // "mythic", while 12 on a mythic_plus row is the key level. The "bg" row has none and answers
  // "battleground" as both type and bracket.
  sql("INSERT INTO recordings (id, content_type, title, started_at, difficulty) VALUES "
      "('r', 'raid', 't', 1, 16), ('m', 'mythic_plus', 't', 2, 12), ('b', 'bg', 't', 3, NULL)");
  EXPECT_EQ(call("cloud_upload_activities", R"({"ids":["nope"]})")->json, "{}");
  // Asked out of order, with "r" twice and an unknown "x": the answer has each known recording
  // once, sorted by id, and leaves the unknown one out without an error.
  EXPECT_EQ(call("cloud_upload_activities", R"({"ids":["r","m","b","r","x"]})")->json,
            R"({"b":{"content_type":"battleground","game_version":null,"difficulty":null,)"
            R"("difficulty_id":null,"key_level":null,"pvp_bracket":"battleground"},)"
            R"("m":{"content_type":"mplus","game_version":null,"difficulty":null,)"
            R"("difficulty_id":null,"key_level":12,"pvp_bracket":null},)"
            R"("r":{"content_type":"raid","game_version":null,"difficulty":"mythic",)"
            R"("difficulty_id":16,"key_level":null,"pvp_bracket":null}})");
}

TEST_F(SupportCommands, SystemSupportAnswersTheMachinesFacts) {
  manage();
  // Only what holds on any test machine is checked: no Windows build number, some system version,
  // and the two recording fields agreeing with each other, whichever value they have.
  json::Value support = ok_value("system_support");
  EXPECT_EQ(support.find("windows_build")->as_u64(), 0u);
  EXPECT_FALSE(support.find("os_version")->as_string().empty());
  EXPECT_EQ(support.find("can_record")->as_bool(), support.find("wgc_supported")->as_bool());
}

}  // namespace
}  // namespace dl::commands
