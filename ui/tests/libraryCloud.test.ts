// The one list of local and cloud recordings: merge, perspectives,
// availability, scopes, cloud entries, deletion and clips.
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { i18n } from '../src/i18n';
import { cloudEntry, cloudResult, cloudTime } from '../src/lib/library/cloudRuns';
import { buildRuns, representative, type CloudSide } from '../src/lib/library/merge';
import { startText, type LocalRecord, type RunEntry } from '../src/lib/library/runs';
import type { Recording } from '../src/stores/cloudLibrary';
import { useCloudLibraryStore } from '../src/stores/cloudLibrary';
import { availability, useLibraryStore } from '../src/stores/library';
import { useSessionStore } from '../src/stores/session';
import { fakeBridge, type Handler } from './support/fakeBridge';

i18n().global.locale.value = 'en';
const t = (k: string) => i18n().global.t(k);

const stored = new Map<string, string>();
globalThis.localStorage = {
  getItem: (k: string) => stored.get(k) ?? null,
  setItem: (k: string, v: string) => void stored.set(k, v),
  removeItem: (k: string) => void stored.delete(k),
} as Storage;

const ME = 7;
const T0 = Date.UTC(2026, 11, 14, 19, 0);
const local = (id: string, over: Partial<LocalRecord> = {}): LocalRecord => ({
  id,
  content_type: 'raid',
  encounter_id: 3009,
  difficulty: 15,
  title: 'Boss',
  started_at: T0,
  ended_at: T0 + 300_000,
  duration_secs: 300,
  success: false,
  file_path: `/rec/${id}.mp4`,
  recorder: 'Ana',
  lead_in_ms: 4000,
  roster: [
    { name: 'Ana', class: 'mage', realm: 'Blackhand' },
    { name: 'Bo', class: 'rogue', realm: 'Blackhand' },
  ],
  ...over,
});
const cloudRec = (id: string, over: Partial<Recording> = {}): Recording => ({
  id,
  user_id: 9,
  uploader_name: 'Bo',
  recorder_class: 'warrior',
  guild_id: 12,
  status: 'ready',
  content_type: 'raid',
  title: 'Boss',
  difficulty: 'heroic',
  encounter_id: 3009,
  started_at: new Date(T0).toISOString(),
  duration_ms: 300_000,
  result: 'wipe',
  ...over,
});
const side = (over: Partial<CloudSide> = {}): CloudSide => ({
  own: [],
  shared: [],
  details: new Map(),
  meId: ME,
  matched: new Map(),
  pending: new Set(),
  scopeGuild: null,
  hiddenGuilds: [],
  ...over,
});
const merged = (raw: LocalRecord[], cloud: CloudSide | null) =>
  buildRuns({ raw, cache: new Map(), identity: { name: 'Ana' }, cloud, now: new Date(T0 + 3_600_000) });
const ids = (runs: RunEntry[]) => runs.map((r) => r.id);

