// The checks of the diagnosis dialog, built from the back end's health report
// and the settings, and the answer to "something specific was not recorded".
import { formatBytes } from './format';

export interface GameHealth {
  version: string;
  log_dir: string;
  enabled: boolean;
  dir_exists: boolean;
  log_count: number;
}
export interface HealthReport {
  os_version: string;
  can_record: boolean;
  wow_running: boolean;
  is_recording: boolean;
  games: GameHealth[];
  watched_dirs: number;
  active_log: string | null;
  active_log_age_secs: number | null;
  active_log_size_bytes: number;
  advanced_logging: boolean | null;
  last_pull_roster: boolean | null;
  recordings_dir: string;
  recordings_dir_writable: boolean;
  disk_free_bytes: number;
  disk_unknown: boolean;
  disk_low: boolean;
  disk_critical: boolean;
  min_free_gb: number;
}
// The settings the dialog reads.
export interface DiagnoseSettings {
  record_raid: boolean;
  raid_lfr: boolean;
  raid_normal: boolean;
  raid_heroic: boolean;
  raid_mythic: boolean;
  raid_legacy: boolean;
  record_mplus: boolean;
  mplus_min_level: number;
  record_pvp: boolean;
  pvp_arena: boolean;
  pvp_solo_shuffle: boolean;
  pvp_skirmish: boolean;
  pvp_battleground: boolean;
}

export type CheckLevel = 'ok' | 'info' | 'warn' | 'fail';
export interface Check {
  id: string;
  level: CheckLevel;
  title: string;
  label: string;
  short: string;
  detail: string;
  section?: string;
}

// vue-i18n's t: (key, named arguments, plural count).
export type Translate = (key: string, named?: Record<string, unknown>, plural?: number) => string;

export const LIVE_LOG_SECS = 180;

// "Windows 11 (22631)" from "Windows 11 Pro ... build 22631"; other texts whole.
export function shortSystemName(os: string): string {
  const head = /^Windows\s+\d+/.exec(os);
  if (!head) return os;
  const build = /\bbuild\s*(\d+)/i.exec(os);
  return build ? `${head[0]} (${build[1]})` : head[0];
}

export function ageText(secs: number, t: Translate): string {
  const plural = (key: string, n: number) => t(key, { n }, n);
  if (secs < 90) return plural('diagnose.age.secs', Math.max(1, Math.round(secs)));
  if (secs < 5400) return plural('diagnose.age.mins', Math.round(secs / 60));
  if (secs < 172_800) return plural('diagnose.age.hours', Math.round(secs / 3600));
  return plural('diagnose.age.days', Math.round(secs / 86_400));
}

const fileName = (path: string): string => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

