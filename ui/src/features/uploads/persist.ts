// The queue across restarts: saved through cloud_queue_save (400 ms after the
// last change) and restored once per process from the stored list and the
// back end's unfinished uploads.
import { watch, type Ref } from 'vue';
import { cloudQueueLoad, cloudQueueSave, cloudResumableUploads, listRecordingIndex } from '../../api/commands';
import type { QueueEntry, UploadStatus } from './entry';

// The stored form of an entry.
export interface QueuedUpload {
  id: string;
  title: string;
  guild_id: number | null;
  status: string;
  held_reason: string | null;
  held_details: unknown;
  upload_id: string | null;
  auto: boolean;
  error: string | null;
}
// An upload the back end can resume.
export interface ResumableUpload {
  id: string;
  title: string;
  upload_id: string;
  record_id: string | null;
  offset: number;
  total: number;
}
// A row of the recording index, as far as restoring reads it.
export interface IndexRow {
  id: string | number;
  file_path?: string | null;
  cloud_record_id?: string | null;
}

// The stored form, or null for an entry not kept: a finished one, or one the
// user paused (a pause by the quiet hours is kept as a schedule hold).
export function toRecord(e: QueueEntry, schedulePaused: ReadonlySet<string>): QueuedUpload | null {
  const base = { id: e.id, title: e.title, guild_id: e.guildId, upload_id: e.uploadId ?? null, auto: e.auto === true };
  if (e.status === 'paused') {
    if (!schedulePaused.has(e.id)) return null;
    return { ...base, status: 'held', held_reason: 'schedule', held_details: null, auto: true, error: null };
  }
  if (e.status === 'done') return null;
  const status = e.status === 'held' || e.status === 'error' ? e.status : 'queued';
  return {
    ...base,
    status,
    held_reason: status === 'held' ? (e.heldReason ?? 'user') : null,
    held_details: status === 'held' ? (e.heldDetails ?? null) : null,
    error: e.error ?? null,
  };
}

// The paused entry of an unfinished upload.
export function resumedEntry(r: ResumableUpload, guildId: number | null): QueueEntry {
  return {
    id: r.id,
    title: r.title,
    guildId,
    status: 'paused',
    pct: r.total > 0 ? Math.round((r.offset / r.total) * 100) : 0,
    bytes: r.offset,
    total: r.total,
    speed: 0,
    auto: false,
    cloudId: r.record_id ?? undefined,
    uploadId: r.upload_id,
  };
}

// Adds the stored records to the queue. A record of an unfinished upload
// already listed only tells how it was queued; one whose recording is gone,
// or went to the cloud by another upload, is dropped.
export function mergeStored(queue: QueueEntry[], loaded: QueuedUpload[], rows: ReadonlyMap<string, IndexRow>, schedulePaused: Set<string>) {
  for (const rec of loaded) {
    const existing = queue.find((e) => e.id === rec.id);
    if (existing) {
      if (existing.status === 'paused' && rec.held_reason === 'schedule') {
        existing.auto = true;
        schedulePaused.add(rec.id);
      }
      if (existing.status === 'paused' && rec.status === 'queued') Object.assign(existing, { status: 'queued', auto: rec.auto });
      continue;
    }
    const row = rows.get(rec.id);
    if (!row || !row.file_path) continue;
    if (row.cloud_record_id != null && String(row.cloud_record_id) !== (rec.upload_id ?? '')) continue;
    queue.push({
      id: rec.id,
      title: rec.title,
      guildId: rec.guild_id,
      status: rec.status as UploadStatus,
      pct: 0,
      bytes: 0,
      total: 0,
      speed: 0,
      error: rec.error ?? undefined,
      auto: rec.auto === true,
      uploadId: rec.upload_id ?? undefined,
      heldReason: rec.status === 'held' ? (rec.held_reason ?? 'user') : undefined,
      heldDetails: rec.status === 'held' ? (rec.held_details ?? undefined) : undefined,
    });
  }
}

export interface PersistenceDeps {
  queue: Ref<QueueEntry[]>;
  schedulePaused: Set<string>;
  // The guild of a listed cloud recording, or null.
  guildOf: (cloudId: string | null | undefined) => number | null;
  startWorker: () => void;
}

// Saving starts only after the first restore, so an empty list at start-up
// never overwrites the stored one.
export function usePersistence({ queue, schedulePaused, guildOf, startWorker }: PersistenceDeps) {
  let persisting = false;
  let restored = false;
  let saveTimer: ReturnType<typeof setTimeout> | null = null;

  async function persistQueue() {
    const items = queue.value.map((e) => toRecord(e, schedulePaused)).filter((r): r is QueuedUpload => r !== null);
    try {
      await cloudQueueSave(items);
    } catch (error) {
      console.warn('[cloud] persistQueue failed:', error);
    }
  }

  function scheduleSave() {
    if (!persisting) return;
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      saveTimer = null;
      void persistQueue();
    }, 400);
  }
  watch(queue, scheduleSave, { deep: true });

  async function restorePausedUploads() {
    try {
      const items = (await cloudResumableUploads<ResumableUpload[]>()) ?? [];
      for (const r of items) {
        if (queue.value.some((e) => e.id === r.id)) continue;
        queue.value.push(resumedEntry(r, guildOf(r.record_id)));
      }
    } catch (error) {
      console.warn('[cloud] restorePausedUploads failed:', error);
    }
  }

  // Once per process; a failed load is tried again after 30 s.
  async function restore() {
    if (restored) return;
    await restorePausedUploads();
    let loaded: QueuedUpload[];
    try {
      loaded = (await cloudQueueLoad<QueuedUpload[]>()) ?? [];
    } catch (error) {
      console.warn('[cloud] restoreQueue failed:', error);
      setTimeout(() => void restore(), 30_000);
      startWorker();
      return;
    }
    restored = true;
    if (loaded.length > 0) {
      try {
        const index = (await listRecordingIndex<IndexRow[]>()) ?? [];
        mergeStored(queue.value, loaded, new Map(index.map((r) => [String(r.id), r])), schedulePaused);
      } catch (error) {
        console.warn('[cloud] restoreQueue failed:', error);
      }
    }
    persisting = true;
    if (loaded.length > 0) void persistQueue();
    else scheduleSave();
    startWorker();
  }

  return { restorePausedUploads, restore };
}
