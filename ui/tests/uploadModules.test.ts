// The upload queue's modules on their own: the stored form, quota and billing
// releases, what the quiet hours do to the queue, and other members' uploads.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QueueEntry } from '../src/features/uploads/entry';
import { useLiveUploadsStore } from '../src/features/uploads/liveUploads';
import { mergeStored, resumedEntry, toRecord, type IndexRow, type QueuedUpload } from '../src/features/uploads/persist';
import { releaseBilling, releaseQuota } from '../src/features/uploads/quota';
import { holdForQuiet, quietConfigOf, quietState, releaseAfterQuiet, releaseQuietNow } from '../src/features/uploads/schedule';
import { useCloudLibraryStore } from '../src/stores/cloudLibrary';
import { useSessionStore } from '../src/stores/session';

const entry = (id: string, over: Partial<QueueEntry> = {}): QueueEntry => ({
  id, title: `T ${id}`, guildId: null, status: 'queued', pct: 0, bytes: 0, total: 0, speed: 0, auto: false, ...over,
});
const stored = (id: string, over: Partial<QueuedUpload> = {}): QueuedUpload => ({
  id, title: `T ${id}`, guild_id: null, status: 'queued', held_reason: null, held_details: null, upload_id: null, auto: false, error: null, ...over,
});

describe('the stored form of an entry', () => {
  const some = { id: 'a', title: 'T a', guild_id: 3, upload_id: 'u', auto: true };
  it.each<[string, Partial<QueueEntry>, Partial<QueuedUpload> | null]>([
    ['queued', {}, { status: 'queued', held_reason: null, held_details: null, error: null }],
    ['uploading, as queued', { status: 'uploading' }, { status: 'queued', held_reason: null, held_details: null, error: null }],
    ['held for quota, with its details', { status: 'held', heldReason: 'quota', heldDetails: { needed_bytes: 5 } }, { status: 'held', held_reason: 'quota', held_details: { needed_bytes: 5 }, error: null }],
    ['held without a reason, by the user', { status: 'held' }, { status: 'held', held_reason: 'user', held_details: null, error: null }],
    ['failed, with its text', { status: 'error', error: 'Upload failed' }, { status: 'error', held_reason: null, held_details: null, error: 'Upload failed' }],
    ['paused by the quiet hours, as their hold', { id: 's', status: 'paused', auto: false }, { id: 's', status: 'held', held_reason: 'schedule', held_details: null, auto: true, error: null }],
    ['paused by the user: not kept', { status: 'paused' }, null],
    ['done: not kept', { status: 'done' }, null],
  ])('%s', (_n, over, want) => {
    const e = entry('a', { guildId: 3, uploadId: 'u', auto: true, ...over });
    expect(toRecord(e, new Set(['s']))).toEqual(want && { ...some, ...want });
  });

  it('an unfinished upload comes back paused at its offset', () => {
    const e = resumedEntry({ id: 'a', title: 'A', upload_id: 'u', record_id: 'c', offset: 25, total: 200 }, 3);
    expect(e).toMatchObject({ status: 'paused', pct: 13, bytes: 25, total: 200, guildId: 3, cloudId: 'c', uploadId: 'u', auto: false });
    expect(resumedEntry({ id: 'b', title: 'B', upload_id: 'u', record_id: null, offset: 0, total: 0 }, null)).toMatchObject({ pct: 0, cloudId: undefined });
  });

  it('restoring keeps records whose recording is still here and not uploaded by another upload', () => {
    const queue = [entry('p', { status: 'paused' }), entry('q', { status: 'paused' }), entry('x', { status: 'paused' })];
    const paused = new Set<string>();
    const rows = new Map<string, IndexRow>([
      ['held', { id: 'held', file_path: '/v/held.mp4' }],
      ['gone', { id: 'gone', file_path: null }],
      ['other', { id: 'other', file_path: '/v/o.mp4', cloud_record_id: 'c-9' }],
      ['same', { id: 'same', file_path: '/v/s.mp4', cloud_record_id: 'u-1' }],
    ]);
    mergeStored(queue, [
      stored('p', { status: 'held', held_reason: 'schedule' }),
      stored('q', { status: 'queued', auto: true }),
      stored('x', { status: 'held', held_reason: 'user' }),
      stored('held', { status: 'held', held_reason: 'quota', held_details: { scope: 'user' } }),
      stored('gone'),
      stored('missing'),
      stored('other', { upload_id: 'u-2' }),
      stored('same', { upload_id: 'u-1', status: 'error', error: 'x' }),
    ], rows, paused);
    expect(queue.map((e) => [e.id, e.status, e.auto, e.heldReason])).toEqual([
      ['p', 'paused', true, undefined],
      ['q', 'queued', true, undefined],
      ['x', 'paused', false, undefined],
      ['held', 'held', false, 'quota'],
      ['same', 'error', false, undefined],
    ]);
    expect([...paused]).toEqual(['p']);
    expect(queue[3].heldDetails).toEqual({ scope: 'user' });
    expect([queue[4].uploadId, queue[4].error]).toEqual(['u-1', 'x']);
  });
});