export function buildChecks(h: HealthReport, s: DiagnoseSettings, t: Translate): Check[] {
  const check = (id: string, name: string, level: CheckLevel, short: string, detail: string, section?: string): Check => ({
    id,
    level,
    title: t(`diagnose.checks.${name}.title`),
    label: t(`diagnose.label.${name}`),
    short,
    detail,
    ...(section ? { section } : {}),
  });
  const checks: Check[] = [];

  checks.push(
    h.can_record
      ? check('system', 'system', 'ok', shortSystemName(h.os_version), h.os_version)
      : check('system', 'system', 'fail', shortSystemName(h.os_version), t('diagnose.checks.system.fail', { os: h.os_version })),
  );

  const dirs = h.watched_dirs;
  const dirsShort = dirs === 0 ? t('diagnose.val.noDir') : t('diagnose.val.dirs', { n: dirs }, dirs);
  const enabled = h.games.filter((g) => g.enabled);
  const missing = enabled.filter((g) => !g.dir_exists);
  const empty = enabled.find((g) => g.dir_exists && g.log_count === 0);
  if (dirs === 0) checks.push(check('games', 'games', 'fail', dirsShort, t('diagnose.checks.games.none'), 'games'));
  else if (missing.length)
    checks.push(
      check('games', 'games', 'fail', dirsShort, t('diagnose.checks.games.missing', { dirs: missing.map((g) => g.log_dir).join(', ') }), 'games'),
    );
  else if (empty) checks.push(check('games', 'games', 'warn', dirsShort, t('diagnose.checks.games.empty', { dir: empty.log_dir }), 'games'));
  else checks.push(check('games', 'games', 'ok', dirsShort, t('diagnose.checks.games.ok', { n: dirs }), 'games'));

  checks.push(
    h.wow_running
      ? check('wow', 'wow', 'ok', t('diagnose.val.wowOn'), t('diagnose.checks.wow.ok'))
      : check('wow', 'wow', 'warn', t('diagnose.val.wowOff'), t('diagnose.checks.wow.off')),
  );

  const age = h.active_log_age_secs;
  if (!h.active_log || age === null || age === undefined) {
    checks.push(check('log', 'log', 'fail', t('diagnose.val.logNone'), t('diagnose.checks.log.none'), 'games'));
  } else {
    const ago = ageText(age, t);
    const short = t('diagnose.val.logAge', { age: ago });
    if (age <= LIVE_LOG_SECS) {
      const detail = t('diagnose.checks.log.live', {
        age: ago,
        file: fileName(h.active_log),
        size: formatBytes(h.active_log_size_bytes),
      });
      checks.push(check('log', 'log', 'ok', short, detail));
    } else if (h.wow_running) {
      checks.push(check('log', 'log', 'fail', short, t('diagnose.checks.log.staleRunning', { age: ago })));
    } else {
      checks.push(check('log', 'log', 'info', short, t('diagnose.checks.log.stale', { age: ago })));
    }
  }

  if (h.advanced_logging === true && h.last_pull_roster === false)
    checks.push(check('adv', 'advanced', 'warn', t('diagnose.val.advNoRoster'), t('diagnose.checks.advanced.noRoster')));
  else if (h.advanced_logging === true)
    checks.push(check('adv', 'advanced', 'ok', t('diagnose.val.advOn'), t('diagnose.checks.advanced.on')));
  else if (h.advanced_logging === false)
    checks.push(check('adv', 'advanced', 'warn', t('diagnose.val.advOff'), t('diagnose.checks.advanced.off')));
  else checks.push(check('adv', 'advanced', 'info', t('diagnose.val.advUnknown'), t('diagnose.checks.advanced.unknown')));

  const on = [
    s.record_raid && t('diagnose.ask.raid'),
    s.record_mplus && t('diagnose.ask.mplus'),
    s.record_pvp && t('diagnose.ask.pvp'),
  ].filter((x): x is string => !!x);
  if (on.length) {
    const list = on.join(', ');
    checks.push(check('act', 'activities', 'ok', list, t('diagnose.checks.activities.ok', { list })));
  } else {
    checks.push(check('act', 'activities', 'fail', t('diagnose.val.actNone'), t('diagnose.checks.activities.none'), 'act'));
  }

  const free = formatBytes(h.disk_free_bytes);
  const freeShort = t('diagnose.val.free', { free });
  const dir = h.recordings_dir;
  if (!h.recordings_dir_writable)
    checks.push(check('disk', 'storage', 'fail', t('diagnose.val.unwritable'), t('diagnose.checks.storage.unwritable', { dir }), 'storage'));
  else if (h.disk_critical)
    checks.push(check('disk', 'storage', 'fail', freeShort, t('diagnose.checks.storage.critical', { free }), 'storage'));
  else if (h.disk_low)
    checks.push(check('disk', 'storage', 'warn', freeShort, t('diagnose.checks.storage.low', { free, min: h.min_free_gb }), 'storage'));
  else if (h.disk_unknown)
    checks.push(check('disk', 'storage', 'info', t('diagnose.val.unknown'), t('diagnose.checks.storage.unknown')));
  else checks.push(check('disk', 'storage', 'ok', freeShort, t('diagnose.checks.storage.ok', { free, dir })));

  if (h.is_recording) checks.push(check('rec', 'recording', 'info', t('diagnose.val.recording'), t('diagnose.checks.recording.ok')));
  return checks;
}

