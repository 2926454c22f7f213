// The analysis commands through the dispatcher: a pull of a shared real game
// log converted by the export command and then read by every per-pull
// command, and the scripted raid night (a wipe, a reset and a kill of one
// boss) converted in bulk and compared across its pulls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "analysis/frame.hpp"
#include "analysis/package.hpp"
#include "commands/export_dialog.hpp"
#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "commands/night.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "platform/dialog/dialog.hpp"
#include "records/meta_file.hpp"
#include "support/real_logs.hpp"

namespace dl::commands::testing {
namespace {

namespace fs = std::filesystem;

std::string gunzip(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (f == nullptr) return out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  gzclose(f);
  return out;
}

void gzip_to(const fs::path& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, text.data(), unsigned(text.size()));
  gzclose(f);
}

json::Value parsed(const Answer& answer) {
  auto v = json::parse(answer.json);
  EXPECT_TRUE(v) << answer.json;
  return v ? std::move(*v) : json::Value();
}

std::string text_of(const json::Value* v) { return v ? json::to_text(*v) : "<absent>"; }

class Slow : public DispatcherFixture {
 protected:
  // Conversions and the comparison take longer than the dispatcher tests' 10 s
  // on a loaded machine: wait up to two minutes.
  std::optional<Answer> ask(std::string name, std::string_view args_json) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    platform::InvokeRequest request;
    request.command = std::move(name);
    request.payload = args ? std::move(*args) : json::Value();
    request.window_label = "main";
    request.app = handle_;
    request.responder = platform::Responder([answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    });
    if (!dispatcher_->invoke_handler(request)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return future.get();
  }
  std::vector<std::pair<std::string, std::string>> take_events() { return handle_->take(); }
};

// ---- a real pull ---------------------------------------------------------------

class RealPull : public Slow {
 protected:
  void SetUp() override {
    Slow::SetUp();
    DL_REAL_LOG(log, "torghast-20201223-001_Partial.txt.gz");
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
    video_ = data_ / "pull.mp4";
    std::ofstream(video_) << "video";
    // The log has no encounter of its own: frame its lines with one.
    std::string text = gunzip(log);
    const std::string first_stamp = text.substr(0, text.find("  "));
    const size_t body = text.find('\n', text.find("MAP_CHANGE")) + 1;
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const std::string last_stamp = last.substr(0, last.find("  "));
    text.insert(body, first_stamp + "  ENCOUNTER_START,9999,\"Torghast\",16,5,2453\n");
    text += last_stamp + "  ENCOUNTER_END,9999,\"Torghast\",16,5,1,9000000\n";
    gzip_to(analysis::saved_slice_path(video_), text);
    auto guard = state_->db->lock();
    library::ActiveRecording row;
    row.id = "real";
    row.content_type = "manual";
    row.title = "Torghast";
    ASSERT_TRUE(library::insert_recording(**guard, row));
    library::FinishArgs finish;
    finish.id = "real";
    finish.file_path = video_.string();
    ASSERT_TRUE(library::finish_recording(**guard, finish));
  }
  void convert() {
    auto exported = ask("analysis_export", R"({"id":"real"})");
    ASSERT_TRUE(exported);
    ASSERT_TRUE(exported->ok) << exported->json;
  }
  fs::path video_;
};

TEST_F(RealPull, ExportBuildsThePackageAndReportsItsFiles) {
  EXPECT_EQ(ask("analysis_package", R"({"id":"real"})"), (Answer{true, R"("legacy")"}));
  EXPECT_EQ(ask("analysis_legacy_count", "{}"), (Answer{true, "1"}));
  auto exported = ask("analysis_export", R"({"id":"real"})");
  ASSERT_TRUE(exported);
  ASSERT_TRUE(exported->ok) << exported->json;
  const json::Value answer = parsed(*exported);
  const auto paths = analysis::analysis_paths(video_);
  EXPECT_EQ(text_of(answer.find("parquet_path")), json::to_text(json::Value(paths.events.string())));
  EXPECT_EQ(text_of(answer.find("meta_path")), json::to_text(json::Value(paths.meta.string())));
  EXPECT_EQ(text_of(answer.find("parquet_bytes")), std::to_string(fs::file_size(paths.events)));
  EXPECT_EQ(text_of(answer.find("meta_bytes")), std::to_string(fs::file_size(paths.meta)));
  auto events = take_events();
  ASSERT_FALSE(events.empty());
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "analysis-progress");
    EXPECT_EQ(payload.rfind(R"({"id":"real","step":")", 0), 0u) << payload;
  }
  EXPECT_EQ(events.back().second, R"({"id":"real","step":"saved","bytes":0})");
  EXPECT_EQ(ask("analysis_package", R"({"id":"real"})"), (Answer{true, R"("ready")"}));
  EXPECT_EQ(ask("analysis_failure", R"({"id":"real"})"), (Answer{true, "null"}));
  EXPECT_EQ(ask("analysis_legacy_count", "{}"), (Answer{true, "0"}));
  // A second export rebuilds the same two files.
  auto again = ask("analysis_export", R"({"id":"real"})");
  ASSERT_TRUE(again);
  const json::Value again_view = parsed(*again);
  EXPECT_EQ(text_of(again_view.find("parquet_path")), text_of(answer.find("parquet_path")));
}