describe('merging local and cloud recordings', () => {
  it('puts a member recording of a matched local pull under it as a perspective, not as an entry', () => {
    const runs = merged([local('l1')], side({ own: [cloudRec('c9', { pull_id: 'p1' })], matched: new Map([['l1', 'p1']]) }));
    expect(ids(runs)).toEqual(['l1']);
    const povs = runs[0].perspectives;
    expect(povs.map((p) => [p.id, p.character, p.cls, p.isLocal, p.isMe, p.leadInMs])).toEqual([
      ['l1', 'Ana', 'mage', true, true, 4000],
      // the class comes from the local roster by the uploader's name
      ['c9', 'Bo', 'rogue', false, false, 0],
    ]);
    expect(runs[0].cloudGuildIds).toEqual([12]);
    expect(runs[0].guildId).toBeUndefined();
    expect(availability(runs[0])).toBe('local');
  });

  it('a linked local recording gets its own cloud copy, the pull number and guild of that copy, and the rest of its pull', () => {
    const own = cloudRec('c1', { user_id: ME, uploader_name: 'Ana', guild_id: 12, pull_id: 'p1', pull_number: 5 });
    const runs = merged([local('l1', { cloud_record_id: 'c1' })], side({ own: [own, cloudRec('c9', { pull_id: 'p1' })] }));
    expect(ids(runs)).toEqual(['l1']);
    expect(runs[0].perspectives.map((p) => [p.id, p.character, p.isMe, p.leadInMs])).toEqual([
      ['l1', 'Ana', true, 4000],
      ['c1', 'Ana', true, 4000],
      ['c9', 'Bo', false, 0],
    ]);
    expect([runs[0].pull, runs[0].guildId, availability(runs[0])]).toEqual([5, 12, 'synced']);
  });

  it.each([
    ['the scope guild has one', { scopeGuild: 13 }, 'c3'],
    ['else not in a hidden guild', { hiddenGuilds: [12] }, 'c3'],
    ['all hidden: every record', { hiddenGuilds: [12, 13] }, 'c1'],
    ['the own record before the smallest id', { meId: 5 }, 'c2'],
  ])('the representative of a pull group: %s', (_what, over, want) => {
    const group = [cloudRec('c2', { user_id: 5, guild_id: 12 }), cloudRec('c1', { guild_id: 12 }), cloudRec('c3', { guild_id: 13 })];
    expect(representative(group, { meId: null, scopeGuild: null, hiddenGuilds: [], ...over }).id).toBe(want);
  });

  it('groups cloud records by pull, clips and records without a pull alone; hides what waits for matching', () => {
    const own = [
      cloudRec('a2', { pull_id: 'p1' }),
      cloudRec('a1', { pull_id: 'p1', guild_id: 13 }),
      cloudRec('k1', { pull_id: 'p1', content_type: 'clip' }),
      cloudRec('n1', { pull_id: null }),
      // hidden: a member's record without a pull that is not ready, and a pending pull
      cloudRec('n2', { pull_id: null, status: 'processing' }),
      cloudRec('w1', { pull_id: 'p2' }),
      // the user's own record is never hidden
      cloudRec('w2', { pull_id: 'p2', user_id: ME }),
    ];
    const runs = merged([], side({ own, pending: new Set(['p2']) }));
    expect(ids(runs)).toEqual(['a1', 'k1', 'n1', 'w2']);
    const group = runs.find((r) => r.id === 'a1')!;
    expect(group.perspectives.map((p) => p.id)).toEqual(['a1', 'a2']);
    expect(group.cloudGuildIds.sort()).toEqual([12, 13]);
    expect(runs.map(availability)).toEqual(['foreign', 'foreign', 'foreign', 'cloudonly']);
  });

  it('takes shared-link records into the pool once, after the listed ones', () => {
    const runs = merged([], side({ own: [cloudRec('c1')], shared: [cloudRec('c1'), cloudRec('s1', { pull_id: 'p7' })] }));
    expect(ids(runs)).toEqual(['c1', 's1']);
  });

  it('without the cloud side every entry is local', () => {
    const runs = merged([local('l1', { cloud_record_id: 'c1' })], null);
    expect(runs.map((r) => [r.id, r.perspectives.length, availability(r)])).toEqual([['l1', 1, 'local']]);
  });
});

describe('clips named after their pull', () => {
  // The pull "Vexie and the Geargrinders" (3009) as stored, in English, and its clips.
  const pull = local('p1', { title: 'Vexie and the Geargrinders' });
  const clip = (title: string) => local('c1', { content_type: 'clip', encounter_id: null, title, source_recording_id: 'p1' });
  it.each([
    ['en', 'Vexie and the Geargrinders (Clip)', 'Vexie and the Geargrinders (Clip)'],
    ['de', 'Vexie and the Geargrinders (Clip)', 'Strolch und die Gangzwinger (Clip)'],
    // A name the user typed stays as typed.
    ['de', 'Our best pull', 'Our best pull'],
  ])('%s: a clip stored as "%s" reads "%s"', (lang, stored, shown) => {
    i18n().global.locale.value = lang as 'en' | 'de';
    const entry = merged([pull, clip(stored)], null).find((r) => r.id === 'c1')!;
    expect(entry.name).toBe(shown);
    expect(entry.detail.title).toBe(shown);
    i18n().global.locale.value = 'en';
  });
});

