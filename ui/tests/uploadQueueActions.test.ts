import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../src/i18n';
import { useSessionStore } from '../src/stores/session';
import { useUploadQueueStore } from '../src/features/uploads/uploadQueue';
import { fakeBridge } from './support/fakeBridge';

const persisted = {
  cloud_queue_owner: () => null,
  cloud_set_queue_owner: () => null,
  cloud_resumable_uploads: () => [],
  cloud_queue_load: () => [],
  cloud_queue_save: () => null,
  list_recording_index: () => [],
  get_settings: () => ({}),
  cloud_recording_detail: () => ({ status: 'processing' }),
};

beforeEach(() => {
  setLanguage('en');
  vi.useFakeTimers();
  setActivePinia(createPinia());
});
afterEach(() => vi.useRealTimers());

describe('the user’s hand on the upload queue', () => {
  it('moving the second entry up before the first starts makes it go first; moves step over other statuses', async () => {
    const order: string[] = [];
    fakeBridge({ ...persisted, cloud_upload: (a) => (order.push(String(a.id)), { outcome: 'processing', record_id: `c-${a.id}` }) });
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    q.enqueue('a', 'A');
    q.enqueue('b', 'B');
    q.enqueue('c', 'C');
    q.holdUpload('b');
    q.moveInQueue('c', -1);
    expect(q.queue.map((e) => e.id)).toEqual(['a', 'c', 'b']);
    q.moveInQueue('c', -1);
    q.moveInQueue('c', -1);
    expect(q.queue.map((e) => e.id)).toEqual(['c', 'a', 'b']);
    useSessionStore().authState = 'ok';
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(['c', 'a']);
    expect(q.queue.find((e) => e.id === 'b')?.status).toBe('held');
    q.releaseUpload('b');
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(['c', 'a', 'b']);
  });

  it('pausing the running upload starts the next queued one; pause all stops everything, resume all continues', async () => {
    const calls: string[] = [];
    let release: ((v: unknown) => void) | null = null;
    fakeBridge({
      ...persisted,
      cloud_upload: (a) => {
        calls.push(`upload ${a.id}`);
        return new Promise((r) => (release = r));
      },
      cloud_pause_upload: (a) => {
        calls.push(`pause ${a.id}`);
        release?.({ outcome: 'paused', upload_id: `u-${a.id}`, reason: 'user', uploaded_bytes: 5 });
        return null;
      },
    });
    useSessionStore().authState = 'ok';
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    q.enqueue('a', 'A');
    q.enqueue('b', 'B');
    q.enqueue('c', 'C');
    await vi.advanceTimersByTimeAsync(0);
    await q.pauseUpload('a');
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['upload a', 'pause a', 'upload b']);
    await q.pauseAll();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['upload a', 'pause a', 'upload b', 'pause b']);
    expect(q.queue.map((e) => [e.id, e.status])).toEqual([['a', 'paused'], ['b', 'paused'], ['c', 'held']]);
    q.resumeAll();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.at(-1)).toBe('upload a');
    expect(q.queue.map((e) => e.status)).toEqual(['preparing', 'queued', 'queued']);
  });

  it('cancel all holds the queue first and cancels every entry but finalizing ones', async () => {
    const cancelled: string[] = [];
    fakeBridge({
      ...persisted,
      cloud_upload: () => ({ outcome: 'processing', record_id: 'c-f' }),
      cloud_cancel: (a) => (cancelled.push(String(a.id)), false),
    });
    useSessionStore().authState = 'ok';
    const q = useUploadQueueStore();
    await q.initUploadScheduler();
    q.enqueue('f', 'F');
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue[0].status).toBe('finalizing');
    useSessionStore().authState = 'idle';
    q.enqueue('x', 'X');
    q.enqueue('y', 'Y');
    await q.cancelAll();
    expect(q.queue.map((e) => e.id)).toEqual(['f']);
    expect(cancelled).toEqual([]);
  });
});
