// Pure rules of the settings sections and the set-up wizard.
import type { ActivityFilter, UserSettings } from './form';

// ---- games ----

export const GAME_VERSIONS = ['retail', 'classic_era', 'classic', 'forever', 'ptr', 'beta', 'other'] as const;

// The version of an install from its log folder's parent folder name.
export function versionFromPath(path: string): string {
  const parts = path.replace(/[\\/]+$/, '').split(/[\\/]+/);
  const parent = (parts.length >= 2 ? parts[parts.length - 2] : '').toLowerCase().replace(/^_+|_+$/g, '');
  if (parent.includes('forever')) return 'forever';
  if (['retail', 'classic_era', 'classic', 'beta'].includes(parent)) return parent;
  if (['ptr', 'xptr', 'ptr2'].includes(parent)) return 'ptr';
  return 'other';
}

const VERSION_FOLDERS: Record<string, string> = {
  classic_era: '_classic_era_',
  classic: '_classic_',
  forever: '_forever_',
  ptr: '_ptr_',
  beta: '_beta_',
};
export function exampleLogDir(version: string): string {
  // The game runs under Wine here: its folder lies inside the prefix.
  return `~/.wine/drive_c/Program Files (x86)/World of Warcraft/${VERSION_FOLDERS[version] ?? '_retail_'}/Logs`;
}

// The message key of a version's label.
export function versionLabelKey(version: string): string {
  return version === 'classic_era' ? 'settings.games.version.classicEra' : `settings.games.version.${version}`;
}

// ---- video ----

export interface Monitor {
  width: number;
  height: number;
}
export interface ResolutionChoice {
  value: string;
  label: string;
  kind: 'monitor' | 'preset' | 'current';
}
const COMMON: [string, number, number][] = [
  ['4K', 3840, 2160],
  ['1440p', 2560, 1440],
  ['1080p', 1920, 1080],
  ['720p', 1280, 720],
];
const MORE: [string, number, number][] = [
  ['Ultrawide', 5120, 1440],
  ['Ultrawide', 3840, 1600],
  ['Ultrawide', 3440, 1440],
  ['Ultrawide', 2560, 1080],
  ['16:10', 2560, 1600],
  ['16:10', 1920, 1200],
];
const dims = (w: number, h: number) => `${w} × ${h}`;

// Monitors first, then the presets (all of them with showAll), last the
// current value when not offered yet; no duplicates, nothing below 2 px.
export function resolutionChoices(
  monitors: Monitor[],
  showAll: boolean,
  current: { width: number; height: number },
  monitorLabel: (dims: string) => string,
): ResolutionChoice[] {
  const out: ResolutionChoice[] = [];
  const add = (w: number, h: number, label: string, kind: ResolutionChoice['kind']) => {
    if (!(w >= 2 && h >= 2)) return;
    const value = `${w}x${h}`;
    if (!out.some((c) => c.value === value)) out.push({ value, label, kind });
  };
  for (const m of monitors) add(m.width, m.height, monitorLabel(dims(m.width, m.height)), 'monitor');
  for (const [name, w, h] of showAll ? [...COMMON, ...MORE] : COMMON) add(w, h, `${name} (${dims(w, h)})`, 'preset');
  add(current.width, current.height, dims(current.width, current.height), 'current');
  return out;
}

export const QUALITIES = [
  { value: 'lossless', key: 'settings.video.qLossless', mbps: 50 },
  { value: 'high', key: 'settings.video.qHigh', mbps: 16 },
  { value: 'medium', key: 'settings.video.qMedium', mbps: 8 },
  { value: 'low', key: 'settings.video.qLow', mbps: 4 },
] as const;
export const ESTIMATE_MINUTES = [5, 10, 20, 30] as const;

// Storage for `minutes` at `mbps`: whole MB below 1,024 MB, else GB to one decimal.
export function sizeEstimate(mbps: number, minutes: number): string {
  const mb = ((mbps * 60) / 8) * minutes;
  return mb < 1024 ? `${Math.round(mb)} MB` : `${(mb / 1024).toFixed(1)} GB`;
}

