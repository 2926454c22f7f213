// Which finished recordings the automatic-upload settings queue, and for
// which guild.

// A recording's upload activity as cloud_upload_activities answers it.
export interface UploadActivity {
  content_type: string;
  game_version?: string | null;
  difficulty?: string | null;
  difficulty_id?: number | null;
  key_level?: number | null;
  pvp_bracket?: string | null;
}

export interface RaidDiffConfig {
  enabled: boolean;
  guild_id: number | null;
  kills: boolean;
  wipes: boolean;
}
export type RaidConfigKey = 'lfr' | 'normal' | 'heroic' | 'mythic' | 'classic';

export interface AutoUploadSettings {
  auto_upload_raid: boolean;
  auto_upload_raid_config: Record<RaidConfigKey, RaidDiffConfig>;
  auto_upload_mplus: boolean;
  auto_upload_mplus_min_level: number;
  auto_upload_mplus_timed_only: boolean;
  auto_upload_mplus_guild_id: number | null;
  auto_upload_pvp: boolean;
  auto_upload_pvp_guild_id: number | null;
  auto_upload_min_duration_secs: number;
}

// What the rules read of a finished recording.
export interface FinishedRecording {
  id: string;
  title: string;
  duration_secs?: number | null;
  success?: boolean | null;
  // Mythic+: finished in time (null: unknown).
  timed?: boolean | null;
}

function normalizeGameVersion(text: string | null | undefined): string {
  const v = String(text ?? '').trim().toLowerCase();
  if (!v) return 'retail';
  return ['retail', 'ptr', 'beta', 'classic_era', 'classic', 'forever', 'other'].includes(v) ? v : 'other';
}

// The entry of auto_upload_raid_config that governs a raid recording.
export function raidConfigKey(activity: UploadActivity): RaidConfigKey | null {
  if (activity.content_type !== 'raid') return null;
  const version = normalizeGameVersion(activity.game_version);
  if (version === 'retail' || version === 'ptr' || version === 'beta') {
    const d = String(activity.difficulty ?? '').toLowerCase();
    return d === 'lfr' || d === 'normal' || d === 'heroic' || d === 'mythic' ? d : null;
  }
  if (version === 'classic_era' || version === 'classic' || version === 'forever') return 'classic';
  return null;
}

// The target of an automatic upload ({guildId}: null for none), or null when
// the settings do not queue the recording.
export function autoUploadTarget(
  rec: FinishedRecording,
  activity: UploadActivity,
  s: AutoUploadSettings,
): { guildId: number | null } | null {
  const min = s.auto_upload_min_duration_secs;
  if (min > 0 && !((rec.duration_secs ?? 0) >= min)) return null;
  const type = activity.content_type;
  if (type === 'raid') {
    if (!s.auto_upload_raid) return null;
    const key = raidConfigKey(activity);
    const rule = key ? s.auto_upload_raid_config[key] : null;
    if (!rule || !rule.enabled) return null;
    if (rec.success === true ? !rule.kills : rec.success === false ? !rule.wipes : true) return null;
    return { guildId: rule.guild_id ?? null };
  }
  if (type === 'mplus') {
    if (!s.auto_upload_mplus) return null;
    if ((activity.key_level ?? 0) < s.auto_upload_mplus_min_level) return null;
    if (s.auto_upload_mplus_timed_only && rec.timed !== true) return null;
    return { guildId: s.auto_upload_mplus_guild_id ?? null };
  }
  if (type === 'arena' || type === 'battleground') {
    if (!s.auto_upload_pvp) return null;
    return { guildId: s.auto_upload_pvp_guild_id ?? null };
  }
  return null;
}
