// Library recordings and queue entries as the interface receives them.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "records/library.hpp"

namespace dl::records {
namespace {

LibraryRecording raid_recording() {
  LibraryRecording r;
  r.id = "4b1c0d52-0000-4000-8000-000000000001";
  r.content_type = "raid";
  r.title = "Fyrakk";
  r.encounter_id = 2677;
  r.difficulty = 16;
  r.pull_number = 3;
  r.started_at = 1700000000000;
  r.deaths = {DeathRecord{"Ana", 12, 0, "", {}, {}}};
  r.roster = {testing::full_member()};
  r.roster[0].gear.clear();
  r.roster[0].stats.reset();
  r.boss_hp = {{12, 87}};
  r.death_count = 1;
  return r;
}

TEST(RecordsLibrary, RecordingGolden) {
  std::string out;
  write_library_recording_json(out, raid_recording());
  EXPECT_EQ(out,
            R"({"id":"4b1c0d52-0000-4000-8000-000000000001","content_type":"raid",)"
            R"("title":"Fyrakk","encounter_id":2677,"difficulty":16,"pull_number":3,)"
            R"("started_at":1700000000000,"ended_at":null,"duration_secs":null,"success":null,)"
            R"("file_path":null,"deaths":[{"name":"Ana","time":12,"cause_id":0,"cause":"",)"
            R"("recap":[],"defensives":[]}],"keystone":null,"pvp":null,)"
            R"("roster":[{"guid":"Player-1-0A","name":"Ana","realm":"Blackhand","class":"dk",)"
            R"("spec":"Blood","role":"tank","faction":1,"spec_id":250,"item_level":489,)"
            R"("talents":[[1,2,3],[0,5,1]]}],"boss_hp":[{"t":12,"hp":87}],)"
            R"("lowest_hp_pct":null,"aborted":false,"interrupts":[],"permanent":false,)"
            R"("recorder":null,"recorder_guid":null,"bosses":[],"wcl_url":null,"spans":[],)"
            R"("file_size":null,"cloud_record_id":null,"advanced_logging":null,)"
            R"("recorder_tech":null,"source_recording_id":null,"spans_schema_version":null,)"
            R"("spans_phases_hash":null,"lead_in_ms":null,"game_version":null,)"
            R"("fight_started_at":null,"fight_ended_at":null,"video_broken":false,)"
            R"("stage_hp_pct":null,"death_count":1,"detail_loaded":false})");
  auto back = json::from_text<LibraryRecording>(out);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, raid_recording());

  if (!testing::have_jq()) GTEST_SKIP() << "jq not installed";
  EXPECT_EQ(testing::jq_keys(out),
            R"(["id","content_type","title","encounter_id","difficulty","pull_number",)"
            R"("started_at","ended_at","duration_secs","success","file_path","deaths","keystone",)"
            R"("pvp","roster","boss_hp","lowest_hp_pct","aborted","interrupts","permanent",)"
            R"("recorder","recorder_guid","bosses","wcl_url","spans","file_size",)"
            R"("cloud_record_id","advanced_logging","recorder_tech","source_recording_id",)"
            R"("spans_schema_version","spans_phases_hash","lead_in_ms","game_version",)"
            R"("fight_started_at","fight_ended_at","video_broken","stage_hp_pct","death_count",)"
            R"("detail_loaded"])");
}

TEST(RecordsLibrary, QueueEntries) {
  auto held = json::from_text<QueuedUpload>(
      R"({"id":"a","title":"t","status":"held","held_details":{"z":1,"a":[2]},"auto":true})");
  ASSERT_TRUE(held) << held.error().text();
  auto plain = json::from_text<QueuedUpload>(
      R"({"id":"b","title":"t","guild_id":7,"status":"queued","auto":false,"x":0})");
  ASSERT_TRUE(plain);
  std::string out;
  write_queued_upload_list_json(out, {*held, *plain});
  EXPECT_EQ(out,
            R"([{"id":"a","title":"t","guild_id":null,"status":"held","held_reason":null,)"
            R"("held_details":{"a":[2],"z":1},"upload_id":null,"auto":true,"error":null},)"
            R"({"id":"b","title":"t","guild_id":7,"status":"queued","held_reason":null,)"
            R"("held_details":null,"upload_id":null,"auto":false,"error":null}])");

  for (const char* details : {"[1,{\"b\":null}]", "3.5", "\"x\""}) {
    SCOPED_TRACE(details);
    auto r = json::from_text<QueuedUpload>(std::string(R"({"id":"a","title":"t","status":"s",)") +
                                           R"("auto":true,"held_details":)" + details + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->held_details, *json::parse(details));
  }

  std::string downloads;
  write_queued_download_list_json(
      downloads, {QueuedDownload{"c", "t", std::nullopt, "waiting", std::nullopt, 0, std::nullopt}});
  EXPECT_EQ(downloads, R"([{"cloud_id":"c","title":"t","size_bytes":null,"status":"waiting",)"
                       R"("error":null,"received":0,"save_to":null}])");
  std::string resumable;
  write_resumable_upload_list_json(resumable, {ResumableUpload{"i", "t", "r", "u", 5, 10}});
  EXPECT_EQ(resumable,
            R"([{"id":"i","title":"t","record_id":"r","upload_id":"u","offset":5,"total":10}])");

  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"a","title":"t","status":"s"})", "missing field `auto`"},
      {R"({"cloud_id":"c","title":"t","status":"s","received":null})",
       "invalid type: null, expected i64"},
      {R"(["c","t"])", "invalid length 2, expected struct QueuedDownload with 7 elements"},
  };
  const auto upload_err = json::from_value<QueuedUpload>(*json::parse(cases[0].input));
  ASSERT_FALSE(upload_err);
  EXPECT_EQ(upload_err.error().text(), cases[0].error);
  for (std::size_t i = 1; i < std::size(cases); ++i) {
    auto r = json::from_value<QueuedDownload>(*json::parse(cases[i].input));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), cases[i].error);
  }
}

}  // namespace
}  // namespace dl::records
