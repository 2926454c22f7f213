import { describe, expect, it } from 'vitest';
import { defaultSettings } from '../src/settings/form';
import {
  addDraftInstall,
  isNoFileDialog,
  pickedLogFolder,
  readFolderCheck,
  wizardGaps,
  audioRows,
  audioWarning,
  autoGate,
  capMeter,
  cleanupSize,
  draftFromSettings,
  familyDefault,
  initialDraft,
  offeredVersions,
  resolutionChoices,
  sizeEstimate,
  switchApp,
  typedExe,
  versionFromPath,
  wizardRecord,
  type AudioApp,
} from '../src/settings/logic';

describe('version of an install from its folder', () => {
  it.each([
    ['C:\\World of Warcraft\\_xptr_\\Logs\\', 'ptr'],
    ['C:\\World of Warcraft\\_ptr2_\\Logs', 'ptr'],
    ['/home/u/.wine/drive_c/Program Files (x86)/World of Warcraft/_classic_era_/Logs', 'classic_era'],
    ['D:\\Games\\Wow Forever Realm\\Logs', 'forever'],
    ['C:\\WoW\\_RETAIL_\\Logs', 'retail'],
    ['C:\\WoW\\_classic_\\Logs//', 'classic'],
    ['C:\\WoW\\_beta_\\Logs', 'beta'],
    ['C:\\WoW\\Logs', 'other'],
    ['Logs', 'other'],
  ])('%s is %s', (path, version) => expect(versionFromPath(path)).toBe(version));
});

describe('resolution choices', () => {
  const label = (d: string) => `Monitor (${d})`;
  it('puts a monitor first and never lists a size twice', () => {
    const all = resolutionChoices([{ width: 3440, height: 1440 }], true, { width: 1920, height: 1080 }, label);
    expect(all[0]).toMatchObject({ value: '3440x1440', label: 'Monitor (3440 × 1440)' });
    expect(all.filter((c) => c.value === '3440x1440')).toHaveLength(1);
    expect(all.map((c) => c.value)).toContain('5120x1440');
    expect(resolutionChoices([], false, { width: 1920, height: 1080 }, label).map((c) => c.value)).toEqual([
      '3840x2160', '2560x1440', '1920x1080', '1280x720',
    ]);
  });
  it('offers a stored size that is not listed last, and nothing below 2 px', () => {
    const c = resolutionChoices([{ width: 0, height: 0 }], false, { width: 2000, height: 1000 }, label);
    expect(c.at(-1)).toEqual({ value: '2000x1000', label: '2000 × 1000', kind: 'current' });
    expect(c.some((x) => x.value === '0x0')).toBe(false);
  });
});

describe('size estimate', () => {
  it.each([
    [16, 5, '600 MB'],
    [4, 30, '900 MB'],
    [16, 10, '1.2 GB'],
    [50, 30, '11.0 GB'],
  ])('%d Mbit/s for %d min is %s', (mbps, min, text) => expect(sizeEstimate(mbps, min)).toBe(text));
});

describe('program list', () => {
  const running: AudioApp[] = [
    { exe: 'Discord.exe', name: 'Discord', icon: null, running: true },
    { exe: 'Wow.exe', name: 'World of Warcraft', icon: 'i', running: true },
    { exe: 'Spotify.exe', name: 'Spotify', icon: null, running: true },
  ];
  it('with automatic on, only excluded programs are off; game first, running first', () => {
    const v = { record_desktop: true, audio_apps: ['Mumble.exe'], audio_apps_excluded: ['spotify.exe'] };
    const rows = audioRows(v, running, 'en');
    expect(rows.map((r) => [r.exe, r.on, r.running])).toEqual([
      ['Wow.exe', true, true],
      ['Discord.exe', true, true],
      ['Spotify.exe', false, true],
      ['Mumble.exe', true, false],
    ]);
  });
  it('adds the game row when no game program is listed', () => {
    const rows = audioRows({ record_desktop: false, audio_apps: [], audio_apps_excluded: [] }, [], 'en');
    expect(rows).toMatchObject([{ exe: 'Wow.exe', name: 'World of Warcraft', on: false, running: false }]);
  });
  it.each([
    [true, ['Discord.exe'], [], false, 'audioPick.warnNoGame'],
    [false, [], [], false, 'audioPick.warnSilent'],
    [false, [], [], true, 'audioPick.warnMicOnly'],
    [true, [], [], false, null],
  ])('automatic %s, excluded %j: warning %s', (desktop, excluded, on, mic, key) => {
    const v = { record_desktop: desktop, audio_apps: on as string[], audio_apps_excluded: [...(excluded as string[])] };
    if (desktop && (excluded as string[]).length) v.audio_apps_excluded.push('Wow.exe');
    expect(audioWarning(v, audioRows(v, running.slice(0, 2), 'en'), mic)).toBe(key);
  });
  it('switching moves a name between the lists, case-insensitively', () => {
    const v = { record_desktop: true, audio_apps: ['DISCORD.exe'], audio_apps_excluded: [] as string[] };
    switchApp(v, 'Discord.exe', false);
    expect(v).toEqual({ record_desktop: true, audio_apps: [], audio_apps_excluded: ['Discord.exe'] });
  });
  it.each([
    ['  Mumble ', 'Mumble.exe'],
    ['TS3.EXE', 'TS3.EXE'],
    ['   ', null],
  ])('typed %j is stored as %j', (typed, stored) => expect(typedExe(typed)).toBe(stored));
});