TEST_F(RealPull, EveryPerPullCommandAnswersFromThePackage) {
  convert();
  const char* arrays[] = {"analysis_spells",     "analysis_npcs",        "analysis_players",
                          "analysis_casts",      "analysis_npc_casts",   "analysis_melee_hits",
                          "analysis_resurrects", "analysis_interrupts",  "analysis_auras",
                          "analysis_defensives", "analysis_positions"};
  for (const char* name : arrays) {
    SCOPED_TRACE(name);
    auto answer = ask(name, R"({"id":"real"})");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok) << answer->json;
    EXPECT_TRUE(parsed(*answer).is_array()) << answer->json.substr(0, 200);
    // Without a package: the empty answer, not a failure.
    EXPECT_EQ(ask(name, R"({"id":"nope"})"), (Answer{true, "[]"}));
  }
  auto fight = ask("analysis_fight_ms", R"({"id":"real"})");
  ASSERT_TRUE(fight);
  EXPECT_TRUE(fight->ok);
  EXPECT_GT(std::stoll(fight->json), 0) << fight->json;
  EXPECT_EQ(ask("analysis_fight_ms", R"({"id":"nope"})"), (Answer{true, "null"}));

  // The log was written with advanced logging: players have position tracks.
  auto positions = ask("analysis_positions", R"({"id":"real"})");
  ASSERT_TRUE(positions);
  bool player_track = false;
  // Positions of this log are thousands of yards from the origin; read from
  // the wrong fields they are the map id and the facing (0 to 2 pi).
  bool far_y = false;
  const json::Value tracks = parsed(*positions);
  for (const json::Value& track : tracks.as_array()) {
    if (text_of(track.find("kind")) == R"("player")" && !track.find("t")->as_array().empty()) {
      player_track = true;
      for (const json::Value& y : track.find("y")->as_array()) far_y |= std::abs(y.as_f64()) > 10;
    }
  }
  EXPECT_TRUE(player_track) << positions->json.substr(0, 300);
  EXPECT_TRUE(far_y) << positions->json.substr(0, 300);

  auto players = ask("analysis_players", R"({"id":"real"})");
  ASSERT_TRUE(players);
  EXPECT_NE(players->json.find(R"("name":"Maelikit")"), std::string::npos) << players->json;

  EXPECT_EQ(ask("analysis_spell_events", R"({"id":"real","spellIds":[]})"), (Answer{true, "[]"}));
  auto externals = ask("analysis_externals", R"({"id":"real","spellIds":[4294967295]})");
  ASSERT_TRUE(externals);
  EXPECT_EQ(*externals, (Answer{true, "[]"}));
  for (const char* bad : {R"({"id":"real","spellIds":[-1]})", R"({"id":"real","spellIds":[1.5]})",
                          R"({"id":"real","spellIds":["7"]})", R"({"id":"real"})"}) {
    SCOPED_TRACE(bad);
    auto refused = ask("analysis_spell_events", bad);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
  }
}

