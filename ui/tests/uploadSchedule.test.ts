import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { autoUploadTarget, raidConfigKey, type AutoUploadSettings } from '../src/features/uploads/autoUpload';
import { checkUploadRules } from '../src/features/uploads/uploadRules';
import { isWindowActive, parseClock, quietEndTime, clockText, type QuietWindow } from '../src/features/uploads/schedule';
import { useSessionStore } from '../src/stores/session';
import { useUploadQueueStore } from '../src/features/uploads/uploadQueue';
import { setLanguage } from '../src/i18n';
import { fakeBridge } from './support/fakeBridge';

const win = (start: string, end: string, days: number[] = []): QuietWindow => ({ label: '', start, end, days });
// 2026-03-13 is a Friday.
const at = (day: number, h: number, m = 0) => new Date(2026, 2, day, h, m, 0);

describe('quiet windows', () => {
  it.each([
    ['Friday 23:00', at(13, 23), true],
    ['Saturday 05:59', at(14, 5, 59), true],
    ['Saturday 23:00', at(14, 23), false],
    ['Friday 21:59', at(13, 21, 59), false],
    ['Thursday 05:00', at(12, 5), false],
  ])('22:00-06:00 on Fridays at %s: %s', (_n, now, active) => {
    expect(isWindowActive(win('22:00', '06:00', [4]), now)).toBe(active);
  });

  it.each(['24:00', '7:5', ' 7:05x', ''])('a start of %j never applies', (start) => {
    expect(parseClock(start)).toBeNull();
    expect(isWindowActive(win(start, '23:00'), at(13, 12))).toBe(false);
  });

  it('equal start and end never apply; a day above 6 never matches', () => {
    expect(isWindowActive(win('10:00', '10:00'), at(13, 10))).toBe(false);
    expect(isWindowActive(win('00:00', '23:59', [7, 9]), at(13, 12))).toBe(false);
  });

  it('the end follows back-to-back windows', () => {
    const windows = [win('19:00', '23:00'), win('23:00', '01:00')];
    expect(clockText(quietEndTime(windows, at(13, 20)) as Date)).toBe('01:00');
    expect(quietEndTime(windows, at(13, 12))).toBeNull();
    expect(clockText(quietEndTime([win('22:00', '06:00', [4])], at(13, 23)) as Date)).toBe('06:00');
  });
});

const settings = (over: Partial<AutoUploadSettings> = {}): AutoUploadSettings => {
  const rule = { enabled: true, guild_id: null, kills: true, wipes: true };
  return {
    auto_upload_raid: true,
    auto_upload_raid_config: { lfr: rule, normal: rule, heroic: { ...rule, guild_id: 5, wipes: false }, mythic: rule, classic: { ...rule, enabled: false } },
    auto_upload_mplus: true,
    auto_upload_mplus_min_level: 10,
    auto_upload_mplus_timed_only: true,
    auto_upload_mplus_guild_id: 8,
    auto_upload_pvp: false,
    auto_upload_pvp_guild_id: null,
    auto_upload_min_duration_secs: 30,
    ...over,
  };
};

