// The plain rules of the pull list, the boss picker, the perspective choice of
// the run detail and the texts of failed cloud clips and log searches.
import { describe, expect, it } from 'vitest';
import { i18n } from '../src/i18n';
import { wclCharacter, wclErrorText } from '../src/composables/useRunCloud';
import { bossResultText, bossStats, buildExpansions, expansionShort, openingRaid, searchPicker } from '../src/lib/library/bossPicker';
import { cloudClipErrorText } from '../src/lib/library/clip';
import { choosePerspective, switchStart } from '../src/lib/library/perspectives';
import { downloadGroups, furthestPhase, historyBars, hoverPlace, hoverResult, miniResult, phaseOf, pullResult, sessionBadge, uploadBadge } from '../src/lib/library/pullList';
import { localEntry, type LocalRecord, type Perspective, type RunEntry } from '../src/lib/library/runs';
import { buildSessions } from '../src/lib/library/sections';

i18n().global.locale.value = 'en';
const t = (k: string, a: Record<string, unknown> = {}) => i18n().global.t(k, a);

const T0 = new Date(2026, 11, 14, 20).getTime();
let n = 0;
const run = (over: Partial<LocalRecord> = {}): RunEntry =>
  localEntry(
    { id: `r${++n}`, content_type: 'raid', encounter_id: 3009, difficulty: 15, title: 'Boss', started_at: T0 + n * 600_000, ended_at: T0 + n * 600_000 + 200_000, duration_secs: 200, success: false, ...over },
    null,
  );

describe('upload badges', () => {
  it.each([
    ['error', 0, 'uploads.uploadFailed', null],
    ['uploading', 42, 'uploads.uploading', 42],
    ['paused', 0, 'uploads.paused', null],
    ['paused', 30, 'uploads.paused', 30],
    ['held', 0, 'uploads.held', null],
    ['queued', 0, 'uploads.queued', null],
  ])('an entry %s at %s %% reads %s', (status, pct, key, shown) => {
    expect(uploadBadge({ status: status as never, pct })).toMatchObject({ key, pct: shown });
  });
  it('a done entry and no entry have none', () => {
    expect(uploadBadge({ status: 'done', pct: 100 })).toBeNull();
    expect(uploadBadge(undefined)).toBeNull();
  });
  it('a session shows its most urgent badge and how many pulls have one', () => {
    const badges = [uploadBadge({ status: 'queued', pct: 0 }), null, uploadBadge({ status: 'uploading', pct: 10 }), uploadBadge({ status: 'error', pct: 0 })];
    expect(sessionBadge(badges)).toMatchObject({ badge: { key: 'uploads.uploadFailed' }, n: 3 });
    expect(sessionBadge([badges[0], badges[2]])?.badge.key).toBe('uploads.uploading');
    expect(sessionBadge([null])).toBeNull();
  });
});

describe('history bars', () => {
  it('are 12 % for resets, 100 % for kills, 40 % without percent, else 100 − percent within 12..100', () => {
    const pulls = [
      run({ duration_secs: 20, lowest_hp_pct: 98 }),
      run({ lowest_hp_pct: 40 }),
      run({ lowest_hp_pct: 95 }),
      run({}),
      run({ success: true }),
    ];
    const session = buildSessions(pulls).sessions[0];
    expect(historyBars(session).map((b) => b.height)).toEqual([12, 60, 12, 40, 100]);
  });
});

