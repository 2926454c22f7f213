#include "library/pull_match.hpp"

#include <time.h>

#include <cstdio>

#include "json/record.hpp"

namespace dl::library {

namespace {

std::string content_label(const std::string& type) {
  if (type == "raid") return "raid";
  if (type == "clip") return "clip";
  if (type == "mplus" || type == "mythic_plus" || type == "mythicplus" || type == "m+")
    return "mplus";
  if (type == "arena") return "arena";
  if (type == "battleground" || type == "bg" || type == "pvp") return "battleground";
  return "other";
}

std::optional<std::string> difficulty_label(const std::optional<std::string>& game_version,
                                            std::int64_t id) {
  const std::string flavour =
      game_version && !game_version->empty() ? *game_version : std::string("retail");
  if (flavour == "retail" || flavour == "ptr" || flavour == "beta") {
    switch (id) {
      case 14:
        return "normal";
      case 15:
        return "heroic";
      case 16:
      case 233:
        return "mythic";
      case 17:
        return "lfr";
      default:
        return std::nullopt;
    }
  }
  if (flavour == "classic") {
    switch (id) {
      case 3:
      case 175:
        return "10";
      case 4:
      case 176:
        return "25";
      case 5:
      case 193:
        return "10h";
      case 6:
      case 194:
        return "25h";
      case 7:
        return "lfr";
      case 9:
        return "40";
      case 14:
        return "flex";
      case 148:
        return "20";
      default:
        return std::nullopt;
    }
  }
  if (flavour == "classic_era") {
    switch (id) {
      case 9:
      case 186:
        return "40";
      case 148:
      case 185:
      case 226:
        return "20";
      case 197:
        return "10";
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> opt_time(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return format_utc_ms(*ms);
}

}  // namespace

const json::RecordDesc& describe(const PullMatchItem*) {
  using P = PullMatchItem;
  static const auto desc = json::Record<P>("PullMatchItem")
                               .required("local_id", &P::local_id)
                               .required("content_type", &P::content_type)
                               .optional("guild_id", &P::guild_id)
                               .optional("encounter_id", &P::encounter_id)
                               .optional("map_id", &P::map_id)
                               .optional("key_level", &P::key_level)
                               .optional("difficulty", &P::difficulty)
                               .required("started_at", &P::started_at)
                               .optional("duration_ms", &P::duration_ms)
                               .optional("fight_started_at", &P::fight_started_at)
                               .optional("fight_ended_at", &P::fight_ended_at)
                               .required("roster_guids", &P::roster_guids)
                               .done();
  return desc;
}

std::string format_utc_ms(std::int64_t epoch_ms) {
  std::int64_t secs = epoch_ms / 1000;
  std::int64_t millis = epoch_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  struct tm tm_utc {};
  const time_t t = static_cast<time_t>(secs);
  // Years beyond four digits are outside the calendar the service reads.
  if (gmtime_r(&t, &tm_utc) == nullptr || tm_utc.tm_year + 1900 > 9999 ||
      tm_utc.tm_year + 1900 < -9999) {
    return "1970-01-01T00:00:00.000Z";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm_utc.tm_year + 1900,
                tm_utc.tm_mon + 1, tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec,
                static_cast<int>(millis));
  return buf;
}

PullMatchItem pull_match_labels(const records::LibraryRecording& r,
                                std::optional<std::int64_t> guild_id) {
  PullMatchItem item;
  item.local_id = r.id;
  item.content_type = content_label(r.content_type);
  item.guild_id = guild_id;
  item.encounter_id = r.encounter_id;
  if (r.keystone) {
    if (r.keystone->map_id != 0) item.map_id = r.keystone->map_id;
  } else if (r.pvp && r.pvp->map_id && *r.pvp->map_id != 0) {
    item.map_id = *r.pvp->map_id;
  }
  if (r.keystone && r.keystone->keystone_level != 0) {
    item.key_level = r.keystone->keystone_level;
  } else if (item.content_type == "mplus" && r.difficulty && *r.difficulty > 0) {
    item.key_level = *r.difficulty;
  }
  if (item.content_type == "raid" && r.difficulty && *r.difficulty > 0 &&
      *r.difficulty < (std::int64_t{1} << 32)) {
    item.difficulty = difficulty_label(r.game_version, *r.difficulty);
  }
  item.started_at = format_utc_ms(r.started_at);
  if (r.duration_secs && *r.duration_secs >= 0) item.duration_ms = *r.duration_secs * 1000;
  item.fight_started_at = opt_time(r.fight_started_at);
  item.fight_ended_at = opt_time(r.fight_ended_at);
  for (const auto& member : r.roster) {
    if (member.guid.rfind("Player-", 0) == 0 && member.guid.size() <= 64) {
      item.roster_guids.push_back(member.guid);
    }
  }
  return item;
}

std::string serialize_pull_match_request(const PullMatchItem& item) {
  auto text = json::write_text(item);
  return text ? std::move(*text) : std::string("null");  // fails only for invalid UTF-8
}

void serialize_pull_match(const PullMatch& match, std::string& out) {
  auto text = json::write_text(match);
  out += text ? *text : std::string("null");
}

}  // namespace dl::library