TEST_F(RealPull, DeathDetailFindsThePostProcessingsDeaths) {
  convert();
  auto text = analysis::read_meta_text(video_);
  ASSERT_TRUE(text);
  auto deaths = json::from_text<records::MetaDeaths>(*text);
  ASSERT_TRUE(deaths) << deaths.error().text();
  std::map<std::uint32_t, std::string> players;
  for (const auto& a : deaths->actors) {
    if (a.unit_type == "player") players[a.actor_id] = a.name.substr(0, a.name.find('-'));
  }
  int checked = 0;
  bool damage = false;  // some death shows a hit with its amount
  for (const records::MetaDeath& d : deaths->deaths) {
    auto who = players.find(d.victim_id);
    if (who == players.end()) continue;
    SCOPED_TRACE(who->second + " at " + std::to_string(d.t_ms));
    auto answer = ask("analysis_death_detail", R"({"id":"real","player":")" + who->second +
                                                    R"(","nearMs":)" + std::to_string(d.t_ms) +
                                                    R"(,"talents":null})");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok) << answer->json;
    const json::Value detail = parsed(*answer);
    ASSERT_TRUE(detail.is_object()) << answer->json;
    EXPECT_EQ(text_of(detail.find("death_ms")), std::to_string(d.t_ms));
    EXPECT_EQ(text_of(detail.find("player")), json::to_text(json::Value(who->second)));
    // Every recap row lies inside the window, in time order.
    const std::int64_t start = std::stoll(text_of(detail.find("start_ms")));
    std::int64_t last = start;
    for (const json::Value& row : detail.find("events")->as_array()) {
      const std::int64_t ms = std::stoll(text_of(row.find("ms")));
      EXPECT_GE(ms, last);
      EXPECT_LE(ms, std::int64_t(d.t_ms));
      last = ms;
      // Hits and heals carry what the line says, never the overkill's -1.
      const std::int64_t amount = std::stoll(text_of(row.find("amount")));
      EXPECT_GE(amount, 0) << json::to_text(row);
      if (text_of(row.find("kind")) == R"("dmg")" && amount > 0) damage = true;
    }
    if (++checked == 3) break;
  }
  EXPECT_GT(checked, 0);
  EXPECT_TRUE(damage);
  auto none = ask("analysis_death_detail", R"({"id":"real","player":"nobody","nearMs":0})");
  EXPECT_EQ(none, (Answer{true, "null"}));
  EXPECT_EQ(ask("analysis_death_detail", R"({"id":"nope","player":"x","nearMs":0})"),
            (Answer{true, "null"}));
  auto fractional = ask("analysis_death_detail", R"({"id":"real","player":"x","nearMs":1.5})");
  ASSERT_TRUE(fractional);
  EXPECT_FALSE(fractional->ok);
}

TEST_F(RealPull, PickedLogWithoutSpanSearchesTheFile) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  const fs::path picked = data_ / "WoWCombatLog.txt";
  std::ofstream(picked) << "1/1 00:00:00.000  COMBAT_LOG_VERSION,20\n";
  dialogs->answers = {std::nullopt, picked, picked};
  set_export_dialogs(dialogs);
  EXPECT_EQ(ask("analysis_pick_log", R"({"id":"nope"})"), (Answer{true, "false"}));
  EXPECT_TRUE(take_events().empty());
  ASSERT_EQ(dialogs->seen.size(), 1u);
  EXPECT_EQ(dialogs->seen[0].title, "WoW-Logdatei waehlen");
  EXPECT_EQ(dialogs->seen[0].filter, std::make_pair(std::string("Kampf-Log"), std::string("txt")));
  EXPECT_EQ(ask("analysis_pick_log", R"({"id":"nope"})"),
            (Answer{false, R"("backend: Aufnahme nope nicht gefunden")"}));
  auto failed = ask("analysis_pick_log", R"({"id":"real"})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, std::string>>{
                               {"analysis-progress", R"({"id":"real","step":"found","bytes":0})"}}));
  // The failure is recorded and reported back; the slice is still there, but
  // the failure decides the package state.
  EXPECT_EQ(ask("analysis_package", R"({"id":"real"})"), (Answer{true, R"("failed")"}));
  auto failure = ask("analysis_failure", R"({"id":"real"})");
  ASSERT_TRUE(failure);
  const json::Value report = parsed(*failure);
  EXPECT_EQ(text_of(report.find("code")), R"("start_missing")");
  EXPECT_EQ(text_of(report.find("attempts")), "1");
  EXPECT_EQ(text_of(report.find("video_exists")), "true");
  EXPECT_EQ(text_of(report.find("log_path")), "null");
  EXPECT_EQ(text_of(report.find("log_exists")), "false");
  set_export_dialogs(nullptr);
}

