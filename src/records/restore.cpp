#include "records/restore.hpp"

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "base/ascii.hpp"
#include "base/text_space.hpp"
#include "json/record.hpp"

namespace dl::records {

std::string name_recording_kind(std::string_view t) {
  if (t == "raid" || t == "clip" || t == "arena" || t == "battleground") return std::string(t);
  if (t == "mplus") return "mythic_plus";
  return "manual";
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > kDays[month - 1] + (month == 2 && leap(year))) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      millis += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month),
                                            static_cast<unsigned>(day)) *
                                86400 +
                            hour * 3600 + minute * 60 + second - offset_secs;
  return secs * 1000 + millis;
}

namespace {

std::optional<std::int64_t> parse_opt(const std::optional<std::string>& text) {
  return text ? parse_rfc3339_ms(*text) : std::nullopt;
}

// A metadata number as i64: integers clamped, floats rounded half away from zero.
std::optional<std::int64_t> meta_integer(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  switch (v->number_kind()) {
    case json::NumberKind::U64: {
      const std::uint64_t u = v->as_u64();
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return u > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
    }
    case json::NumberKind::I64: return v->as_i64();
    case json::NumberKind::F64: {
      const double d = std::round(v->as_f64());
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_spaces(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool has_non_space(std::string_view s) { return !trim_spaces(s).empty(); }

template <typename T>
std::optional<T> record_from(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  auto r = json::from_value<T>(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <typename T>
std::vector<T> list_from(const json::Value* list, ElementNormaliser normalise) {
  std::vector<T> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& element : list->as_array()) {
    json::Value copy = element;
    if (normalise) normalise(copy);
    if (auto r = json::from_value<T>(copy)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

void normalize_item_time(json::Value& element) {
  if (!element.is_object()) return;
  auto& object = element.as_object();
  auto it = object.find("time");
  if (it == object.end() || !it->second.is_number()) return;
  const json::Value& t = it->second;
  double d = 0;
  if (t.number_kind() == json::NumberKind::U64) return;  // already a non-negative integer
  if (t.number_kind() == json::NumberKind::I64) d = static_cast<double>(t.as_i64());
  else d = std::round(t.as_f64());
  std::uint64_t u = 0;
  if (d >= 18446744073709551615.0) u = std::numeric_limits<std::uint64_t>::max();
  else if (d > 0) u = static_cast<std::uint64_t>(d);
  it->second = json::Value(u);
}

std::int64_t cloud_recording_start_ms(const Recording& r, std::int64_t now_ms) {
  for (const auto* text : {&r.pov_started_at, &r.started_at, &r.created_at})
    if (auto ms = parse_opt(*text)) return *ms;
  return now_ms;
}

std::vector<DeathRecord> deserialize_death_record_list_from_meta(const json::Value* list) {
  return list_from<DeathRecord>(list, normalize_item_time);
}
std::vector<RosterMember> deserialize_roster_member_list_from_meta(const json::Value* list) {
  return list_from<RosterMember>(list, nullptr);
}
std::vector<HpSample> deserialize_hp_sample_list_from_meta(const json::Value* list) {
  return list_from<HpSample>(list, nullptr);
}
std::vector<InterruptRecord> deserialize_interrupt_record_list_from_meta(const json::Value* list) {
  return list_from<InterruptRecord>(list, normalize_item_time);
}
std::vector<BossKill> deserialize_boss_kill_list_from_meta(const json::Value* list) {
  return list_from<BossKill>(list, normalize_item_time);
}
std::vector<TimelineSpan> deserialize_timeline_span_list_from_meta(const json::Value* list) {
  return list_from<TimelineSpan>(list, nullptr);
}

namespace {

// The local date and time of an epoch instant, or its milliseconds in decimal when
// it has no calendar date.
std::string local_stamp(std::int64_t ms) {
  const std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  char buf[32];
  if (static_cast<std::int64_t>(t) == secs && ::localtime_r(&t, &tm) != nullptr &&
      std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm) > 0)
    return buf;
  return std::to_string(ms);
}

bool file_present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::filesystem::path recording_file_stem(const std::filesystem::path& folder,
                                          std::int64_t start_ms) {
  const std::string stem = "recording_" + local_stamp(start_ms);
  for (std::uint64_t n = 1;; ++n) {
    const std::string name = n == 1 ? stem + ".mp4" : stem + "_" + std::to_string(n) + ".mp4";
    if (!file_present(folder / name) && !file_present(folder / ("download." + name + ".part")))
      return folder / name;
  }
}

RestoredRecording build_restored_recording(const Recording& service, std::string local_id,
                                           std::string file_path,
                                           std::optional<std::string> source_recording_id,
                                           std::int64_t now_ms) {
  const json::Value* meta =
      service.meta && service.meta->is_object() ? &*service.meta : nullptr;
  const auto key = [meta](std::string_view k) -> const json::Value* {
    return meta ? meta->find(k) : nullptr;
  };

  RestoredRecording r;
  r.content_type = name_recording_kind(service.content_type);
  r.started_at = cloud_recording_start_ms(service, now_ms);
  r.keystone = record_from<KeystoneInfo>(key("keystone"));

  if (service.result) {
    const std::string& res = *service.result;
    if (res == "win" || res == "kill" || res == "in_time") r.success = true;
    else if (res == "wipe" || res == "loss") r.success = false;
    else if (res == "depleted") r.success = r.keystone && r.keystone->duration_ms.has_value();
  }

  if (r.content_type == "raid") {
    if (service.difficulty_id) {
      r.difficulty = service.difficulty_id;
    } else if (service.difficulty) {
      const std::string lower = ascii_lower(*service.difficulty);
      if (lower == "normal") r.difficulty = 14;
      else if (lower == "heroic") r.difficulty = 15;
      else if (lower == "mythic") r.difficulty = 16;
      else if (lower == "lfr") r.difficulty = 17;
    }
  } else if (r.content_type == "mythic_plus") {
    if (service.key_level) r.difficulty = service.key_level;
    else if (r.keystone) r.difficulty = r.keystone->keystone_level;
  }

  r.id = std::move(local_id);
  r.file_path = std::move(file_path);
  r.title = service.title && has_non_space(*service.title) ? *service.title : "Cloud";
  r.encounter_id = service.encounter_id;
  const std::optional<std::int64_t> meta_pull = meta_integer(key("pull_number"));

  r.deaths = deserialize_death_record_list_from_meta(key("deaths"));
  r.pvp = record_from<PvpInfo>(key("pvp"));
  r.roster = deserialize_roster_member_list_from_meta(key("roster"));
  r.boss_hp = deserialize_hp_sample_list_from_meta(key("boss_hp"));
  r.hp_pct = record_from<FightPct>(key("hp_pct"));
  r.interrupts = deserialize_interrupt_record_list_from_meta(key("interrupts"));
  r.bosses = deserialize_boss_kill_list_from_meta(key("bosses"));
  r.spans = deserialize_timeline_span_list_from_meta(key("spans"));

  r.recorder = trimmed_text(key("recorder"));
  r.recorder_guid = trimmed_text(key("recorder_guid"));
  r.recorder_tech = record_from<RecordingTech>(key("recorder_tech"));
  r.wcl_url = service.wcl_url;
  r.cloud_record_id = service.id;
  r.spans_schema_version = meta_integer(key("encounter_db_version"));
  r.lead_in_ms = meta_integer(key("lead_in_ms"));

  r.game_version = trimmed_text(key("game_version"));
  if (!r.game_version && !service.game_version.empty()) r.game_version = service.game_version;

  r.fight_started_at = parse_opt(service.fight_started_at);
  if (!r.fight_started_at) r.fight_started_at = meta_integer(key("fight_started_at"));
  r.fight_ended_at = parse_opt(service.fight_ended_at);
  if (!r.fight_ended_at) r.fight_ended_at = meta_integer(key("fight_ended_at"));

  if (service.pull_number && *service.pull_number > 0) r.pull_number = *service.pull_number;
  else if (meta_pull) r.pull_number = std::max<std::int64_t>(*meta_pull, 1);
  else r.pull_number = 1;

  if (service.duration_ms && *service.duration_ms > 0)
    r.ended_at = r.started_at + *service.duration_ms;
  r.source_recording_id = std::move(source_recording_id);
  return r;
}

}  // namespace dl::records
