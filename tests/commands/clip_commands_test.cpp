// Clips and exports of a recording of the scripted raid night, whose video is
// replaced by a real 45-second test video; outputs checked with ffprobe and
// the library with sqlite3.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/export_dialog.hpp"
#include "commands/night.hpp"
#include "commands/save_targets.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::NightFixture;
using testing::quoted;
using testing::run_shell;

std::string death(const char* name, int time) {
  return fmt::format(R"({{"name":"{}","time":{},"cause_id":1,"cause":"Hit","recap":[],"defensives":[]}})",
                     name, time);
}

class ClipCommands : public NightFixture {
 protected:
  void SetUp() override {
    NightFixture::SetUp();
    if (HasFatalFailure()) return;
    recordings_ = data_ / "chosen recordings";
    std::ofstream(data_ / "config.toml") << "recordings_dir = " << '"' << recordings_.string()
                                         << '"' << "\n";
    video_ = data_ / "source" / "video.mp4";
    fs::create_directories(video_.parent_path());
    const auto made = run_shell(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x90:rate=10:duration=45 -f lavfi -i "
        "sine=frequency=440:duration=45 -c:v libx264 -g 10 -c:a aac -shortest " +
        quoted(video_) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    id_ = ids_[0];
    // The video starts at the pull's start line: its seconds are the records' seconds.
    sql("UPDATE recordings SET file_path = '" + video_.string() + "', title = 'Boss X', lead_in_ms = 0, deaths_json = '[" +
        death("A", 9) + "," + death("B", 10) + "," + death("C", 40) + "," + death("D", 41) +
        "]', roster_json = '[]' WHERE id = '" + id_ + "'");
  }

  // ffprobe's "codec_type" lines of `file` (one per stream) and its duration.
  std::string streams(const fs::path& file) {
    return run_shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quoted(file))
        .out;
  }
  double duration(const fs::path& file) {
    const auto out = run_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                               quoted(file));
    return out.out.empty() ? -1 : std::stod(out.out);
  }
  std::string clip_args(const std::string& extra) {
    return R"({"recordingId":")" + id_ + R"(","title":"  Big pull  ","startSecs":10.9,"endSecs":40.2)" +
           extra + "}";
  }

  fs::path recordings_;
  fs::path video_;
  std::string id_;
};

TEST_F(ClipCommands, ClipGoesIntoTheLibraryWithItsRange) {
  const auto before = revision();
  const auto answer = call("create_clip", clip_args(""));
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "");
  const std::string clip_id = *json::from_text<std::string>(answer->json);
  EXPECT_EQ(revision(), before + 1);

  const auto row = lines(sql("SELECT content_type, title, pull_number, source_recording_id, deaths, "
                             "ended_at - started_at, json_extract(deaths_json, '$[0].name'), "
                             "json_extract(deaths_json, '$[0].time'), "
                             "json_extract(deaths_json, '$[1].time'), file_path FROM recordings "
                             "WHERE id = '" + clip_id + "'"));
  ASSERT_EQ(row.size(), 1u);
  const std::string expect_prefix = "clip|Big pull|1|" + id_ + "|2|29300|B|0|30|";
  ASSERT_EQ(row[0].rfind(expect_prefix, 0), 0u) << row[0];
  const fs::path clip = row[0].substr(expect_prefix.size());
  // recordings/Clips/<date>/video_clip_<now>/video_clip_<now>.mp4
  EXPECT_EQ(clip.parent_path().parent_path().parent_path(), recordings_ / "Clips");
  EXPECT_EQ(clip.parent_path().filename().string().rfind("video_clip_", 0), 0u);
  EXPECT_EQ(clip.filename().string(), clip.parent_path().filename().string() + ".mp4");
  EXPECT_EQ(streams(clip), "video\naudio\n");
  EXPECT_NEAR(duration(clip), 29.3, 1.5);
  // The source is untouched.
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE id = '" + id_ + "' AND json_array_length(deaths_json) = 4"),
            "1\n");
}