export interface DiagnoseHead {
  level: 'checking' | 'ok' | 'warn' | 'fail';
  head: string;
  sub: string;
}

export function diagnoseHead(checks: Check[] | null, t: Translate): DiagnoseHead {
  if (!checks) return { level: 'checking', head: t('diagnose.head.checking'), sub: t('diagnose.head.subChecking') };
  const fails = checks.filter((c) => c.level === 'fail').length;
  const warns = checks.filter((c) => c.level === 'warn').length;
  if (fails) return { level: 'fail', head: t('diagnose.head.fail'), sub: t('diagnose.head.subFail', { n: fails }, fails) };
  if (warns) return { level: 'warn', head: t('diagnose.head.warn'), sub: t('diagnose.head.subWarn', { n: warns }, warns) };
  return { level: 'ok', head: t('diagnose.head.ok'), sub: t('diagnose.head.subOk') };
}

// ---- the question part -----------------------------------------------------------

export type RaidDifficulty = 'lfr' | 'normal' | 'heroic' | 'mythic';
export type PvpKind = 'arena' | 'shuffle' | 'skirmish' | 'bg';
export type Played =
  | { kind: 'raid'; difficulty: RaidDifficulty }
  | { kind: 'mplus'; level: number }
  | { kind: 'pvp'; pvp: PvpKind };

export const MIN_KEY = 2;
export const MAX_KEY = 40;

// A typed key level rounded and kept within 2 to 40; not a number gives 2.
export function clampKeyLevel(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim());
  if (!Number.isFinite(n)) return MIN_KEY;
  return Math.min(MAX_KEY, Math.max(MIN_KEY, Math.round(n)));
}

const RAID_SETTING: Record<RaidDifficulty, keyof DiagnoseSettings> = {
  lfr: 'raid_lfr',
  normal: 'raid_normal',
  heroic: 'raid_heroic',
  mythic: 'raid_mythic',
};
const PVP_SETTING: Record<PvpKind, keyof DiagnoseSettings> = {
  arena: 'pvp_arena',
  shuffle: 'pvp_solo_shuffle',
  skirmish: 'pvp_skirmish',
  bg: 'pvp_battleground',
};

export function askAnswer(s: DiagnoseSettings, played: Played, t: Translate): { ok: boolean; lines: string[] } {
  const lines: string[] = [];
  let legacy: string | null = null;
  const what = t(`diagnose.ask.${played.kind}`);
  if (played.kind === 'raid') {
    if (!s.record_raid) lines.push(t('diagnose.ask.offMaster', { what }));
    else if (!s[RAID_SETTING[played.difficulty]])
      lines.push(t('diagnose.ask.offSub', { what, sub: t(`diagnose.ask.${played.difficulty}`) }));
    if (!s.raid_legacy) legacy = t('diagnose.ask.legacy');
  } else if (played.kind === 'mplus') {
    if (!s.record_mplus) lines.push(t('diagnose.ask.offMaster', { what }));
    else if (s.mplus_min_level > 0 && played.level < s.mplus_min_level)
      lines.push(t('diagnose.ask.minLevel', { min: s.mplus_min_level, lvl: played.level }));
  } else {
    if (!s.record_pvp) lines.push(t('diagnose.ask.offMaster', { what }));
    else if (!s[PVP_SETTING[played.pvp]]) lines.push(t('diagnose.ask.offSub', { what, sub: t(`diagnose.ask.${played.pvp}`) }));
  }
  const ok = lines.length === 0;
  if (ok) lines.push(t('diagnose.ask.verdictOk'));
  if (legacy) lines.push(legacy);
  return { ok, lines };
}
