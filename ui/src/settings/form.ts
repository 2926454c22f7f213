// The settings form: its defaults, the repair of a loaded record, the
// per-section change tracking and the number normalisation before a save.

export interface GameInstall {
  version: string;
  log_dir: string;
  enabled: boolean;
}

export type CoverFill =
  | { type: 'default' }
  | { type: 'color'; r: number; g: number; b: number }
  | { type: 'image'; path: string }
  | { type: 'blur'; radius: number };

export interface CoverSlot {
  id: string;
  enabled: boolean;
  x_pct: number;
  y_pct: number;
  w_pct: number;
  h_pct: number;
  fill: CoverFill;
  keep_aspect_ratio?: boolean;
}

export type ActivityFilter = Record<string, boolean | number>;

// The record as the back end sends it; every key is read through the form.
export type UserSettings = Record<string, unknown> & {
  games: GameInstall[];
  recordings_dir: string;
  language: string;
  activity_overrides: Record<string, ActivityFilter>;
  audio_apps: string[];
  audio_apps_excluded: string[];
  cover_slots: CoverSlot[];
};

const raidDifficulty = () => ({ enabled: true, guild_id: null, kills: true, wipes: true });

export function defaultSettings(): UserSettings {
  return {
    games: [],
    recordings_dir: '',
    recorder_backend: 'wgc',
    language: 'de',
    autostart: false,
    hide_to_tray: true,
    start_minimized: false,
    auto_update: true,
    output_width: 1920,
    output_height: 1080,
    fps: 60,
    quality: 'high',
    region: 'eu',
    lead_in_secs: 5,
    storage_cap_gb: 0,
    min_free_gb: 15,
    record_raid: true,
    raid_lfr: true,
    raid_normal: true,
    raid_heroic: true,
    raid_mythic: true,
    raid_legacy: false,
    raid_overrun_secs: 8,
    record_mplus: true,
    mplus_min_level: 0,
    mplus_overrun_secs: 8,
    record_pvp: false,
    pvp_arena: true,
    pvp_solo_shuffle: true,
    pvp_skirmish: true,
    pvp_battleground: true,
    pvp_overrun_secs: 8,
    activity_overrides: {},
    record_desktop: true,
    record_mic: false,
    audio_apps: [],
    audio_apps_excluded: [],
    mic_gate_db: -40,
    mic_device_id: null,
    mic_volume: 1,
    desktop_volume: 1,
    overlay_enabled: false,
    overlay_show_timer: true,
    overlay_show_boss: true,
    cover_slots: [],
    record_mode: 'auto',
    encoder: 'auto',
    metrics_logging: false,
    telemetry_enabled: true,
    auto_upload_mplus_guild_id: null,
    auto_upload_pvp_guild_id: null,
    auto_upload_raid: false,
    auto_upload_raid_config: {
      lfr: raidDifficulty(),
      normal: raidDifficulty(),
      heroic: raidDifficulty(),
      mythic: raidDifficulty(),
      classic: { ...raidDifficulty(), enabled: false },
    },
    auto_upload_mplus: false,
    auto_upload_mplus_min_level: 0,
    auto_upload_mplus_timed_only: false,
    auto_upload_pvp: false,
    auto_upload_min_duration_secs: 0,
    upload_speed_limit_kbps: 0,
    upload_quiet_enabled: false,
    upload_quiet_windows: [],
  };
}

export type SectionId =
  | 'general'
  | 'games'
  | 'act'
  | 'storage'
  | 'video'
  | 'audio'
  | 'overlay'
  | 'cloud'
  | 'integrations';

// The navigation in order: group heading key (or null) and a divider before.
export const SECTIONS: { id: SectionId; group: string | null; divider?: boolean }[] = [
  { id: 'general', group: null },
  { id: 'games', group: null },
  { id: 'act', group: 'settings.navGroup.recording' },
  { id: 'storage', group: 'settings.navGroup.recording' },
  { id: 'video', group: 'settings.navGroup.scene' },
  { id: 'audio', group: 'settings.navGroup.scene' },
  { id: 'overlay', group: 'settings.navGroup.scene' },
  { id: 'cloud', group: null, divider: true },
  { id: 'integrations', group: null },
];

export const SCENE_SECTIONS: readonly SectionId[] = ['video', 'audio', 'overlay'];

