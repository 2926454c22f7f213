// The download queue, in download order. One download runs at a time (the
// first queued entry) through cloud_download, which answers once with an
// outcome. Lost connection and lost sign-in pause instead of failing and
// resume by themselves (after 60 s, or at the next sign-in). The list is
// saved through cloud_download_queue_save after every change once restored.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import {
  cloudDownload,
  cloudDownloadCancel,
  cloudDownloadPause,
  cloudDownloadQueueLoad,
  cloudDownloadQueueSave,
  cloudListOwnRecordings,
} from '../../api/commands';
import { toApiError } from '../../api/errors';
import { listenEvent } from '../../api/events';
import { markLocalLibraryStale } from '../../api/hooks';
import { i18n } from '../../i18n';
import { formatBytes } from '../../lib/format';
import { typedSaveError } from '../../lib/library/typedSave';
import { useSessionStore } from '../../stores/session';
import { useToastStore } from '../../stores/toast';

export type DownloadStatus = 'queued' | 'preparing' | 'downloading' | 'finishing' | 'paused' | 'done' | 'error';
export interface DownloadEntry {
  id: string;
  title: string;
  status: DownloadStatus;
  bytes: number;
  total: number;
  pct: number;
  speed: number;
  error?: string;
  saveTo?: string;
  pauseReason?: string;
  localId?: string;
}
export interface QueuedDownload {
  cloud_id: string;
  title: string;
  size_bytes: number | null;
  status: string;
  error: string | null;
  received: number;
  save_to: string | null;
}
export interface DownloadItem {
  id: string;
  title?: string | null;
  size_bytes?: number | null;
}
type Outcome =
  | { outcome: 'done' | 'skipped'; local_id?: string | null }
  | { outcome: 'saved'; path: string }
  | { outcome: 'paused'; reason?: string | null; received?: number; total?: number }
  | { outcome: 'cancelled' }
  | { outcome: 'no_space'; needed: number; free: number };

export const isDownloadTransferring = (s: DownloadStatus) => s === 'preparing' || s === 'downloading' || s === 'finishing';
const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const pctOf = (bytes: number, total: number) => (total > 0 ? Math.min(100, Math.floor((bytes / total) * 100)) : 0);
const DONE_LINGER_MS = 10_000;
const NETWORK_RETRY_MS = 60_000;

export function toQueuedDownload(e: DownloadEntry): QueuedDownload | null {
  if (e.status === 'done') return null;
  return {
    cloud_id: e.id,
    title: e.title,
    size_bytes: e.total > 0 ? e.total : null,
    status: e.status === 'paused' || e.status === 'error' ? e.status : 'queued',
    error: e.error ?? null,
    received: 0,
    save_to: e.saveTo ?? null,
  };
}

// What a failed cloud_download leaves: a pause (with its reason) or an error text.
export function downloadFailure(error: unknown): { pause: string } | { error: string } {
  const t = i18n().global.t;
  const e = toApiError(error);
  if (!e) return { error: t('downloads.errGeneric') };
  if (e.kind === 'not_logged_in' || e.code === 'unauthenticated') return { pause: 'auth' };
  if (e.transient) return { pause: 'network' };
  if (e.kind === 'local') {
    if (e.message.endsWith('size_mismatch')) return { error: t('downloads.errSize') };
    if (e.message.endsWith('already_downloading')) return { pause: 'network' };
    if (e.message.endsWith('save_path_not_chosen')) return { error: t('downloads.errNotChosen') };
    const refused = /save path: (.*)$/.exec(e.message);
    if (refused) return { error: t('downloads.errSavePath', { reason: typedSaveError(refused[1], t) }) };
    return { error: t('downloads.errGeneric') };
  }
  switch (e.code) {
    case 'conflict': {
      const status = e.details?.status;
      const busy = status === 'uploading' || status === 'queued' || status === 'processing';
      return { error: t(busy ? 'downloads.errNotReady' : 'downloads.errNotDownloadable') };
    }
    case 'forbidden':
      return { error: t('downloads.errForbidden') };
    case 'not_found':
      return { error: t('downloads.errNotFound') };
  }
  return { error: t('downloads.errGeneric') };
}

