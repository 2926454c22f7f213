// The upload queue's rules on a virtual clock: speed and time left from the
// progress events, each failure's outcome and text, cancelling in each state.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onLocalLibraryStale } from '../src/api/hooks';
import { setBridge, type Bridge, type EventHandler } from '../src/bridge';
import { setLanguage } from '../src/i18n';
import { useSessionStore, type Account } from '../src/stores/session';
import { useToastStore } from '../src/stores/toast';
import { useUploadQueueStore } from '../src/features/uploads/uploadQueue';

type Handler = (args: Record<string, unknown>) => unknown;
const MB = 1024 * 1024;

// A bridge that answers commands from a table and lets the test send events.
function bridgeWith(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, EventHandler[]>();
  const base: Record<string, Handler> = {
    cloud_queue_owner: () => 7,
    cloud_set_queue_owner: () => null,
    cloud_resumable_uploads: () => [],
    cloud_queue_load: () => [],
    cloud_queue_save: () => null,
    list_recording_index: () => [],
    get_settings: () => ({}),
    cloud_get_me: () => me(),
    cloud_pending_deletes: () => [],
    cloud_server_now: () => '2026-12-15T12:00:00Z',
    cloud_list_recordings: () => ({ items: [], next_cursor: null }),
    cloud_recording_detail: () => ({ status: 'processing' }),
    cloud_delete_recording: () => null,
    cloud_cancel: () => false,
    get_storage_usage: () => ({ used_bytes: 0, cap_gb: 0 }),
    ...handlers,
  };
  const bridge: Bridge = {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const h = base[cmd];
      if (!h) throw `backend: not implemented: ${cmd}`;
      return (await h(args)) as T;
    },
    listen: async (event: string, handler: EventHandler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => {};
    },
    emit: async () => {},
    getWindow: async () => null,
    availableMonitors: async () => [],
    convertFileSrc: (p) => p,
  } as Bridge;
  setBridge(bridge);
  const send = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h({ event, payload }));
  const named = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  return { calls, named, send };
}

const me = () => ({ id: 7, name: 'Mira', guilds: [{ id: 3, name: 'Lanterns' }], storage: { used_bytes: 10, reserved_bytes: 0, limit_bytes: 10 } });
const never = () => new Promise(() => {});
const api = (code: string, extra: Record<string, unknown> = {}) => ({ kind: 'api', code, status: 400, message: code, details: null, request_id: null, ...extra });

let stale = 0;
onLocalLibraryStale(() => void stale++);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-15T12:00:00Z'));
  setLanguage('en');
  setActivePinia(createPinia());
  stale = 0;
  const session = useSessionStore();
  session.user = me() as unknown as Account;
  session.authState = 'ok';
});
afterEach(() => vi.useRealTimers());

describe('speed and time left while uploading', () => {
  it('measures the speed from confirmed bytes at most once a second, after 2 s, and only while uploading', async () => {
    const b = bridgeWith({ cloud_upload: never });
    const q = useUploadQueueStore();
    const sent: [number, Record<string, unknown>][] = [];
    q.setWhisperSink((g, p) => void sent.push([g, p]));
    q.enqueue('r', 'Pull 4', 3);
    await vi.advanceTimersByTimeAsync(0);
    const total = 100 * MB;
    // [ms after start, status, uploaded, confirmed, speed after it, pct sent to the guild or null]
    const steps: [number, string, number, number, number, number | null][] = [
      [0, 'uploading', 1 * MB, 0, 0, 1],
      [1000, 'uploading', 2 * MB, 1 * MB, 0, null],
      [2000, 'uploading', 3 * MB, 2 * MB, 1 * MB, null],
      [2500, 'uploading', 7 * MB, 6 * MB, 1 * MB, 7],
      [4000, 'uploading', 10 * MB, 8 * MB, 2 * MB, null],
      [4100, 'uploading', 12 * MB, 12 * MB, 2 * MB, 12],
      [5000, 'preparing', 12 * MB, 12 * MB, 0, null],
    ];
    let at = 0;
    for (const [t, status, uploaded, confirmed, speed, pct] of steps) {
      await vi.advanceTimersByTimeAsync(t - at);
      at = t;
      const before = sent.length;
      b.send('cloud-upload', { id: 'r', record_id: 'c-r', uploaded, confirmed, total, status });
      const e = q.queue[0];
      expect([t, e.status, e.bytes, e.pct, e.speed]).toEqual([t, status, uploaded, Math.round((uploaded / total) * 100), speed]);
      expect(sent.length > before ? sent.at(-1)?.[1].pct : null).toBe(pct);
    }
    expect(sent[0]).toEqual([3, { recording_id: 'c-r', pct: 1, bytes: 1 * MB, total_bytes: total, title: 'Pull 4', uploader_name: 'Mira' }]);
    b.send('cloud-upload', { id: 'r', record_id: 'c-r', uploaded: total, confirmed: total, total, status: 'finalizing' });
    expect([q.queue[0].status, q.queue[0].pct, q.queue[0].speed]).toEqual(['finalizing', 100, 0]);
    expect(sent.at(-1)?.[1].pct).toBe(100);
  });

  it('sends nothing for a personal upload or without a sink', async () => {
    const b = bridgeWith({ cloud_upload: never });
    const q = useUploadQueueStore();
    const sent: unknown[] = [];
    q.setWhisperSink((g, p) => void sent.push([g, p]));
    q.enqueue('mine', 'Mine', null);
    await vi.advanceTimersByTimeAsync(0);
    b.send('cloud-upload', { id: 'mine', record_id: 'c-m', uploaded: 1, confirmed: 1, total: 10, status: 'uploading' });
    q.setWhisperSink(null);
    expect(sent).toEqual([]);
    expect(q.hasUpload('c-m')).toBe(true);
    expect(q.hasUpload('c-other')).toBe(false);
  });
});

