// Writer of "config.toml". The whole document is built from the record:
// plain values of a table first, in declaration order, then its nested tables
// (depth first); every table header after the first line follows one empty
// line.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/settings_file.hpp"
#include "base/utf8.hpp"

namespace dl::config {
namespace {

struct WriteFailure {
  std::string message;
};

struct Section {
  std::string header;  // "[recorder]" or "[[games]]"; empty for the root
  std::vector<std::string> lines;
};

std::string quote(std::string_view text) {
  if (!is_valid_utf8(text)) throw WriteFailure{"string contains invalid UTF-8 characters"};
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) bare = false;
  }
  return bare ? std::string(key) : quote(key);
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) throw WriteFailure{"path contains invalid UTF-8 characters"};
  return quote(native);
}

// A single-precision value written as its exact double value (0.8 becomes
// 0.800000011920929), which reads back to the same float.
std::string float_text(float value) {
  const double exact = value;
  if (std::isnan(exact)) return "nan";
  if (std::isinf(exact)) return exact < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", exact);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Two or more elements: one per line, indented by four spaces, each with a
// comma; fewer stay on one line.
std::string array_text(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return "[" + elements[0] + "]";
  std::string out = "[\n";
  for (const std::string& element : elements) out += "    " + element + ",\n";
  out += "]";
  return out;
}

class DocumentWriter {
 public:
  DocumentWriter() { sections_.emplace_back(); }

  void table(std::string_view dotted) {
    sections_.push_back({"[" + std::string(dotted) + "]", {}});
  }
  void array_table(std::string_view dotted) {
    sections_.push_back({"[[" + std::string(dotted) + "]]", {}});
  }
  void value(std::string_view key, std::string text) {
    sections_.back().lines.push_back(key_text(key) + " = " + text);
  }

  std::string finish() const {
    std::string out;
    for (const Section& section : sections_) {
      if (!section.header.empty()) {
        if (!out.empty()) out += '\n';
        out += section.header;
        out += '\n';
      }
      for (const std::string& line : section.lines) {
        out += line;
        out += '\n';
      }
    }
    return out;
  }

 private:
  std::vector<Section> sections_;
};

void write_activity_filter(DocumentWriter& w, const ActivityFilter& f) {
  w.value("record_raid", bool_text(f.record_raid));
  w.value("raid_lfr", bool_text(f.raid_lfr));
  w.value("raid_normal", bool_text(f.raid_normal));
  w.value("raid_heroic", bool_text(f.raid_heroic));
  w.value("raid_mythic", bool_text(f.raid_mythic));
  w.value("raid_flex", bool_text(f.raid_flex));
  w.value("raid_10", bool_text(f.raid_10));
  w.value("raid_20", bool_text(f.raid_20));
  w.value("raid_25", bool_text(f.raid_25));
  w.value("raid_40", bool_text(f.raid_40));
  w.value("raid_10h", bool_text(f.raid_10h));
  w.value("raid_25h", bool_text(f.raid_25h));
  w.value("raid_overrun_secs", std::to_string(f.raid_overrun_secs));
  w.value("record_mplus", bool_text(f.record_mplus));
  w.value("mplus_min_level", std::to_string(f.mplus_min_level));
  w.value("mplus_overrun_secs", std::to_string(f.mplus_overrun_secs));
  w.value("record_pvp", bool_text(f.record_pvp));
  w.value("pvp_arena", bool_text(f.pvp_arena));
  w.value("pvp_solo_shuffle", bool_text(f.pvp_solo_shuffle));
  w.value("pvp_skirmish", bool_text(f.pvp_skirmish));
  w.value("pvp_battleground", bool_text(f.pvp_battleground));
  w.value("pvp_overrun_secs", std::to_string(f.pvp_overrun_secs));
}

void write_raid_diff_config(DocumentWriter& w, const RaidDiffConfig& c) {
  w.value("enabled", bool_text(c.enabled));
  if (c.guild_id) w.value("guild_id", std::to_string(*c.guild_id));
  w.value("kills", bool_text(c.kills));
  w.value("wipes", bool_text(c.wipes));
}

std::vector<std::string> quoted_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(quote(text));
  return out;
}

void serialize_cover_fill_toml(DocumentWriter& w, const CoverFill& fill) {
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, CoverFill::Color>) {
          w.value("type", quote("color"));
          w.value("r", std::to_string(variant.r));
          w.value("g", std::to_string(variant.g));
          w.value("b", std::to_string(variant.b));
        } else if constexpr (std::is_same_v<V, CoverFill::Image>) {
          w.value("type", quote("image"));
          w.value("path", quote(variant.path));
        } else if constexpr (std::is_same_v<V, CoverFill::Default>) {
          w.value("type", quote("default"));
        } else {
          w.value("type", quote("blur"));
          w.value("radius", std::to_string(variant.radius));
        }
      },
      fill.value);
}