export interface Encoder {
  id: string;
  name: string;
  hw: boolean;
}
// The encoder "auto" stands for: h264, else cpu, else none.
export function autoEncoder(list: Encoder[]): Encoder | null {
  return list.find((e) => e.id === 'h264') ?? list.find((e) => e.id === 'cpu') ?? null;
}

// ---- sound ----

export interface AudioApp {
  exe: string;
  name: string;
  icon: string | null;
  running: boolean;
}
export interface AudioRow extends AudioApp {
  on: boolean;
  listed: boolean;
}
export interface AudioChoice {
  record_desktop: boolean;
  audio_apps: string[];
  audio_apps_excluded: string[];
}

const norm = (s: string) => s.trim().toLowerCase();
export const isGameExe = (exe: string) => norm(exe).startsWith('wow');
const inList = (list: string[], exe: string) => list.some((x) => norm(x) === norm(exe));
const bareName = (exe: string) => exe.replace(/\.exe$/i, '');

export function audioRows(v: AudioChoice, answer: AudioApp[], locale: string): AudioRow[] {
  const rows: AudioRow[] = [];
  const has = (exe: string) => rows.some((r) => norm(r.exe) === norm(exe));
  const known = (exe: string) => answer.find((a) => norm(a.exe) === norm(exe));
  for (const a of answer) if (a.running && !has(a.exe)) rows.push({ ...a, on: false, listed: false });
  for (const exe of [...v.audio_apps, ...v.audio_apps_excluded]) {
    if (has(exe)) continue;
    const k = known(exe);
    rows.push({ exe, name: k?.name ?? bareName(exe), icon: k?.icon ?? null, running: false, on: false, listed: false });
  }
  if (!rows.some((r) => isGameExe(r.exe))) {
    rows.push({ exe: 'Wow.exe', name: 'World of Warcraft', icon: known('Wow.exe')?.icon ?? null, running: false, on: false, listed: false });
  }
  for (const r of rows) {
    r.listed = inList(v.audio_apps, r.exe) || inList(v.audio_apps_excluded, r.exe);
    r.on = inList(v.audio_apps, r.exe) || (v.record_desktop && !inList(v.audio_apps_excluded, r.exe));
  }
  const collator = new Intl.Collator(locale);
  return rows.sort(
    (a, b) =>
      Number(isGameExe(b.exe)) - Number(isGameExe(a.exe)) ||
      Number(b.running) - Number(a.running) ||
      collator.compare(a.name, b.name),
  );
}

// Switching a row: the name leaves both lists and joins the one it now belongs to.
export function switchApp(v: AudioChoice, exe: string, on: boolean): void {
  forgetApp(v, exe);
  (on ? v.audio_apps : v.audio_apps_excluded).push(exe);
}
export function forgetApp(v: AudioChoice, exe: string): void {
  v.audio_apps = v.audio_apps.filter((x) => norm(x) !== norm(exe));
  v.audio_apps_excluded = v.audio_apps_excluded.filter((x) => norm(x) !== norm(exe));
}
// A typed program name: trimmed, ".exe" added unless it ends so (any case).
export function typedExe(text: string): string | null {
  const t = text.trim();
  if (!t) return null;
  return /\.exe$/i.test(t) ? t : `${t}.exe`;
}

export function audioWarning(v: AudioChoice, rows: AudioRow[], micOn: boolean): string | null {
  if (!v.record_desktop && !rows.some((r) => r.on)) return micOn ? 'audioPick.warnMicOnly' : 'audioPick.warnSilent';
  const games = rows.filter((r) => isGameExe(r.exe));
  if (games.length && !games.some((r) => r.on)) return 'audioPick.warnNoGame';
  return null;
}

export const meterPct = (db: number) => Math.min(100, Math.max(0, ((db + 60) / 50) * 100));

