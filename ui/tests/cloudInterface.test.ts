import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { povChoices, povPullCount } from '../src/features/uploads/useDownloads';
import { i18n, setLanguage } from '../src/i18n';
import { setRaidRow, showClassicRow, summaryVersions, targetGuildIds } from '../src/features/uploads/autoUploadEdit';
import { allDaysValid, newCleanupRule, parseGuildColor, rulesDiffer, validDays } from '../src/lib/guildCleanup';
import { allowsNothing, ruleSummaryRows, summarizeRule } from '../src/lib/ruleSummary';
import { shareable } from '../src/lib/share';
import { eveningTarget, passes, presetSelection, targetTotals } from '../src/features/uploads/uploadPicker';
import { cloudNoLogData, daysLeft, expiringSoon, quotaProposal, storageText, uploadsSortLabel } from '../src/features/uploads/uploadsTable';
import { initialVisibility, visibilityChange } from '../src/lib/visibility';
import type { Recording } from '../src/stores/cloudLibrary';
import { useSessionStore, type Account } from '../src/stores/session';
import { useToastStore } from '../src/stores/toast';
import { isActiveStatus, isPendingStatus, isTerminalStatus, useUploadQueueStore, type QueueEntry } from '../src/features/uploads/uploadQueue';
import { fakeBridge } from './support/fakeBridge';

const DAY = 86_400_000;
const NOW = Date.UTC(2026, 11, 16, 12);

