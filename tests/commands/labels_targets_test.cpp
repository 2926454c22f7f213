// The upload labels of library recordings and the chosen export targets.
#include <gtest/gtest.h>

#include "cloud/upload_labels.hpp"
#include "commands/save_targets.hpp"
#include "json/record.hpp"

namespace dl::commands {
namespace {

records::LibraryRecording recording(std::string type, std::optional<std::int64_t> difficulty,
                                    std::optional<std::string> version = std::nullopt) {
  records::LibraryRecording r;
  r.content_type = std::move(type);
  r.difficulty = difficulty;
  r.game_version = std::move(version);
  return r;
}

TEST(UploadLabels, ContentDifficultyKeyLevelAndBracket) {
  struct Case {
    records::LibraryRecording rec;
    const char* want;
  };
  auto with_key = [](records::LibraryRecording r, std::uint32_t level) {
    r.keystone = records::KeystoneInfo{};
    r.keystone->keystone_level = level;
    return r;
  };
  auto with_pvp = [](records::LibraryRecording r, std::string match) {
    r.pvp = records::PvpInfo{};
    r.pvp->match_type = std::move(match);
    return r;
  };
  const Case cases[] = {
      {recording("raid", 15), R"("content_type":"raid","game_version":null,"difficulty":"heroic","difficulty_id":15,"key_level":null,"pvp_bracket":null)"},
      {recording("raid", 233, ""), R"("content_type":"raid","game_version":"","difficulty":"mythic","difficulty_id":233,"key_level":null,"pvp_bracket":null)"},
      {recording("raid", 175, "classic"), R"("content_type":"raid","game_version":"classic","difficulty":"10","difficulty_id":175,"key_level":null,"pvp_bracket":null)"},
      {recording("raid", 226, "classic_era"), R"("content_type":"raid","game_version":"classic_era","difficulty":"20","difficulty_id":226,"key_level":null,"pvp_bracket":null)"},
      {recording("raid", 14, "forever"), R"("content_type":"raid","game_version":"forever","difficulty":null,"difficulty_id":14,"key_level":null,"pvp_bracket":null)"},
      {recording("raid", 0), R"("content_type":"raid","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":null)"},
      {recording("m+", 12), R"("content_type":"mplus","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":12,"pvp_bracket":null)"},
      {with_key(recording("mythic_plus", 8), 15), R"("content_type":"mplus","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":15,"pvp_bracket":null)"},
      {with_key(recording("mythicplus", 8), 0), R"("content_type":"mplus","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":8,"pvp_bracket":null)"},
      {with_pvp(recording("arena", std::nullopt), " Rated Solo Shuffle "), R"("content_type":"arena","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":"solo_shuffle")"},
      {with_pvp(recording("arena", std::nullopt), "Skirmish"), R"("content_type":"arena","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":"skirmish")"},
      {with_pvp(recording("arena", std::nullopt), "2v2"), R"("content_type":"arena","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":"arena")"},
      {with_pvp(recording("arena", std::nullopt), "  "), R"("content_type":"arena","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":null)"},
      {recording("pvp", std::nullopt), R"("content_type":"battleground","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":"battleground")"},
      {recording("manual", 16), R"("content_type":"other","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":null)"},
      {recording("Raid", 16), R"("content_type":"other","game_version":null,"difficulty":null,"difficulty_id":null,"key_level":null,"pvp_bracket":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = json::write_text(cloud::name_upload_labels(c.rec));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{" + std::string(c.want) + "}");
  }
}

TEST(ExportTargets, AtMostEightNewestLastWithoutRepeats) {
  for (int i = 0; i < 9; ++i) remember_export_target("/out/" + std::to_string(i) + ".mp4");
  EXPECT_FALSE(is_chosen_export_target("/out/0.mp4"));
  EXPECT_TRUE(is_chosen_export_target("/out/1.mp4"));
  EXPECT_TRUE(is_chosen_export_target("/out/8.mp4"));
  EXPECT_FALSE(is_chosen_export_target("/out/8.mp4 "));
  // Choosing one again moves it to the newest place instead of adding it.
  remember_export_target("/out/1.mp4");
  remember_export_target("/out/9.mp4");
  EXPECT_TRUE(is_chosen_export_target("/out/1.mp4"));
  EXPECT_FALSE(is_chosen_export_target("/out/2.mp4"));
}

}  // namespace
}  // namespace dl::commands