describe('a cloud record as a list entry', () => {
  it.each([
    ['raid', 'kill', null, 0, 'result.kill', 'killc', '05:00'],
    ['raid', 'wipe', null, 0, 'result.wipe', 'wipec', '05:00'],
    ['mythic_plus', 'in_time', 1500, 1800, 'result.inTime', 'killc', '+1 · 25:00'],
    ['mythic_plus', 'in_time', 1000, 1800, 'result.inTime', 'killc', '+3 · 16:40'],
    ['mythic_plus', 'depleted', 2000, 1800, 'result.depleted', 'wipec', '33:20'],
    ['arena', 'kill', 300, 0, 'result.win', 'killc', '05:00'],
    ['battleground', 'wipe', 300, 0, 'result.loss', 'wipec', '05:00'],
    ['raid', null, null, 0, null, '', '—'],
  ])('%s "%s" (%s s of %s) reads %s', (type, result, dur, limit, key, cls, sub) => {
    const mode = type === 'mythic_plus' ? 'mplus' : type === 'battleground' ? 'bg' : (type as 'raid' | 'arena');
    const r = cloudResult(result, mode, dur ?? (result ? 300 : null), limit);
    expect([r.result, r.resultClass, r.resultSub]).toEqual([key ? t(key) : '—', cls, sub]);
  });

  it.each([
    [1_765_000_000_000, 1_765_000_000_000],
    [1_765_000_000, 1_765_000_000_000],
    ['2026-12-14T19:00:00Z', Date.UTC(2026, 11, 14, 19)],
    [12345, 0],
    ['not a date', 0],
    [null, 0],
  ])('reads the start %s as %s', (v, want) => expect(cloudTime(v)).toBe(want));

  it('reads its pull records from the detail, else counts deaths from the listing; no log data unless logged', () => {
    const listed = cloudRec('c1', { death_count: 4, advanced_combatlog_enabled: false, lowest_hp_pct: 31, stage_hp_pct: 12 });
    const bare = cloudEntry(listed, null, [], ME);
    expect([bare.lvl, bare.detail.deathCount, bare.detail.detailLoaded, bare.detail.noLogData, bare.pct, bare.stagePct]).toEqual([
      'H', 4, false, true, 31, 12,
    ]);
    expect(cloudEntry({ ...listed, advanced_combatlog_enabled: true }, null, [], ME).detail.noLogData).toBe(false);
    const detail = { ...listed, meta: { roster: [{ name: 'Bo', class: 'rogue' }], deaths: [{ name: 'Bo', time: 12 }], lead_in_ms: 9000 } };
    const full = cloudEntry(listed, detail, [], ME);
    expect([full.detail.deathCount, full.detail.detailLoaded, full.detail.noLogData]).toEqual([1, true, false]);
    expect([full.perspectives[0].cls, full.perspectives[0].leadInMs]).toEqual(['rogue', 9000]);
  });

  it('shows its start and kind, and carries its game version, its library and the guilds of its group; never locked', () => {
    const now = new Date(T0 + 86_400_000 * 5);
    const e = cloudEntry(cloudRec('c1', { game_version: '11.2.5' }), null, [cloudRec('c2', { guild_id: 13 })], ME, now);
    expect([e.mode, e.startedAt, e.subtext, e.gameVersion, e.permanent, e.source, e.guildId, e.cloudGuildIds]).toEqual([
      'raid', T0, `${startText(T0, now)} · ${t('difficulty.heroic')}`, '11.2.5', false, 'cloud', 12, [12, 13],
    ]);
    const bare = cloudEntry(cloudRec('c1', { guild_id: null }), null, [], ME, now);
    expect([bare.gameVersion, bare.guildId, bare.cloudGuildIds]).toEqual(['', undefined, []]);
  });

  it('a wipe without a lowest percent takes the lowest boss health sample', () => {
    const rec = cloudRec('c1', { lowest_hp_pct: null, meta: { boss_hp: [{ t: 1, hp: 90 }, { t: 2, hp: 44 }, { t: 3, hp: 52 }] } });
    expect(cloudEntry(rec, null, [], ME).pct).toBe(44);
  });
});

