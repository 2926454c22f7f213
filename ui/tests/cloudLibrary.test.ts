import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../src/i18n';
import { timingClock } from '../src/lib/detailTiming';
import { useCloudLibraryStore, type Recording } from '../src/stores/cloudLibrary';
import { useSessionStore } from '../src/stores/session';
import { fakeBridge, type Handler } from './support/fakeBridge';

const api = (code: string | null, kind = 'api') => ({ kind, code, message: code ?? kind });
// Recording n starts n minutes after a fixed moment; ids sort like their start.
const rec = (n: number, extra: Partial<Recording> = {}): Recording => ({
  id: `r${String(n).padStart(4, '0')}`,
  user_id: 7,
  status: 'ready',
  started_at: new Date(Date.UTC(2026, 0, 1) + n * 60_000).toISOString(),
  ...extra,
});
const flush = () => new Promise((r) => setTimeout(r, 0));

async function signedIn(handlers: Record<string, Handler>) {
  const b = fakeBridge({
    cloud_login: () => ({ id: 7, name: 'me', guilds: [{ id: 3, name: 'Dusk' }] }),
    cloud_pending_deletes: () => [],
    cloud_server_now: () => '2026-02-01T00:00:00Z',
    list_recording_index: () => [],
    cloud_clear_stale_ids: () => 0,
    cloud_get_me: () => ({ id: 7, name: 'me', guilds: [{ id: 3, name: 'Dusk' }] }),
    ...handlers,
  });
  const c = useCloudLibraryStore();
  await useSessionStore().login('a@b.c', 'pw');
  for (let i = 0; i < 10; i++) await flush();
  return { b, c };
}

beforeEach(() => {
  setLanguage('en');
  setActivePinia(createPinia());
});

describe('cloud listings', () => {
  it('a full listing of 450 reads three pages; a deleted newer record goes, an older one stays until the last page', async () => {
    const all = Array.from({ length: 450 }, (_, i) => rec(450 - i));
    const pages: Recording[][] = [];
    let armed = false;
    let hold: (() => void) | null = null;
    const { b, c } = await signedIn({
      cloud_list_recordings: async (a) => {
        const start = Number(a.cursor ?? 0);
        if (start === 200 && armed && hold === null) await new Promise<void>((r) => (hold = r));
        const items = all.slice(start, start + 200);
        pages.push(items);
        return { data: items, meta: { next_cursor: start + 200 < all.length ? String(start + 200) : null } };
      },
    });
    expect(c.recordings.length).toBe(450);
    expect(b.named('cloud_list_recordings').length).toBe(3);
    // Now r0400 (newer, on the first page) and r0010 (older) vanish from the service.
    all.splice(all.findIndex((r) => r.id === 'r0400'), 1);
    all.splice(all.findIndex((r) => r.id === 'r0010'), 1);
    armed = true;
    c.resync();
    await flush();
    await flush();
    const ids = () => new Set(c.recordings.map((r) => r.id));
    expect([ids().has('r0400'), ids().has('r0010')]).toEqual([false, true]);
    (hold as unknown as () => void)();
    for (let i = 0; i < 10; i++) await flush();
    expect([ids().has('r0400'), ids().has('r0010'), c.recordings.length]).toEqual([false, false, 448]);
    expect(c.recordings[0].id).toBe('r0450');
  });

  it('a delta refused with validation_failed leads to a full listing', async () => {
    let full = 0;
    const { c } = await signedIn({
      cloud_list_recordings: (a) => {
        if (a.changedSince) return Promise.reject(api('validation_failed'));
        full++;
        return { data: [rec(1)], meta: { next_cursor: null } };
      },
    });
    expect(full).toBe(1);
    c.catchUpSince('2026-01-01T00:00:00Z');
    for (let i = 0; i < 10; i++) await flush();
    expect(full).toBe(2);
  });
});