describe('upload holds released by storage, plan and account changes', () => {
  const persisted = {
    cloud_queue_owner: () => 7,
    cloud_set_queue_owner: () => null,
    cloud_resumable_uploads: () => [],
    cloud_queue_load: () => [],
    cloud_queue_save: () => null,
    list_recording_index: () => [],
    get_settings: () => ({}),
  };
  let started: string[];
  beforeEach(() => {
    setLanguage('en');
    vi.useFakeTimers();
    setActivePinia(createPinia());
    started = [];
    // An upload that never answers: the test only sees which entry started.
    fakeBridge({ ...persisted, cloud_upload: (a) => (started.push(String(a.id)), new Promise(() => {})) });
  });
  afterEach(() => vi.useRealTimers());

  const held = (id: string, guildId: number | null, reason: string, details?: unknown, total = 0): QueueEntry => ({
    id,
    title: id,
    guildId,
    status: 'held',
    heldReason: reason,
    heldDetails: details,
    pct: 0,
    bytes: 0,
    total,
    speed: 0,
    auto: false,
  });
  const account = (over: Partial<Account> = {}): Account => ({
    id: 7,
    name: 'Ana',
    plan: null,
    storage: { used_bytes: 0, reserved_bytes: 0, limit_bytes: 1000 },
    guilds: [{ id: 12, name: 'Lanterns', storage: { used_bytes: 0, limit_bytes: 1000 } }],
    ...over,
  });
  async function setUp(entries: QueueEntry[], user: Account | null = null) {
    const session = useSessionStore();
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    q.queue.push(...entries);
    session.user = user ?? account();
    session.authState = 'ok';
    await vi.advanceTimersByTimeAsync(0);
    return q;
  }
  const statusOf = (q: ReturnType<typeof useUploadQueueStore>) => Object.fromEntries(q.queue.map((e) => [e.id, e.status]));

  it.each([
    ['free space covers the stated need', 'user', 7, { used_bytes: 100, reserved_bytes: 100, limit_bytes: 1000 }, 'preparing'],
    ['free space is short of the need', 'user', 7, { used_bytes: 500, reserved_bytes: 0, limit_bytes: 1000 }, 'held'],
    ['another user’s storage', 'user', 8, { used_bytes: 0, limit_bytes: 1000 }, 'held'],
    ['a guild’s storage does not release a personal hold', 'guild', 7, { used_bytes: 0, limit_bytes: 1000 }, 'held'],
    ['no limit', 'user', 7, { used_bytes: 10_000, limit_bytes: null }, 'preparing'],
  ])('a personal quota hold needing 600 bytes: %s', async (_n, scope, id, storage, status) => {
    // Starts with a full account so that the sign-in itself releases nothing.
    const q = await setUp([held('p', null, 'quota', { scope: 'user', needed_bytes: 600 })], account({ storage: { used_bytes: 1000, limit_bytes: 1000 }, guilds: [] }));
    q.onStorageChanged(scope, id, storage);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].status).toBe(status);
    // A released entry is the next to upload.
    expect(started).toEqual(status === 'preparing' ? ['p'] : []);
  });

  it('a guild hold without details waits for its own guild and its total size', async () => {
    const full = { used_bytes: 1000, limit_bytes: 1000 };
    const q = await setUp([held('g', 12, 'quota', undefined, 300), held('h', 13, 'quota', { needed_bytes: 0 }, 300)], account({ storage: full, guilds: [{ id: 12, name: 'L', storage: full }, { id: 13, name: 'N', storage: full }] }));
    q.onStorageChanged('guild', 12, { used_bytes: 800, limit_bytes: 1000 });
    expect(statusOf(q)).toEqual({ g: 'held', h: 'held' });
    q.onStorageChanged('guild', 12, { used_bytes: 700, limit_bytes: 1000 });
    expect(statusOf(q)).toEqual({ g: 'queued', h: 'held' });
  });

  it('a plan releases billing holds and starts the worker; without a plan they stay', async () => {
    const full = { used_bytes: 1000, limit_bytes: 1000 };
    const q = await setUp([held('b1', null, 'billing'), held('b2', 12, 'billing'), held('u', null, 'user')], account({ storage: full, guilds: [{ id: 12, name: 'L', storage: full }] }));
    q.onPlanChanged('user', 7, false, full);
    expect(statusOf(q)).toEqual({ b1: 'held', b2: 'held', u: 'held' });
    q.onPlanChanged('user', 7, true, full);
    await vi.advanceTimersByTimeAsync(0);
    expect(statusOf(q)).toMatchObject({ b2: 'queued', u: 'held' });
    expect(started).toEqual(['b1']);
  });

  it.each([
    ['a plan', { plan: { name: 'Pro' } }, 'preparing'],
    ['an entitlement without an end', { entitlement: { ends_at: null } }, 'preparing'],
    ['an entitlement ending tomorrow', { entitlement: { ends_at: new Date(Date.now() + DAY).toISOString() } }, 'preparing'],
    ['an entitlement that ended', { entitlement: { ends_at: '2020-01-01T00:00:00Z' } }, 'held'],
    ['neither', {}, 'held'],
  ])('a new account record with %s: billing hold %s', async (_n, over, status) => {
    const q = await setUp([held('b', null, 'billing')], account());
    useSessionStore().user = account(over as Partial<Account>);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].status).toBe(status);
  });

  it('a new account record drops uploads into guilds the user left, except the running one', async () => {
    const q = await setUp([held('keep', 12, 'user'), held('gone', 13, 'user'), { ...held('mine', null, 'user') }]);
    q.queue.push({ ...held('running', 13, 'user'), status: 'uploading' });
    useSessionStore().user = account();
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue.map((e) => e.id)).toEqual(['keep', 'mine', 'running']);
    expect(useToastStore().toasts.map((x) => x.message)).toEqual(['1 upload(s) removed: you are no longer in the target guild.']);
  });

  it('status classes; an unknown status is a programming error', () => {
    expect(['queued', 'held', 'preparing', 'finalizing', 'paused', 'done'].map((s) => [isActiveStatus(s as never), isPendingStatus(s as never), isTerminalStatus(s as never)])).toEqual([
      [false, true, false],
      [false, true, false],
      [true, true, false],
      [true, true, false],
      [false, false, false],
      [false, false, true],
    ]);
    expect(() => isTerminalStatus('lost' as never)).toThrow('unhandled upload status: lost');
    expect(() => isPendingStatus('lost' as never)).toThrow('unhandled upload status: lost');
  });
});