void serialize_recorder_config_toml(DocumentWriter& w, const RecorderConfig& r) {
  w.table("recorder");
  w.value("backend", quote(r.backend));
  w.value("output_width", std::to_string(r.output_width));
  w.value("output_height", std::to_string(r.output_height));
  w.value("fps", std::to_string(r.fps));
  w.value("quality", quote(r.quality));
  w.value("region", quote(r.region));
  if (!r.auth_token.empty()) w.value("auth_token", quote(r.auth_token));
  if (r.auth_token_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw WriteFailure{"out-of-range value for u64 type"};
  }
  w.value("auth_token_id", std::to_string(r.auth_token_id));
  w.value("auth_token_expires_at", quote(r.auth_token_expires_at));
  w.value("telemetry_enabled", bool_text(r.telemetry_enabled));
  w.value("client_id", quote(r.client_id));
  if (r.cloud_owner_id) w.value("cloud_owner_id", std::to_string(*r.cloud_owner_id));
  if (r.auto_upload_mplus_guild_id) {
    w.value("auto_upload_mplus_guild_id", std::to_string(*r.auto_upload_mplus_guild_id));
  }
  if (r.auto_upload_pvp_guild_id) {
    w.value("auto_upload_pvp_guild_id", std::to_string(*r.auto_upload_pvp_guild_id));
  }
  w.value("lead_in_secs", std::to_string(r.lead_in_secs));
  w.value("storage_cap_gb", std::to_string(r.storage_cap_gb));
  w.value("min_free_gb", std::to_string(r.min_free_gb));
  w.value("record_raid", bool_text(r.record_raid));
  w.value("raid_lfr", bool_text(r.raid_lfr));
  w.value("raid_normal", bool_text(r.raid_normal));
  w.value("raid_heroic", bool_text(r.raid_heroic));
  w.value("raid_mythic", bool_text(r.raid_mythic));
  w.value("raid_legacy", bool_text(r.raid_legacy));
  w.value("raid_overrun_secs", std::to_string(r.raid_overrun_secs));
  w.value("record_mplus", bool_text(r.record_mplus));
  w.value("mplus_min_level", std::to_string(r.mplus_min_level));
  w.value("mplus_overrun_secs", std::to_string(r.mplus_overrun_secs));
  w.value("record_pvp", bool_text(r.record_pvp));
  w.value("pvp_arena", bool_text(r.pvp_arena));
  w.value("pvp_solo_shuffle", bool_text(r.pvp_solo_shuffle));
  w.value("pvp_skirmish", bool_text(r.pvp_skirmish));
  w.value("pvp_battleground", bool_text(r.pvp_battleground));
  w.value("pvp_overrun_secs", std::to_string(r.pvp_overrun_secs));
  // activity_overrides and auto_upload_raid_config are tables: written below.
  w.value("auto_upload_raid", bool_text(r.auto_upload_raid));
  w.value("auto_upload_mplus", bool_text(r.auto_upload_mplus));
  w.value("auto_upload_mplus_min_level", std::to_string(r.auto_upload_mplus_min_level));
  w.value("auto_upload_mplus_timed_only", bool_text(r.auto_upload_mplus_timed_only));
  w.value("auto_upload_pvp", bool_text(r.auto_upload_pvp));
  w.value("auto_upload_min_duration_secs", std::to_string(r.auto_upload_min_duration_secs));
  w.value("upload_speed_limit_kbps", std::to_string(r.upload_speed_limit_kbps));
  w.value("upload_quiet_enabled", bool_text(r.upload_quiet_enabled));
  if (r.upload_quiet_windows.empty()) w.value("upload_quiet_windows", "[]");
  if (!r.upload_quiet_start.empty()) w.value("upload_quiet_start", quote(r.upload_quiet_start));
  if (!r.upload_quiet_end.empty()) w.value("upload_quiet_end", quote(r.upload_quiet_end));
  w.value("record_desktop", bool_text(r.record_desktop));
  w.value("record_mic", bool_text(r.record_mic));
  w.value("audio_apps", array_text(quoted_all(r.audio_apps)));
  w.value("audio_apps_excluded", array_text(quoted_all(r.audio_apps_excluded)));
  w.value("mic_gate_db", float_text(r.mic_gate_db));
  if (r.mic_device_id) w.value("mic_device_id", quote(*r.mic_device_id));
  w.value("mic_volume", float_text(r.mic_volume));
  w.value("desktop_volume", float_text(r.desktop_volume));
  w.value("overlay_enabled", bool_text(r.overlay_enabled));
  w.value("overlay_show_timer", bool_text(r.overlay_show_timer));
  w.value("overlay_show_boss", bool_text(r.overlay_show_boss));
  if (r.cover_slots.empty()) w.value("cover_slots", "[]");
  w.value("record_mode", quote(recorder_mode_text(r.record_mode)));
  w.value("encoder", quote(r.encoder));
  w.value("metrics_logging", bool_text(r.metrics_logging));

  if (r.activity_overrides.empty()) {
    w.table("recorder.activity_overrides");
  }
  for (const auto& [flavor, filter] : r.activity_overrides) {
    w.table("recorder.activity_overrides." + key_text(flavor));
    write_activity_filter(w, filter);
  }
  const RaidDiffConfigs& raid = r.auto_upload_raid_config;
  for (const auto& [name, entry] : {std::pair<const char*, const RaidDiffConfig*>{"lfr", &raid.lfr},
                                    {"normal", &raid.normal},
                                    {"heroic", &raid.heroic},
                                    {"mythic", &raid.mythic},
                                    {"classic", &raid.classic}}) {
    w.table(std::string("recorder.auto_upload_raid_config.") + name);
    write_raid_diff_config(w, *entry);
  }
  for (const UploadQuietWindow& window : r.upload_quiet_windows) {
    w.array_table("recorder.upload_quiet_windows");
    w.value("label", quote(window.label));
    w.value("start", quote(window.start));
    w.value("end", quote(window.end));
    std::vector<std::string> days;
    for (std::uint8_t day : window.days) days.push_back(std::to_string(day));
    w.value("days", array_text(days));
  }
  for (const CoverSlot& slot : r.cover_slots) {
    w.array_table("recorder.cover_slots");
    w.value("id", quote(slot.id));
    w.value("enabled", bool_text(slot.enabled));
    w.value("x_pct", float_text(slot.x_pct));
    w.value("y_pct", float_text(slot.y_pct));
    w.value("w_pct", float_text(slot.w_pct));
    w.value("h_pct", float_text(slot.h_pct));
    w.value("keep_aspect_ratio", bool_text(slot.keep_aspect_ratio));
    w.table("recorder.cover_slots.fill");
    serialize_cover_fill_toml(w, slot.fill);
  }
}

