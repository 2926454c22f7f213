// The upload queue, in upload order. One upload runs at a time (the first
// queued entry) through cloud_upload, which answers once with an outcome;
// automatically queued entries obey the quiet hours: held with the reason
// "schedule" while they last (a running one is paused) and queued again when
// they end. The schedule is applied every 30 s. The list is saved through
// cloud_queue_save after every change and restored at start-up together with
// the back end's unfinished uploads.
//
// This store holds the queue, the worker and the user's actions, and wires
// the modules beside it: persist (saving and restoring), retry (back-off and
// what each failure leaves), schedule (quiet hours), quota (quota and billing
// holds) and liveUploads (other members' uploads, a store of its own).
import { defineStore, storeToRefs } from 'pinia';
import { ref, watch } from 'vue';
import { cloudCancel, cloudPauseUpload, cloudQueueOwner, cloudRecordingDetail, cloudSetQueueOwner, cloudUpload, getSettings } from '../../api/commands';
import { listenEvent } from '../../api/events';
import { markLocalLibraryStale } from '../../api/hooks';
import { i18n } from '../../i18n';
import { readLocal, writeLocal } from '../../lib/storage';
import { useCloudLibraryStore } from '../../stores/cloudLibrary';
import { useDiskStore } from '../../stores/disk';
import { useSessionStore, type Account } from '../../stores/session';
import { useToastStore } from '../../stores/toast';
import { isTransferringStatus, type QueueEntry, type UploadStatus } from './entry';
import { useLiveUploadsStore } from './liveUploads';
import { usePersistence } from './persist';
import { inGoodStanding, releaseBilling, releaseQuota, type StorageFigure } from './quota';
import { failureReasonText, handleFailure as mapFailure, useRetry } from './retry';
import { holdForQuiet, quietConfigOf, quietState, releaseAfterQuiet, releaseQuietNow, type QuietConfig, type QuietWindow } from './schedule';
import { findRuleRefusals, type Refusal } from './uploadRules';

export * from './entry';
export { freeBytes, inGoodStanding, quotaNeed, quotaScope, type StorageFigure } from './quota';
export { failureReasonText } from './retry';
export type { QueuedUpload } from './persist';

interface Outcome {
  outcome: 'processing' | 'paused' | 'cancelled';
  record_id?: string;
  upload_id?: string | null;
  reason?: string;
  uploaded_bytes?: number;
}

// Own progress handed to the guild channel: (guild id, payload).
export type WhisperSink = (guildId: number, payload: Record<string, unknown>) => void;