export const useDownloadQueueStore = defineStore('downloadQueue', () => {
  const queue = ref<DownloadEntry[]>([]);
  let restored = false;
  let running = false;
  let listening = false;
  let saveTimer: ReturnType<typeof setTimeout> | null = null;
  const baselines = new Map<string, { bytes: number; at: number }>();
  const retryTimers = new Map<string, ReturnType<typeof setTimeout>>();

  const find = (id: string) => queue.value.find((e) => e.id === id);

  async function listen() {
    if (listening) return;
    try {
      await listenEvent('cloud-download', onProgress);
      listening = true;
    } catch (error) {
      console.warn('[cloud] download listener failed:', error);
    }
  }

  function onProgress(p: { id: string; total: number; status: string; received: number }) {
    const e = find(p.id);
    if (!e || !isDownloadTransferring(e.status)) return;
    if (isDownloadTransferring(p.status as DownloadStatus)) e.status = p.status as DownloadStatus;
    if (p.total > 0) e.total = p.total;
    e.bytes = p.received;
    e.pct = pctOf(e.bytes, e.total);
    const now = Date.now();
    const base = baselines.get(e.id);
    if (!base) baselines.set(e.id, { bytes: p.received, at: now });
    else if (now - base.at >= 1000) e.speed = Math.max(0, (p.received - base.bytes) / ((now - base.at) / 1000));
  }

  async function restore() {
    await listen();
    try {
      const items = (await cloudDownloadQueueLoad<QueuedDownload[]>()) ?? [];
      for (const r of items) {
        if (find(r.cloud_id)) continue;
        const total = r.size_bytes ?? 0;
        queue.value.push({
          id: r.cloud_id,
          title: r.title,
          status: r.status as DownloadStatus,
          bytes: r.received,
          total,
          pct: pctOf(r.received, total),
          speed: 0,
          error: r.error ?? undefined,
          saveTo: r.save_to ?? undefined,
          pauseReason: r.status === 'paused' ? 'user' : undefined,
        });
      }
    } catch (error) {
      console.warn('[cloud] download queue load failed:', error);
    }
    restored = true;
    void processQueue();
  }

  async function persist() {
    const items = queue.value.map(toQueuedDownload).filter((r): r is QueuedDownload => r !== null);
    try {
      await cloudDownloadQueueSave(items);
    } catch (error) {
      console.warn('[cloud] download queue save failed:', error);
    }
  }
  watch(
    queue,
    () => {
      if (!restored) return;
      if (saveTimer) clearTimeout(saveTimer);
      saveTimer = setTimeout(() => {
        saveTimer = null;
        void persist();
      }, 400);
    },
    { deep: true },
  );

  function enqueue(items: DownloadItem[], saveTo: Record<string, string> = {}) {
    for (const item of items) {
      const old = find(item.id);
      if (old && old.status !== 'error' && old.status !== 'done') continue;
      const list = queue.value.filter((e) => e.id !== item.id);
      list.push({
        id: item.id,
        title: item.title ?? '',
        status: 'queued',
        bytes: 0,
        total: item.size_bytes ?? 0,
        pct: 0,
        speed: 0,
        saveTo: saveTo[item.id],
      });
      queue.value = list;
    }
    void listen();
    void processQueue();
  }

  function remove(id: string) {
    queue.value = queue.value.filter((e) => e.id !== id);
    baselines.delete(id);
    const timer = retryTimers.get(id);
    if (timer) clearTimeout(timer);
    retryTimers.delete(id);
  }

  function networkRetry(id: string) {
    if (retryTimers.has(id)) return;
    retryTimers.set(
      id,
      setTimeout(() => {
        retryTimers.delete(id);
        const e = find(id);
        if (e?.status === 'paused' && e.pauseReason === 'network') {
          Object.assign(e, { status: 'queued', pauseReason: undefined });
          void processQueue();
        }
      }, NETWORK_RETRY_MS),
    );
  }

  function lingerDone(id: string) {
    setTimeout(() => {
      if (find(id)?.status === 'done') remove(id);
    }, DONE_LINGER_MS);
  }

  function handleOutcome(e: DownloadEntry, o: Outcome) {
    const t = i18n().global.t;
    switch (o.outcome) {
      case 'done':
      case 'skipped':
        Object.assign(e, { status: 'done', localId: o.local_id ?? undefined, pct: 100, bytes: e.total, pauseReason: undefined, error: undefined });
        markLocalLibraryStale();
        lingerDone(e.id);
        return;
      case 'saved': {
        Object.assign(e, { status: 'done', pct: 100, bytes: e.total, pauseReason: undefined, error: undefined });
        // A taken name leaves that file alone; the video went beside it.
        const moved = !!e.saveTo && o.path !== e.saveTo && baseName(o.path) !== baseName(e.saveTo);
        const text = moved
          ? t('downloads.savedAs', { path: o.path, name: baseName(e.saveTo as string) })
          : t('downloads.saved', { path: o.path });
        useToastStore().push(text, 'success', moved ? 10_000 : undefined);
        lingerDone(e.id);
        return;
      }
      case 'paused':
        Object.assign(e, { status: 'paused', pauseReason: o.reason ?? 'user', bytes: o.received ?? e.bytes });
        if ((o.total ?? 0) > 0) e.total = o.total as number;
        e.pct = pctOf(e.bytes, e.total);
        if (o.reason === 'network') networkRetry(e.id);
        return;
      case 'cancelled':
        remove(e.id);
        return;
      case 'no_space':
        Object.assign(e, {
          status: 'paused',
          pauseReason: 'no_space',
          error: t('downloads.errNoSpace', { need: formatBytes(o.needed), free: formatBytes(o.free) }),
        });
        return;
    }
  }

  async function processQueue() {
    const session = useSessionStore();
    if (running || !restored || session.authState !== 'ok') return;
    running = true;
    try {
      while (useSessionStore().authState === 'ok') {
        const e = queue.value.find((x) => x.status === 'queued');
        if (!e) break;
        Object.assign(e, { status: 'preparing', error: undefined, pauseReason: undefined });
        try {
          const outcome = await cloudDownload<Outcome>(e.id, e.saveTo ?? null);
          const now = find(e.id);
          if (now) handleOutcome(now, outcome);
        } catch (error) {
          const now = find(e.id);
          if (now) {
            const r = downloadFailure(error);
            if ('pause' in r) {
              Object.assign(now, { status: 'paused', pauseReason: r.pause });
              if (r.pause === 'network') networkRetry(now.id);
            } else Object.assign(now, { status: 'error', error: r.error });
          }
        }
        const now = find(e.id);
        if (now) now.speed = 0;
        baselines.delete(e.id);
      }
    } finally {
      running = false;
    }
  }

  async function pause(id: string) {
    const e = find(id);
    if (!e) return;
    if (isDownloadTransferring(e.status)) await cloudDownloadPause(id).catch(() => {});
    else if (e.status === 'queued') Object.assign(e, { status: 'paused', pauseReason: 'user' });
  }

  function resume(id: string) {
    const e = find(id);
    if (!e || (e.status !== 'paused' && e.status !== 'error')) return;
    Object.assign(e, { status: 'queued', pauseReason: undefined, error: undefined });
    void processQueue();
  }

  async function cancel(id: string) {
    const e = find(id);
    const transferring = !!e && isDownloadTransferring(e.status);
    if (e && !transferring) remove(id);
    try {
      await cloudDownloadCancel(id);
    } catch (error) {
      console.warn('[cloud] download cancel failed:', error);
    }
  }

  async function pauseAll() {
    for (const e of queue.value) if (e.status === 'queued') Object.assign(e, { status: 'paused', pauseReason: 'user' });
    const running = queue.value.find((e) => isDownloadTransferring(e.status));
    if (running) await pause(running.id);
  }

  function resumeAll() {
    for (const e of queue.value) if (e.status === 'paused') Object.assign(e, { status: 'queued', pauseReason: undefined, error: undefined });
    void processQueue();
  }

  // The user's own ready recordings that are neither local nor queued.
  async function ownMissing<R extends { id: string | number; status?: string }>(excludeIds: Set<string>): Promise<R[]> {
    const all = (await cloudListOwnRecordings<R[]>()) ?? [];
    return all.filter((r) => {
      const id = String(r.id);
      const q = find(id);
      return r.status === 'ready' && !excludeIds.has(id) && !(q && q.status !== 'error');
    });
  }

  // Sign-in releases the downloads that waited for it.
  watch(
    () => useSessionStore().authState,
    (state) => {
      if (state !== 'ok') return;
      for (const e of queue.value) if (e.status === 'paused' && e.pauseReason === 'auth') Object.assign(e, { status: 'queued', pauseReason: undefined });
      void processQueue();
    },
  );

  return { queue, restore, enqueue, pause, resume, cancel, pauseAll, resumeAll, ownMissing, processQueue, find };
});