describe('the hover card', () => {
  it.each([
    [{ right: 300, left: 0, top: 100 }, { left: 310, top: 100 }],
    // past the right edge: on the left of the row
    [{ right: 900, left: 640, top: 100 }, { left: 382, top: 100 }],
    // near the bottom: moved up, never above 8 px
    [{ right: 300, left: 0, top: 700 }, { left: 310, top: 392 }],
    [{ right: 300, left: 0, top: -40 }, { left: 310, top: 8 }],
  ])('beside a row %j goes to %j', (row, want) => expect(hoverPlace(row, { width: 1000, height: 800 }, 400)).toEqual(want));

  it.each([
    [{ success: true }, 'Kill'],
    [{ lowest_hp_pct: 37.4 }, 'Wipe @ 37%'],
    [{ lowest_hp_pct: 0.44 }, 'Wipe @ 0.4%'],
    [{ content_type: 'mythic_plus', success: true, keystone: { keystone_level: 9, run_rio: 12 } }, 'In Time'],
    [{ content_type: 'mythic_plus', success: false, keystone: { keystone_level: 9 } }, 'Depleted'],
  ])('a pull %j reads "%s"', (over, want) => expect(hoverResult(run(over as Partial<LocalRecord>))).toBe(want));
});

describe('the perspective chooser of checked rows', () => {
  it('groups by character and uploader, own first, then by name, each with its count', () => {
    const a = { ...run(), perspectives: [] };
    const recs = [
      { id: 'x1', user_id: 9, uploader_name: 'Zed' },
      { id: 'x2', user_id: 7, uploader_name: 'Ana' },
      { id: 'x3', user_id: 9, uploader_name: 'Zed' },
      { id: 'x4', user_id: 8, uploader_name: 'Bo' },
    ];
    const groups = downloadGroups([a, { ...a, id: 'other' }], (r) => (r.id === 'other' ? [recs[2], recs[3]] : [recs[0], recs[1]]), 7);
    expect(groups.map((g) => [g.character, g.isMe, g.count, g.ids])).toEqual([
      ['Ana', true, 1, ['x2']],
      ['Bo', false, 1, ['x4']],
      ['Zed', false, 2, ['x1', 'x3']],
    ]);
  });
});

describe('the boss picker', () => {
  it.each([
    ['The War Within', 'TWW'],
    ['  Battle for Azeroth ', 'BfA'],
    ['the burning crusade', 'TBC'],
    ['Heart of the Void', 'HV'],
  ])('names the expansion %s "%s"', (name, want) => expect(expansionShort(name)).toBe(want));

  const pulls = [
    run({ title: 'Alpha', encounter_id: 1, success: true }),
    run({ title: 'Alpha', encounter_id: 1, success: true }),
    run({ title: 'Beta', encounter_id: 2, lowest_hp_pct: 4.44 }),
    run({ title: 'Beta', encounter_id: 2, lowest_hp_pct: 37.6 }),
    run({ title: 'Stray', encounter_id: 99 }),
  ];
  const raids = [
    { id: 10, name: 'Old Raid', expansion: 'Legion', encounter_ids: [5] },
    { id: 20, name: 'New Raid', expansion: 'The War Within', current: true, encounter_ids: [1, 2, 3] },
  ];
  const stats = bossStats(pulls);
  const model = buildExpansions(raids, stats, { '1': 'icon_alpha' }, (id) => `Boss ${id}`);

  it('counts pulls, kills and the best percent of each boss, by raid and expansion', () => {
    expect(model.expansions.map((e) => [e.short, e.raids.map((r) => r.name)])).toEqual([
      ['Legion', ['Old Raid']],
      ['TWW', ['New Raid']],
    ]);
    const raid = model.expansions[1].raids[0];
    expect([raid.pulls, raid.killed]).toEqual([4, 1]);
    expect(raid.bosses.map((b) => [b.name, b.icon, b.value, bossResultText(b.stats)])).toEqual([
      ['Alpha', 'icon_alpha', 'Alpha', '✓ 2'],
      ['Beta', '', 'Beta', '4.4 %'],
      ['Boss 3', '', null, '–'],
    ]);
    expect(model.other.map((b) => b.name)).toEqual(['Stray']);
  });

  it.each([
    ['raid:10', 'Old Raid'],
    ['Beta', 'New Raid'],
    ['', 'New Raid'],
  ])('opens on the raid of "%s": %s', (value, want) => expect(openingRaid(model.expansions, value)?.name).toBe(want));

  it('searches boss and raid names, latest pull first', () => {
    expect(searchPicker(model.expansions, model.other, 'a').map((r) => (r.boss ? r.boss.name : r.raid!.name))).toEqual([
      'Stray',
      'New Raid',
      'Beta',
      'Alpha',
      'Old Raid',
    ]);
    expect(searchPicker(model.expansions, model.other, 'zzz')).toEqual([]);
  });
});