describe('a delta listing against changes that arrived live meanwhile', () => {
  const at = (m: number) => new Date(Date.UTC(2026, 1, 1, 0, m)).toISOString();
  it.each([
    // [case, listed before, live change, delta answer, title after, link repair runs]
    ['a newer listed copy replaces the live one', true, at(2), at(3), 'delta', true],
    ['an older listed copy loses to the live one', true, at(3), at(2), 'live', false],
    ['a copy changed and then removed live stays away', false, at(2), at(3), null, false],
  ])('%s', async (_name, listed, liveAt, deltaAt, after, repaired) => {
    let release: (() => void) | null = null;
    const { b, c } = await signedIn({
      cloud_list_recordings: async (a) => {
        if (!a.changedSince) return { data: listed ? [rec(1, { title: 'old', updated_at: at(1) })] : [], meta: { next_cursor: null } };
        await new Promise<void>((r) => (release = r));
        return { data: [rec(1, { title: 'delta', updated_at: deltaAt })], meta: { next_cursor: null, deleted: [] } };
      },
    });
    c.catchUpSince(at(0));
    for (let i = 0; i < 5 && !release; i++) await flush();
    c.applyUpserted(rec(1, { title: 'live', updated_at: liveAt }));
    if (!listed) c.removeRecording(rec(1).id, false);
    const indexReads = b.named('list_recording_index').length;
    (release as unknown as () => void)();
    for (let i = 0; i < 10; i++) await flush();
    expect(c.recordings.map((r) => r.title)).toEqual(after ? [after] : []);
    expect(b.named('list_recording_index').length > indexReads).toBe(repaired);
  });
});

describe('deletions', () => {
  it('a bulk delete where one fails puts that one back and clears the links of the others', async () => {
    const { b, c } = await signedIn({
      cloud_list_recordings: () => ({ data: [rec(1), rec(2), rec(3)], meta: { next_cursor: null } }),
      cloud_bulk_delete_recordings: () => ({ deleted: ['r0001', 'r0003'], failed: [{ id: 'r0002', error: 'forbidden' }] }),
    });
    const result = await c.deleteRecordings(['r0001', 'r0002', 'r0003']);
    expect(result.failed.length).toBe(1);
    expect(c.recordings.map((r) => r.id)).toEqual(['r0002']);
    expect(b.named('cloud_clear_stale_ids').at(-1)?.args).toEqual({ cloudIds: ['r0001', 'r0003'] });
    await expect(c.deleteRecording('r0002')).rejects.toMatchObject({ code: 'forbidden', message: 'delete refused', details: { id: 'r0002' } });
  });

  it('a delete that fails offline is stored and sent again at the next sign-in; not_found then counts as done', async () => {
    const pendingIds: string[] = [];
    let online = false;
    const { b, c } = await signedIn({
      cloud_list_recordings: () => ({ data: [], meta: { next_cursor: null } }),
      cloud_delete_recording: () => Promise.reject(online ? api('not_found') : api(null, 'network')),
      cloud_pending_delete_add: (a) => void pendingIds.push(String(a.cloudId)),
      cloud_pending_deletes: () => [...pendingIds],
      cloud_pending_delete_remove: (a) => void pendingIds.splice(pendingIds.indexOf(String(a.cloudId)), 1),
      cloud_logout: () => null,
    });
    await c.deleteCloudRecordSafe('gone-1');
    expect(pendingIds).toEqual(['gone-1']);
    await useSessionStore().logout();
    online = true;
    await useSessionStore().login('a@b.c', 'pw');
    for (let i = 0; i < 10; i++) await flush();
    expect(pendingIds).toEqual([]);
    expect(b.named('cloud_delete_recording').length).toBe(2);
  });
});

describe('link repair', () => {
  it('links the own cloud recordings back to the unlinked local rows they came from, clips only to clips', async () => {
    let restored = 0;
    const { b } = await signedIn({
      list_recording_index: () => [
        { id: 'l1', content_type: 'raid', cloud_record_id: null },
        { id: 'l2', content_type: 'raid', cloud_record_id: 'r0009' },
        { id: 'k1', content_type: 'clip', cloud_record_id: null },
        { id: 'l3', content_type: 'raid', cloud_record_id: null },
      ],
      cloud_list_recordings: () => ({
        data: [
          rec(1, { client_recording_id: 'l1' }),
          // already linked elsewhere, a clip for a non-clip row, another member's record
          rec(2, { client_recording_id: 'l2' }),
          rec(3, { client_recording_id: 'l3', content_type: 'clip' }),
          rec(4, { client_recording_id: 'k1', content_type: 'clip' }),
          rec(5, { client_recording_id: 'l3', user_id: 9 }),
        ],
        meta: { next_cursor: null },
      }),
      cloud_relink_recordings: (a) => {
        restored++;
        return (a.pairs as unknown[]).length;
      },
    });
    expect(restored).toBeGreaterThan(0);
    expect(b.named('cloud_relink_recordings')[0].args).toEqual({
      pairs: [
        { local_id: 'k1', cloud_id: 'r0004' },
        { local_id: 'l1', cloud_id: 'r0001' },
      ],
    });
  });
});