// The range is in video seconds, the records count from the pull's start line,
// which lies the lead-in into the video: a record is kept when its moment in
// the video lies in the range, and then counts seconds of the clip's video
// (to the nearest second; without a lead-in exactly the whole-second bounds).
TEST_F(ClipCommands, ClipRecordsCountSecondsOfTheClipsOwnVideo) {
  struct Case {
    const char* what;
    const char* lead_in_ms;  // SQL value
    double start;
    double end;
    std::vector<int> times;
    std::string kept;  // the kept records' times, as sqlite3 writes the JSON array
  };
  const Case cases[] = {
      {"no lead-in", "0", 10.9, 40.2, {9, 10, 40, 41}, "[0,30]"},
      {"a lead-in never noted", "NULL", 10.9, 40.2, {9, 10, 40, 41}, "[0,30]"},
      // The pull starts at 5.6 s of the video: fight 12 s is video 17.6 s, 6.6 s into the clip.
      {"a lead-in of 5.6 s", "5600", 11, 31, {4, 5, 12, 25, 26, 30}, "[0,7,20]"},
      // Fight 12 s is video 17.3 s, 6.3 s into the clip: the nearest second, 6.
      {"a lead-in of 5.3 s", "5300", 11, 31, {5, 6, 12, 26, 27}, "[0,6,20]"},
      // A clip from inside the lead-in: fight 0 s is video 5 s, 3 s into the clip.
      {"a clip from inside the lead-in", "5000", 2, 20, {0, 15, 16}, "[3,18]"},
      // The video began 3 s into the pull: fight 3 s is its first frame.
      {"a recording begun inside its pull", "-3000", 0, 10, {3, 13, 14}, "[0,10]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string deaths;
    std::string interrupts;
    std::string bosses;
    for (const int t : c.times) {
      const char* sep = deaths.empty() ? "" : ",";
      deaths += sep + death("P", t);
      interrupts += fmt::format(R"({}{{"time":{},"source":"P","spell_id":1766,"spell":"Kick"}})", sep, t);
      bosses += fmt::format(R"({}{{"encounter_id":7,"name":"Boss","time":{}}})", sep, t);
    }
    sql("UPDATE recordings SET lead_in_ms = " + std::string(c.lead_in_ms) + ", deaths_json = '[" + deaths +
        "]', interrupts_json = '[" + interrupts + "]', bosses_json = '[" + bosses + "]' WHERE id = '" + id_ + "'");
    const auto answer = call("create_clip", fmt::format(R"({{"recordingId":"{}","title":"t","startSecs":{},"endSecs":{},"audioTracks":[]}})",
                                                        id_, c.start, c.end));
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "");
    const std::string clip = *json::from_text<std::string>(answer->json);
    const auto times = [&](const char* column) {
      return sql(fmt::format("SELECT json_group_array(json_extract(value, '$.time')) FROM recordings, json_each({}) WHERE recordings.id = '{}'",
                             column, clip));
    };
    EXPECT_EQ(times("deaths_json"), c.kept + "\n");
    EXPECT_EQ(times("interrupts_json"), c.kept + "\n");
    EXPECT_EQ(times("bosses_json"), c.kept + "\n");
    EXPECT_EQ(sql("SELECT deaths, lead_in_ms IS NULL FROM recordings WHERE id = '" + clip + "'"),
              fmt::format("{}|1\n", std::count(c.kept.begin(), c.kept.end(), ',') + 1));
  }
}