describe('automatic gate', () => {
  it.each([
    [Array(20).fill(-30), -24],
    [Array(20).fill(-5), -10],
    [Array(20).fill(-90), -60],
    [[...Array(19).fill(-50), -20], -14],
  ])('levels give %d', (levels, gate) => expect(autoGate(levels)).toBe(gate));
  it('no level, no gate', () => expect(autoGate([])).toBeNull());
});

describe('activities per version', () => {
  it('a retail-family version starts from the current retail values', () => {
    const form = { ...defaultSettings(), raid_lfr: false, raid_overrun_secs: 20 };
    expect(familyDefault('ptr', form)).toMatchObject({ raid_lfr: false, raid_overrun_secs: 20, raid_flex: true, raid_40: true });
  });
  it('other families start from the fixed record', () => {
    const form = { ...defaultSettings(), raid_overrun_secs: 20, record_pvp: true };
    expect(familyDefault('classic_era', form)).toMatchObject({ raid_overrun_secs: 8, record_pvp: false, pvp_arena: true, mplus_min_level: 0 });
  });
  it('offers retail alone unless installs or show-all say more', () => {
    const form = defaultSettings();
    expect(offeredVersions(form, false)).toEqual(['retail']);
    form.games = [{ version: 'classic', log_dir: '/x', enabled: true }];
    expect(offeredVersions(form, false)).toEqual(['retail', 'classic']);
    expect(offeredVersions(form, true)).toHaveLength(6);
  });
});

describe('storage', () => {
  it('a cap of 50 GB with 60 GB used is full and over', () => {
    expect(capMeter(60e9, 50)).toEqual({ pct: 100, over: true });
    expect(capMeter(25e9, 50)).toEqual({ pct: 50, over: false });
  });
  it.each([
    [2_345_000_000, '2.3 GB'],
    [1_000_000_000, '1.0 GB'],
    [999_999_999, '1000 MB'],
    [1_500_000, '2 MB'],
    [4_000, '4 KB'],
  ])('%d bytes are %s', (b, s) => expect(cleanupSize(b)).toBe(s));
});

