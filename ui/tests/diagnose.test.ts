import { describe, expect, it } from 'vitest';
import { makeI18n } from '../src/i18n';
import {
  ageText,
  askAnswer,
  buildChecks,
  clampKeyLevel,
  diagnoseHead,
  shortSystemName,
  type DiagnoseSettings,
  type HealthReport,
  type Translate,
} from '../src/lib/diagnose';

const en = makeI18n('en').global.t as unknown as Translate;
const de = makeI18n('de').global.t as unknown as Translate;

// A machine where everything is fine.
const healthy: HealthReport = {
  os_version: 'Windows 11 Pro 23H2 (build 22631)',
  can_record: true,
  wow_running: true,
  is_recording: false,
  games: [{ version: 'retail', log_dir: 'C:\\WoW\\_retail_\\Logs', enabled: true, dir_exists: true, log_count: 3 }],
  watched_dirs: 1,
  active_log: 'C:\\WoW\\_retail_\\Logs\\WoWCombatLog-012526_201500.txt',
  active_log_age_secs: 12,
  active_log_size_bytes: 48_300_000,
  advanced_logging: true,
  last_pull_roster: true,
  recordings_dir: 'D:\\Recordings',
  recordings_dir_writable: true,
  disk_free_bytes: 250_000_000_000,
  disk_unknown: false,
  disk_low: false,
  disk_critical: false,
  min_free_gb: 15,
};
const settings: DiagnoseSettings = {
  record_raid: true,
  raid_lfr: true,
  raid_normal: true,
  raid_heroic: true,
  raid_mythic: true,
  raid_legacy: false,
  record_mplus: true,
  mplus_min_level: 0,
  record_pvp: false,
  pvp_arena: true,
  pvp_solo_shuffle: true,
  pvp_skirmish: true,
  pvp_battleground: true,
};

const check = (id: string, h: Partial<HealthReport>, s: Partial<DiagnoseSettings> = {}, t = en) =>
  buildChecks({ ...healthy, ...h }, { ...settings, ...s }, t).find((c) => c.id === id);

describe('diagnosis checks', () => {
  it('are all fine on a healthy machine, in their fixed order', () => {
    const checks = buildChecks(healthy, settings, en);
    expect(checks.map((c) => [c.id, c.level])).toEqual([
      ['system', 'ok'],
      ['games', 'ok'],
      ['wow', 'ok'],
      ['log', 'ok'],
      ['adv', 'ok'],
      ['act', 'ok'],
      ['disk', 'ok'],
    ]);
    expect(checks[0]).toMatchObject({ short: 'Windows 11 (22631)', title: 'Window capture (X11)', label: 'System' });
    expect(check('act', {})?.short).toBe('Raid, Mythic+');
    expect(diagnoseHead(checks, en)).toEqual({ level: 'ok', head: 'All set', sub: 'The next pull will be recorded automatically.' });
  });

  it('shows only the file name of a live log, also for a path with backslashes', () => {
    expect(check('log', {})?.detail).toBe('Last written 12 seconds ago: WoWCombatLog-012526_201500.txt (48.3 MB)');
    expect(check('log', { active_log: '/home/me/Logs/WoWCombatLog.txt', active_log_age_secs: 0.2 })?.detail).toBe(
      'Last written a second ago: WoWCombatLog.txt (48.3 MB)',
    );
  });

  it.each([
    [180, true, 'ok'],
    [181, true, 'fail'],
    [181, false, 'info'],
  ] as const)('a log last written %d s ago with the game running %s is %s', (age, running, level) => {
    expect(check('log', { active_log_age_secs: age, wow_running: running })?.level).toBe(level);
  });

  it('names missing and empty log folders', () => {
    const games = [
      { version: 'retail', log_dir: 'C:\\A\\Logs', enabled: true, dir_exists: false, log_count: 0 },
      { version: 'ptr', log_dir: 'C:\\B\\Logs', enabled: true, dir_exists: false, log_count: 0 },
      { version: 'classic', log_dir: 'C:\\C\\Logs', enabled: true, dir_exists: true, log_count: 0 },
      { version: 'beta', log_dir: 'C:\\D\\Logs', enabled: false, dir_exists: false, log_count: 0 },
    ];
    expect(check('games', { games, watched_dirs: 3 })).toMatchObject({
      level: 'fail',
      short: '3 folders',
      section: 'games',
      detail: 'Folder not found: C:\\A\\Logs, C:\\B\\Logs. Was WoW moved, or the drive disconnected?',
    });
    expect(check('games', { games: games.slice(2), watched_dirs: 1 })).toMatchObject({ level: 'warn', short: 'one folder' });
    expect(check('games', { games: [], watched_dirs: 0 })).toMatchObject({ level: 'fail', short: 'none' });
    expect(check('games', { games: [], watched_dirs: 0 }, {}, de)?.short).toBe('keiner');
  });

  it.each([
    [{ recordings_dir_writable: false, disk_critical: true }, 'fail', 'locked'],
    [{ disk_critical: true, disk_free_bytes: 600_000_000 }, 'fail', '600 MB free'],
    [{ disk_low: true, disk_free_bytes: 9_000_000_000 }, 'warn', '9 GB free'],
    [{ disk_unknown: true }, 'info', 'unknown'],
  ] as const)('storage %j is %s', (h, level, short) => {
    const c = check('disk', h);
    expect(c).toMatchObject({ level, short });
    expect(c?.section).toBe(level === 'info' ? undefined : 'storage');
  });

  it('reads advanced logging and the running recording', () => {
    expect(check('adv', { advanced_logging: true, last_pull_roster: false })?.level).toBe('warn');
    expect(check('adv', { advanced_logging: false })?.level).toBe('warn');
    expect(check('adv', { advanced_logging: null })).toMatchObject({ level: 'info', short: 'unclear' });
    expect(check('rec', {})).toBeUndefined();
    expect(check('rec', { is_recording: true })).toMatchObject({ level: 'info', short: 'running' });
  });

  it('counts failures and warnings in the head, plural by the number', () => {
    const bad = buildChecks({ ...healthy, can_record: false, watched_dirs: 0, wow_running: false }, { ...settings, record_raid: false, record_mplus: false }, en);
    expect(diagnoseHead(bad, en)).toMatchObject({ level: 'fail', sub: '3 issues stop the recording. Details below.' });
    const warn = buildChecks({ ...healthy, wow_running: false, active_log_age_secs: 30 }, settings, en);
    expect(diagnoseHead(warn, en)).toMatchObject({ level: 'warn', sub: 'Recording works, but one thing is not ideal.' });
    expect(diagnoseHead(null, de)).toEqual({ level: 'checking', head: 'Prüfe…', sub: 'Einen Moment.' });
  });
});