// ---- the store with the cloud lists --------------------------------------------
function signedIn(records: LocalRecord[], cloud: Recording[], handlers: Record<string, Handler> = {}) {
  const bridge = fakeBridge({
    list_recording_index: () => records,
    get_identity: () => ({ name: 'Ana' }),
    get_settings: () => null,
    get_recording: (a) => ({ ...records.find((r) => r.id === a.id)!, detail_loaded: true }),
    cloud_match_pulls: () => ({ matches: [] }),
    ...handlers,
  });
  const session = useSessionStore();
  session.user = { id: ME, name: 'Ana', guilds: [{ id: 12, name: 'Lanterns' }, { id: 13, name: 'Night Watch' }] } as never;
  session.authState = 'ok';
  const cl = useCloudLibraryStore();
  cl.recordings = cloud.map((r) => Object.freeze(r));
  return { store: useLibraryStore(), bridge, cloud: cl, session };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  stored.clear();
  setActivePinia(createPinia());
});

describe('the library store with the cloud lists', () => {
  // l1 synced (own copy c1 in 12), l2 only here, c5 own and only in the cloud, c7 a member's pull in 13.
  const cloudList = () => [
    cloudRec('c1', { user_id: ME, uploader_name: 'Ana', pull_id: 'p1' }),
    cloudRec('c5', { user_id: ME, uploader_name: 'Ana', guild_id: 12, pull_id: 'p5' }),
    cloudRec('c7', { guild_id: 13, pull_id: 'p7' }),
  ];
  const locals = () => [local('l1', { cloud_record_id: 'c1' }), local('l2', { started_at: T0 - 3_600_000 })];

  it.each([
    ['all', false, [], ['l1', 'l2', 'c5', 'c7']],
    ['me', false, [], ['l1', 'l2', 'c5']],
    ['pconly', false, [], ['l2']],
    ['cloudonly', false, [], ['c5']],
    [12, false, [], ['l1', 'c5']],
    [13, false, [], ['c7']],
    [13, true, [], []],
    // a hidden guild leaves "all" but keeps its own scope
    ['all', false, [13], ['l1', 'l2', 'c5']],
    [13, false, [13], ['c7']],
  ])('scope %s (mine only %s, hidden %j) shows %j', async (scope, mine, hidden, want) => {
    const { store } = signedIn(locals(), cloudList());
    await store.fetchRecordings();
    store.setGuildsHidden(hidden as number[], true);
    store.setGuildMineOnly(mine as boolean);
    store.setScope(scope as never);
    expect(ids(store.filteredRuns)).toEqual(want);
  });

  it('counts the scopes over the category', async () => {
    const { store } = signedIn(locals(), cloudList());
    await store.fetchRecordings();
    const c = store.scopeCounts;
    expect([c.all, c.me, c.pconly, c.cloudonly, c.guilds.get(12), c.guilds.get(13)]).toEqual([4, 3, 1, 1, 2, 1]);
    store.setGuildMineOnly(true);
    expect(store.scopeCounts.guilds.get(13)).toBeUndefined();
  });

  it('signed out, a guild or cloud-only scope shows everything, and only local entries remain', async () => {
    const { store, session } = signedIn(locals(), cloudList());
    await store.fetchRecordings();
    store.setScope('cloudonly');
    session.authState = 'idle';
    expect(store.effectiveScope).toBe('all');
    expect(ids(store.filteredRuns)).toEqual(['l1', 'l2']);
    store.setScope(99);
    session.authState = 'ok';
    expect(store.effectiveScope).toBe('all');
  });

  it('selects a cloud recording by its id: its entry, else the entry holding it as a perspective', async () => {
    const { store } = signedIn([local('l1', { cloud_record_id: 'c1' })], [cloudRec('c1', { user_id: ME, pull_id: 'p1' }), cloudRec('c9', { pull_id: 'p1' })]);
    await store.fetchRecordings();
    expect(store.selectByCloudId('c1')).toBe(true);
    expect([store.selectedId, store.pendingPerspectiveId]).toEqual(['l1', null]);
    store.select('');
    expect(store.selectByCloudId('c9')).toBe(true);
    expect([store.selectedId, store.pendingPerspectiveId]).toEqual(['l1', 'c9']);
    expect(store.selectByCloudId('nope')).toBe(false);
  });

  it('deletes 12 cloud copies in batches of 5, 5 and 2, unlinking them first and counting what the service refused', async () => {
    const cloud = Array.from({ length: 12 }, (_, i) => cloudRec(`c${i + 1}`, { user_id: ME }));
    const batches: string[][] = [];
    const { store } = signedIn([local('l1', { cloud_record_id: 'c1' })], cloud, {
      cloud_bulk_delete_recordings: (a) => {
        const list = a.cloudIds as string[];
        batches.push(list);
        if (batches.length === 2) throw { kind: 'network', code: null, message: 'offline' };
        return { deleted: list.filter((id) => id !== 'c12'), failed: list.includes('c12') ? [{ id: 'c12', error: 'forbidden' }] : [] };
      },
      cloud_clear_stale_ids: () => null,
      cloud_get_me: () => ({ id: ME, name: 'Ana', guilds: [] }),
    });
    await store.fetchRecordings();
    const progress: [number, number][] = [];
    const res = await store.deleteRuns([], 'cloud', cloud.map((r) => r.id), (d, n) => progress.push([d, n]));
    expect(batches.map((b) => b.length)).toEqual([5, 5, 2]);
    expect(res).toEqual({ deleted: 6, failed: 6, freedBytes: 0, kept: [] });
    expect(progress).toEqual([
      [0, 12],
      [5, 12],
      [10, 12],
      [12, 12],
    ]);
  });

  it('"local only" keeps the cloud copy; the cloud ids it may delete are only those the user may delete', async () => {
    const { store, bridge } = signedIn(
      [local('l1', { cloud_record_id: 'c1' })],
      [cloudRec('c1', { user_id: ME, pull_id: 'p1' }), cloudRec('c9', { pull_id: 'p1', permissions: { delete: false } })],
      { delete_local_recording: () => null },
    );
    await store.fetchRecordings();
    const run = store.runs[0];
    expect(store.deletableCloudIds(run)).toEqual(['c1']);
    await store.deleteRuns([run], 'local', store.deletableCloudIds(run));
    expect(bridge.named('cloud_bulk_delete_recordings')).toHaveLength(0);
    expect(bridge.named('delete_local_recording').map((c) => c.args.id)).toEqual(['l1']);
  });

  it('counts clips: of the cloud record and local ones not uploaded, and other clips of the pull', async () => {
    const { store } = signedIn(
      [
        local('l1', { cloud_record_id: 'c1' }),
        local('k1', { content_type: 'clip', source_recording_id: 'l1' }),
        local('k2', { content_type: 'clip', source_recording_id: 'l1', cloud_record_id: 'ck2' }),
      ],
      [
        cloudRec('c1', { user_id: ME, pull_id: 'p1', clip_ids: ['ck2'] }),
        cloudRec('ck2', { user_id: ME, pull_id: 'p1', content_type: 'clip' }),
        cloudRec('ck3', { pull_id: 'p1', content_type: 'clip' }),
      ],
    );
    await store.fetchRecordings();
    expect(store.clipInfoForIds('l1', 'c1')).toEqual({ direct: 2, pullOther: 1 });
    expect(store.clipInfoForIds('l1', null)).toEqual({ direct: 2, pullOther: 0 });
    expect(store.clipRunsFor('l1', 'c1').map((r) => r.id).sort()).toEqual(['ck3', 'k1', 'k2']);
  });
});