describe('the wizard', () => {
  it.each([
    ['nothing set', [], '', ['game', 'recordings']],
    ['only a recordings folder', [], '/v', ['game']],
    ['a game without a log folder', [{ version: 'retail', log_dir: '  ', enabled: true }], '/v', ['game']],
    ['only a switched-off game', [{ version: 'retail', log_dir: '/l', enabled: false }], '/v', ['game']],
    ['a game, no recordings folder', [{ version: 'retail', log_dir: '/l', enabled: true }], ' ', ['recordings']],
    ['both', [{ version: 'retail', log_dir: '/l', enabled: true }], '/v', []],
  ])('with %s it lacks %j', (_what, games, dir, gaps) => {
    const d = initialDraft();
    d.games = games;
    d.recordingsDir = dir;
    expect(wizardGaps(d)).toEqual(gaps);
  });
  it.each([
    [{ ok: true }, { ok: true }],
    [{ ok: true, folder: '/wow/_retail_/Logs' }, { ok: true, folder: '/wow/_retail_/Logs' }],
    [{ ok: true, folder: '' }, { ok: true }],
    [{ ok: false, reason: 'missing' }, { ok: false, key: 'onboarding.folder.missing' }],
    [{ ok: false, reason: 'inside_data' }, { ok: false, key: 'onboarding.folder.inside_data' }],
    [{ ok: false, reason: 'system_folder' }, { ok: false, key: 'onboarding.folder.system_folder' }],
    [{ ok: false, reason: 'holds_data' }, { ok: false, key: 'onboarding.folder.holds_data' }],
    [{ ok: false, reason: 'control_character' }, { ok: false, key: 'onboarding.folder.control_character' }],
    [{ ok: false, reason: 'too_long' }, { ok: false, key: 'onboarding.folder.too_long' }],
    [{ ok: false, reason: 'something new' }, { ok: false, key: 'onboarding.folder.unknown' }],
    [{ ok: 'yes' }, { ok: false, key: 'onboarding.folder.unknown' }],
    [null, { ok: false, key: 'onboarding.folder.unknown' }],
  ])('reads the folder check %j', (answer, want) => expect(readFolderCheck(answer)).toEqual(want));
  it.each([
    ['a game folder leads to its log folder', { ok: true, folder: '/wow/_retail_/Logs' }, '/wow/_retail_/Logs'],
    ['a folder that is no game folder stays', { ok: true }, '/wow/_retail_'],
    ['a refused folder stays as chosen', { ok: false, reason: 'missing' }, '/wow/_retail_'],
    ['a failed check keeps the chosen folder', new Error('backend: gone'), '/wow/_retail_'],
  ])('takes a picked folder: %s', async (_, answer, want) => {
    const asked: string[] = [];
    const check = async (path: string, kind: string) => {
      asked.push(`${kind} ${path}`);
      if (answer instanceof Error) throw answer;
      return answer;
    };
    expect(await pickedLogFolder('/wow/_retail_', check)).toBe(want);
    expect(asked).toEqual(['logs /wow/_retail_']);
  });
  it('tells a picker without any dialog from a cancel or another failure', () => {
    expect(isNoFileDialog('backend: no file dialog on this system')).toBe(true);
    expect(isNoFileDialog(new Error('backend: no file dialog on this system'))).toBe(true);
    expect(isNoFileDialog(null)).toBe(false);
    expect(isNoFileDialog('backend: recordings folder /x: not writable')).toBe(false);
    expect(isNoFileDialog({ kind: 'api', message: 'failed' })).toBe(false);
  });
  it('adds a detected folder once', () => {
    const d = initialDraft();
    addDraftInstall(d, '/wow/_retail_/Logs');
    addDraftInstall(d, '/wow/_retail_/Logs');
    expect(d.games).toEqual([{ version: 'retail', log_dir: '/wow/_retail_/Logs', enabled: true }]);
  });
  it('keeps the saved games without an install added, and saves exactly its list with one', () => {
    const disk = { ...defaultSettings(), language: 'de', games: [{ version: 'classic', log_dir: '/c', enabled: true }] };
    const d = draftFromSettings({});
    expect(wizardRecord(disk, d, 'en', null)).toMatchObject({ games: disk.games, language: 'en' });
    addDraftInstall(d, '/r');
    expect(wizardRecord(disk, d, 'en', null).games).toEqual([{ version: 'retail', log_dir: '/r', enabled: true }]);
  });
  it('carries the upload keys only when the settings were read at start', () => {
    const disk = { ...defaultSettings(), auto_upload_raid: false };
    const start = { ...disk, auto_upload_raid: true };
    const d = draftFromSettings(start);
    expect(wizardRecord(disk, d, 'de', start).auto_upload_raid).toBe(true);
    expect(wizardRecord(disk, d, 'de', null).auto_upload_raid).toBe(false);
  });
  it('takes the draft from the settings, keeping initial values for missing keys', () => {
    const d = draftFromSettings({ record_pvp: true, recordings_dir: '/v', audio_apps: 'x' });
    expect(d).toMatchObject({ recordPvp: true, recordingsDir: '/v', recordRaid: true, audio: { audio_apps: [] } });
  });
});
