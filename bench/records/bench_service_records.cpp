// Reading service answers: 10,000 service recordings in object and in array form,
// and a generated encounter database of about 5 MB. Reports records/s and bytes/s.
#include <benchmark/benchmark.h>

#include <string>

#include "json/envelope.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "records/encounter_db.hpp"
#include "records/service.hpp"

namespace {

using dl::records::EncounterDb;
using dl::records::Recording;

constexpr int kRecordings = 10000;

std::string recording_object(int idx) {
  Recording r;
  r.id = "rec_" + std::to_string(idx);
  r.client_recording_id = "0b7c2f1e-5d3a-4b8e-9c11-" + std::to_string(100000000000 + idx);
  r.pull_number = idx % 30 + 1;
  r.title = "Mythic Dimensius";
  r.status = "ready";
  r.content_type = idx % 3 ? "raid" : "mplus";
  r.game_version = "retail";
  r.encounter_id = 3135;
  r.difficulty = "mythic";
  r.difficulty_id = 16;
  r.result = idx % 5 ? "wipe" : "kill";
  r.lowest_hp_pct = 12.5 + idx % 50;
  r.deaths = std::vector<dl::records::Death>{{"Ayla", "Mage", 184000 + idx, 1231002},
                                             {"Bren", "Priest", 190000, std::nullopt}};
  r.started_at = "2026-12-14T20:11:03Z";
  r.duration_ms = 312000;
  r.share_url = "https://example.invalid/s/" + r.id;
  r.clip_ids = {"clip_1", "clip_2"};
  r.permissions = dl::records::RecordingPermissions{true, true, true, true, true, false};
  r.meta = *dl::json::parse(R"({"pull_number":4,"keystone":null,"recorder":"Ayla"})");
  std::string out;
  dl::records::write_cloud_recording_json(out, r);
  return out;
}

std::string recording_array(int idx) {
  return "[\"rec_" + std::to_string(idx) +
         R"(",null,"p1",7,3,null,42,"Ayla","Mage",9,"Boss","ready",null,true,null,false,false,)"
         R"("raid","retail",3135,2810,null,"mythic",16,null,"wipe",12.5,40,{"id":2,"name":"P2"},)"
         R"([["A","Mage",1000,5]],1,"2026-12-01T20:00:00Z",null,null,null,300000,1048576,)"
         R"(null,null,"https://s/c1",null,true,null,["k1"],[],null,null,null,{"pull_number":3}])";
}

std::string page_of(std::string (*element)(int)) {
  std::string text = R"({"data":[)";
  for (int idx = 0; idx < kRecordings; ++idx) {
    if (idx > 0) text += ',';
    text += element(idx);
  }
  return text + R"(],"meta":{"next_cursor":null}})";
}

void read_page(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto page = dl::json::deserialize_page<Recording>(text);
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kRecordings);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_RecordingsObjectForm(benchmark::State& state) {
  static const std::string text = page_of(recording_object);
  read_page(state, text);
}

void BM_RecordingsArrayForm(benchmark::State& state) {
  static const std::string text = page_of(recording_array);
  read_page(state, text);
}

std::string encounter_db_text(std::size_t target_bytes) {
  std::string text = R"({"schema_version":14,"generated_at":"2026-12-10T08:00:00Z",)"
                     R"("current_encounter_ids":[3129,3135],"raids":[],"encounters":{)";
  for (int enc = 0; text.size() < target_bytes; ++enc) {
    if (enc > 0) text += ',';
    text += "\"" + std::to_string(2000 + enc) + R"(":{"name":"Boss )" + std::to_string(enc) +
            R"(","entities":[{"npc_id":233824,"label":"Boss","primary":true},)"
            R"({"npc_id":233825,"label":"Add","role":"add"}],"phases":{)";
    for (int diff = 14; diff <= 16; ++diff) {
      if (diff > 14) text += ',';
      text += "\"" + std::to_string(diff) +
              R"(":[{"label":"P1","triggers":[{"type":"time","seconds":0}]},)"
              R"({"label":"P2","triggers":[{"type":"hp","npc_id":233824,"pct":65},)"
              R"({"type":"cast","npc_id":233824,"spell_id":1230087,"state":"start","offset":-2}],)"
              R"("hp_npc_ids":[233824,233825],"share":0.4}])";
    }
    text += R"(},"phases_hash":"0x5eed","mechanics":[{"spell_id":1,"kind":"soak"}]})";
  }
  return text + R"(},"mechanics_status":{},"engine":null})";
}

void BM_EncounterDb5MB(benchmark::State& state) {
  static const std::string text = encounter_db_text(5 * 1024 * 1024);
  for (auto _ : state) {
    auto db = dl::json::from_text<EncounterDb>(text);
    if (!db) state.SkipWithError(db.error().text().c_str());
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_RecordingsObjectForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingsArrayForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncounterDb5MB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