// A source whose keyframes lie 3 s apart: the clip from 11 s begins at the
// keyframe at 9 s, and its records count from that frame. The death at fight
// 12 s flashes at 17.6 s of the source; the clip's video shows it 8.6 s in
// (ffprobe), and its row says 9.
TEST_F(ClipCommands, ClipRecordsCountFromTheKeyframeItsVideoStartsAt) {
  const auto made = run_shell(
      "ffmpeg -v error -y -f lavfi -i color=c=black:s=160x90:r=10:d=45 -vf "
      "\"drawbox=c=white:t=fill:enable='between(t,17.6,17.95)'\" -c:v libx264 -preset ultrafast "
      "-pix_fmt yuv420p -g 30 -keyint_min 30 -sc_threshold 0 " +
      quoted(video_) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  sql("UPDATE recordings SET lead_in_ms = 5600, deaths_json = '[" + death("P", 2) + "," +
      death("Q", 12) + "," + death("R", 26) + "]', interrupts_json = '[{\"time\":12,\"source\":\"P\","
      "\"spell_id\":1766,\"spell\":\"Kick\"}]' WHERE id = '" + id_ + "'");
  const auto answer = call("create_clip", R"({"recordingId":")" + id_ +
                                              R"(","title":"t","startSecs":11,"endSecs":31})");
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "");
  const std::string clip = *json::from_text<std::string>(answer->json);
  // P at 7.6 s of the source is before the first frame, R at 31.6 s after the end.
  EXPECT_EQ(sql("SELECT json_group_array(json_extract(value, '$.name') || ' ' || json_extract(value, '$.time')) "
                "FROM recordings, json_each(deaths_json) WHERE recordings.id = '" + clip + "'"),
            "[\"Q 9\"]\n");
  EXPECT_EQ(sql("SELECT json_extract(interrupts_json, '$[0].time') FROM recordings WHERE id = '" + clip + "'"),
            "9\n");
  std::string path = sql("SELECT file_path FROM recordings WHERE id = '" + clip + "'");
  path.pop_back();  // sqlite3's line end
  const auto flash = run_shell("ffprobe -v error -f lavfi -i " + quoted(fs::path("movie=" + path + ",signalstats")) +
                               " -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0 | "
                               "awk -F, '$2 > 128 { print $1; exit }'");
  ASSERT_EQ(flash.status, 0) << flash.out;
  EXPECT_NEAR(std::stod(flash.out), 8.6, 0.051) << flash.out;
}

TEST_F(ClipCommands, ClipAudioChoicesAndTitleFallback) {
  struct Case {
    const char* tracks;
    const char* streams;
  };
  const Case cases[] = {
      {R"(,"audioTracks":null)", "video\naudio\n"},
      {R"(,"audioTracks":[])", "video\n"},
      {R"(,"audioTracks":[{"path":null,"volume":0.5}])", "video\naudio\n"},
      {R"(,"audioTracks":[[null,1.0]])", "video\naudio\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracks);
    const auto answer = call("create_clip", clip_args(c.tracks));
    ASSERT_TRUE(answer && answer->ok) << answer->json;
    const std::string id = *json::from_text<std::string>(answer->json);
    const fs::path clip = lines(sql("SELECT file_path FROM recordings WHERE id = '" + id + "'")).at(0);
    EXPECT_EQ(streams(clip), c.streams);
  }
  const auto blank = call("create_clip", R"({"recordingId":")" + id_ +
                                             R"(","title":" \t ","startSecs":-5,"endSecs":1})");
  ASSERT_TRUE(blank && blank->ok) << blank->json;
  const std::string id = *json::from_text<std::string>(blank->json);
  EXPECT_EQ(sql("SELECT title, deaths, deaths_json IS NULL FROM recordings WHERE id = '" + id + "'"),
            "Boss X (Clip)|0|1\n");
}