describe('each failure of an upload', () => {
  const rule = { scope: 'guild', game_version: 'retail', source: 'version', activity: 'raid:mythic', reason: 'difficulty' };
  // [name, error, guild, status or "removed", error text, toast, account re-read, session expired]
  const rows: [string, unknown, number | null, string, string | undefined, string | undefined, boolean, boolean][] = [
    ['a refusal naming the rule', api('upload_not_permitted', { details: { rule } }), 3, 'error', 'Guild rule allows no Mythic raids in Retail · Lanterns', undefined, false, false],
    ['a refusal naming the key level', api('upload_not_permitted', { details: { rule: { ...rule, activity: 'mplus', reason: 'key_level' }, key_level: 12 } }), 3, 'error', 'Guild rule allows no +12 keys in Retail · Lanterns', undefined, false, false],
    ['a refusal whose rule gives little more than its reason', api('upload_not_permitted', { details: { rule: { reason: 'difficulty', game_version: 'classic' } } }), 3, 'error', 'Guild rule allows no raids in Classic · Lanterns', undefined, false, false],
    ['a refusal without details', api('upload_not_permitted'), 3, 'error', 'The guild rules do not allow this upload', undefined, false, false],
    ['a refusal with the activity only', api('upload_not_permitted', { details: { content_type: 'mplus', key_level: 12, game_version: 'retail', difficulty: null } }), 3, 'error', 'The guild rules do not allow this upload (mplus · +12 · retail)', undefined, false, false],
    ['a guild the user left', api('not_guild_member'), 3, 'removed', undefined, '"Pull 4" removed: you are no longer in this guild.', true, false],
    ['an expired sign-in', api('unauthenticated', { status: 401 }), null, 'queued', undefined, 'Session expired, please log in again', false, true],
    ['a sign-in the back end no longer has', { kind: 'not_logged_in', code: null, message: 'not logged in' }, null, 'queued', undefined, 'Session expired, please log in again', false, true],
    ['a full storage', api('quota_exceeded', { details: { scope: 'user', needed_bytes: 5 } }), null, 'held', undefined, undefined, true, false],
    ['a suspended account', api('account_suspended'), null, 'error', 'Account suspended, uploads are not possible', undefined, false, false],
    ['an expired upload session', api('upload_expired'), null, 'preparing', undefined, 'The upload session for "Pull 4" expired, the upload starts over', false, false],
    ['something unknown', 'a plain text', null, 'error', 'Upload failed', undefined, false, false],
  ];
  it.each(rows)('%s', async (_n, error, guild, status, text, toast, reread, expired) => {
    let first = true;
    const b = bridgeWith({
      cloud_upload: () => {
        if (!first) return never();
        first = false;
        return Promise.reject(error);
      },
    });
    const q = useUploadQueueStore();
    q.enqueue('r', 'Pull 4', guild);
    await vi.advanceTimersByTimeAsync(0);
    const e = q.queue.find((x) => x.id === 'r');
    expect(e?.status ?? 'removed').toBe(status);
    expect(e?.error).toBe(text);
    expect(useToastStore().toasts.map((x) => x.message).at(-1)).toBe(toast);
    expect(b.named('cloud_get_me').length > 0).toBe(reread);
    expect(useSessionStore().authState === 'idle' && useSessionStore().expiredHint).toBe(expired);
  });
});

