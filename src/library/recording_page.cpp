/*
 * Writes a page of full recordings as one JSON array. write_recording_page_json reserves the room,
 * then passes each row to write_row, which appends the keys and values by hand and leaves nested
 * lists and objects to the record writers. A roster kept as stored text is copied straight
 * through, so it has to be valid JSON already.
 */
#include "library/recording_page.hpp"

#include "library/row_json.hpp"
#include "records/pull.hpp"

namespace dl::library {
namespace {

using row_json::put_bool;
using row_json::put_int;
using row_json::put_text;

// Keys and values in the order of the LibraryRecording record.
void write_row(std::string& out, const PageRow& row) {
  const records::LibraryRecording& r = row.record;
  // The literals hold the punctuation between members, so a member can be added or moved only
  // together with its comma. The first one opens the object and the last append closes it.
  out.append(R"({"id":)");
  put_text(out, r.id);
  out.append(R"(,"content_type":)");
  put_text(out, r.content_type);
  out.append(R"(,"title":)");
  put_text(out, r.title);
  out.append(R"(,"encounter_id":)");
  put_int(out, r.encounter_id);
  out.append(R"(,"difficulty":)");
  put_int(out, r.difficulty);
  out.append(R"(,"pull_number":)");
  put_int(out, r.pull_number);
  out.append(R"(,"started_at":)");
  put_int(out, r.started_at);
  out.append(R"(,"ended_at":)");
  put_int(out, r.ended_at);
  out.append(R"(,"duration_secs":)");
  // Written as the record holds it; it is not worked out again from the two stamps.
  put_int(out, r.duration_secs);
  out.append(R"(,"success":)");
  // An optional flag has three outcomes: null when unknown, otherwise true or false.
  put_bool(out, r.success);
  out.append(R"(,"file_path":)");
  put_text(out, r.file_path);
  out.append(R"(,"deaths":)");
  records::write_death_record_list_json(out, r.deaths);
  out.append(R"(,"keystone":)");
  if (r.keystone) {
    records::write_keystone_info_json(out, *r.keystone);
  } else {
    out.append("null", 4);
  }
  out.append(R"(,"pvp":)");
  records::write_recording_pvp_field(out, r.pvp);
  out.append(R"(,"roster":)");
  // The presence of the text decides, not whether it is empty. When it is set, r.roster is left
  // empty, so writing the record's roster instead would lose the members.
  if (row.roster_text) {
    out.append(*row.roster_text);
  } else {
    records::write_roster_member_list_json(out, r.roster);
  }
  out.append(R"(,"boss_hp":)");
  records::write_hp_sample_list_json(out, r.boss_hp);
  out.append(R"(,"lowest_hp_pct":)");
  put_int(out, r.lowest_hp_pct);
  out.append(R"(,"aborted":)");
  put_bool(out, r.aborted);
  out.append(R"(,"interrupts":)");
  records::write_interrupt_record_list_json(out, r.interrupts);
  out.append(R"(,"permanent":)");
  put_bool(out, r.permanent);
  out.append(R"(,"recorder":)");
  put_text(out, r.recorder);
  out.append(R"(,"recorder_guid":)");
  put_text(out, r.recorder_guid);
  out.append(R"(,"bosses":)");
  records::write_boss_kill_list_json(out, r.bosses);
  out.append(R"(,"wcl_url":)");
  put_text(out, r.wcl_url);
  out.append(R"(,"spans":)");
  records::write_timeline_span_list_json(out, r.spans);
  out.append(R"(,"file_size":)");
  put_int(out, r.file_size);
  out.append(R"(,"cloud_record_id":)");
  put_text(out, r.cloud_record_id);
  out.append(R"(,"advanced_logging":)");
  put_bool(out, r.advanced_logging);
  out.append(R"(,"recorder_tech":)");
  // The light index form writes a fixed null here and empty lists for deaths, boss_hp and
  // interrupts; this form writes what the record holds.
  records::write_recording_recorder_tech_field(out, r.recorder_tech);
  out.append(R"(,"source_recording_id":)");
  put_text(out, r.source_recording_id);
  out.append(R"(,"spans_schema_version":)");
  put_int(out, r.spans_schema_version);
  out.append(R"(,"spans_phases_hash":)");
  put_int(out, r.spans_phases_hash);
  out.append(R"(,"lead_in_ms":)");
  put_int(out, r.lead_in_ms);
  out.append(R"(,"game_version":)");
  put_text(out, r.game_version);
  out.append(R"(,"fight_started_at":)");
  put_int(out, r.fight_started_at);
  out.append(R"(,"fight_ended_at":)");
  put_int(out, r.fight_ended_at);
  out.append(R"(,"video_broken":)");
  put_bool(out, r.video_broken);
  out.append(R"(,"stage_hp_pct":)");
  put_int(out, r.stage_hp_pct);
  out.append(R"(,"death_count":)");
  put_int(out, r.death_count);
  out.append(R"(,"detail_loaded":)");
  put_bool(out, r.detail_loaded);
  out.push_back('}');
}

}  // namespace

// Appends after whatever out already holds, which is why its present size counts towards the
// reserve. For 50 rows read from 200000 bytes of JSON columns the added room is 2 + 200000 + 51200
// = 251202 bytes. Plain texts such as titles are not in text_bytes and come out of the kilobyte
// per row.
void write_recording_page_json(std::string& out, const RecordingPage& page) {
  // The stored texts as they stand and about a kilobyte of keys and numbers a
  // row: the answer is seldom longer, so it is not moved while it grows.
  out.reserve(out.size() + 2 + page.text_bytes + page.rows.size() * 1024);
  out.push_back('[');
  for (std::size_t row_idx = 0; row_idx < page.rows.size(); ++row_idx) {
    if (row_idx > 0) out.push_back(',');
    write_row(out, page.rows[row_idx]);
  }
  out.push_back(']');
}

}  // namespace dl::library