TEST_F(ClipCommands, RefusalsCreateNothing) {
  sql("UPDATE recordings SET file_path = NULL WHERE id = '" + ids_[1] + "'");
  const fs::path gone = data_ / "source" / "gone.mp4";
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  const std::string id = id_;
  const Case cases[] = {
      {"create_clip", R"({"recordingId":")" + id + R"(","title":"t","startSecs":5,"endSecs":5})",
       R"("backend: Ungültiger Clip-Bereich")"},
      {"create_clip", R"({"recordingId":"nope","title":"t","startSecs":1,"endSecs":5})",
       R"("backend: Aufnahme nicht gefunden")"},
      {"create_clip", R"({"recordingId":")" + ids_[1] + R"(","title":"t","startSecs":1,"endSecs":5})",
       R"("backend: Aufnahme nicht gefunden")"},
      {"create_clip", R"({"recordingId":")" + id + R"(","title":"t","startSecs":1,"endSecs":5,"audioTracks":[{"path":null}]})",
       R"("invalid args `audioTracks` for command `create_clip`: missing field `volume`")"},
      {"create_clip", R"({"recordingId":")" + id + R"(","title":"t","startSecs":1,"endSecs":5,"audioTracks":[[null,1,2]]})",
       R"("invalid args `audioTracks` for command `create_clip`: invalid length 3, expected fewer elements in array")"},
      {"export_video", R"({"recordingId":")" + id + R"(","startSecs":1,"endSecs":5,"outputPath":"/tmp/x.mp4"})",
       R"("invalid args `audioTracks` for command `export_video`: command export_video missing required key audioTracks")"},
      {"export_video", R"({"recordingId":")" + id + R"(","startSecs":1,"endSecs":5,"outputPath":"/tmp/x.mp4","audioTracks":null})",
       R"("invalid args `audioTracks` for command `export_video`: invalid type: null, expected a sequence")"},
      {"export_video", R"({"recordingId":")" + id + R"(","startSecs":3,"endSecs":2,"outputPath":"/tmp/x.mp4","audioTracks":[]})",
       R"("backend: Ungültiger Export-Bereich")"},
      {"export_video", R"({"recordingId":")" + id + R"(","startSecs":1,"endSecs":2,"outputPath":")" + (data_ / "out.mp4").string() + R"(","audioTracks":[]})",
       R"("backend: export target was not chosen in the save dialog")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(call(c.name, c.args), (Answer{false, c.error}));
  }
  sql("UPDATE recordings SET file_path = '" + gone.string() + "' WHERE id = '" + id + "'");
  EXPECT_EQ(call("create_clip", R"({"recordingId":")" + id + R"(","title":"t","startSecs":1,"endSecs":5})"),
            (Answer{false, R"("backend: Aufnahmedatei fehlt")"}));
  EXPECT_EQ(sql("SELECT count(*) FROM recordings"), "2\n");
  EXPECT_FALSE(fs::exists(recordings_));
  EXPECT_FALSE(fs::exists(data_ / "out.mp4"));
}

TEST_F(ClipCommands, ExportWritesOnlyToAChosenTarget) {
  const fs::path target = data_ / "exports" / "Export One.mp4";
  fs::create_directories(target.parent_path());
  remember_export_target(target.string());
  const std::string args = R"({"recordingId":")" + id_ +
                           R"(","startSecs":2,"endSecs":7.5,"audioTracks":[],"outputPath":")" +
                           target.string() + "\"}";
  const auto before = revision();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("export_video", args), (Answer{true, "null"}));
    EXPECT_EQ(streams(target), "video\n");
    EXPECT_NEAR(duration(target), 5.5, 1.5);
  }
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(sql("SELECT count(*) FROM recordings"), "2\n");

  // Same file by another spelling: refused.
  for (const std::string& other : {(data_ / "exports" / "export one.mp4").string(),
                                   (data_ / "exports" / "." / "Export One.mp4").string()}) {
    SCOPED_TRACE(other);
    std::string changed = args;
    changed.replace(changed.find(target.string()), target.string().size(), other);
    EXPECT_EQ(call("export_video", changed),
              (Answer{false, R"("backend: export target was not chosen in the save dialog")"}));
  }
}

TEST_F(ClipCommands, TheExportDialogChoosesTheTarget) {
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  const fs::path chosen = data_ / "picked.mp4";
  dialogs->answers = {std::nullopt, chosen};
  set_export_dialogs(dialogs);
  EXPECT_EQ(call("pick_export_path", R"({"defaultName":null})"), (Answer{true, "null"}));
  EXPECT_FALSE(is_chosen_export_target(chosen.string()));
  EXPECT_EQ(call("pick_export_path", R"({"defaultName":"Boss X.mp4"})"),
            (Answer{true, "\"" + chosen.string() + "\""}));
  set_export_dialogs(nullptr);
  ASSERT_EQ(dialogs->seen.size(), 2u);
  EXPECT_EQ(dialogs->seen[0].kind, platform::FileDialog::Kind::SaveFile);
  EXPECT_EQ(dialogs->seen[0].title, "Video exportieren");
  EXPECT_EQ(dialogs->seen[0].filter, std::make_optional(std::make_pair(std::string("MP4-Video"), std::string("mp4"))));
  EXPECT_EQ(dialogs->seen[0].suggested_name, "export.mp4");
  EXPECT_EQ(dialogs->seen[1].suggested_name, "Boss X.mp4");
  EXPECT_EQ(call("export_video", R"({"recordingId":")" + id_ +
                                     R"(","startSecs":1,"endSecs":4,"audioTracks":[{"path":null,"volume":1.0}],"outputPath":")" +
                                     chosen.string() + "\"}"),
            (Answer{true, "null"}));
  EXPECT_EQ(streams(chosen), "video\naudio\n");
}