describe('the perspective the run detail plays', () => {
  const pov = (id: string, over: Partial<Perspective> = {}): Perspective => ({
    id,
    character: id,
    cls: '',
    src: '',
    isLocal: false,
    leadInMs: 0,
    isMe: false,
    ...over,
  });
  const list = [pov('mine', { isMe: true, isLocal: true }), pov('bo', { character: 'Bo' }), pov('cy', { character: 'Cy', status: 'processing' })];
  it.each([
    ['a pending playable choice wins', 'mine', 'bo', 'Cy', 'bo'],
    ['a pending one still processing does not', 'mine', 'cy', null, 'mine'],
    ['the current one stays while listed', 'bo', null, null, 'bo'],
    ['else the preferred character', null, null, 'Bo', 'bo'],
    ['the preferred character only when playable', null, null, 'Cy', 'mine'],
    ['else the own one', null, null, null, 'mine'],
  ])('%s', (_what, current, pending, preferred, want) => {
    expect(choosePerspective(list, current, pending, preferred).id).toBe(want);
  });
  it('a failed address makes a perspective unplayable', () => {
    expect(choosePerspective([pov('bo'), pov('cy')], null, null, null, new Set(['bo'])).id).toBe('cy');
  });
  it.each([
    // own video (lead-in 4 s) at 64 s to a member's with 9 s: 69 s
    [null, 64, 4000, 9000, 69],
    // a time given by the side panel starts 5 s before it
    [30, 0, 0, 2000, 27],
    [3, 0, 0, 0, 0],
  ])('switching at %s (now %s s, lead-in %s → %s ms) starts at %s s', (at, now, from, to, want) => {
    expect(switchStart(at, now, from, to)).toBe(want);
  });
});

describe('texts of failed cloud actions', () => {
  const api = (code: string | null, kind = 'api', details: Record<string, unknown> | null = null) => ({ kind, code, status: 400, message: 'x', details, request_id: null });
  it.each([
    [api('not_clippable'), t('runDetail.clipErrNotClippable')],
    [api('clip_too_long', 'api', { max_ms: 600_000 }), t('runDetail.clipErrTooLong', { min: 10, max: '10 min' })],
    [api('quota_exceeded'), t('runDetail.clipErrQuota')],
    [api('upload_not_permitted'), t('runDetail.clipErrNotPermitted')],
    [api('not_guild_member'), t('runDetail.clipErrForbidden')],
    [api('not_found'), t('runDetail.clipErrNotFound')],
    [api('unauthenticated'), t('uploads.authExpired')],
    [api(null, 'not_logged_in'), t('uploads.authExpired')],
    [api(null, 'network'), t('runDetail.clipErrTransient')],
    [api('rate_limited'), t('runDetail.clipErrTransient')],
    [api('teapot'), t('runDetail.clipErrFailed')],
    ['Error: backend: Ungültiger Clip-Bereich', 'backend: Ungültiger Clip-Bereich'],
  ])('a cloud clip failing with %j reads %s', (error, want) => expect(cloudClipErrorText(error)).toBe(want));

  it('a clip refused by a guild rule names the rule', () => {
    const rule = { scope: 'guild', game_version: 'retail', source: 'version', activity: 'clip', reason: 'not_allowed' };
    const text = cloudClipErrorText(api('upload_not_permitted', 'api', { rule }));
    expect(text).not.toBe(t('runDetail.clipErrNotPermitted'));
    expect(text).toContain(t('uploadRules.kind.clip'));
  });

  it.each([
    [api(null, 'not_logged_in'), t('runDetail.wclNeedsLogin')],
    [api('unauthenticated'), t('runDetail.wclNeedsLogin')],
    [api(null, 'timeout'), t('runDetail.wclTransient')],
    [api('bad_gateway'), t('runDetail.wclFailed')],
    ['Error: no realm', 'no realm'],
  ])('a log search failing with %j reads %s', (error, want) => expect(wclErrorText(error)).toBe(want));

  it('the log search asks for the own character with a realm, else anyone with one', () => {
    const r = run({ recorder: 'Ana', roster: [{ name: 'Bo', realm: 'Antonidas' }, { name: 'Ana', realm: 'Blackhand' }, { name: 'Cy' }] });
    expect(wclCharacter(r)).toEqual({ name: 'Ana', realm: 'Blackhand' });
    const noRealm = run({ recorder: 'Cy', roster: [{ name: 'Bo', realm: 'Antonidas' }, { name: 'Cy' }] });
    expect(wclCharacter(noRealm)).toEqual({ name: 'Bo', realm: 'Antonidas' });
    expect(wclCharacter(run({ roster: [{ name: 'Cy' }] }))).toBeNull();
  });
});