describe('share and visibility', () => {
  const running = new Date(NOW + 3 * DAY).toISOString();
  it.each([
    ['public', { is_public: true }, { mode: 'public', duration: 7, analysis: false }],
    ['a running timed share', { shared_until: running, analysis_public: true }, { mode: 'timed', duration: 'keep', analysis: true }],
    ['an ended timed share', { shared_until: new Date(NOW - DAY).toISOString() }, { mode: 'private', duration: 7, analysis: false }],
  ])('opens %s as it is', (_n, rec, state) => {
    expect(initialVisibility(rec, NOW)).toEqual(state);
  });

  it.each([
    ['a running share made guild-only sends 0 days', { shared_until: running, guild_id: 12 }, { mode: 'private', duration: 'keep', analysis: false }, { isPublic: false, guildId: 12, shareDays: 0 }],
    ['keeping the running share sends no days', { shared_until: running }, { mode: 'timed', duration: 'keep', analysis: false }, { isPublic: false, guildId: null }],
    ['a new duration', {}, { mode: 'timed', duration: 30, analysis: true }, { isPublic: false, guildId: null, shareDays: 30, analysisPublic: true }],
    ['public with the analysis unchanged', { analysis_public: true }, { mode: 'public', duration: 7, analysis: true }, { isPublic: true, guildId: null }],
  ] as const)('%s', (_n, rec, state, change) => {
    expect(visibilityChange(rec, { ...state }, NOW)).toEqual(change);
  });

  it.each([
    [{ permissions: { share: false }, is_public: true, user_id: 7 }, false],
    [{ permissions: { share: true }, user_id: 9 }, true],
    [{ permissions: null, user_id: 7 }, true],
    [{ permissions: null, user_id: 9, is_public: true }, true],
    [{ permissions: null, user_id: 9 }, false],
  ])('a link may be handed out for %j: %s', (rec, ok) => {
    expect(shareable(rec as never, 7)).toBe(ok);
  });
});

describe('the uploads table’s chips', () => {
  const MB = 1_000_000;
  const wipe = (id: string, mb: number, result = 'wipe', status = 'ready'): Recording => ({ id, status, result, size_bytes: mb * MB });
  it('the full-storage chip needs 90 % and proposals worth 5 % of the limit', () => {
    const limit = 5000 * MB;
    expect(quotaProposal(4600 * MB, limit, [wipe('a', 100), wipe('b', 80), wipe('c', 50)])).toBeNull();
    const recs = [wipe('a', 200), wipe('b', 150), wipe('c', 100), wipe('d', 90), wipe('k', 900, 'kill'), wipe('p', 800, 'wipe', 'processing')];
    expect(quotaProposal(4600 * MB, limit, recs)).toEqual({ pct: 92, ids: ['a', 'b', 'c'], size: 450 * MB });
    expect(quotaProposal(4400 * MB, limit, recs)).toBeNull();
    expect(quotaProposal(4600 * MB, 0, recs)).toBeNull();
  });

  it('expiring recordings count whole days rounded up, at least 1', () => {
    const exp = (id: string, h: number, status = 'ready'): Recording => ({ id, status, expires_at: new Date(NOW + h * 3_600_000).toISOString() });
    expect(daysLeft(exp('x', 36).expires_at, NOW)).toBe(2);
    expect(expiringSoon([exp('a', 36), exp('b', 24 * 20), exp('c', 24 * 13), exp('d', 1, 'processing')], NOW)).toEqual({ n: 2, days: 2 });
    expect(expiringSoon([exp('a', -5)], NOW)).toEqual({ n: 1, days: 1 });
    expect(expiringSoon([exp('a', 24 * 15)], NOW)).toBeNull();
  });

  it.each([
    [3_200_000_000, 50_000_000_000, '3.2 / 50 GB'],
    [800_000_000, 50_000_000_000, '800 MB / 50 GB'],
    [800_000_000, 0, '800 MB'],
  ])('storage %d of %d reads %s', (used, limit, text) => {
    expect(storageText(used, limit)).toBe(text);
  });
});

