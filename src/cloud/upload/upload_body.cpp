#include "cloud/upload/upload_body.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <map>
#include <mutex>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "cloud/upload_labels.hpp"
#include "json/read.hpp"
#include "log/log.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kTarget = "dusklanterns::cloud::upload";

// Dungeon map id -> time limit in seconds.
constexpr const char* kDungeonTimers =
    R"({"643":2040,"657":1800,"658":1800,"670":2040,"725":1800,"959":3600,"960":1800,)"
    R"("961":2700,"962":2700,"994":2700,"1001":2700,"1004":2700,"1007":3300,"1011":3000,)"
    R"("1175":1800,"1176":1980,"1182":3300,"1195":1800,"1208":1800,"1209":1680,"1279":1980,)"
    R"("1358":5100,"1456":2100,"1458":1980,"1466":1800,"1477":2280,"1492":1440,"1493":1980,)"
    R"("1501":2160,"1516":2700,"1571":1800,"1594":1980,"1651":2100,"1677":2100,"1753":1200,)"
    R"("1754":1800,"1762":1980,"1763":1800,"1771":2160,"1822":1980,"1841":1800,"1862":2220,)"
    R"("1864":2520,"1877":1920,"2097":1920,"2284":2460,"2285":2340,"2286":1860,"2287":1920,)"
    R"("2289":2280,"2290":1800,"2291":2580,"2293":2040,"2441":1800,"2451":2100,"2515":2250,)"
    R"("2516":2400,"2519":1980,"2520":2100,"2521":1680,"2526":1860,"2527":2100,"2579":2160,)"
    R"("2648":1740,"2649":1950,"2651":1860,"2652":1980,"2660":1800,"2661":1980,"2662":1860,)"
    R"("2669":2100,"2773":1980,"2805":1980,"2811":2040,"2813":2040,"2825":1920,"2830":1860,)"
    R"("2859":1800,"2874":1980,"2915":1800,"2923":1800,"2993":1800})";

const std::map<std::uint32_t, std::uint32_t>& dungeon_timer_table() {
  static const std::map<std::uint32_t, std::uint32_t> table = [] {
    std::map<std::uint32_t, std::uint32_t> out;
    auto parsed = json::parse(kDungeonTimers);
    if (!parsed || !parsed->is_object()) {
      DL_WARN(kTarget, "dungeon timers: seed unparseable ({}) — timed/depleted unknown",
              parsed ? std::string("not an object") : parsed.error().text());
      return out;
    }
    for (const auto& [key, value] : parsed->as_object()) {
      auto id = parse_decimal<std::uint32_t>(key);
      if (!id || !value.is_number() || value.number_kind() != json::NumberKind::U64) continue;
      if (value.as_u64() > 0xFFFFFFFFull) continue;
      out.emplace(*id, static_cast<std::uint32_t>(value.as_u64()));
    }
    return out;
  }();
  return table;
}

json::Value opt_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}
json::Value opt_int(const std::optional<std::int64_t>& value) {
  return value ? json::Value(*value) : json::Value();
}

json::Value result_word(const UploadLabels& labels, const records::LibraryRecording& recording) {
  const std::string& type = labels.content_type;
  if (type == "arena" || type == "battleground") {
    if (!recording.success) return json::Value();
    return json::Value(*recording.success ? "win" : "loss");
  }
  if (type == "mplus") {
    if (!recording.success) return json::Value("other");
    if (!*recording.success) return json::Value("depleted");
    if (!recording.keystone) return json::Value("other");
    const records::KeystoneInfo& key = *recording.keystone;
    switch (keystone_verdict(key.map_id, key.duration_ms, key.run_rio)) {
      case KeystoneVerdict::InTime: return json::Value("in_time");
      case KeystoneVerdict::Depleted: return json::Value("depleted");
      case KeystoneVerdict::Unknown: return json::Value("other");
    }
  }
  if (!recording.success) return json::Value("other");
  return json::Value(*recording.success ? "kill" : "wipe");
}

}  // namespace

KeystoneVerdict keystone_verdict(std::uint32_t map_id, std::optional<std::uint64_t> duration_ms,
                                 std::optional<double> run_rating) {
  std::optional<KeystoneVerdict> table_verdict;
  std::uint32_t limit_secs = 0;
  if (map_id != 0 && duration_ms) {
    const auto& table = dungeon_timer_table();
    if (auto found = table.find(map_id); found != table.end()) {
      limit_secs = found->second;
      table_verdict = *duration_ms <= static_cast<std::uint64_t>(limit_secs) * 1000
                          ? KeystoneVerdict::InTime
                          : KeystoneVerdict::Depleted;
    }
  }
  if (run_rating) {
    const KeystoneVerdict by_rating =
        *run_rating > 0.0 ? KeystoneVerdict::InTime : KeystoneVerdict::Depleted;
    if (table_verdict && *table_verdict != by_rating) {
      auto word = [](KeystoneVerdict v) { return v == KeystoneVerdict::InTime ? "timed" : "depleted"; };
      DL_WARN(kTarget,
              "m+ verdict mismatch on map {}: rating says {}, timer table says {} (run {} ms vs {} "
              "s) — the timer table is probably wrong",
              map_id, word(by_rating), word(*table_verdict), *duration_ms, limit_secs);
    }
    return by_rating;
  }
  return table_verdict.value_or(KeystoneVerdict::Unknown);
}