describe('a pull that moved to another raid session', () => {
  const listed = () => [
    rec(1, { pull_id: 'p1', guild_id: 3, raid_session_id: 's-old', session_label: 'Tuesday', pull_number: 4 }),
    rec(2, { pull_id: 'p1', guild_id: 3, raid_session_id: 's-old', session_label: 'Tuesday', pull_number: 4, content_type: 'clip' }),
    rec(3, { pull_id: 'p2', guild_id: 3, raid_session_id: 's-new', session_label: 'Thursday', pull_number: 1 }),
  ];
  it('takes the label of another listed pull of the new session', async () => {
    const { c } = await signedIn({ cloud_list_recordings: () => ({ data: listed(), meta: { next_cursor: null } }) });
    c.applyPull({ id: 'p1', guild_id: 3, pull_number: 2, raid_session_id: 's-new', started_at: '2026-01-01T05:00:00Z' });
    const p1 = c.recordings.filter((r) => r.pull_id === 'p1');
    expect(p1.map((r) => [r.raid_session_id, r.session_label, r.pull_number])).toEqual([
      ['s-new', 'Thursday', 2],
      ['s-new', 'Thursday', 2],
    ]);
    // A clip keeps its own start.
    expect(p1.find((r) => r.content_type === 'clip')?.started_at).toBe(rec(2).started_at);
  });

  it('without one, re-reads the first recording and copies its label to the rest', async () => {
    const { b, c } = await signedIn({
      cloud_list_recordings: () => ({ data: listed().slice(0, 2), meta: { next_cursor: null } }),
      cloud_recording_detail: (a) => ({
        ...listed().find((r) => r.id === a.recordingId),
        raid_session_id: 's-new',
        session_label: 'Friday',
        updated_at: '2026-03-01T00:00:00Z',
      }),
    });
    const first = c.recordings[0].id;
    c.applyPull({ id: 'p1', guild_id: 3, pull_number: 2, raid_session_id: 's-new' });
    for (let i = 0; i < 5; i++) await flush();
    expect(b.named('cloud_recording_detail').map((x) => x.args.recordingId)).toEqual([first]);
    expect(c.recordings.map((r) => r.session_label)).toEqual(['Friday', 'Friday']);
  });
});

describe('the detail timing log', () => {
  const id = '4f9c2a7e-1b2c-4d5e-8f90-123456789abc';
  let store: Record<string, string>;
  let painted: () => void;
  beforeEach(() => {
    store = {};
    vi.stubGlobal('localStorage', { getItem: (k: string) => store[k] ?? null, setItem: () => {}, removeItem: () => {} });
    // Sent at 100, answered at 142.4, stored at 143.6, painted at 160.2.
    const times = [100, 142.4, 143.6, 160.2];
    vi.spyOn(timingClock, 'now').mockImplementation(() => times.shift() ?? 999);
    vi.spyOn(timingClock, 'nextPaint').mockImplementation(() => new Promise<void>((r) => (painted = r)));
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });
  const uiLines = (b: { named: (cmd: string) => { args: Record<string, unknown> }[] }) =>
    b.named('ui_log').map((c) => String(c.args.line)).filter((l) => l.startsWith('detail '));

  it('with "dl_timing" at "1", logs request, store, paint and total once the next paint came', async () => {
    store.dl_timing = '1';
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const { b, c } = await signedIn({ cloud_recording_detail: () => rec(1, { id, meta: {} }), ui_log: () => null });
    await c.fetchDetail(id);
    // The detail is in the cache before the paint; nothing is logged until then.
    expect([c.detailCache.has(id), uiLines(b)]).toEqual([true, []]);
    painted();
    await flush();
    const line = 'detail 4f9c2a7e: request 42ms · store 1ms · paint 17ms · gesamt 60ms';
    expect(uiLines(b)).toEqual([line]);
    expect(info).toHaveBeenCalledWith(`[${line}]`);
  });

  it.each([
    ['without the key', undefined, false],
    ['with another value', 'true', false],
    ['when the request fails', '1', true],
  ])('logs nothing %s', async (_what, value, fails) => {
    if (value !== undefined) store.dl_timing = value;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { b, c } = await signedIn({
      cloud_recording_detail: () => (fails ? Promise.reject(api('not_found')) : rec(1, { id })),
      ui_log: () => null,
    });
    await c.fetchDetail(id);
    await flush();
    expect(uiLines(b)).toEqual([]);
    expect(timingClock.nextPaint).not.toHaveBeenCalled();
  });
});