describe('phases of pulls and sessions', () => {
  const pull = (spans: { id?: number | string | null; name: string; start: number }[], server?: { id: number | string; name: string }) =>
    ({ detail: { spans: spans.map((s) => ({ kind: 'phase', end: s.start + 10, ...s })), serverPhase: server ?? null } }) as unknown as RunEntry;
  it.each([
    ['the highest id over all pulls', [pull([{ id: 1, name: 'Phase 1', start: 0 }, { id: 2, name: 'Phase 2', start: 60 }]), pull([{ id: 1, name: 'Phase 1', start: 0 }, { id: 3, name: 'Phase 3', start: 90 }])], 'P3'],
    ['on equal ids the later start', [pull([{ id: 2, name: 'Intermission', start: 50 }]), pull([{ id: 2, name: 'Stage Two', start: 80 }])], 'S2'],
    ['a number word', [pull([{ id: 4, name: 'Phase Four', start: 0 }]), pull([{ id: 5, name: 'Phase fünf', start: 0 }])], 'P5'],
    ['without spans the cloud phase with the highest id', [pull([], { id: 2, name: 'Phase 2' }), pull([], { id: '3', name: 'Phase 3' }), pull([])], 'P3'],
    ['spans before cloud phases', [pull([{ id: 1, name: 'Phase 1', start: 0 }]), pull([], { id: 9, name: 'Phase 9' })], 'P1'],
    ['nothing known', [pull([]), pull([])], ''],
  ])('furthest phase: %s', (_what, pulls, label) => {
    expect(furthestPhase(pulls)).toBe(label);
  });
  it('a pull shows its last phase label, else its cloud phase', () => {
    expect(phaseOf(pull([{ id: 2, name: 'Phase 2', start: 60 }, { id: 1, name: 'Phase 1', start: 0 }]))).toBe('P2');
    expect(phaseOf(pull([], { id: 2, name: 'Intermission 2' }))).toBe('I2');
  });
});

describe('short results of the collapsed list', () => {
  it.each([
    ['a kill', { success: true }, 'Kill'],
    ['a wipe at a percent', { success: false, lowest_hp_pct: 42.4 }, '42%'],
    ['a wipe below 1 %', { success: false, lowest_hp_pct: 0.44 }, '0.4%'],
  ])('%s reads as on the pull row', (_what, over, shown) => {
    const r = run(over as Partial<LocalRecord>);
    expect(miniResult(r, t)).toBe(shown);
    expect(pullResult(r, t)).toBe(shown);
  });
  it('a reset pull reads "—" in the strip', () => {
    const r = run({ success: false, lowest_hp_pct: 98, duration_secs: 12 } as Partial<LocalRecord>);
    expect(pullResult(r, t)).toBe(t('tries.resetPull'));
    expect(miniResult(r, t)).toBe('—');
  });
});