std::string format_fight_started_at(std::int64_t epoch_ms) {
  std::int64_t secs = epoch_ms / 1000;
  std::int64_t millis = epoch_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm parts{};
  const std::time_t t = static_cast<std::time_t>(secs);
  if (gmtime_r(&t, &parts) == nullptr || parts.tm_year + 1900 > 9999 ||
      parts.tm_year + 1900 < -9999) {
    return "1970-01-01T00:00:00.000Z";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     millis);
}

json::Value build_upload_body(const records::LibraryRecording& recording,
                              std::uint64_t size_bytes, std::optional<std::int64_t> guild_id,
                              const std::optional<std::string>& source_record_id) {
  const UploadLabels labels = name_upload_labels(recording);
  json::Value body = json::Value::object();
  body["title"] = std::string(utf8_first_chars(recording.title, 255));
  body["size_bytes"] = size_bytes;
  body["content_type"] = labels.content_type;
  body["client_recording_id"] = recording.id;
  body["started_at"] = format_fight_started_at(recording.started_at);
  body["fight_started_at"] = recording.fight_started_at
                                 ? json::Value(format_fight_started_at(*recording.fight_started_at))
                                 : json::Value();
  body["fight_ended_at"] = recording.fight_ended_at
                               ? json::Value(format_fight_started_at(*recording.fight_ended_at))
                               : json::Value();
  body["guild_id"] = opt_int(guild_id);
  body["duration_ms"] = recording.duration_secs && *recording.duration_secs > 0
                            ? json::Value(*recording.duration_secs * 1000)
                            : json::Value();
  body["encounter_id"] = opt_int(recording.encounter_id);
  std::optional<std::uint32_t> map_id;
  if (recording.keystone) {
    map_id = recording.keystone->map_id;
  } else if (recording.pvp) {
    map_id = recording.pvp->map_id;
  }
  body["map_id"] = map_id && *map_id != 0 ? json::Value(*map_id) : json::Value();
  body["key_level"] = opt_int(labels.key_level);
  body["difficulty"] = opt_text(labels.difficulty);
  body["difficulty_id"] = opt_int(labels.difficulty_id);
  body["pvp_bracket"] = opt_text(labels.pvp_bracket);
  body["result"] = result_word(labels, recording);
  body["advanced_combatlog_enabled"] = !recording.roster.empty();
  json::Value guids = json::Value::array();
  for (const records::RosterMember& member : recording.roster) {
    if (member.guid.rfind("Player-", 0) == 0 && member.guid.size() <= 64) {
      guids.push_back(member.guid);
    }
  }
  body["roster_guids"] = std::move(guids);
  body["game_version"] = opt_text(recording.game_version);

  json::Value meta = json::Value::object();
  meta["game_version"] = opt_text(recording.game_version);
  meta["roster"] = records::convert_roster_member_list_to_value_for_upload(recording.roster);
  meta["deaths"] = records::convert_death_record_list_to_value_for_upload(recording.deaths);
  meta["bosses"] = records::convert_boss_kill_list_to_value_for_upload(recording.bosses);
  meta["spans"] = records::convert_timeline_span_list_to_value_for_upload(recording.spans);
  meta["encounter_db_version"] = opt_int(recording.spans_schema_version);
  meta["interrupts"] =
      records::convert_interrupt_record_list_to_value_for_upload(recording.interrupts);
  meta["keystone"] = recording.keystone
                         ? records::convert_keystone_info_to_value(*recording.keystone)
                         : json::Value();
  meta["pvp"] = recording.pvp ? records::convert_pvp_info_to_value(*recording.pvp) : json::Value();
  meta["recorder"] = opt_text(recording.recorder);
  meta["recorder_guid"] = opt_text(recording.recorder_guid);
  meta["recorder_tech"] = recording.recorder_tech
                              ? records::convert_recording_tech_to_value(*recording.recorder_tech)
                              : json::Value();
  meta["pull_number"] = recording.pull_number;
  meta["boss_hp"] = records::convert_hp_sample_list_to_value_for_upload(recording.boss_hp);
  if (recording.lowest_hp_pct && recording.stage_hp_pct) {
    json::Value pct = json::Value::object();
    pct["overall"] = *recording.lowest_hp_pct;
    pct["stage"] = *recording.stage_hp_pct;
    meta["hp_pct"] = std::move(pct);
  } else {
    meta["hp_pct"] = json::Value();
  }
  meta["source_recording_id"] = opt_text(source_record_id);
  meta["source_client_recording_id"] = opt_text(recording.source_recording_id);
  meta["lead_in_ms"] = opt_int(recording.lead_in_ms);
  meta["fight_started_at"] = opt_int(recording.fight_started_at);
  meta["fight_ended_at"] = opt_int(recording.fight_ended_at);
  body["meta"] = std::move(meta);
  return body;
}

}  // namespace dl::cloud