describe('the uploads sort button', () => {
  // Every order the headers and the menu reach, with the label the button shows.
  it.each([
    ['started_at', 'desc', 'Newest'],
    ['started_at', 'asc', 'Oldest'],
    ['size_bytes', 'desc', 'Largest'],
    ['size_bytes', 'asc', 'Smallest'],
    ['title', 'asc', 'Title A-Z'],
    ['title', 'desc', 'Title Z-A'],
  ] as const)('%s %s reads "%s"', (key, dir, label) => {
    expect(i18n().global.t(uploadsSortLabel({ key, dir }))).toBe(label);
  });
});

describe('the uploads table’s no-log mark', () => {
  const rec = (content_type: string, more: Partial<Recording> = {}): Recording => ({ id: 'c1', status: 'ready', content_type, ...more });
  const member = { name: 'Ayla' };
  const withRoster: Recording = { id: 'c1', meta: { roster: [member] } };
  it.each<[string, boolean, Recording, { roster?: unknown[] | null } | null, Recording | null]>([
    ['a raid without roster or flag', true, rec('raid'), null, null],
    ['a raid whose flag is off', true, rec('raid', { advanced_combatlog_enabled: false }), null, null],
    ['a Mythic+ key without roster', true, rec('mythic_plus'), null, null],
    ['an arena match without roster', true, rec('arena'), null, null],
    ['a record of an unknown kind', true, rec('scenario'), null, null],
    ['a raid logged with Advanced Combat Logging', false, rec('raid', { advanced_combatlog_enabled: true }), null, null],
    ['a raid whose linked local recording has a roster', false, rec('raid'), { roster: [member] }, null],
    ['a raid whose cached detail has a roster', false, rec('raid'), null, withRoster],
    ['a raid whose own detail has a roster', false, rec('raid', { meta: { roster: [member] } }), null, null],
    ['a raid whose local roster and detail roster are empty', true, rec('raid'), { roster: [] }, { id: 'c1', meta: { roster: [] } }],
    ['a raid whose local roster is unknown', true, rec('raid'), { roster: null }, null],
    ['a raid whose local roster is empty but the detail has one', false, rec('raid'), { roster: [] }, withRoster],
    ['a manual recording', false, rec('manual'), null, null],
    ['a clip', false, rec('clip'), null, null],
    ['a battleground', false, rec('battleground'), null, null],
    ['a battleground by its short name', false, rec('bg'), null, null],
  ])('%s: marked %s', (_name, marked, r, local, detail) => {
    expect(cloudNoLogData(r, local, detail)).toBe(marked);
  });
});

describe('guild settings', () => {
  it.each([
    ['3fa9c0', '#3FA9C0'],
    ['#3fa9c0', '#3FA9C0'],
    [' #ABCDEF ', '#ABCDEF'],
    ['3fa', null],
    ['#3fa9c', null],
    ['3fa9cg', null],
  ])('the colour text %j gives %j', (text, color) => {
    expect(parseGuildColor(text)).toBe(color);
  });

  it('day counts are whole numbers from 1 to 3650; a rule with 0 or 4000 blocks preview and save', () => {
    expect([1, 3650, '14', 0, 4000, 1.5, '', 'x'].map(validDays)).toEqual([true, true, true, false, false, false, false, false]);
    expect(allDaysValid([newCleanupRule('wipes'), { ...newCleanupRule('all'), older_than_days: 4000 }])).toBe(false);
  });

  it('the presets, and an edit differs only in what the service keeps', () => {
    expect([newCleanupRule('wipes'), newCleanupRule('all'), newCleanupRule('custom')]).toEqual([
      { enabled: true, content: 'all', result: 'failure', older_than_days: 14 },
      { enabled: true, content: 'all', result: 'all', older_than_days: 90 },
      { enabled: true, content: 'all', result: 'all', older_than_days: 30 },
    ]);
    const stored = [{ id: 4, enabled: true, content: 'raid', result: 'all', older_than_days: 30 }] as const;
    expect(rulesDiffer([{ enabled: true, content: 'raid', result: 'all', older_than_days: '30' }], [...stored])).toBe(false);
    expect(rulesDiffer([{ ...stored[0], enabled: false }], [...stored])).toBe(true);
    expect(rulesDiffer([], [...stored])).toBe(true);
  });
});