describe('automatic-upload rules', () => {
  const rec = { id: 'r', title: 't', duration_secs: 300 };
  it.each([
    ['a heroic kill goes to the rule guild', { ...rec, success: true }, { content_type: 'raid', difficulty: 'heroic' }, { guildId: 5 }],
    ['a heroic wipe is not queued', { ...rec, success: false }, { content_type: 'raid', difficulty: 'heroic' }, null],
    ['a short pull is not queued', { ...rec, success: true, duration_secs: 20 }, { content_type: 'raid', difficulty: 'mythic' }, null],
    ['a classic raid follows the disabled classic rule', { ...rec, success: true }, { content_type: 'raid', game_version: 'classic', difficulty: '25' }, null],
    ['a timed +12 goes to the key guild', { ...rec, timed: true }, { content_type: 'mplus', key_level: 12 }, { guildId: 8 }],
    ['a depleted +12 is not queued', { ...rec, timed: false }, { content_type: 'mplus', key_level: 12 }, null],
    ['a timed +9 is below the level', { ...rec, timed: true }, { content_type: 'mplus', key_level: 9 }, null],
    ['arena is off', { ...rec, success: true }, { content_type: 'arena' }, null],
  ])('%s', (_n, r, activity, target) => {
    expect(autoUploadTarget(r, activity, settings())).toEqual(target);
  });
  it('raid entries by version and difficulty', () => {
    expect(raidConfigKey({ content_type: 'raid', difficulty: 'Mythic' })).toBe('mythic');
    expect(raidConfigKey({ content_type: 'raid', game_version: 'classic_era', difficulty: '40' })).toBe('classic');
    expect(raidConfigKey({ content_type: 'raid', game_version: 'retail', difficulty: '25' })).toBeNull();
    expect(raidConfigKey({ content_type: 'mplus' })).toBeNull();
  });
});

// The persistence commands of an empty queue, every save recorded.
const saves: unknown[][] = [];
const persisted = {
  cloud_queue_owner: () => null,
  cloud_set_queue_owner: () => null,
  cloud_resumable_uploads: () => [],
  cloud_queue_load: () => [],
  cloud_queue_save: (a: Record<string, unknown>) => (saves.push(a.items as unknown[]), null),
  list_recording_index: () => [],
};

describe('the upload queue under quiet hours', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
    useSessionStore().authState = 'ok';
  });
  afterEach(() => vi.useRealTimers());

  const quiet = { upload_quiet_enabled: true, upload_quiet_windows: [{ label: '', start: '19:00', end: '23:30', days: [] }] };

  it('holds an automatic upload until the window ends, leaves a manual one alone', async () => {
    vi.setSystemTime(at(13, 20));
    const uploads: string[] = [];
    fakeBridge({
      ...persisted,
      get_settings: () => quiet,
      cloud_upload: (a) => {
        uploads.push(String(a.id));
        return { outcome: 'processing', record_id: `c-${a.id}` };
      },
    });
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    expect(q.quietActive).toBe(true);
    expect(q.quietUntil).toBe('23:30');
    q.enqueueAuto([{ id: 'auto-1', title: 'Pull 1', guildId: 5 }]);
    q.enqueue('manual-1', 'Pull 2');
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue.find((e) => e.id === 'auto-1')?.status).toBe('held');
    expect(uploads).toEqual(['manual-1']);

    // Half past eleven: the next 30 s check releases it.
    vi.setSystemTime(at(13, 23, 30));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(q.quietActive).toBe(false);
    expect(uploads).toEqual(['manual-1', 'auto-1']);
    expect(q.queue.find((e) => e.id === 'auto-1')?.status).toBe('finalizing');
  });

  it('pauses a running automatic upload when the window opens and resumes it after', async () => {
    vi.setSystemTime(at(13, 18, 59));
    let release: ((v: unknown) => void) | null = null;
    const calls: string[] = [];
    fakeBridge({
      ...persisted,
      get_settings: () => quiet,
      cloud_upload: (a) => {
        calls.push(`upload ${a.id}`);
        if (calls.length === 1) return new Promise((r) => (release = r));
        return { outcome: 'processing', record_id: 'c-1' };
      },
      cloud_pause_upload: (a) => {
        calls.push(`pause ${a.id}`);
        release?.({ outcome: 'paused', upload_id: 'up-1', reason: 'user', uploaded_bytes: 10 });
        return null;
      },
    });
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    q.enqueueAuto([{ id: 'a', title: 'A', guildId: null }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].status).toBe('preparing');

    vi.setSystemTime(at(13, 19, 0));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toEqual(['upload a', 'pause a']);
    expect(q.queue[0].status).toBe('paused');
    expect(q.queue[0].uploadId).toBe('up-1');

    vi.setSystemTime(at(13, 23, 40));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toEqual(['upload a', 'pause a', 'upload a']);
    expect(q.queue[0].status).toBe('finalizing');
  });

  it('starts held uploads at once as manual ones', async () => {
    vi.setSystemTime(at(13, 20));
    const uploads: string[] = [];
    fakeBridge({ ...persisted, get_settings: () => quiet, cloud_upload: (a) => (uploads.push(String(a.id)), { outcome: 'processing', record_id: 'c' }) });
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    await q.enqueueAuto([{ id: 'x', title: 'X', guildId: null }]);
    q.startScheduledNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(uploads).toEqual(['x']);
    expect(q.queue[0].auto).toBe(false);
  });
});