// Without a dialog the typed path becomes the target, checked first.
TEST_F(ClipCommands, ATypedExportPathIsCheckedAndThenTheTarget) {
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  set_export_dialogs(dialogs);
  const std::string typed = (data_ / "typed").string();
  EXPECT_EQ(call("pick_export_path", R"({"defaultName":"a.mp4","typedPath":")" + typed + "\"}"),
            (Answer{true, "\"" + typed + ".mp4\""}));
  EXPECT_TRUE(is_chosen_export_target(typed + ".mp4"));
  EXPECT_EQ(call("pick_export_path", R"({"defaultName":"a.mp4","typedPath":"x.mp4"})"),
            (Answer{false, R"("backend: not an absolute path")"}));
  EXPECT_FALSE(is_chosen_export_target("x.mp4"));

  // Each refusal is said for the field, and none becomes a target.
  const fs::path app_data = data_ / "appdata";
  fs::create_directories(app_data / "DuskLanterns" / "views");
  fs::create_directories(data_ / "outside");
  ::setenv("APPDATA", app_data.c_str(), 1);
  const std::pair<fs::path, std::string> refused[] = {
      {app_data / "DuskLanterns" / "views" / "evil.json", "the name must end in .mp4"},
      {app_data / "DuskLanterns" / "evil.mp4", "the folder is the application's data folder"},
      {data_ / "outside" / "evil.sh", "the name must end in .mp4"},
      {recordings_ / ".." / "outside" / "dd.mp4", "the path steps up with .."},
      {"/dev/shm/x.mp4", "the folder belongs to the system"},
      {data_ / "outside" / std::string("a\0b.mp4", 7), "the path holds a control character"},
      {data_ / "existing.mp4", "a file of that name exists"},
  };
  std::ofstream(data_ / "existing.mp4") << "mine";
  for (const auto& [path, reason] : refused) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(call("pick_export_path", R"({"defaultName":"a.mp4","typedPath":)" +
                                           json::to_text(json::Value(path.string())) + "}"),
              (Answer{false, json::to_text(json::Value("backend: " + reason))}));
    EXPECT_FALSE(is_chosen_export_target(path.string()));
  }
  ::unsetenv("APPDATA");
  EXPECT_EQ(fs::file_size(data_ / "existing.mp4"), 4u);
  set_export_dialogs(nullptr);
  EXPECT_TRUE(dialogs->seen.empty());
  EXPECT_EQ(
      call(
          "export_video",
          R"({"recordingId":")" + id_ +
              R"(","startSecs":1,"endSecs":4,"audioTracks":[{"path":null,"volume":1.0}],"outputPath":")" +
              typed + ".mp4\"}"),
      (Answer{true, "null"}));
  EXPECT_EQ(streams(typed + ".mp4"), "video\naudio\n");
}

TEST(ExportTargets, EightNewestDistinctPathsAreKept) {
  for (int n = 0; n < 9; ++n) remember_export_target("/t/" + std::to_string(n));
  EXPECT_FALSE(is_chosen_export_target("/t/0"));
  for (int n = 1; n < 9; ++n) EXPECT_TRUE(is_chosen_export_target("/t/" + std::to_string(n)));
  remember_export_target("/t/1");
  remember_export_target("/t/9");
  EXPECT_TRUE(is_chosen_export_target("/t/1"));
  EXPECT_FALSE(is_chosen_export_target("/t/2"));
  EXPECT_TRUE(is_chosen_export_target("/t/9"));
  EXPECT_FALSE(is_chosen_export_target("/T/1"));
}

}  // namespace
}  // namespace dl::commands