describe('quota and billing holds', () => {
  const held = (id: string, over: Partial<QueueEntry> = {}) => entry(id, { status: 'held', heldReason: 'quota', total: 100, ...over });
  it.each<[string, QueueEntry, unknown, unknown, number | null, boolean]>([
    ['the user storage frees enough', held('a'), 'user', 7, 100, true],
    ['the user storage frees too little', held('a'), 'user', 7, 99, false],
    ['another user', held('a'), 'user', 8, 1000, false],
    ['no limit', held('a'), 'user', 7, null, true],
    ['the needed bytes the service named', held('a', { heldDetails: { needed_bytes: 10 } }), 'user', 7, 10, true],
    ['its guild', held('a', { guildId: 3 }), 'guild', 3, 100, true],
    ['another guild', held('a', { guildId: 3 }), 'guild', 4, 100, false],
    ['a guild upload held on the user storage', held('a', { guildId: 3, heldDetails: { scope: 'user' } }), 'user', 7, 100, true],
    ['a guild figure for it', held('a', { guildId: 3, heldDetails: { scope: 'user' } }), 'guild', 3, 100, false],
    ['a hold of another reason', held('a', { heldReason: 'billing' }), 'user', 7, 100, false],
    ['an unknown scope', held('a'), 'team', 7, 100, false],
  ])('%s', (_n, e, scope, id, limit, released) => {
    const queue = [e];
    expect(releaseQuota(queue, scope, id, { used_bytes: 0, reserved_bytes: 0, limit_bytes: limit }, 7)).toBe(released);
    expect(queue[0].status).toBe(released ? 'queued' : 'held');
    if (released) expect([queue[0].heldReason, queue[0].heldDetails]).toEqual([undefined, undefined]);
  });

  it('used and reserved bytes count against the limit', () => {
    const queue = [held('a', { total: 50 }), held('b', { total: 51 })];
    expect(releaseQuota(queue, 'user', 7, { used_bytes: 30, reserved_bytes: 20, limit_bytes: 100 }, 7)).toBe(true);
    expect(queue.map((e) => e.status)).toEqual(['queued', 'held']);
  });

  it('a billing release queues every billing hold and only those', () => {
    const queue = [entry('a', { status: 'held', heldReason: 'billing' }), held('b'), entry('c', { status: 'held', heldReason: 'billing' })];
    expect(releaseBilling(queue)).toBe(true);
    expect(queue.map((e) => e.status)).toEqual(['queued', 'held', 'queued']);
    expect(releaseBilling(queue)).toBe(false);
  });
});