std::string write_document(const AppConfig& c) {
  DocumentWriter w;
  if (c.games.empty()) w.value("games", "[]");
  if (c.wow_log_dir) w.value("wow_log_dir", path_text(*c.wow_log_dir));
  w.value("recordings_dir", path_text(c.recordings_dir));
  w.value("language", quote(c.language));
  w.value("autostart", bool_text(c.autostart));
  w.value("hide_to_tray", bool_text(c.hide_to_tray));
  w.value("start_minimized", bool_text(c.start_minimized));
  w.value("auto_update", bool_text(c.auto_update));
  if (!c.update_attempt_version.empty()) {
    w.value("update_attempt_version", quote(c.update_attempt_version));
  }
  w.value("update_attempt_count", std::to_string(c.update_attempt_count));

  serialize_recorder_config_toml(w, c.recorder);

  w.table("backend");
  w.value("kind", quote(c.backend.kind));
  w.value("local_root", quote(c.backend.local_root));
  w.table("backend.settings");
  for (const auto& [key, text] : c.backend.settings) w.value(key, quote(text));

  for (const GameInstall& game : c.games) {
    w.array_table("games");
    w.value("version", quote(game.version));
    w.value("log_dir", path_text(game.log_dir));
    w.value("enabled", bool_text(game.enabled));
  }
  if (c.identity) {
    w.table("identity");
    w.value("name", quote(c.identity->name));
    if (c.identity->realm) w.value("realm", quote(*c.identity->realm));
    w.value("guid", quote(c.identity->guid));
  }
  return w.finish();
}

}  // namespace

Result<std::string, std::string> serialize_app_config(const AppConfig& config) {
  try {
    return write_document(config);
  } catch (WriteFailure& failure) {
    return Err(std::move(failure.message));
  }
}

Result<std::string, std::string> normalize_config_text(std::string_view text) {
  Result<AppConfig, ReadError> config = parse_app_config(text);
  if (!config) return Err(config.error().to_string());
  return serialize_app_config(*config);
}

}  // namespace dl::config
