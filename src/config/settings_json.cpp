#include "config/settings_json.hpp"

#include "json/path.hpp"

namespace dl::config {

using json::Record;

const json::RecordDesc& describe(const ActivityFilter*) {
  using F = ActivityFilter;
  static const auto desc = Record<F>("ActivityFilter")
                               .defaulted("record_raid", &F::record_raid, true)
                               .defaulted("raid_lfr", &F::raid_lfr, true)
                               .defaulted("raid_normal", &F::raid_normal, true)
                               .defaulted("raid_heroic", &F::raid_heroic, true)
                               .defaulted("raid_mythic", &F::raid_mythic, true)
                               .defaulted("raid_flex", &F::raid_flex, true)
                               .defaulted("raid_10", &F::raid_10, true)
                               .defaulted("raid_20", &F::raid_20, true)
                               .defaulted("raid_25", &F::raid_25, true)
                               .defaulted("raid_40", &F::raid_40, true)
                               .defaulted("raid_10h", &F::raid_10h, true)
                               .defaulted("raid_25h", &F::raid_25h, true)
                               .defaulted("raid_overrun_secs", &F::raid_overrun_secs, 8u)
                               .defaulted("record_mplus", &F::record_mplus, true)
                               .defaulted("mplus_min_level", &F::mplus_min_level, 0u)
                               .defaulted("mplus_overrun_secs", &F::mplus_overrun_secs, 8u)
                               .defaulted("record_pvp", &F::record_pvp, false)
                               .defaulted("pvp_arena", &F::pvp_arena, true)
                               .defaulted("pvp_solo_shuffle", &F::pvp_solo_shuffle, true)
                               .defaulted("pvp_skirmish", &F::pvp_skirmish, true)
                               .defaulted("pvp_battleground", &F::pvp_battleground, true)
                               .defaulted("pvp_overrun_secs", &F::pvp_overrun_secs, 8u)
                               .done();
  return desc;
}

// Explicit defaults: a present entry is read over the member's initial value,
// which for `classic` is disabled.
const json::RecordDesc& describe(const RaidDiffConfig*) {
  using R = RaidDiffConfig;
  static const auto desc = Record<R>("RaidDiffConfig")
                               .defaulted("enabled", &R::enabled, true)
                               .defaulted("guild_id", &R::guild_id, std::nullopt)
                               .defaulted("kills", &R::kills, true)
                               .defaulted("wipes", &R::wipes, true)
                               .done();
  return desc;
}

const json::RecordDesc& describe(const RaidDiffConfigs*) {
  using R = RaidDiffConfigs;
  static const RaidDiffConfigs defaults;
  static const auto desc = Record<R>("RaidDiffConfigs")
                               .defaulted("lfr", &R::lfr, defaults.lfr)
                               .defaulted("normal", &R::normal, defaults.normal)
                               .defaulted("heroic", &R::heroic, defaults.heroic)
                               .defaulted("mythic", &R::mythic, defaults.mythic)
                               .defaulted("classic", &R::classic, defaults.classic)
                               .done();
  return desc;
}

const json::RecordDesc& describe(const UploadQuietWindow*) {
  using W = UploadQuietWindow;
  static const auto desc = Record<W>("UploadQuietWindow")
                               .defaulted("label", &W::label, std::string())
                               .required("start", &W::start)
                               .required("end", &W::end)
                               .defaulted("days", &W::days, std::vector<std::uint8_t>())
                               .done();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Color*) {
  using C = CoverFill::Color;
  static const auto desc =
      Record<C>("Color").required("r", &C::r).required("g", &C::g).required("b", &C::b).done();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Image*) {
  static const auto desc =
      Record<CoverFill::Image>("Image").required("path", &CoverFill::Image::path).done();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Default*) {
  static const auto desc = Record<CoverFill::Default>("Default").done();
  return desc;
}

const json::RecordDesc& describe(const CoverFill::Blur*) {
  static const auto desc =
      Record<CoverFill::Blur>("Blur").required("radius", &CoverFill::Blur::radius).done();
  return desc;
}

const json::ChoiceDesc& describe_choice(const CoverFill*) {
  static const auto desc =
      json::Choice<CoverFill, decltype(CoverFill::value)>("CoverFill", &CoverFill::value)
          .tagged("type")
          .variant<CoverFill::Color>("color")
          .variant<CoverFill::Image>("image")
          .variant<CoverFill::Default>("default")
          .variant<CoverFill::Blur>("blur")
          .done();
  return desc;
}

const json::RecordDesc& describe(const CoverSlot*) {
  using S = CoverSlot;
  static const auto desc = Record<S>("CoverSlot")
                               .required("id", &S::id)
                               .defaulted("enabled", &S::enabled, true)
                               .required("x_pct", &S::x_pct)
                               .required("y_pct", &S::y_pct)
                               .required("w_pct", &S::w_pct)
                               .required("h_pct", &S::h_pct)
                               .defaulted("fill", &S::fill, CoverFill{CoverFill::Color{0, 0, 0}})
                               .defaulted("keep_aspect_ratio", &S::keep_aspect_ratio, false)
                               .done();
  return desc;
}

const json::RecordDesc& describe(const GameInstall*) {
  using G = GameInstall;
  static const auto desc = Record<G>("GameInstall")
                               .required("version", &G::version)
                               .required("log_dir", &G::log_dir)
                               .defaulted("enabled", &G::enabled, true)
                               .done();
  return desc;
}

const json::EnumDesc& describe_enum(const RecorderMode*) {
  // In the order of the enumerators.
  static const json::EnumDesc desc{{"auto", "gpu_performance", "cpu_compatibility"}};
  return desc;
}

const json::RecordDesc& describe(const UserSettings*) {
  using U = UserSettings;
  static const auto desc =
      Record<U>("UserSettings")
          .required("games", &U::games)
          .required("recordings_dir", &U::recordings_dir)
          .required("recorder_backend", &U::recorder_backend)
          .required("language", &U::language)
          .required("autostart", &U::autostart)
          .required("hide_to_tray", &U::hide_to_tray)
          .required("start_minimized", &U::start_minimized)
          .required("auto_update", &U::auto_update)
          .required("output_width", &U::output_width)
          .required("output_height", &U::output_height)
          .required("fps", &U::fps)
          .required("quality", &U::quality)
          .required("region", &U::region)
          .required("lead_in_secs", &U::lead_in_secs)
          .required("storage_cap_gb", &U::storage_cap_gb)
          .required("min_free_gb", &U::min_free_gb)
          .required("record_raid", &U::record_raid)
          .required("raid_lfr", &U::raid_lfr)
          .required("raid_normal", &U::raid_normal)
          .required("raid_heroic", &U::raid_heroic)
          .required("raid_mythic", &U::raid_mythic)
          .required("raid_legacy", &U::raid_legacy)
          .required("raid_overrun_secs", &U::raid_overrun_secs)
          .required("record_mplus", &U::record_mplus)
          .required("mplus_min_level", &U::mplus_min_level)
          .required("mplus_overrun_secs", &U::mplus_overrun_secs)
          .required("record_pvp", &U::record_pvp)
          .required("pvp_arena", &U::pvp_arena)
          .required("pvp_solo_shuffle", &U::pvp_solo_shuffle)
          .required("pvp_skirmish", &U::pvp_skirmish)
          .required("pvp_battleground", &U::pvp_battleground)
          .required("pvp_overrun_secs", &U::pvp_overrun_secs)
          .defaulted("activity_overrides", &U::activity_overrides,
                     std::map<std::string, ActivityFilter>())
          .required("record_desktop", &U::record_desktop)
          .required("record_mic", &U::record_mic)
          .required("audio_apps", &U::audio_apps)
          .defaulted("audio_apps_excluded", &U::audio_apps_excluded, std::vector<std::string>())
          .required("mic_gate_db", &U::mic_gate_db)
          .required("overlay_enabled", &U::overlay_enabled)
          .required("overlay_show_timer", &U::overlay_show_timer)
          .required("overlay_show_boss", &U::overlay_show_boss)
          .required("cover_slots", &U::cover_slots)
          .required("record_mode", &U::record_mode)
          .required("encoder", &U::encoder)
          .defaulted("metrics_logging", &U::metrics_logging, false)
          .required("telemetry_enabled", &U::telemetry_enabled)
          .required("auto_upload_raid", &U::auto_upload_raid)
          .required("auto_upload_raid_config", &U::auto_upload_raid_config)
          .required("auto_upload_mplus", &U::auto_upload_mplus)
          .required("auto_upload_mplus_min_level", &U::auto_upload_mplus_min_level)
          .required("auto_upload_mplus_timed_only", &U::auto_upload_mplus_timed_only)
          .required("auto_upload_pvp", &U::auto_upload_pvp)
          .required("auto_upload_min_duration_secs", &U::auto_upload_min_duration_secs)
          .required("upload_speed_limit_kbps", &U::upload_speed_limit_kbps)
          .optional("auto_upload_mplus_guild_id", &U::auto_upload_mplus_guild_id)
          .optional("auto_upload_pvp_guild_id", &U::auto_upload_pvp_guild_id)
          .defaulted("upload_quiet_enabled", &U::upload_quiet_enabled, false)
          .defaulted("upload_quiet_windows", &U::upload_quiet_windows,
                     std::vector<UploadQuietWindow>())
          .done();
  return desc;
}

}  // namespace dl::config