export const SECTION_KEYS: Record<SectionId, readonly string[]> = {
  general: ['language', 'region', 'autostart', 'hide_to_tray', 'start_minimized', 'auto_update'],
  games: ['games'],
  storage: ['recordings_dir', 'storage_cap_gb', 'min_free_gb'],
  act: [
    'record_raid', 'raid_lfr', 'raid_normal', 'raid_heroic', 'raid_mythic', 'raid_legacy', 'raid_overrun_secs',
    'record_mplus', 'mplus_min_level', 'mplus_overrun_secs', 'record_pvp', 'pvp_arena', 'pvp_solo_shuffle',
    'pvp_skirmish', 'pvp_battleground', 'pvp_overrun_secs', 'activity_overrides', 'lead_in_secs',
  ],
  video: ['output_width', 'output_height', 'fps', 'quality', 'record_mode', 'encoder', 'metrics_logging'],
  audio: [
    'record_desktop', 'record_mic', 'audio_apps', 'audio_apps_excluded', 'mic_gate_db', 'mic_device_id',
    'mic_volume', 'desktop_volume',
  ],
  overlay: ['overlay_enabled', 'overlay_show_timer', 'overlay_show_boss', 'cover_slots'],
  cloud: [
    'auto_upload_mplus_guild_id', 'auto_upload_pvp_guild_id', 'auto_upload_raid', 'auto_upload_raid_config',
    'auto_upload_mplus', 'auto_upload_mplus_min_level', 'auto_upload_mplus_timed_only', 'auto_upload_pvp',
    'auto_upload_min_duration_secs', 'upload_speed_limit_kbps', 'upload_quiet_enabled', 'upload_quiet_windows',
  ],
  integrations: [],
};

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// A loaded record made safe for the sections: lists, the overrides object and
// the sound values take their fallbacks when the answer holds something else.
export function repairSettings(loaded: Record<string, unknown>): UserSettings {
  const s = { ...loaded } as Record<string, unknown>;
  for (const k of ['games', 'audio_apps', 'audio_apps_excluded', 'upload_quiet_windows']) {
    if (!Array.isArray(s[k])) s[k] = [];
  }
  if (!isObject(s.activity_overrides)) s.activity_overrides = {};
  if (typeof s.mic_gate_db !== 'number') s.mic_gate_db = -60;
  if (typeof s.mic_volume !== 'number') s.mic_volume = 1;
  if (typeof s.desktop_volume !== 'number') s.desktop_volume = 1;
  if (typeof s.mic_device_id !== 'string') s.mic_device_id = null;
  if (s.encoder === '' || s.encoder === undefined || s.encoder === null) s.encoder = 'auto';
  if (!Array.isArray(s.cover_slots)) s.cover_slots = [];
  return s as UserSettings;
}

export const snapshotOf = (form: UserSettings): string => JSON.stringify(form);

// The sections with a key whose value differs (as JSON) from the snapshot.
export function dirtySections(form: UserSettings, snapshot: string): Set<SectionId> {
  const saved = JSON.parse(snapshot) as Record<string, unknown>;
  const out = new Set<SectionId>();
  for (const [id, keys] of Object.entries(SECTION_KEYS) as [SectionId, readonly string[]][]) {
    if (keys.some((k) => JSON.stringify(form[k]) !== JSON.stringify(saved[k]))) out.add(id);
  }
  return out;
}

// The ranges the back end takes; every other number whose default is whole
// is an unsigned 32-bit count.
const NUMBER_RANGES: Record<string, { min: number; max: number; whole: boolean }> = {
  mic_gate_db: { min: -60, max: -10, whole: false },
  mic_volume: { min: 0, max: 1, whole: false },
  desktop_volume: { min: 0, max: 1, whole: false },
  lead_in_secs: { min: 0, max: 30, whole: true },
};
const U32 = { min: 0, max: 4_294_967_295, whole: true };

export interface NumberProblem {
  field: string;
  min: number;
  max: number;
}
// The first top-level number the back end would refuse, with its range;
// null when every number fits.
export function numberOutOfRange(form: UserSettings): NumberProblem | null {
  const defaults = defaultSettings() as Record<string, unknown>;
  const values = form as unknown as Record<string, unknown>;
  for (const [field, d] of Object.entries(defaults)) {
    if (typeof d !== 'number') continue;
    const range = NUMBER_RANGES[field] ?? (Number.isInteger(d) ? U32 : null);
    const v = values[field];
    if (!range || typeof v !== 'number') continue;
    if (!Number.isFinite(v) || v < range.min || v > range.max || (range.whole && !Number.isInteger(v))) {
      return { field, min: range.min, max: range.max };
    }
  }
  return null;
}

// Emptied or broken number fields become 0, at the top level (keys whose
// default is a number) and inside each activity override (keys whose
// top-level value is a finite number).
export function normaliseNumbers(form: UserSettings): UserSettings {
  const defaults = defaultSettings() as Record<string, unknown>;
  const out = JSON.parse(JSON.stringify(form)) as Record<string, unknown>;
  for (const [k, d] of Object.entries(defaults)) {
    if (typeof d === 'number' && !isNumber(out[k])) out[k] = 0;
  }
  const overrides = out.activity_overrides as Record<string, ActivityFilter>;
  for (const record of Object.values(overrides)) {
    for (const k of Object.keys(record)) {
      if (isNumber(out[k]) && !isNumber(record[k])) record[k] = 0;
    }
  }
  return out as UserSettings;
}