describe('the upload queue across a restart', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
    saves.length = 0;
  });
  afterEach(() => vi.useRealTimers());

  it('restores the unfinished uploads and the stored entries, then saves them back', async () => {
    vi.setSystemTime(at(13, 20));
    const stored = (id: string, over: Record<string, unknown> = {}) => ({
      id, title: id, guild_id: 3, status: 'queued', held_reason: null, held_details: null, upload_id: null, auto: false, error: null, ...over,
    });
    fakeBridge({
      ...persisted,
      get_settings: () => ({ upload_quiet_enabled: true, upload_quiet_windows: [{ label: '', start: '19:00', end: '23:00', days: [] }] }),
      cloud_resumable_uploads: () => [{ id: 'p', title: 'Paused', upload_id: 'up-9', record_id: 'up-9', offset: 50, total: 200 }],
      cloud_queue_load: () => [
        stored('p', { status: 'held', held_reason: 'schedule', auto: true, upload_id: 'up-9' }),
        stored('h', { status: 'held', held_reason: 'user' }),
        stored('gone'),
        stored('linked', { upload_id: 'up-1' }),
      ],
      list_recording_index: () => [
        { id: 'p', file_path: '/v/p.mp4', cloud_record_id: 'up-9' },
        { id: 'h', file_path: '/v/h.mp4' },
        { id: 'linked', file_path: '/v/l.mp4', cloud_record_id: 'rec-other' },
      ],
    });
    useSessionStore().authState = 'idle';
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    expect(q.queue.map((e) => [e.id, e.status, e.pct])).toEqual([
      ['p', 'paused', 25],
      ['h', 'held', 0],
    ]);
    await vi.advanceTimersByTimeAsync(500);
    // The paused entry held back by the quiet hours is stored as held for the schedule.
    expect(saves.at(-1)).toEqual([
      stored('p', { title: 'Paused', guild_id: null, status: 'held', held_reason: 'schedule', auto: true, upload_id: 'up-9' }),
      stored('h', { status: 'held', held_reason: 'user' }),
    ]);
  });
});

describe('finished pulls queued by the automatic-upload settings', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    useSessionStore().authState = 'ok';
  });

  it('queues a pull that finished after the first load, by the rule of its difficulty', async () => {
    const pull = (id: string, over: Record<string, unknown> = {}) => ({
      id,
      content_type: 'raid',
      title: `Pull ${id}`,
      started_at: 1_700_000_000_000,
      ended_at: 1_700_000_300_000,
      duration_secs: 300,
      success: true,
      file_path: `/v/${id}.mp4`,
      ...over,
    });
    let index: unknown[] = [pull('old')];
    const uploads: unknown[] = [];
    const cfg = { ...settings(), region: 'eu' };
    fakeBridge({
      ...persisted,
      list_recording_index: () => index,
      get_identity: () => null,
      get_settings: () => cfg,
      get_recording: (a) => index.find((r) => (r as { id: string }).id === a.id),
      cloud_upload_activities: (a) =>
        Object.fromEntries((a.ids as string[]).map((id) => [id, { content_type: 'raid', difficulty: id === 'wipe' ? 'heroic' : 'mythic' }])),
      cloud_upload: (a) => (uploads.push(a), { outcome: 'processing', record_id: `c-${a.id}` }),
    });
    const { useLibraryStore } = await import('../src/stores/library');
    const library = useLibraryStore();
    await library.fetchRecordings();
    // The first load queues nothing, not even a pull that qualifies.
    await new Promise((r) => setTimeout(r, 0));
    expect(uploads).toEqual([]);

    index = [pull('old'), pull('new'), pull('wipe', { success: false }), pull('open', { ended_at: null }), pull('short', { duration_secs: 10 })];
    await library.fetchRecordings();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(uploads).toEqual([{ id: 'new', guildId: null }]);
    expect(useUploadQueueStore().queue.map((e) => [e.id, e.auto])).toEqual([['new', true]]);
  });
});