// The gate from three seconds of levels: the 95th percentile plus 6 dB.
export function autoGate(levels: number[]): number | null {
  if (!levels.length) return null;
  const sorted = [...levels].sort((a, b) => a - b);
  const p = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
  return Math.round(Math.min(-10, Math.max(-60, p + 6)));
}

// ---- activities ----

export type Family = 'retail' | 'classic_era' | 'classic' | 'forever';
export const ACT_VERSIONS: { id: string; family: Family }[] = [
  { id: 'retail', family: 'retail' },
  { id: 'ptr', family: 'retail' },
  { id: 'beta', family: 'retail' },
  { id: 'classic_era', family: 'classic_era' },
  { id: 'classic', family: 'classic' },
  { id: 'forever', family: 'forever' },
];
export const familyOf = (version: string): Family =>
  ACT_VERSIONS.find((v) => v.id === version)?.family ?? 'retail';

const CLASSIC_KEYS = ['raid_flex', 'raid_10', 'raid_20', 'raid_25', 'raid_40', 'raid_10h', 'raid_25h'];
export const FILTER_KEYS = [
  'record_raid', 'raid_lfr', 'raid_normal', 'raid_heroic', 'raid_mythic', ...CLASSIC_KEYS, 'raid_overrun_secs',
  'record_mplus', 'mplus_min_level', 'mplus_overrun_secs', 'record_pvp', 'pvp_arena', 'pvp_solo_shuffle',
  'pvp_skirmish', 'pvp_battleground', 'pvp_overrun_secs',
] as const;

// A version without its own record starts from its family's default.
export function familyDefault(version: string, form: UserSettings): ActivityFilter {
  const out: ActivityFilter = {};
  if (familyOf(version) === 'retail') {
    for (const k of FILTER_KEYS) out[k] = CLASSIC_KEYS.includes(k) ? true : (form[k] as boolean | number);
    return out;
  }
  for (const k of FILTER_KEYS) out[k] = true;
  Object.assign(out, {
    raid_overrun_secs: 8, mplus_overrun_secs: 8, pvp_overrun_secs: 8, mplus_min_level: 0, record_pvp: false,
  });
  return out;
}

export const RAID_CHIPS: Record<Family, { key: string; label: string; n?: number }[]> = {
  retail: [
    { key: 'raid_lfr', label: 'settings.act.lfr' },
    { key: 'raid_normal', label: 'settings.act.normal' },
    { key: 'raid_heroic', label: 'settings.act.heroic' },
    { key: 'raid_mythic', label: 'settings.act.mythic' },
  ],
  classic_era: [
    { key: 'raid_10', label: 'settings.act.players', n: 10 },
    { key: 'raid_20', label: 'settings.act.players', n: 20 },
    { key: 'raid_40', label: 'settings.act.players', n: 40 },
  ],
  classic: [
    { key: 'raid_lfr', label: 'settings.act.lfr' },
    { key: 'raid_flex', label: 'settings.act.flex' },
    { key: 'raid_10', label: 'settings.act.n10' },
    { key: 'raid_25', label: 'settings.act.n25' },
    { key: 'raid_10h', label: 'settings.act.h10' },
    { key: 'raid_25h', label: 'settings.act.h25' },
  ],
  forever: [],
};
export const PVP_CHIPS: Record<Family, { key: string; label: string }[]> = {
  retail: [
    { key: 'pvp_arena', label: 'settings.act.pvpArena' },
    { key: 'pvp_solo_shuffle', label: 'settings.act.pvpSoloShuffle' },
    { key: 'pvp_skirmish', label: 'settings.act.pvpSkirmish' },
    { key: 'pvp_battleground', label: 'settings.act.pvpBattleground' },
  ],
  classic_era: [{ key: 'pvp_battleground', label: 'settings.act.pvpBattleground' }],
  classic: [
    { key: 'pvp_arena', label: 'settings.act.pvpArena' },
    { key: 'pvp_skirmish', label: 'settings.act.pvpSkirmish' },
    { key: 'pvp_battleground', label: 'settings.act.pvpBattleground' },
  ],
  forever: [{ key: 'pvp_battleground', label: 'settings.act.pvpBattleground' }],
};