describe('the failure texts in German', () => {
  it.each([
    [api('upload_not_permitted', { details: { rule: { scope: 'guild', game_version: 'retail', source: 'version', activity: 'raid:heroic', reason: 'difficulty' } } }), 'error', 'Gildenregel erlaubt keine Heroisch-Raids in Retail · Lanterns', undefined],
    [api('not_guild_member'), 'removed', undefined, '„Pull 4“ entfernt: Du bist nicht mehr in dieser Gilde.'],
    [api('upload_expired'), 'preparing', undefined, 'Die Upload-Sitzung für „Pull 4“ ist abgelaufen, der Upload beginnt von vorn'],
  ])('%#', async (error, status, text, toast) => {
    setLanguage('de');
    let first = true;
    bridgeWith({ cloud_upload: () => (first ? ((first = false), Promise.reject(error)) : never()) });
    const q = useUploadQueueStore();
    q.enqueue('r', 'Pull 4', 3);
    await vi.advanceTimersByTimeAsync(0);
    const e = q.queue.find((x) => x.id === 'r');
    expect([e?.status ?? 'removed', e?.error, useToastStore().toasts.map((x) => x.message).at(-1)]).toEqual([status, text, toast]);
  });
});

describe('cancelling in each state', () => {
  // [state, how to get there, cancel aborts, cloud recordings deleted, stale notices]
  type Setup = (q: ReturnType<typeof useUploadQueueStore>, b: ReturnType<typeof bridgeWith>) => Promise<void>;
  const finalize: Setup = async (q) => {
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
  };
  const rows: [string, Record<string, Handler>, Setup, string[], string[], number][] = [
    ['queued', { cloud_upload: never }, async (q) => (useSessionStore().authState = 'idle', q.enqueue('r', 'R')), [], [], 0],
    ['held', { cloud_upload: never }, async (q) => (useSessionStore().authState = 'idle', q.enqueue('r', 'R'), q.holdUpload('r')), [], [], 0],
    ['finalizing', { cloud_upload: () => ({ outcome: 'processing', record_id: 'c-r' }) }, finalize, [], ['c-r'], 1],
    [
      'failed on the service',
      { cloud_upload: () => ({ outcome: 'processing', record_id: 'c-r' }) },
      async (q, b) => (await finalize(q, b), q.onRecordProcessed('c-r', 'failed', 'finalize_failed')),
      [],
      ['c-r'],
      1,
    ],
    [
      'paused with an unfinished upload',
      { cloud_upload: never, cloud_resumable_uploads: () => [{ id: 'r', title: 'R', upload_id: 'u1', record_id: 'c-r', offset: 5, total: 10 }], cloud_cancel: () => true },
      async (q) => q.initUploadScheduler(),
      ['r'],
      [],
      1,
    ],
  ];
  it.each(rows)('%s', async (_n, handlers, setup, aborted, deleted, notices) => {
    const b = bridgeWith(handlers);
    const q = useUploadQueueStore();
    await setup(q, b);
    stale = 0;
    await q.cancel('r');
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue).toEqual([]);
    expect(b.named('cloud_cancel').map((c) => c.args.id)).toEqual(aborted);
    expect(b.named('cloud_delete_recording').map((c) => c.args.cloudId)).toEqual(deleted);
    expect(stale).toBe(notices);
  });

  it('a running upload that the service finishes after the cancel leaves no cloud recording', async () => {
    let answer: ((v: unknown) => void) | null = null;
    const b = bridgeWith({ cloud_upload: () => new Promise((r) => (answer = r)), cloud_cancel: () => false });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    await q.cancel('r');
    expect(q.queue).toEqual([]);
    answer?.({ outcome: 'processing', record_id: 'c-new' });
    await vi.advanceTimersByTimeAsync(0);
    expect(b.named('cloud_delete_recording').map((c) => c.args.cloudId)).toEqual(['c-new']);
    expect(b.named('cloud_list_recordings').length).toBeGreaterThan(0);
    expect(stale).toBe(1);
  });

  it('an upload started over deletes the cloud recording of its earlier attempt', async () => {
    let n = 0;
    const b = bridgeWith({ cloud_upload: () => ({ outcome: 'processing', record_id: `c-${++n}` }) });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    q.onRecordProcessed('c-1', 'failed', null);
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].cloudId).toBe('c-2');
    expect(b.named('cloud_delete_recording').map((c) => c.args.cloudId)).toEqual(['c-1']);
  });
});

describe('a sign-out', () => {
  it('stops the finalizing poll', async () => {
    const b = bridgeWith({ cloud_upload: () => ({ outcome: 'processing', record_id: 'c-r' }) });
    const q = useUploadQueueStore();
    q.enqueue('r', 'R');
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].status).toBe('finalizing');
    useSessionStore().expire();
    useSessionStore().authState = 'ok';
    await vi.advanceTimersByTimeAsync(0);
    const polls = b.named('cloud_recording_detail').length;
    useSessionStore().expire();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(b.named('cloud_recording_detail').length).toBe(polls);
  });
});