describe('the automatic-upload rows', () => {
  const form = () => ({
    auto_upload_raid: false,
    auto_upload_raid_config: Object.fromEntries(
      ['lfr', 'normal', 'heroic', 'mythic', 'classic'].map((k) => [k, { enabled: k !== 'classic', guild_id: null as number | null, kills: true, wipes: true }]),
    ) as never,
    auto_upload_mplus_guild_id: null as number | null,
    auto_upload_pvp_guild_id: null as number | null,
    games: [] as { version: string }[],
  });
  const on = (f: ReturnType<typeof form>) => Object.entries(f.auto_upload_raid_config as Record<string, { enabled: boolean }>).filter(([, c]) => c.enabled).map(([k]) => k);

  it('switching a row on while raids are off leaves only that row on; switching the only row off turns raids off', () => {
    const f = form();
    setRaidRow(f, 'heroic', true);
    expect([f.auto_upload_raid, on(f)]).toEqual([true, ['heroic']]);
    setRaidRow(f, 'mythic', true);
    expect(on(f)).toEqual(['heroic', 'mythic']);
    setRaidRow(f, 'heroic', false);
    expect([f.auto_upload_raid, on(f)]).toEqual([true, ['mythic']]);
    setRaidRow(f, 'mythic', false);
    expect([f.auto_upload_raid, on(f)]).toEqual([false, []]);
  });

  it('the classic row shows for a classic game or while it is on; targets name each account guild once', () => {
    const f = form();
    expect(showClassicRow(f)).toBe(false);
    expect(showClassicRow({ ...f, games: [{ version: 'forever' }] })).toBe(true);
    setRaidRow(f, 'classic', true);
    expect(showClassicRow(f)).toBe(true);
    const cfg = f.auto_upload_raid_config as Record<string, { guild_id: number | null }>;
    cfg.mythic.guild_id = 13;
    cfg.lfr.guild_id = 99;
    Object.assign(f, { auto_upload_mplus_guild_id: 12, auto_upload_pvp_guild_id: 13 });
    expect(targetGuildIds(f, [12, 13])).toEqual([13, 12]);
    expect(summaryVersions([{ version: 'classic' }, { version: 'other' }, { version: 'ptr' }])).toEqual(['retail', 'ptr', 'classic']);
  });
});

describe('what a target guild accepts', () => {
  beforeEach(() => setLanguage('en'));
  it('a classic rule that allows only solo shuffle allows no PvP there', () => {
    const perms = { versions: { classic: { pvp: { allowed: true, brackets: ['solo_shuffle'] } } }, default: { raid: { allowed: false } } };
    const classic = summarizeRule(perms, 'classic');
    expect([classic.source, classic.pvp]).toEqual(['version', { allowed: false, brackets: [] }]);
    expect(summarizeRule(perms, 'retail').source).toBe('default');
  });

  it('rows name the allowed difficulties, key range and brackets', () => {
    const s = summarizeRule(
      { default: { raid: { difficulties: ['heroic', 'mythic', '10h'] }, mplus: { min_key_level: 10 }, pvp: { brackets: ['arena'] }, clip: { allowed: false } } },
      'retail',
    );
    expect(ruleSummaryRows(s, 'retail').map((r) => `${r.label}: ${r.value}${r.off ? ' (off)' : ''}`)).toEqual([
      'Raid: Heroic, Mythic',
      'Mythic+: from +10',
      'PvP: Arena',
      'Clips: not allowed (off)',
      'Other: all',
    ]);
    expect(summarizeRule({ default: { raid: { difficulties: ['lfr', 'normal', 'heroic', 'mythic'] } } }, 'retail').raid.difficulties).toEqual([]);
    const none = { raid: { allowed: false }, mplus: { allowed: false }, pvp: { allowed: false }, clip: { allowed: false }, other: { allowed: false } };
    expect(allowsNothing(summarizeRule({ default: none }, 'retail'))).toBe(true);
    expect(allowsNothing(summarizeRule({ default: { ...none, mplus: { allowed: true } } }, 'classic_era'))).toBe(true);
  });
});

