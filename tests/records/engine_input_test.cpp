// The engine's pull input from a pull's analysis metadata document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json/record.hpp"
#include "records/engine_input.hpp"
#include "support/temp_dir.hpp"

namespace dl::records {
namespace {

namespace fs = std::filesystem;

// A video in `dir` whose analysis metadata document is `meta_text`.
fs::path temp_video(const dl::test::TempDir& dir, const std::string& meta_text) {
  const fs::path video = dir.path() / "pull.mp4";
  std::ofstream(fs::path(video.string() + ".meta.json"), std::ios::binary) << meta_text;
  return video;
}

TEST(EnginePullInput, FirstFightGivesEncounterDifficultyAndLength) {
  struct Case {
    const char* fights;
    std::optional<std::uint32_t> encounter, difficulty;
    bool has_duration;
    std::uint32_t duration_ms;
  };
  const Case cases[] = {
      {"[]", {}, {}, false, 0},
      {R"([{"encounter_id":2902,"start_ms":1000,"end_ms":61500,"difficulty":16},
           {"encounter_id":1,"start_ms":0,"end_ms":5,"difficulty":1}])",
       2902, 16, true, 60500},
      {R"([{"start_ms":1000}])", {}, {}, false, 0},
      // An end before the start is a length of 0, still with a duration.
      {R"([{"encounter_id":7,"start_ms":5000,"end_ms":4000}])", 7, {}, true, 0},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"actors":[],"spell_names":{},"casts":[],"auras":[],"fights":)") +
                             c.fights + "}";
    auto meta = json::from_text<MetaFile>(text);
    ASSERT_TRUE(meta.ok()) << meta.error().text();
    const EnginePullInput in = engine_pull_input(*meta);
    EXPECT_EQ(in.encounter_id, c.encounter) << c.fights;
    EXPECT_EQ(in.difficulty, c.difficulty) << c.fights;
    EXPECT_EQ(in.has_duration, c.has_duration) << c.fights;
    EXPECT_EQ(in.duration_ms, c.duration_ms) << c.fights;
  }
}

TEST(EnginePullInput, ActorsKeepTheirOrderInTheEngineForm) {
  const dl::test::TempDir dir("engine-input");
  const fs::path video = temp_video(dir, R"({"actors":[
      {"actor_id":3,"name":"Boss","unit_type":"creature","npc_id":2201},
      {"actor_id":1,"name":"Ana-Realm","unit_type":"player","class":"Mage","spec_id":63},
      {"actor_id":2,"name":"Wolf","unit_type":"pet","owner_actor_id":1,"npc_id":17}],
    "spell_names":{},"casts":[],"auras":[],"fights":[{"encounter_id":9,"start_ms":0,"end_ms":10}]})");
  auto in = build_engine_pull_input(video);
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_EQ(in->actors.size(), 3u);
  auto text = json::write_text(in->actors);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"actor":3,"npcId":2201,"kind":"creature"},{"actor":1,"npcId":null,"kind":"player"},)"
                   R"({"actor":2,"npcId":17,"kind":"pet"}])");
}

TEST(EnginePullInput, ReadingErrorsComeBackWithTheMetaPath) {
  const dl::test::TempDir dir("engine-input");
  const fs::path missing = dir.path() / "none" / "x.mp4";
  auto none = build_engine_pull_input(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), missing.string() + ".meta.json: No such file or directory (os error 2)");

  const fs::path broken = temp_video(dir, R"({"actors":[{"actor_id":"x"}]})");
  auto bad = build_engine_pull_input(broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind(broken.string() + ".meta.json: invalid type: string \"x\"", 0), 0u)
      << bad.error();

  const fs::path latin = temp_video(dir, "{\"actors\":[],\"x\":\"\xe9\"}");
  auto not_utf8 = build_engine_pull_input(latin);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), latin.string() + ".meta.json: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace dl::records