export const useUploadQueueStore = defineStore('uploadQueue', () => {
  const live = useLiveUploadsStore();
  const queue = ref<QueueEntry[]>([]);
  const quietCfg = ref<QuietConfig>({ enabled: false, windows: [] });
  const quietActive = ref(false);
  const quietUntil = ref<string | null>(null);
  const schedulePaused = new Set<string>();
  let running = false;
  let listening = false;
  let scheduleTimer: ReturnType<typeof setInterval> | null = null;

  const find = (id: string) => queue.value.find((e) => e.id === id);

  // The guild of a listed cloud recording, or null.
  function cloudGuildOf(cloudId: string | null | undefined): number | null {
    if (!cloudId) return null;
    const g = useCloudLibraryStore().byId.get(String(cloudId))?.guild_id;
    return g === null || g === undefined ? null : Number(g);
  }

  const { restorePausedUploads, restore } = usePersistence({ queue, schedulePaused, guildOf: cloudGuildOf, startWorker: () => void startWorker() });

  function enqueue(id: string, title: string, guildId: number | null = null, opts: { auto?: boolean } = {}) {
    cancelRequested.delete(id);
    ruleBlocked.value.delete(id);
    const e = find(id);
    if (e) {
      if (['queued', 'preparing', 'uploading', 'finalizing'].includes(e.status)) return;
      Object.assign(e, { status: 'queued', heldReason: undefined, heldDetails: undefined, pct: 0, bytes: 0, speed: 0, error: undefined, guildId, auto: false });
      forgetSpeed(id);
      void startWorker();
      return;
    }
    const auto = opts.auto === true;
    const entry: QueueEntry = { id, title, guildId, pct: 0, bytes: 0, total: 0, speed: 0, status: 'queued', auto };
    if (auto && quietActive.value) {
      entry.status = 'held';
      entry.heldReason = 'schedule';
      queue.value.push(entry);
      return;
    }
    queue.value.push(entry);
    void startWorker();
  }

  // Automatically queued recordings the target guild's rules refuse.
  const ruleBlocked = ref(new Map<string, { guildId: number; refusal: Refusal }>());

  // The automatic path: items for guilds the user left are dropped, guild
  // items are checked against the guild's rules.
  async function enqueueAuto(items: { id: string; title: string; guildId: number | null }[]) {
    const user = useSessionStore().user;
    const member = (g: number | null) => g === null || !user || (user.guilds ?? []).some((x) => x.id === g);
    const kept = items.filter((item) => member(item.guildId));
    const byGuild = new Map<number, string[]>();
    for (const item of kept) {
      if (item.guildId !== null) byGuild.set(item.guildId, [...(byGuild.get(item.guildId) ?? []), item.id]);
    }
    const refusals = new Map<string, Refusal>();
    await Promise.all(
      [...byGuild].map(async ([guildId, ids]) => {
        for (const [id, refusal] of await findRuleRefusals(useSessionStore(), ids, guildId)) refusals.set(id, refusal);
      }),
    );
    for (const item of kept) {
      const refusal = refusals.get(item.id);
      if (refusal && item.guildId !== null) {
        ruleBlocked.value.set(item.id, { guildId: item.guildId, refusal });
        continue;
      }
      enqueue(item.id, item.title, item.guildId, { auto: true });
    }
  }

  const retry = useRetry(() => void startWorker());

  // ---- progress, speed and the guild's view of own uploads ----------------------
  // Speed baseline (confirmed bytes and time) and the time of the last update.
  const speedBase = new Map<string, { bytes: number; at: number; updatedAt: number }>();
  // The percent last sent to the guild.
  const sentPct = new Map<string, number>();
  let whisperSink: WhisperSink | null = null;

  function forgetSpeed(id: string) {
    speedBase.delete(id);
    sentPct.delete(id);
  }
  function setWhisperSink(sink: WhisperSink | null) {
    whisperSink = sink;
  }
  function whisper(e: QueueEntry) {
    if (e.guildId === null || !e.cloudId || !whisperSink) return;
    try {
      whisperSink(e.guildId, {
        recording_id: e.cloudId,
        pct: e.pct,
        bytes: e.bytes,
        total_bytes: e.total,
        title: e.title,
        uploader_name: useSessionStore().user?.name ?? '',
      });
    } catch (error) {
      console.warn('[cloud] progress whisper failed:', error);
    }
  }

  function onProgress(p: { record_id?: unknown; id: string; uploaded: number; confirmed?: number; total: number; status: string }) {
    const e = find(p.id);
    if (!e || !isTransferringStatus(e.status)) return;
    e.total = p.total;
    if (p.record_id !== undefined && p.record_id !== null) e.cloudId = String(p.record_id);
    if (p.status === 'finalizing') {
      Object.assign(e, { status: 'finalizing', pct: 100, bytes: p.total, speed: 0 });
      forgetSpeed(e.id);
      whisper(e);
      return;
    }
    e.status = p.status as UploadStatus;
    e.bytes = p.uploaded;
    e.pct = p.total > 0 ? Math.round((p.uploaded / p.total) * 100) : 0;
    if (e.status !== 'uploading') {
      e.speed = 0;
      speedBase.delete(e.id);
      return;
    }
    const now = Date.now();
    const confirmed = Number(p.confirmed ?? p.uploaded);
    const base = speedBase.get(e.id);
    if (!base) speedBase.set(e.id, { bytes: confirmed, at: now, updatedAt: 0 });
    else if (now - base.updatedAt >= 1000 && now - base.at >= 2000 && confirmed > base.bytes) {
      e.speed = (confirmed - base.bytes) / ((now - base.at) / 1000);
      base.updatedAt = now;
    }
    if (e.guildId !== null && e.cloudId && whisperSink) {
      const last = sentPct.get(e.id);
      if (last === undefined || e.pct - last >= 5) {
        sentPct.set(e.id, e.pct);
        whisper(e);
      }
    }
  }
  const hasUpload = (cloudId: unknown) => queue.value.some((e) => e.cloudId !== undefined && e.cloudId === String(cloudId));

  async function listen() {
    if (listening) return;
    try {
      await listenEvent('cloud-upload', (p) => onProgress(p));
      listening = true;
    } catch (e) {
      console.warn('[cloud] progress events unavailable:', e);
    }
  }

  // "stop" ends the worker's loop, "next" goes on.
  function handleOutcome(e: QueueEntry, o: Outcome, previousCloudId: string | undefined): 'stop' | 'next' {
    if (o.outcome === 'cancelled') {
      removeEntry(e.id);
      markLocalLibraryStale();
      return 'next';
    }
    if (o.outcome === 'paused') {
      e.speed = 0;
      speedBase.delete(e.id);
      e.uploadId = o.upload_id ?? undefined;
      if (o.upload_id) e.cloudId = o.upload_id;
      e.pauseReason = o.reason;
      if (e.total > 0 && typeof o.uploaded_bytes === 'number') {
        e.bytes = o.uploaded_bytes;
        e.pct = Math.round((o.uploaded_bytes / e.total) * 100);
      }
      if (o.reason === 'network' && !schedulePaused.has(e.id)) {
        e.status = 'queued';
        retry.retryLater();
        return 'stop';
      }
      e.status = 'paused';
      return 'next';
    }
    const cloud = useCloudLibraryStore();
    if (previousCloudId && o.record_id && previousCloudId !== o.record_id) void cloud.deleteCloudRecordSafe(previousCloudId);
    if (e.status !== 'done' && e.status !== 'error') {
      Object.assign(e, { cloudId: o.record_id, uploadId: undefined, pauseReason: undefined, pct: 100, bytes: e.total, speed: 0 });
      forgetSpeed(e.id);
      const early = o.record_id ? processedEarly.get(o.record_id) : undefined;
      if (early && o.record_id) {
        processedEarly.delete(o.record_id);
        applyProcessed(e, early.status, early.reason);
      } else {
        e.status = 'finalizing';
        startFinalizingPoll();
      }
    }
    void useDiskStore().refreshLocal();
    void useSessionStore().refreshUser();
    return 'next';
  }

  // ---- processing on the service ---------------------------------------------
  // Processed statuses that came before their entry knew its cloud id.
  const processedEarly = new Map<string, { status: string; reason?: string | null }>();
  let finalizingTimer: ReturnType<typeof setInterval> | null = null;

  function applyProcessed(e: QueueEntry, status: string, reason?: string | null) {
    if (status === 'ready') {
      Object.assign(e, { status: 'done', pct: 100, bytes: e.total, speed: 0, error: undefined });
      setTimeout(() => {
        if (find(e.id)?.status === 'done') removeEntry(e.id);
      }, 5000);
    } else if (status === 'failed') {
      Object.assign(e, { status: 'error', speed: 0, error: failureReasonText(reason) });
    }
  }

  // A processed status from the realtime channel.
  function onRecordProcessed(cloudId: string, status: string, reason?: string | null) {
    if (status !== 'ready' && status !== 'failed') return;
    const e = queue.value.find((x) => x.cloudId === cloudId);
    if (!e) {
      processedEarly.set(cloudId, { status, reason });
      if (processedEarly.size > 200) processedEarly.delete(processedEarly.keys().next().value as string);
      return;
    }
    if (e.status !== 'done') applyProcessed(e, status, reason);
  }

  async function reconcileFinalizing() {
    if (useSessionStore().authState !== 'ok') return;
    const finalizing = queue.value.filter((e) => e.status === 'finalizing' && e.cloudId);
    await Promise.all(
      finalizing.map(async (e) => {
        try {
          const rec = await cloudRecordingDetail<{ id?: string; status?: string; failure_reason?: string | null; meta?: unknown }>(e.cloudId);
          if (find(e.id)?.status === 'finalizing' && (rec.status === 'ready' || rec.status === 'failed')) {
            applyProcessed(e, rec.status, rec.failure_reason);
            const { meta: _meta, ...record } = rec;
            useCloudLibraryStore().applyUpserted({ id: e.cloudId, ...record } as Parameters<ReturnType<typeof useCloudLibraryStore>['applyUpserted']>[0]);
          }
        } catch (error) {
          console.warn('[cloud] finalizing check failed for', e.cloudId, error);
        }
      }),
    );
  }

  function startFinalizingPoll() {
    if (finalizingTimer) return;
    finalizingTimer = setInterval(() => {
      if (!queue.value.some((e) => e.status === 'finalizing')) {
        clearInterval(finalizingTimer as ReturnType<typeof setInterval>);
        finalizingTimer = null;
        return;
      }
      void reconcileFinalizing();
    }, 30_000);
  }

  const t = (key: string, args: Record<string, unknown> = {}) => i18n().global.t(key, args);
  const expiredSessions = new Map<string, number>();
  const serverErrored = new Set<string>();
  const cancelRequested = new Set<string>();

  const handleFailure = (e: QueueEntry, error: unknown) =>
    mapFailure(e, error, { queue, retryLater: retry.retryLater, removeEntry, expiredSessions, serverErrored });

  // Removes the entry and forgets its private state.
  function removeEntry(id: string) {
    queue.value = queue.value.filter((x) => x.id !== id);
    schedulePaused.delete(id);
    expiredSessions.delete(id);
    forgetSpeed(id);
  }

  // Removes the entry; a running upload is cancelled, an unfinished one
  // withdrawn, a finished one deleted from the cloud.
  async function cancel(id: string) {
    const e = find(id);
    if (!e) return;
    const { status, uploadId, cloudId } = e;
    removeEntry(id);
    if (isTransferringStatus(status)) {
      cancelRequested.add(id);
      try {
        await cloudCancel(id);
      } catch (error) {
        console.warn('[cloud] cancel failed:', error);
      }
      return;
    }
    const cloud = useCloudLibraryStore();
    if (status === 'paused' || uploadId) {
      let aborted = false;
      try {
        aborted = (await cloudCancel<boolean>(id)) === true;
      } catch (error) {
        console.warn('[cloud] abort failed:', error);
      }
      if (!aborted && cloudId && status !== 'paused') await cloud.deleteCloudRecordSafe(cloudId);
      markLocalLibraryStale();
    } else if ((status === 'finalizing' || status === 'error') && cloudId) {
      await cloud.deleteCloudRecordSafe(cloudId);
      markLocalLibraryStale();
    }
  }

  function dismiss(id: string) {
    removeEntry(id);
    serverErrored.delete(id);
  }

  // ---- the queue's owner ---------------------------------------------------
  let owner: number | null = null;
  let ownerLoaded = false;

  async function loadOwner() {
    try {
      owner = (await cloudQueueOwner<number | null>()) ?? null;
      if (owner === null) {
        const legacy = Number(readLocal('dl.uploadQueueOwner') ?? NaN);
        if (Number.isInteger(legacy)) {
          owner = legacy;
          await cloudSetQueueOwner(legacy).catch(() => {});
          writeLocal('dl.uploadQueueOwner', null);
        }
      }
      ownerLoaded = true;
    } catch (error) {
      console.warn('[cloud] queue owner unavailable:', error);
    }
  }

  // Another account never uploads the previous account's queue unreleased.
  function adoptOwner() {
    const user = useSessionStore().user;
    if (!user || !ownerLoaded || owner === user.id) return;
    if (owner !== null) {
      for (const e of queue.value) {
        if (e.status === 'queued' || (e.status === 'held' && e.heldReason !== 'user')) {
          Object.assign(e, { status: 'held', heldReason: 'user', auto: false });
        }
      }
      schedulePaused.clear();
    }
    owner = user.id;
    void cloudSetQueueOwner(user.id).catch(() => {});
  }

  async function startWorker() {
    if (running || useSessionStore().authState !== 'ok') return;
    running = true;
    try {
      adoptOwner();
      await listen();
      while (useSessionStore().authState === 'ok') {
        const e = queue.value.find((x) => x.status === 'queued');
        if (!e) break;
        e.status = 'preparing';
        e.error = undefined;
        const previousCloudId = e.uploadId ? undefined : e.cloudId;
        let result: 'stop' | 'next';
        try {
          const outcome = await cloudUpload<Outcome>(e.id, e.guildId);
          retry.succeeded();
          if (outcome.outcome === 'processing') {
            expiredSessions.delete(e.id);
            serverErrored.delete(e.id);
          }
          if (cancelRequested.delete(e.id)) {
            removeEntry(e.id);
            // A pause that overtook the cancel leaves an upload to withdraw;
            // a finished one leaves a cloud recording to delete.
            if (outcome.outcome === 'paused') await cloudCancel(e.id).catch((err) => console.warn('[cloud] abort after pause failed:', err));
            if (outcome.outcome === 'processing' && outcome.record_id) {
              await useCloudLibraryStore().deleteCloudRecordSafe(outcome.record_id);
              useCloudLibraryStore().fetchRecordings();
            }
            markLocalLibraryStale();
            result = 'next';
          } else {
            const still = find(e.id);
            result = still ? handleOutcome(still, outcome, previousCloudId) : 'next';
          }
        } catch (error) {
          if (cancelRequested.delete(e.id)) removeEntry(e.id);
          const still = find(e.id);
          result = still ? handleFailure(still, error) : 'next';
        }
        if (result === 'stop') break;
      }
    } finally {
      running = false;
    }
  }

  async function pauseUpload(id: string) {
    const e = find(id);
    if (!e || !isTransferringStatus(e.status)) return;
    Object.assign(e, { status: 'paused', speed: 0, pauseReason: 'user' });
    speedBase.delete(id);
    try {
      await cloudPauseUpload(id);
    } catch (error) {
      console.warn('[cloud] pause failed:', error);
    }
  }

  function resumeUpload(id: string) {
    const e = find(id);
    if (!e || e.status !== 'paused') return;
    schedulePaused.delete(id);
    Object.assign(e, { auto: false, status: 'queued', speed: 0, pauseReason: undefined });
    void startWorker();
  }

  // Holds or releases the automatic entries by the quiet hours at `now`.
  function applySchedule(now = new Date()) {
    const state = quietState(quietCfg.value, now);
    quietActive.value = state.active;
    quietUntil.value = state.until;
    if (state.active) {
      const paused = holdForQuiet(queue.value, schedulePaused);
      if (paused) void pauseUpload(paused);
      return;
    }
    if (releaseAfterQuiet(queue.value, schedulePaused)) void startWorker();
  }

  async function loadQuietConfig() {
    try {
      const s = await getSettings<{ upload_quiet_enabled?: boolean; upload_quiet_windows?: Partial<QuietWindow>[] }>();
      quietCfg.value = quietConfigOf(s);
    } catch {
      // The previous configuration stays.
    }
  }

  async function syncUploadSchedule() {
    await loadQuietConfig();
    applySchedule();
  }

  async function initUploadScheduler() {
    await loadQuietConfig();
    await loadOwner();
    await restore();
    applySchedule();
    if (scheduleTimer) clearInterval(scheduleTimer);
    scheduleTimer = setInterval(() => void syncUploadSchedule(), 30_000);
  }

  // Everything the quiet hours hold back goes now, as manual uploads.
  function startScheduledNow() {
    releaseQuietNow(queue.value, schedulePaused);
    void startWorker();
  }

  // ---- storage, plan and membership changes ------------------------------------
  // Quota-held entries of that storage go again once their bytes fit.
  function onStorageChanged(scope: unknown, id: unknown, storage: StorageFigure | null | undefined): boolean {
    const released = releaseQuota(queue.value, scope, id, storage, useSessionStore().user?.id);
    if (released) void startWorker();
    return released;
  }
  function onPlanChanged(scope: unknown, id: unknown, hasPlan: boolean, storage: StorageFigure | null | undefined) {
    if (hasPlan) releaseBilling(queue.value);
    onStorageChanged(scope, id, storage);
    if (hasPlan) void startWorker();
  }
  // A new account record: billing holds end for an account in good standing,
  // quota holds are checked against every storage, and uploads into guilds the
  // user left are dropped.
  function onUserReplaced(user: Account | null) {
    if (!user) return;
    if (inGoodStanding(user) && releaseBilling(queue.value)) void startWorker();
    onStorageChanged('user', user.id, user.storage);
    // A record without a guild list says nothing about memberships.
    if (!Array.isArray(user.guilds)) return;
    const guilds = user.guilds;
    for (const g of guilds) onStorageChanged('guild', g.id, g.storage);
    const foreign = queue.value.filter((e) => e.guildId !== null && !isTransferringStatus(e.status) && !guilds.some((g) => g.id === e.guildId));
    if (!foreign.length) return;
    for (const e of foreign) dismiss(e.id);
    useToastStore().push(t('uploads.foreignGuildRemoved', { n: foreign.length }), 'info');
  }
  watch(() => useSessionStore().user, onUserReplaced);

  // ---- the user's hand on the list ---------------------------------------------
  function holdUpload(id: string) {
    const e = find(id);
    if (e?.status === 'queued') Object.assign(e, { status: 'held', heldReason: 'user', heldDetails: undefined });
  }

  function releaseUpload(id: string) {
    const e = find(id);
    if (e?.status !== 'held') return;
    Object.assign(e, { status: 'queued', heldReason: undefined, heldDetails: undefined, auto: false });
    void startWorker();
  }

  // Swaps with the nearest queued or held entry in that direction.
  function moveInQueue(id: string, direction: 1 | -1) {
    const list = queue.value;
    const i = list.findIndex((e) => e.id === id);
    const movable = (e: QueueEntry) => e.status === 'queued' || e.status === 'held';
    if (i < 0 || !movable(list[i])) return;
    for (let j = i + direction; j >= 0 && j < list.length; j += direction) {
      if (!movable(list[j])) continue;
      const next = [...list];
      [next[i], next[j]] = [next[j], next[i]];
      queue.value = next;
      return;
    }
  }

  async function pauseAll() {
    for (const e of queue.value) if (e.status === 'queued') holdUpload(e.id);
    const running = queue.value.find((e) => isTransferringStatus(e.status));
    if (running) await pauseUpload(running.id);
  }

  function resumeAll() {
    for (const e of queue.value) {
      if (e.status === 'held') Object.assign(e, { status: 'queued', heldReason: undefined, heldDetails: undefined, auto: false });
      else if (e.status === 'paused') {
        schedulePaused.delete(e.id);
        Object.assign(e, { auto: false, status: 'queued', speed: 0, pauseReason: undefined });
      }
    }
    void startWorker();
  }

  async function cancelAll() {
    for (const e of queue.value) if (e.status === 'queued') holdUpload(e.id);
    const ids = queue.value.filter((e) => e.status !== 'finalizing' && e.status !== 'done').map((e) => e.id);
    for (const id of ids) await cancel(id);
  }

  // The worker waits for a signed-in session; a sign-out by the user pauses
  // the running upload.
  watch(
    () => useSessionStore().authState,
    (state) => {
      if (state !== 'ok') return;
      void startWorker();
      if (queue.value.some((e) => e.status === 'finalizing')) startFinalizingPoll();
    },
  );
  useSessionStore().onLogout(() => {
    if (useSessionStore().expiredHint) return;
    const running = queue.value.find((e) => isTransferringStatus(e.status));
    if (running) void pauseUpload(running.id);
  });

  // After any sign-out: no polls, no retries, no early statuses.
  useSessionStore().onLogout(() => {
    if (finalizingTimer) clearInterval(finalizingTimer);
    finalizingTimer = null;
    retry.stop();
    processedEarly.clear();
  });

  // A paused upload without a guild takes the guild of its cloud recording.
  watch(
    () => useCloudLibraryStore().recordings,
    () => {
      for (const e of queue.value) {
        if (e.status !== 'paused' || e.guildId !== null || !e.cloudId) continue;
        const g = cloudGuildOf(e.cloudId);
        if (g !== null) e.guildId = g;
      }
    },
  );

  return {
    queue,
    ruleBlocked,
    quietCfg,
    quietActive,
    quietUntil,
    enqueue,
    enqueueAuto,
    restorePausedUploads,
    cancel,
    dismiss,
    onRecordProcessed,
    hasUpload,
    setWhisperSink,
    reconcileFinalizing,
    pauseUpload,
    resumeUpload,
    applySchedule,
    syncUploadSchedule,
    initUploadScheduler,
    startScheduledNow,
    startWorker,
    holdUpload,
    releaseUpload,
    moveInQueue,
    pauseAll,
    resumeAll,
    cancelAll,
    onStorageChanged,
    onPlanChanged,
    // Other members' uploads, from their own store.
    liveUploads: storeToRefs(live).liveUploads,
    onLiveProgress: live.onLiveProgress,
    dropLive: live.dropLive,
  };
});