describe('the perspective chooser', () => {
  it('puts the user’s own first, then sorts by character, and counts pulls', () => {
    const run = {
      perspectives: [
        { id: 'c1', character: 'Zed', cls: 'mage', src: '', isLocal: false, leadInMs: 0, isMe: false },
        { id: 'c2', character: 'Ana', cls: 'priest', src: '', isLocal: false, leadInMs: 0, isMe: true },
      ],
    };
    const recs: Recording[] = [{ id: 'c1', user_id: 9 }, { id: 'c3', user_id: 8, uploader_name: 'Bo', recorder_class: 'rogue' }, { id: 'c2', user_id: 7 }];
    const povs = povChoices(run, recs, 7);
    expect(povs.map((p) => [p.id, p.character, p.cls, p.isMe])).toEqual([
      ['c2', 'Ana', 'priest', true],
      ['c3', 'Bo', 'rogue', false],
      ['c1', 'Zed', 'mage', false],
    ]);
    expect(povPullCount([...povs.slice(0, 2), { ...povs[2], count: 3 }], new Set(['c1', 'c2']))).toBe(4);
  });
});

describe('the upload picker', () => {
  const run = (id: string, over: Record<string, unknown> = {}) =>
    ({ id, mode: 'raid', lvl: 'H', resultClass: 'wipec', startedAt: 0, cloudGuildIds: [], detail: { fileSize: 100 }, ...over }) as never;

  it('"yesterday" at 02:00 on a Thursday is Tuesday 06:00 to Wednesday 06:00', () => {
    // 2026-12-17 is a Thursday.
    const at = (d: number, h: number, m = 0) => new Date(2026, 11, d, h, m).getTime();
    const runs = [
      run('tue-05:59', { startedAt: at(15, 5, 59) }),
      run('tue-06:00', { startedAt: at(15, 6) }),
      run('wed-05:59', { startedAt: at(16, 5, 59) }),
      run('wed-21:00', { startedAt: at(16, 21) }),
      run('thu-01:00', { startedAt: at(17, 1) }),
    ];
    expect([...presetSelection(runs, 'yesterday', at(17, 2))]).toEqual(['tue-06:00', 'wed-05:59']);
    expect([...presetSelection(runs, 'week', at(17, 2))]).toHaveLength(5);
    expect([...presetSelection([run('k', { resultClass: 'killc' }), run('w')], 'kills')]).toEqual(['k']);
  });

  it.each([
    [{ kinds: ['pvp'], results: [], diffs: [] }, run('a', { mode: 'arena' }), true],
    [{ kinds: ['raid'], results: [], diffs: [] }, run('a', { mode: 'bg' }), false],
    [{ kinds: [], results: ['kill'], diffs: [] }, run('a', { resultClass: 'abrt' }), false],
    [{ kinds: [], results: ['wipe'], diffs: ['H'] }, run('a'), true],
    [{ kinds: [], results: [], diffs: ['M'] }, run('a', { mode: 'mplus', lvl: '+12' }), false],
  ] as const)('filters %j on %j: %s', (f, r, ok) => {
    expect(passes(r, { kinds: [...f.kinds], results: [...f.results], diffs: [...f.diffs] })).toBe(ok);
  });

  it('an evening goes to the chosen target, else its guild when the user is in it; totals put private last and check the space', () => {
    expect([eveningTarget(undefined, 12, [12]), eveningTarget(undefined, 99, [12]), eveningTarget(null, 12, [12]), eveningTarget(13, null, [12, 13])]).toEqual([12, null, null, 13]);
    const totals = targetTotals(
      [
        { guildId: null, bytes: 900 },
        { guildId: 12, bytes: 100 },
        { guildId: 13, bytes: 300 },
        { guildId: 13, bytes: 300 },
      ],
      (g) => (g === 13 ? 500 : null),
    );
    expect(totals.map((x) => [x.guildId, x.pulls, x.bytes, x.fits])).toEqual([
      [13, 2, 600, false],
      [12, 1, 100, true],
      [null, 1, 900, true],
    ]);
  });
});