describe('what a failed upload leaves', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
    setLanguage('en');
    useSessionStore().authState = 'ok';
  });
  afterEach(() => vi.useRealTimers());

  const api = (code: string, extra: Record<string, unknown> = {}) => ({ kind: 'api', code, status: 400, message: code, details: null, request_id: null, ...extra });
  it.each([
    ['quota', api('quota_exceeded', { details: { scope: 'user', needed_bytes: 5 } }), 'held', undefined],
    ['a size mismatch', api('size_mismatch'), 'error', 'The file did not arrive complete, please upload it again'],
    ['a local failure', { kind: 'local', code: null, message: 'video file: gone' }, 'error', 'Upload failed on this PC, the file or the database could not be read'],
    ['anything else', api('validation_failed'), 'error', 'Upload failed'],
    ['a network failure', { kind: 'network', code: null, message: 'reset' }, 'queued', undefined],
  ])('%s', async (_n, error, status, text) => {
    fakeBridge({ ...persisted, cloud_upload: () => Promise.reject(error) });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].status).toBe(status);
    expect(q.queue[0].error).toBe(text);
  });

  it('an expired session starts over once, then fails', async () => {
    let calls = 0;
    fakeBridge({ ...persisted, cloud_upload: () => (calls++, Promise.reject(api('upload_expired'))) });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(2);
    expect(q.queue[0].status).toBe('error');
    expect(q.queue[0].error).toBe('Cannot resume, please restart');
  });

  it('a server error is retried after the back-off once, then fails with its request id', async () => {
    let calls = 0;
    fakeBridge({ ...persisted, cloud_upload: () => (calls++, Promise.reject(api('server_error', { request_id: 'req-7' }))) });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    expect([calls, q.queue[0].status]).toEqual([1, 'queued']);
    await vi.advanceTimersByTimeAsync(15_000);
    expect([calls, q.queue[0].status, q.queue[0].error]).toEqual([2, 'error', 'Server error during upload (request ID req-7)']);
  });

  // Walks the waits given: for each, the cloud_upload calls one ms before it
  // ends and at its end.
  function attemptsAfter(waits: number[]) {
    const seen: [number, number][] = [];
    let calls = 0;
    return {
      count: () => calls,
      upload: () => calls++,
      async walk() {
        for (const w of waits) {
          const before = calls;
          await vi.advanceTimersByTimeAsync(w - 1);
          const early = calls - before;
          await vi.advanceTimersByTimeAsync(1);
          seen.push([early, calls - before]);
        }
        return seen;
      },
    };
  }

  it('a network failure is retried after a back-off that doubles from 15 s up to 10 minutes', async () => {
    const waits = [15_000, 30_000, 60_000, 120_000, 240_000, 480_000, 600_000, 600_000];
    const a = attemptsAfter(waits);
    fakeBridge({ ...persisted, cloud_upload: () => (a.upload(), Promise.reject({ kind: 'network', code: null, message: 'reset' })) });
    useUploadQueueStore().enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    expect(a.count()).toBe(1);
    expect(await a.walk()).toEqual(waits.map(() => [0, 1]));
  });

  it('a rate-limited upload waits the retry_after_s the service names, else the back-off', async () => {
    const answers = [{ retry_after_s: 42 }, { retry_after_s: 0 }, null, { retry_after_s: 'soon' }];
    const waits = [42_000, 30_000, 60_000, 120_000];
    const a = attemptsAfter(waits);
    fakeBridge({
      ...persisted,
      cloud_upload: () => {
        const details = answers[a.count()];
        a.upload();
        return details === undefined ? new Promise(() => {}) : Promise.reject(api('rate_limited', { details }));
      },
    });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].status).toBe('queued');
    expect(await a.walk()).toEqual(waits.map(() => [0, 1]));
  });

  it('an upload that got through starts the back-off over', async () => {
    let calls = 0;
    const network = { kind: 'network', code: null, message: 'reset' };
    fakeBridge({
      ...persisted,
      cloud_upload: () => {
        calls++;
        if (calls === 3) return { outcome: 'paused', reason: 'user', upload_id: 'u' };
        return Promise.reject(network);
      },
    });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(15_000 + 30_000);
    expect([calls, q.queue[0].status]).toEqual([3, 'paused']);
    q.resumeUpload('r');
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(4);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(calls).toBe(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(5);
  });

  it('cancelling the running upload removes it and cancels it in the back end', async () => {
    let answer: ((v: unknown) => void) | null = null;
    const bridge = fakeBridge({
      ...persisted,
      cloud_upload: () => new Promise((r) => (answer = r)),
      cloud_cancel: () => (answer?.({ outcome: 'cancelled' }), true),
    });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    q.enqueue('s', 'S');
    await vi.advanceTimersByTimeAsync(0);
    await q.cancel('r');
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.named('cloud_cancel').map((c) => c.args.id)).toEqual(['r']);
    expect(q.queue.map((e) => e.id)).toEqual(['s']);
    expect(bridge.named('cloud_upload').map((c) => c.args.id)).toEqual(['r', 's']);
  });
});