describe('ages and system names', () => {
  it.each([
    [0.3, 'a second'],
    [89, '89 seconds'],
    [90, '2 minutes'],
    [5399, '90 minutes'],
    [5400, '2 hours'],
    [172_800, '2 days'],
  ])('%d s reads %s', (secs, text) => expect(ageText(secs, en)).toBe(text));

  it.each([
    ['Windows 10 Home 22H2 (build 19045)', 'Windows 10 (19045)'],
    ['Windows 11', 'Windows 11'],
    ['Debian GNU/Linux 12 (bookworm)', 'Debian GNU/Linux 12 (bookworm)'],
  ])('%s', (os, short) => expect(shortSystemName(os)).toBe(short));
});

describe('something specific was not recorded', () => {
  it('is ok for heroic raids with the verdict first and the note about old raids after it', () => {
    expect(askAnswer(settings, { kind: 'raid', difficulty: 'heroic' }, en)).toEqual({
      ok: true,
      lines: [
        'Your settings do record this. So it was one of the points above, and that is almost always the combat log.',
        'Older game versions are only recorded when you tick them separately.',
      ],
    });
  });

  it.each([
    [{ kind: 'raid', difficulty: 'lfr' }, { record_raid: false }, 'Raid is switched off entirely.'],
    [{ kind: 'raid', difficulty: 'lfr' }, { raid_lfr: false }, 'Raid is recorded, but "LFR" is unticked.'],
    [{ kind: 'mplus', level: 7 }, { mplus_min_level: 10 }, 'Your minimum is +10, the run was +7.'],
    [{ kind: 'pvp', pvp: 'shuffle' }, {}, 'PvP is switched off entirely.'],
    [{ kind: 'pvp', pvp: 'shuffle' }, { record_pvp: true, pvp_solo_shuffle: false }, 'PvP is recorded, but "Solo Shuffle" is unticked.'],
  ] as const)('%j with %j', (played, s, line) => {
    const answer = askAnswer({ ...settings, ...s, raid_legacy: true }, played, en);
    expect(answer).toEqual({ ok: false, lines: [line] });
  });

  it('accepts a key at the minimum', () => {
    expect(askAnswer({ ...settings, mplus_min_level: 10 }, { kind: 'mplus', level: 10 }, en).ok).toBe(true);
  });

  it.each([
    ['1.4', 2],
    ['41', 40],
    ['', 2],
    ['abc', 2],
    ['12.5', 13],
    [25, 25],
  ])('key level %j becomes %d', (typed, level) => expect(clampKeyLevel(typed)).toBe(level));
});