TEST_F(RealPull, SignedOutTheCacheServesServiceRecordings) {
  convert();
  const auto paths = analysis::analysis_paths(video_);
  const fs::path cache = data_ / "analysis-cache";
  fs::create_directories(cache);
  fs::copy_file(paths.events, cache / "abc-123.mp4.events.parquet");
  fs::copy_file(paths.meta, cache / "abc-123.mp4.meta.json");
  auto local = ask("analysis_players", R"({"id":"real"})");
  ASSERT_TRUE(local);
  // Not in the library: taken for a service recording id.
  EXPECT_EQ(ask("analysis_players", R"({"id":"abc-123"})"), local);
  for (const char* id : {"abc_123", "abc.123", "", "\u00e9", "a234567890123456789012345678901234567890123456789012345678901234"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ask("analysis_players", std::string(R"({"id":")") + id + R"("})"), (Answer{true, "[]"}));
  }
  // A library recording whose video is gone is served under its service id.
  {
    auto guard = state_->db->lock();
    ASSERT_TRUE(library::run_statement(**guard, "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2",
                                       {std::string("abc-123"), std::string("real")}));
  }
  EXPECT_EQ(ask("analysis_package", R"({"id":"real"})"), (Answer{true, R"("ready")"}));
  fs::remove(video_);
  EXPECT_EQ(ask("analysis_players", R"({"id":"real"})"), local);
  // A video on disk without its package is not looked up in the cache.
  std::ofstream(video_) << "video";
  fs::remove(paths.events);
  EXPECT_EQ(ask("analysis_players", R"({"id":"real"})"), (Answer{true, "[]"}));
  EXPECT_EQ(ask("analysis_package", R"({"id":"real"})"), (Answer{true, R"("legacy")"}));
}

// A video moved away by hand, with no cloud copy: its tables beside the old
// path still answer, so the analysis and the replay work without the video.
TEST_F(RealPull, TablesOfAMovedVideoStillAnswer) {
  convert();
  auto local = ask("analysis_positions", R"({"id":"real"})");
  ASSERT_TRUE(local && local->ok);
  ASSERT_NE(local->json, "[]");
  fs::rename(video_, video_.string() + ".moved");
  EXPECT_EQ(ask("analysis_package", R"({"id":"real"})"), (Answer{true, R"("ready")"}));
  EXPECT_EQ(ask("analysis_positions", R"({"id":"real"})"), local);
  // Without the tables either, nothing is made up.
  fs::remove(analysis::analysis_paths(video_).events);
  EXPECT_EQ(ask("analysis_positions", R"({"id":"real"})"), (Answer{true, "[]"}));
}

std::string run_shell_text(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST_F(RealPull, DlctlRegistersTheVideoAndInvokesTheCommands) {
  const fs::path home = data_ / "xdg";
  fs::create_directories(home / "DuskLanterns");
  const std::string dlctl =
      "env -u APPDATA XDG_DATA_HOME='" + home.string() + "' " + std::string(DL_DLCTL_BINARY);
  EXPECT_EQ(run_shell_text(dlctl + " analysis register '" + video_.string() + "' --id cli"), "cli\n");
  const std::string exported = run_shell_text(dlctl + R"( invoke analysis_export '{"id":"cli"}')");
  EXPECT_EQ(exported.rfind(R"(ok: {"parquet_path":)", 0), 0u) << exported;
  const std::string players = run_shell_text(dlctl + R"( invoke analysis_players '{"id":"cli"}')");
  EXPECT_EQ(players.rfind("ok: [", 0), 0u) << players;
  EXPECT_NE(players.find(R"("name":"Maelikit")"), std::string::npos) << players;
  const std::string multi =
      run_shell_text(dlctl + R"( invoke analysis_multi '{"ids":["cli","cli"],"deathCutoff":1}')");
  EXPECT_EQ(multi.rfind(R"(ok: {"pulls":[{"id":"cli","offset":0.0,)", 0), 0u) << multi.substr(0, 200);
  const std::string tracks = run_shell_text(dlctl + " analysis positions '" + video_.string() + "'");
  EXPECT_EQ(tracks.rfind(R"([{"actor":)", 0), 0u) << tracks.substr(0, 200);
}

// dlctl script run over the real pull: buffers count against the limit, a
// syntax error names its place, a newer built-in works, a missing feature is
// named.
TEST_F(RealPull, DlctlScriptRunShowsTheScriptLimitsAndErrors) {
  const fs::path home = data_ / "xdg";
  fs::create_directories(home / "DuskLanterns");
  const std::string dlctl =
      "env -u APPDATA XDG_DATA_HOME='" + home.string() + "' " + std::string(DL_DLCTL_BINARY);
  EXPECT_EQ(run_shell_text(dlctl + " analysis register '" + video_.string() + "' --id cli"), "cli\n");
  ASSERT_EQ(run_shell_text(dlctl + R"( invoke analysis_export '{"id":"cli"}')").rfind("ok: ", 0), 0u);
  const std::pair<const char*, const char*> cases[] = {
      {"function analyze(pull) { return pull.find({}).length > 0; }", R"("ok":true,"result":true)"},
      {"function analyze() { var keep = []; for (var i = 0; i < 6; i++) keep.push(new ArrayBuffer(256 * 1024 * 1024)); }",
       R"("error":"Abgebrochen: Zeit- oder Speichergrenze erreicht")"},
      {"function analyze() {\n  return 1 +;\n}", R"(\n@eval_script:2:13")"},
      {"function analyze(pull) { return pull.find({}).toSorted(function (a, b) { return b.t - a.t; })[0].t > 0; }",
       R"("ok":true,"result":true)"},
      {"function analyze(pull) { return structuredClone(pull.info); }",
       "(structuredClone is not available in this script engine)"},
  };
  for (const auto& [source, wanted] : cases) {
    SCOPED_TRACE(source);
    std::ofstream(data_ / "view.js") << source;
    const std::string out =
        run_shell_text(dlctl + " script run '" + (data_ / "view.js").string() + "' '" + video_.string() + "'");
    EXPECT_NE(out.find(wanted), std::string::npos) << out;
  }
}

// ---- the scripted night --------------------------------------------------------

class NightAnalysis : public NightFixture {
 protected:
  std::optional<Answer> ask(std::string name, std::string_view args_json) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    platform::InvokeRequest request;
    request.command = std::move(name);
    request.payload = args ? std::move(*args) : json::Value();
    request.window_label = "main";
    request.app = handle_;
    request.responder = platform::Responder([answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    });
    if (!dispatcher_->invoke_handler(request)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return future.get();
  }
  // ids_[0] is the kill (newest), ids_[1] the wipe.
  void convert_all() {
    auto converted = ask("analysis_convert_legacy_all", "{}");
    ASSERT_TRUE(converted);
    ASSERT_EQ(*converted, (Answer{true, R"({"converted":2,"failed":0,"cancelled":false})"}));
  }
};

TEST_F(NightAnalysis, BulkConversionReportsEachPull) {
  EXPECT_EQ(ask("analysis_legacy_count", "{}"), (Answer{true, "2"}));
  convert_all();
  std::vector<std::string> payloads = handle_->payloads("analysis-convert");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], R"({"done":0,"total":2,"id":null})");
  EXPECT_EQ(payloads[2].rfind(R"({"done":2,"total":2,"id":")", 0), 0u) << payloads[2];
  EXPECT_EQ(ask("analysis_legacy_count", "{}"), (Answer{true, "0"}));
  for (const std::string& id : ids_) {
    EXPECT_EQ(ask("analysis_package", R"({"id":")" + id + R"("})"), (Answer{true, R"("ready")"}));
  }
  EXPECT_EQ(ask("analysis_package", R"({"id":"nope"})"), (Answer{true, R"("missing")"}));
  // A cancel before a run does not stop it: the run clears the flag.
  EXPECT_EQ(call("analysis_convert_cancel", "{}"), (Answer{true, "null"}));
  EXPECT_EQ(ask("analysis_convert_legacy_all", "{}"),
            (Answer{true, R"({"converted":0,"failed":0,"cancelled":false})"}));
}

TEST_F(NightAnalysis, ComparisonLaysThePullsOfTheNightEndToEnd) {
  convert_all();
  const std::string wipe = ids_[1], kill = ids_[0];
  auto answer = ask("analysis_multi", R"({"ids":[")" + wipe + R"(","nope",")" + kill + R"("]})");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  const json::Value view = parsed(*answer);
  const auto& pulls = view.find("pulls")->as_array();
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(text_of(pulls[0].find("id")), json::to_text(json::Value(wipe)));
  EXPECT_EQ(text_of(pulls[0].find("offset")), "0.0");
  // The wipe lasted 185 s (its fight), and the kill starts there.
  EXPECT_EQ(text_of(pulls[0].find("dur")), "185.0");
  EXPECT_EQ(text_of(pulls[1].find("offset")), "185.0");
  EXPECT_EQ(text_of(pulls[1].find("dur")), "310.0");
  EXPECT_EQ(text_of(view.find("total")), "495.0");
  EXPECT_EQ(text_of(view.find("counted")), "495.0");
  // The wipe's one death, as the post-processing stored it in the library row.
  const auto& deaths = view.find("deaths")->as_array();
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(text_of(deaths[0].find("pull")), "0");
  EXPECT_EQ(text_of(deaths[0].find("player")), R"("Brightshield")");
  EXPECT_EQ(text_of(deaths[0].find("t")), "150.0");
  const std::string stored = sql("SELECT deaths_json FROM recordings WHERE id = '" + wipe + "'");
  EXPECT_NE(stored.find("Brightshield"), std::string::npos) << stored;

  // The death detail of that death agrees with it.
  auto detail = ask("analysis_death_detail",
                    R"({"id":")" + wipe + R"(","player":"brightshield","nearMs":150000})");
  ASSERT_TRUE(detail);
  ASSERT_TRUE(detail->ok) << detail->json;
  const json::Value detail_view = parsed(*detail);
  EXPECT_EQ(text_of(detail_view.find("death_ms")), "150000");

  // A window that ends before the kill starts leaves the kill without rows.
  auto windowed = ask("analysis_multi", R"({"ids":[")" + wipe + R"(",")" + kill +
                                            R"("],"window":[0,100],"deathCutoff":0,"cheats":null})");
  ASSERT_TRUE(windowed);
  ASSERT_TRUE(windowed->ok) << windowed->json;
  const json::Value w = parsed(*windowed);
  EXPECT_EQ(text_of(w.find("counted")), "100.0");
  EXPECT_TRUE(w.find("deaths")->as_array().empty());
  EXPECT_EQ(w.find("pulls")->as_array().size(), 2u);

  // The same id twice is two pulls.
  auto twice = ask("analysis_multi", R"({"ids":[")" + kill + R"(",")" + kill + R"("]})");
  ASSERT_TRUE(twice);
  const json::Value twice_view = parsed(*twice);
  const auto& twice_pulls = twice_view.find("pulls")->as_array();
  ASSERT_EQ(twice_pulls.size(), 2u);
  EXPECT_EQ(text_of(twice_pulls[1].find("offset")), "310.0");

  EXPECT_EQ(ask("analysis_multi", R"({"ids":[]})"),
            (Answer{true, R"({"pulls":[],"events":[],"casts":[],"auras":[],"players":[],"npcs":[],)"
                          R"("spells":[],"interrupts":[],"deaths":[],"active":{},"curve":{},)"
                          R"("total":0.0,"counted":0.0,"cheats":0})"}));
  for (const char* bad : {R"({"ids":[],"window":[1,2,3]})", R"({"ids":[],"window":["a","b"]})",
                          R"({"ids":[],"deathCutoff":-1})", R"({"ids":[],"deathCutoff":1.5})",
                          R"({"ids":[],"cheats":"yes"})", R"({})"}) {
    SCOPED_TRACE(bad);
    auto refused = ask("analysis_multi", bad);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
  }
}

}  // namespace
}  // namespace dl::commands::testing