describe('processing on the service', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
    setLanguage('en');
    useSessionStore().authState = 'ok';
  });
  afterEach(() => vi.useRealTimers());

  it('a finalizing upload is polled every 30 s until ready, and leaves the list 5 s later', async () => {
    let status = 'processing';
    fakeBridge({
      ...persisted,
      cloud_upload: () => ({ outcome: 'processing', record_id: 'c-1' }),
      cloud_recording_detail: () => ({ status }),
    });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(q.queue[0].status).toBe('finalizing');
    status = 'ready';
    await vi.advanceTimersByTimeAsync(30_000);
    expect(q.queue[0].status).toBe('done');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(q.queue).toEqual([]);
  });

  it('a failure reported before the upload answered is applied when it does', async () => {
    let answer: ((v: unknown) => void) | null = null;
    fakeBridge({ ...persisted, cloud_upload: () => new Promise((r) => (answer = r)) });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    q.onRecordProcessed('c-2', 'failed', 'object_missing');
    answer?.({ outcome: 'processing', record_id: 'c-2' });
    await vi.advanceTimersByTimeAsync(0);
    expect([q.queue[0].status, q.queue[0].error]).toEqual(['error', 'Parts of the file are missing on the server']);
  });
});

const raid = (difficulty: string, game_version = 'retail') => ({ content_type: 'raid', difficulty, game_version });