// Retail always; the others when all are shown or an install of them exists.
export function offeredVersions(form: UserSettings, showAll: boolean): string[] {
  const installed = new Set(form.games.map((g) => g.version));
  return ACT_VERSIONS.filter((v) => v.id === 'retail' || showAll || installed.has(v.id)).map((v) => v.id);
}

// ---- storage ----

// The cap meter: percent filled (at most 100) and whether it is over.
export function capMeter(usedBytes: number, capGb: number): { pct: number; over: boolean } {
  const raw = Math.round((usedBytes / (capGb * 1e9)) * 100);
  return { pct: Math.min(100, raw), over: raw >= 100 };
}

export const CATEGORY_COLORS: Record<string, string> = {
  raid_kill: '#00D47A',
  raid_wipe: '#E24B4A',
  mythic_plus: '#8b8cff',
  arena: '#5bc8ff',
  battleground: '#ffb84d',
  manual: '#9aa3b2',
  clip: '#4e5a6b',
};

// Cleanup candidates' sizes: one decimal GB from 1e9, whole MB from 1e6, else KB.
export function cleanupSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.round(bytes / 1e3)} KB`;
}
export function shortDate(secs: number): string {
  const d = new Date(secs * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${two(d.getFullYear() % 100)}`;
}

// ---- wizard ----

export interface WizardDraft {
  games: { version: string; log_dir: string; enabled: boolean }[];
  recordingsDir: string;
  audio: { record_desktop: boolean; audio_apps: string[]; audio_apps_excluded: string[]; record_mic: boolean; mic_device_id: string | null; mic_gate_db?: number };
  recordRaid: boolean;
  raidLfr: boolean;
  raidNormal: boolean;
  raidHeroic: boolean;
  raidMythic: boolean;
  recordMplus: boolean;
  recordPvp: boolean;
}

export function initialDraft(): WizardDraft {
  return {
    games: [],
    recordingsDir: '',
    audio: { record_desktop: true, audio_apps: [], audio_apps_excluded: [], record_mic: false, mic_device_id: null },
    recordRaid: true,
    raidLfr: true,
    raidNormal: true,
    raidHeroic: true,
    raidMythic: true,
    recordMplus: true,
    recordPvp: false,
  };
}

const DRAFT_FLAGS: [keyof WizardDraft, string][] = [
  ['recordRaid', 'record_raid'],
  ['raidLfr', 'raid_lfr'],
  ['raidNormal', 'raid_normal'],
  ['raidHeroic', 'raid_heroic'],
  ['raidMythic', 'raid_mythic'],
  ['recordMplus', 'record_mplus'],
  ['recordPvp', 'record_pvp'],
];

export function draftFromSettings(s: Record<string, unknown>): WizardDraft {
  const d = initialDraft();
  if (Array.isArray(s.games)) d.games = JSON.parse(JSON.stringify(s.games));
  if (typeof s.recordings_dir === 'string') d.recordingsDir = s.recordings_dir;
  if (typeof s.record_desktop === 'boolean') d.audio.record_desktop = s.record_desktop;
  if (Array.isArray(s.audio_apps)) d.audio.audio_apps = [...s.audio_apps];
  if (Array.isArray(s.audio_apps_excluded)) d.audio.audio_apps_excluded = [...s.audio_apps_excluded];
  if (typeof s.record_mic === 'boolean') d.audio.record_mic = s.record_mic;
  if (typeof s.mic_device_id === 'string') d.audio.mic_device_id = s.mic_device_id;
  for (const [field, key] of DRAFT_FLAGS) {
    if (typeof s[key] === 'boolean') (d as unknown as Record<string, unknown>)[field] = s[key];
  }
  return d;
}