describe('the quiet hours on the queue', () => {
  it('reads the settings, missing fields as empty', () => {
    expect(quietConfigOf({})).toEqual({ enabled: false, windows: [] });
    expect(quietConfigOf({ upload_quiet_enabled: true, upload_quiet_windows: [{ start: '22:00' }] })).toEqual({
      enabled: true,
      windows: [{ label: '', start: '22:00', end: '', days: [] }],
    });
  });

  it('tells when they end, and nothing while disabled', () => {
    const windows = [{ label: '', start: '22:00', end: '06:30', days: [] }];
    const night = new Date(2026, 2, 13, 23, 0);
    expect(quietState({ enabled: true, windows }, night)).toEqual({ active: true, until: '06:30' });
    expect(quietState({ enabled: false, windows }, night)).toEqual({ active: false, until: null });
  });

  it('while they last, queued automatic entries are held and the running automatic upload is paused once', () => {
    const queue = [entry('m'), entry('a', { auto: true }), entry('r', { auto: true, status: 'uploading' }), entry('h', { auto: true, status: 'held', heldReason: 'user' })];
    const paused = new Set<string>();
    expect(holdForQuiet(queue, paused)).toBe('r');
    expect(holdForQuiet(queue, paused)).toBe(null);
    expect(queue.map((e) => [e.id, e.status, e.heldReason])).toEqual([
      ['m', 'queued', undefined],
      ['a', 'held', 'schedule'],
      ['r', 'uploading', undefined],
      ['h', 'held', 'user'],
    ]);
    expect([...paused]).toEqual(['r']);
  });

  it('after them, what they held or paused is queued again, still automatic', () => {
    const queue = [entry('a', { auto: true, status: 'held', heldReason: 'schedule' }), entry('r', { auto: true, status: 'paused', speed: 5 }), entry('u', { status: 'held', heldReason: 'user' })];
    const paused = new Set(['r']);
    expect(releaseAfterQuiet(queue, paused)).toBe(true);
    expect(queue.map((e) => [e.id, e.status, e.auto, e.speed])).toEqual([['a', 'queued', true, 0], ['r', 'queued', true, 0], ['u', 'held', false, 0]]);
    expect(paused.size).toBe(0);
    expect(releaseAfterQuiet(queue, paused)).toBe(false);
  });

  it('started now, what they hold goes as manual uploads', () => {
    const queue = [entry('a', { auto: true, status: 'held', heldReason: 'schedule' }), entry('r', { auto: true, status: 'paused' }), entry('p', { auto: true, status: 'paused' })];
    const paused = new Set(['r']);
    releaseQuietNow(queue, paused);
    expect(queue.map((e) => [e.id, e.status, e.auto])).toEqual([['a', 'queued', false], ['r', 'queued', false], ['p', 'paused', true]]);
    expect(paused.size).toBe(0);
  });
});

describe("other members' uploads", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
  });
  afterEach(() => vi.useRealTimers());

  it('a row per recording until 100 %, read from either id and total field', () => {
    const live = useLiveUploadsStore();
    live.onLiveProgress({ recording_id: 'c1', pct: 40, bytes: 4, total_bytes: 10, title: 'Pull', uploader_name: 'Ava' });
    live.onLiveProgress({ cloud_id: 2, pct: 'x', total: 8 });
    live.onLiveProgress({ pct: 50 });
    expect(live.liveUploads).toEqual({
      c1: { pct: 40, bytes: 4, total: 10, title: 'Pull', uploaderName: 'Ava', at: Date.now() },
      2: { pct: 0, bytes: 0, total: 8, title: '', uploaderName: '', at: Date.now() },
    });
    live.onLiveProgress({ recording_id: 'c1', pct: 100 });
    live.dropLive('2');
    expect(live.liveUploads).toEqual({});
  });

  it('a row silent for 3 minutes goes and the list is fetched again; a sign-out empties the rest', async () => {
    const fetched = vi.spyOn(useCloudLibraryStore(), 'fetchRecordings').mockImplementation(async () => {});
    const live = useLiveUploadsStore();
    live.onLiveProgress({ recording_id: 'old', pct: 10 });
    await vi.advanceTimersByTimeAsync(60_000);
    live.onLiveProgress({ recording_id: 'new', pct: 10 });
    await vi.advanceTimersByTimeAsync(150_000);
    expect([Object.keys(live.liveUploads), fetched.mock.calls.length]).toEqual([['new'], 1]);
    useSessionStore().expire();
    expect(live.liveUploads).toEqual({});
  });
});