describe('a guild rules check', () => {
  it.each([
    ['mythic against heroic only', { guild: { default: { raid: { difficulties: ['heroic'] } } } }, raid('mythic'), 'difficulty'],
    ['mythic against 10h only (no retail difficulty listed)', { guild: { default: { raid: { difficulties: ['10h'] } } } }, raid('mythic'), null],
    ['a member rule that allows raids wins', { guild: { default: { raid: { allowed: false } } }, member: { default: {} } }, raid('mythic'), null],
    ['a member rule that forbids PvP', { guild: { default: {} }, member: { default: { pvp: { allowed: false } } } }, { content_type: 'arena' }, 'not_allowed'],
    ['a +12 below 15', { guild: { default: { mplus: { min_key_level: 15 } } } }, { content_type: 'mplus', key_level: 12 }, 'key_level'],
    ['a key without level', { guild: { default: { mplus: { min_key_level: 15 } } } }, { content_type: 'mplus' }, null],
    ['a bracket not listed', { guild: { versions: { retail: { pvp: { brackets: ['Solo_Shuffle'] } } } } }, { content_type: 'arena', pvp_bracket: 'arena' }, 'bracket'],
    ['no rules at all', {}, raid('mythic'), null],
  ])('%s', (_n, rules, activity, reason) => {
    expect(checkUploadRules(rules, activity)?.reason ?? null).toBe(reason);
  });
  it('names who refused, where and what', () => {
    expect(checkUploadRules({ member: { versions: { retail: { raid: { difficulties: ['normal'] } } } } }, raid('Heroic'))).toEqual({
      scope: 'member',
      game_version: 'retail',
      source: 'version',
      activity: 'raid:heroic',
      reason: 'difficulty',
    });
  });
});

describe('automatic uploads against the guild rules', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
    useSessionStore().authState = 'ok';
  });
  afterEach(() => vi.useRealTimers());

  it('a refused recording is blocked, not queued; one of a left guild is dropped', async () => {
    useSessionStore().user = { id: 7, name: 'Ana', guilds: [{ id: 5, name: 'G' }] };
    const uploads: unknown[] = [];
    fakeBridge({
      ...persisted,
      cloud_guild_upload_rules: () => ({ guild: { default: { raid: { difficulties: ['heroic'] } } }, member: null }),
      cloud_upload_activities: (a) => Object.fromEntries((a.ids as string[]).map((id) => [id, raid(id === 'ok' ? 'heroic' : 'mythic')])),
      cloud_upload: (a) => (uploads.push(a.id), { outcome: 'processing', record_id: 'c' }),
    });
    const q = useUploadQueueStore();
    await q.enqueueAuto([
      { id: 'ok', title: 'A', guildId: 5 },
      { id: 'no', title: 'B', guildId: 5 },
      { id: 'left', title: 'C', guildId: 9 },
    ]);
    await vi.advanceTimersByTimeAsync(0);
    expect(uploads).toEqual(['ok']);
    expect([...q.ruleBlocked.keys()]).toEqual(['no']);
    expect(q.queue.map((e) => e.id)).toEqual(['ok']);
    // Queued by hand it leaves the blocked list.
    q.enqueue('no', 'B', 5);
    expect(q.ruleBlocked.size).toBe(0);
  });
});

describe('the queue of another account', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
    saves.length = 0;
  });
  afterEach(() => vi.useRealTimers());

  it('is held for the user to release when someone else signs in', async () => {
    const uploads: unknown[] = [];
    const bridge = fakeBridge({
      ...persisted,
      get_settings: () => ({}),
      cloud_queue_owner: () => 7,
      cloud_queue_load: () => [
        { id: 'q', title: 'Q', guild_id: null, status: 'queued', held_reason: null, held_details: null, upload_id: null, auto: true, error: null },
      ],
      list_recording_index: () => [{ id: 'q', file_path: '/v/q.mp4' }],
      cloud_upload: (a) => (uploads.push(a.id), { outcome: 'processing', record_id: 'c' }),
    });
    useSessionStore().user = { id: 8, name: 'Bo' };
    useSessionStore().authState = 'ok';
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    await vi.advanceTimersByTimeAsync(0);
    expect(uploads).toEqual([]);
    expect([q.queue[0].status, q.queue[0].heldReason, q.queue[0].auto]).toEqual(['held', 'user', false]);
    expect(bridge.named('cloud_set_queue_owner').map((c) => c.args.userId)).toEqual([8]);
  });
});