// Adds an install of the folder unless one with that folder exists.
export function addDraftInstall(d: WizardDraft, folder: string): void {
  if (!d.games.some((g) => g.log_dir === folder)) d.games.push({ version: 'retail', log_dir: folder, enabled: true });
}

// What the wizard still lacks before anything can be recorded: a game with
// a log folder, and a recordings folder.
export type WizardGap = 'game' | 'recordings';
export function wizardGaps(d: WizardDraft): WizardGap[] {
  const gaps: WizardGap[] = [];
  if (!d.games.some((g) => g.enabled && g.log_dir.trim() !== '')) gaps.push('game');
  if (!d.recordingsDir.trim()) gaps.push('recordings');
  return gaps;
}

// The back end's answer to a typed folder: ok (with the folder to take in
// its place, as a game folder's log folder), or the catalogue key of the
// reason it was refused.
export type FolderCheck = { ok: true; folder?: string } | { ok: false; key: string };
const FOLDER_REASONS = [
  'not_absolute', 'missing', 'not_folder', 'unreadable', 'not_writable', 'inside_data', 'control_character',
  'system_folder', 'holds_data', 'too_long',
];
export function readFolderCheck(answer: unknown): FolderCheck {
  const a = answer as { ok?: unknown; reason?: unknown; folder?: unknown } | null;
  if (a && a.ok === true) return typeof a.folder === 'string' && a.folder ? { ok: true, folder: a.folder } : { ok: true };
  const reason = a && typeof a.reason === 'string' && FOLDER_REASONS.includes(a.reason) ? a.reason : 'unknown';
  return { ok: false, key: `onboarding.folder.${reason}` };
}

// A log folder chosen in the dialog: a game folder leads to its log folder,
// as a typed one does; a refused or failed check keeps the chosen folder.
export async function pickedLogFolder(dir: string, check: (path: string, kind: 'logs') => Promise<unknown>): Promise<string> {
  try {
    const answer = readFolderCheck(await check(dir, 'logs'));
    return answer.ok && answer.folder ? answer.folder : dir;
  } catch {
    return dir;
  }
}

// A picker that could not open any dialog fails with this text, never with
// the null of a cancel.
export function isNoFileDialog(rejection: unknown): boolean {
  const text =
    typeof rejection === 'string'
      ? rejection
      : rejection instanceof Error
        ? rejection.message
        : String((rejection as { message?: unknown } | null)?.message ?? '');
  return text.includes('no file dialog on this system');
}

export const UPLOAD_KEYS = [
  'auto_upload_raid', 'auto_upload_raid_config', 'auto_upload_mplus', 'auto_upload_mplus_min_level',
  'auto_upload_mplus_timed_only', 'auto_upload_mplus_guild_id', 'auto_upload_pvp', 'auto_upload_pvp_guild_id',
  'auto_upload_min_duration_secs',
];

// The record the wizard saves: the fresh one with the draft's choices.
export function wizardRecord(
  fresh: Record<string, unknown>,
  draft: WizardDraft,
  language: string,
  atStart: Record<string, unknown> | null,
): Record<string, unknown> {
  const out: Record<string, unknown> = { ...fresh, language };
  if (draft.games.length) out.games = JSON.parse(JSON.stringify(draft.games));
  if (draft.recordingsDir) out.recordings_dir = draft.recordingsDir;
  out.record_desktop = draft.audio.record_desktop;
  out.audio_apps = [...draft.audio.audio_apps];
  out.audio_apps_excluded = [...draft.audio.audio_apps_excluded];
  out.record_mic = draft.audio.record_mic;
  out.mic_device_id = draft.audio.mic_device_id;
  for (const [field, key] of DRAFT_FLAGS) out[key] = draft[field];
  if (atStart) for (const k of UPLOAD_KEYS) if (k in atStart) out[k] = JSON.parse(JSON.stringify(atStart[k]));
  return out;
}
