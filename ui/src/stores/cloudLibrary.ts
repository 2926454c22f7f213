// The cloud recordings the user can see (own and guild), kept in sync by full,
// head and delta listings and by the live changes of the realtime channel; a
// detail cache, shared-link recordings, deletions retried until the service
// takes them, and guild joins and leaves. Records are frozen and the list is
// replaced, never changed in place. Only one sync runs; requests made while
// it runs merge into one pending request (full > delta > head).
import { defineStore } from 'pinia';
import { computed, markRaw, ref, shallowRef, watch } from 'vue';
import {
  cloudBulkDeleteRecordings,
  cloudClearStaleIds,
  cloudDeleteRecording,
  cloudJoinGuild,
  cloudLeaveGuild,
  cloudListRecordings,
  cloudOpenShared,
  cloudPendingDeleteAdd,
  cloudPendingDeleteRemove,
  cloudPendingDeletes,
  cloudRecordingDetail,
  cloudRelinkRecordings,
  cloudServerNow,
  cloudSetRecordingLocked,
  cloudUpdateRecording,
  listRecordingIndex,
} from '../api/commands';
import { toApiError, type ErrorRecord } from '../api/errors';
import { markLocalLibraryStale } from '../api/hooks';
import { i18n } from '../i18n';
import { detailTimingOn, logDetailTiming, timingClock } from '../lib/detailTiming';
import { reconcileGuildSettings } from '../lib/reconcileGuilds';
import { readLocal, writeLocal } from '../lib/storage';
import { useSessionStore } from './session';
import { useToastStore } from './toast';

export interface Recording {
  id: string;
  user_id?: number | null;
  guild_id?: number | null;
  status?: string;
  title?: string;
  locked?: boolean;
  permissions?: { delete?: boolean; lock?: boolean; share?: boolean } | null;
  updated_at?: string | null;
  started_at?: string | number | null;
  pov_started_at?: string | number | null;
  perspective_ids?: string[];
  clip_ids?: string[];
  meta?: unknown;
  [k: string]: unknown;
}
// One page of cloud_list_recordings.
interface Page {
  data?: Recording[] | null;
  meta?: { next_cursor?: string | null; deleted?: string[] | null } | null;
}
export interface BulkDeleteResult {
  deleted: string[];
  failed: { id: string; error?: string | null }[];
}
type Sync = { kind: 'head' } | { kind: 'delta'; since: string | null } | { kind: 'full' };
const RANK = { head: 0, delta: 1, full: 2 } as const;
const DETAIL_MAX = 50;
const ANNOUNCED_MAX = 500;

// A start time in epoch milliseconds (0 when unknown).
export function startTime(r: Pick<Recording, 'started_at' | 'pov_started_at'>): number {
  const v = r.pov_started_at ?? r.started_at;
  if (typeof v === 'number') return v > 1e10 ? v : v > 1e9 ? v * 1000 : 0;
  if (typeof v === 'string') {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}
export function byStartDesc(a: Recording, b: Recording): number {
  const d = startTime(b) - startTime(a);
  if (d !== 0) return d;
  return String(b.id) < String(a.id) ? -1 : String(b.id) > String(a.id) ? 1 : 0;
}
function isOlder(a: Recording, b: Recording): boolean {
  const ta = Date.parse(a.updated_at ?? '');
  const tb = Date.parse(b.updated_at ?? '');
  return Number.isFinite(ta) && Number.isFinite(tb) && ta < tb;
}
const freeze = (r: Recording): Recording => markRaw(Object.freeze({ ...r, id: String(r.id) }));

// Merges a full listing's pages read so far with the previous list: records
// not read yet stay while they are not newer than the oldest one read.
export function mergePage(previous: Recording[], read: Recording[], last: boolean): Recording[] {
  if (last) return [...read].sort(byStartDesc);
  const ids = new Set(read.map((r) => r.id));
  const oldest = read.length ? Math.min(...read.map(startTime)) : Infinity;
  const kept = previous.filter((r) => !ids.has(r.id) && startTime(r) <= oldest);
  return [...read, ...kept].sort(byStartDesc);
}

export const useCloudLibraryStore = defineStore('cloudLibrary', () => {
  const session = useSessionStore();
  const recordings = shallowRef<Recording[]>([]);
  const shared = shallowRef<Recording[]>([]);
  const recordingsLoading = ref(false);
  const recordingsComplete = ref(false);
  const syncGeneration = ref(0);
  const syncedAt = ref<string | null>(null);
  const detailCache = shallowRef<Map<string, Recording>>(new Map());
  const unseenCount = ref(0);

  const byId = computed(() => new Map(recordings.value.map((r) => [r.id, r])));
  const myDeletableIds = computed(() => new Set(recordings.value.filter((r) => session.canDelete(r)).map((r) => r.id)));
  const lockedIds = computed(() => new Set(recordings.value.filter((r) => r.locked).map((r) => r.id)));

  let signInGen = 0;
  let pending: Sync | null = null;
  let syncing = false;
  let changedLive = new Set<string>();
  let removedLive = new Set<string>();
  let rateTimer: ReturnType<typeof setTimeout> | null = null;
  let staleCandidates = new Set<string>();
  const announced: string[] = [];
  const detailRequests = new Map<string, Promise<void>>();
  const adopting = new Set<string>();

  const signedIn = () => session.authState === 'ok';
  function visible(r: Recording): boolean {
    const u = session.user;
    if (!u) return true;
    return r.user_id === u.id || (u.guilds ?? []).some((g) => g.id === r.guild_id);
  }
  function dropDetails(ids: Iterable<string>) {
    const next = new Map(detailCache.value);
    let changed = false;
    for (const id of ids) changed = next.delete(id) || changed;
    if (changed) detailCache.value = next;
  }

  // ---- sync -------------------------------------------------------------------
  function request(s: Sync) {
    if (!signedIn()) return;
    if (!pending || RANK[s.kind] > RANK[pending.kind]) pending = s;
    else if (s.kind === 'delta' && pending.kind === 'delta') {
      if (s.since === null || (pending.since !== null && s.since < pending.since)) pending = s;
    }
    void runSync();
  }

  async function serverNow(): Promise<string> {
    try {
      return await cloudServerNow<string>();
    } catch {
      return new Date().toISOString();
    }
  }

  async function runSync() {
    if (syncing) return;
    syncing = true;
    recordingsLoading.value = true;
    changedLive = new Set();
    removedLive = new Set();
    let invalidCursorSeen = false;
    const gen = signInGen;
    try {
      while (pending && gen === signInGen && signedIn()) {
        let s: Sync = pending;
        pending = null;
        if (!recordingsComplete.value || (s.kind === 'delta' && !s.since)) s = s.kind === 'head' && recordingsComplete.value ? s : { kind: 'full' };
        try {
          if (s.kind === 'full') await full(gen);
          else if (s.kind === 'head') await head(gen);
          else await delta(gen, s.since as string);
        } catch (error) {
          const e = toApiError(error);
          console.warn('[cloud] recordings sync failed:', e?.code ?? error);
          if (e?.code === 'invalid_cursor') {
            recordingsComplete.value = false;
            if (!invalidCursorSeen) {
              invalidCursorSeen = true;
              pending = { kind: 'full' };
            }
          } else if (e?.code === 'validation_failed' && s.kind === 'delta') {
            pending = { kind: 'full' };
          } else if (e?.code === 'rate_limited') {
            const after = Number(e.details?.retry_after_s);
            if (rateTimer) clearTimeout(rateTimer);
            const again = s;
            rateTimer = setTimeout(() => {
              rateTimer = null;
              if (gen === signInGen) request(again);
            }, (after > 0 ? after : 30) * 1000);
          }
        }
      }
    } finally {
      syncing = false;
      recordingsLoading.value = false;
    }
  }

  // Records changed or removed live during the sync win over the listing.
  function withLive(list: Recording[], before: Map<string, Recording>): Recording[] {
    let out = list.filter((r) => !removedLive.has(r.id));
    for (const id of changedLive) {
      const live = before.get(id) ?? byId.value.get(id);
      if (!live) continue;
      const listed = out.find((r) => r.id === id);
      if (!listed) out = [...out, live];
      else if (isOlder(listed, live)) out = out.map((r) => (r.id === id ? live : r));
    }
    return out.sort(byStartDesc);
  }

  async function full(gen: number) {
    const startedAt = await serverNow();
    const read: Recording[] = [];
    let cursor: string | null = null;
    for (;;) {
      const page: Page = await cloudListRecordings<Page>(cursor, 200, null);
      if (gen !== signInGen) return;
      read.push(...(page.data ?? []).map(freeze));
      cursor = page.meta?.next_cursor ?? null;
      const before = byId.value;
      recordings.value = withLive(mergePage(recordings.value, read, cursor === null), before);
      if (cursor === null) break;
    }
    recordingsComplete.value = true;
    syncedAt.value = startedAt;
    syncGeneration.value++;
    await reconcileStaleIds(gen);
    await reconcileLinks(gen);
  }

  async function head(gen: number) {
    const page: Page = await cloudListRecordings<Page>(null, 200, null);
    if (gen !== signInGen) return;
    const read = (page.data ?? []).map(freeze);
    const last = !page.meta?.next_cursor;
    recordings.value = withLive(mergePage(recordings.value, read, last), byId.value);
    if (last) recordingsComplete.value = true;
    await reconcileLinks(gen);
  }

  async function delta(gen: number, since: string) {
    const startedAt = await serverNow();
    const changed: Recording[] = [];
    const deleted = new Set<string>();
    let cursor: string | null = null;
    do {
      const page: Page = await cloudListRecordings<Page>(cursor, 200, since);
      if (gen !== signInGen) return;
      changed.push(...(page.data ?? []).map(freeze));
      for (const id of page.meta?.deleted ?? []) deleted.add(String(id));
      cursor = page.meta?.next_cursor ?? null;
    } while (cursor);
    let list = recordings.value;
    let merged = false;
    for (const r of changed) {
      if (deleted.has(r.id)) continue;
      const listed = list.find((x) => x.id === r.id);
      if (listed ? isOlder(r, listed) : changedLive.has(r.id)) continue;
      if (!visible(r)) {
        list = list.filter((x) => x.id !== r.id);
        continue;
      }
      list = listed ? list.map((x) => (x.id === r.id ? r : x)) : [...list, r];
      merged = true;
    }
    list = list.filter((x) => !deleted.has(x.id)).sort(byStartDesc);
    recordings.value = list;
    dropDetails([...changed.map((r) => r.id), ...deleted]);
    if (deleted.size) await cloudClearStaleIds([...deleted]).catch(() => {});
    syncedAt.value = startedAt;
    if (merged) await reconcileLinks(gen);
  }

  // A local link is cleared only when two complete listings in a row miss it.
  async function reconcileStaleIds(gen: number) {
    try {
      const rows = (await listRecordingIndex<{ cloud_record_id?: string | null }[]>()) ?? [];
      if (gen !== signInGen) return;
      const linked = rows.map((r) => r.cloud_record_id).filter((x): x is string => !!x);
      if (!linked.length) {
        staleCandidates = new Set();
        return;
      }
      if (!recordings.value.length) {
        console.warn('[cloud] empty recordings list with local links — not clearing anything');
        return;
      }
      const missing = linked.filter((id) => !byId.value.has(id));
      const clear = missing.filter((id) => staleCandidates.has(id));
      staleCandidates = new Set(missing);
      if (clear.length) await cloudClearStaleIds(clear);
    } catch (error) {
      console.warn('[cloud] reconcileStaleIds error:', error);
    }
  }

  // The user's own cloud recordings find back to the local rows they were
  // uploaded from (by the uploader's local id), clips only to clips.
  async function reconcileLinks(gen: number) {
    try {
      const rows = (await listRecordingIndex<{ id: string; content_type?: string | null; cloud_record_id?: string | null }[]>()) ?? [];
      if (gen !== signInGen) return;
      const me = session.user?.id;
      const unlinked = new Map(rows.filter((r) => !r.cloud_record_id).map((r) => [String(r.id), r]));
      const pairs: { local_id: string; cloud_id: string }[] = [];
      for (const rec of recordings.value) {
        const client = rec.client_recording_id;
        if (me === undefined || rec.user_id !== me || client === null || client === undefined || client === '') continue;
        const row = unlinked.get(String(client));
        if (!row || (row.content_type === 'clip') !== (rec.content_type === 'clip')) continue;
        pairs.push({ local_id: row.id, cloud_id: rec.id });
        unlinked.delete(row.id);
      }
      if (!pairs.length) return;
      const n = Number(await cloudRelinkRecordings(pairs));
      if (n > 0) {
        console.info(`[cloud] restored ${n} local→cloud link(s)`);
        markLocalLibraryStale();
      }
    } catch (error) {
      console.warn('[cloud] reconcileLinks error:', error);
    }
  }

  const syncAll = () => request({ kind: 'full' });
  const fetchRecordings = () => request({ kind: 'head' });
  const catchUpSince = (since: string) => request({ kind: 'delta', since });
  function catchUp() {
    const at = Date.parse(syncedAt.value ?? '');
    if (!Number.isFinite(at)) syncAll();
    else catchUpSince(new Date(at - 60_000).toISOString());
  }
  function resync() {
    recordingsComplete.value = false;
    syncAll();
  }

  // ---- live changes -----------------------------------------------------------
  function applyUpserted(rec: Recording): { prev: Recording | undefined; applied: boolean } {
    const r = freeze(rec);
    const prev = byId.value.get(r.id);
    if (prev && isOlder(r, prev)) return { prev, applied: false };
    if (!visible(r)) {
      if (prev) recordings.value = recordings.value.filter((x) => x.id !== r.id);
      return { prev, applied: false };
    }
    let merged = r;
    if (prev) {
      const keep: Partial<Recording> = {};
      if (!r.permissions && prev.permissions) keep.permissions = prev.permissions;
      for (const k of ['perspective_ids', 'clip_ids'] as const) {
        const old = prev[k] ?? [];
        const now = r[k] ?? [];
        if (!old.every((id) => now.includes(id))) keep[k] = old;
      }
      merged = freeze({ ...r, ...keep });
    }
    recordings.value = (prev ? recordings.value.map((x) => (x.id === r.id ? merged : x)) : [...recordings.value, merged]).sort(byStartDesc);
    changedLive.add(r.id);
    dropDetails([r.id]);
    return { prev, applied: true };
  }

  function applyPull(pull: { id: unknown; guild_id?: number | null; pull_number?: number; raid_session_id?: unknown; started_at?: unknown }) {
    const uid = session.user?.id;
    const sameLib = (r: Recording) => (pull.guild_id != null ? r.guild_id === pull.guild_id : r.guild_id == null && r.user_id === uid);
    const ofPull = recordings.value.filter((r) => r.pull_id === pull.id && sameLib(r));
    if (!ofPull.length) return;
    const session_ = pull.raid_session_id ?? null;
    const moved = ofPull.some((r) => (r.raid_session_id ?? null) !== session_);
    // A pull that moved to another session takes that session's label.
    let label: { value: unknown } | undefined;
    if (moved) {
      const other = recordings.value.find((r) => r.pull_id !== pull.id && sameLib(r) && session_ !== null && r.raid_session_id === session_);
      if (other) label = { value: other.session_label };
    }
    const ids = new Set(ofPull.map((r) => r.id));
    recordings.value = recordings.value
      .map((r) => {
        if (!ids.has(r.id)) return r;
        const next: Recording = { ...r, pull_number: pull.pull_number, raid_session_id: pull.raid_session_id };
        if (r.content_type !== 'clip' && pull.started_at != null) next.started_at = pull.started_at as string;
        if (label) next.session_label = label.value as Recording['session_label'];
        changedLive.add(r.id);
        return freeze(next);
      })
      .sort(byStartDesc);
    if (moved && !label && session_ !== null) void relabelFromReload(ofPull.map((r) => r.id), session_);
  }

  // Re-reads the first recording of a moved pull and copies its new label to the rest.
  async function relabelFromReload(ids: string[], sessionId: unknown) {
    const first = await reloadRecording(ids[0]);
    if (!first || first.raid_session_id !== sessionId) return;
    const rest = new Set(ids.slice(1));
    if (!rest.size) return;
    recordings.value = recordings.value.map((r) => (rest.has(r.id) ? freeze({ ...r, session_label: first.session_label }) : r));
    for (const id of rest) changedLive.add(id);
  }

  async function reloadRecording(cloudId: string): Promise<Recording | undefined> {
    if (!signedIn()) return undefined;
    try {
      const { meta: _m, ...r } = await cloudRecordingDetail<Recording>(cloudId);
      if (!byId.value.has(String(r.id))) return undefined;
      applyUpserted(r as Recording);
      return byId.value.get(String(r.id));
    } catch (error) {
      console.warn('[cloud] reloadRecording failed for', cloudId, error);
      return undefined;
    }
  }

  function removeRecording(cloudId: string, clearLinks = true) {
    recordings.value = recordings.value.filter((r) => r.id !== cloudId);
    removedLive.add(cloudId);
    dropDetails([cloudId]);
    if (clearLinks) void cloudClearStaleIds([cloudId]).catch(() => {});
  }

  async function adoptRecording(cloudId: string) {
    if (!signedIn() || byId.value.has(cloudId) || adopting.has(cloudId)) return;
    adopting.add(cloudId);
    try {
      const { meta: _m, ...r } = await cloudRecordingDetail<Recording>(cloudId);
      if (!byId.value.has(String(r.id))) recordings.value = [...recordings.value, freeze(r as Recording)].sort(byStartDesc);
    } catch (error) {
      console.warn('[cloud] adoptRecording failed for', cloudId, error);
    } finally {
      adopting.delete(cloudId);
    }
  }

  function markAnnounced(cloudId: string): boolean {
    if (announced.includes(cloudId)) return false;
    announced.push(cloudId);
    if (announced.length > ANNOUNCED_MAX) announced.shift();
    return true;
  }
  const clearUnseen = () => void (unseenCount.value = 0);
  const bumpUnseen = () => void unseenCount.value++;

  // ---- details and shared links -------------------------------------------------
  function cacheDetail(r: Recording) {
    const next = new Map(detailCache.value);
    next.delete(r.id);
    next.set(r.id, r);
    while (next.size > DETAIL_MAX) next.delete(next.keys().next().value as string);
    detailCache.value = next;
  }
  function fetchDetail(cloudId: string): Promise<void> {
    if (detailCache.value.has(cloudId) || !signedIn()) return Promise.resolve();
    const running = detailRequests.get(cloudId);
    if (running) return running;
    const timed = detailTimingOn();
    const started = timingClock.now();
    const p = cloudRecordingDetail<Recording>(cloudId)
      .then((r) => {
        const answered = timingClock.now();
        cacheDetail(freeze(r));
        if (timed) void logDetailTiming(cloudId, started, answered, timingClock.now());
      })
      .catch((error) => console.warn('[cloud] fetchDetail failed for', cloudId, error))
      .finally(() => detailRequests.delete(cloudId));
    detailRequests.set(cloudId, p);
    return p;
  }
  const isDetailLoading = (cloudId: string) => detailRequests.has(cloudId);

  async function openShared(link: string): Promise<string> {
    const gen = signInGen;
    const rec = freeze(await cloudOpenShared<Recording>(link));
    if (gen !== signInGen) throw new Error('logged out');
    if (!byId.value.has(rec.id) && !shared.value.some((r) => r.id === rec.id)) shared.value = [...shared.value, rec];
    if (rec.meta !== undefined) cacheDetail(rec);
    return rec.id;
  }

  // ---- deletions ----------------------------------------------------------------
  async function deleteRecordings(ids: string[]): Promise<BulkDeleteResult> {
    const gen = signInGen;
    const removed = recordings.value.filter((r) => ids.includes(r.id));
    recordings.value = recordings.value.filter((r) => !ids.includes(r.id));
    for (const id of ids) removedLive.add(id);
    let result: BulkDeleteResult;
    try {
      result = await cloudBulkDeleteRecordings<BulkDeleteResult>(ids);
    } catch (error) {
      console.warn('[cloud] bulk delete request failed:', error);
      if (gen === signInGen) recordings.value = [...recordings.value, ...removed.filter((r) => !byId.value.has(r.id))].sort(byStartDesc);
      throw error;
    }
    console.info('[cloud] bulk delete result:', result);
    const deleted = new Set((result.deleted ?? []).map(String));
    const back = removed.filter((r) => !deleted.has(r.id) && !byId.value.has(r.id));
    if (back.length && gen === signInGen) recordings.value = [...recordings.value, ...back].sort(byStartDesc);
    dropDetails(deleted);
    if (deleted.size) await cloudClearStaleIds([...deleted]).catch(() => {});
    void session.refreshUser();
    return result;
  }

  async function deleteRecording(cloudId: string): Promise<void> {
    const refused = (code: string): ErrorRecord => ({ kind: 'api', code, status: null, message: 'delete refused', details: { id: cloudId }, request_id: null });
    let result: BulkDeleteResult;
    try {
      result = await deleteRecordings([cloudId]);
    } catch (error) {
      throw refused(toApiError(error)?.code ?? 'server_error');
    }
    const failed = (result.failed ?? []).find((f) => String(f.id) === cloudId);
    if (failed) throw refused(failed.error ?? 'server_error');
    if (!(result.deleted ?? []).map(String).includes(cloudId)) throw refused('server_error');
  }

  async function deleteCloudRecordSafe(cloudId: string): Promise<void> {
    try {
      await cloudDeleteRecording(cloudId);
    } catch (error) {
      if (toApiError(error)?.code === 'not_found') return;
      console.warn('[cloud] record delete failed, queued for retry:', error);
      await cloudPendingDeleteAdd(cloudId).catch((e) => console.warn('[cloud] could not queue delete:', e));
    }
  }

  // Stays pending: offline, transient, unauthenticated, or no service refusal at all.
  function keepsPending(error: unknown): boolean {
    const e = toApiError(error);
    return !e || e.transient || e.kind !== 'api' || e.code === 'unauthenticated';
  }
  async function processPendingDeletes() {
    const legacy = readLocal('dl.pendingCloudDeletes');
    if (legacy) {
      try {
        for (const id of JSON.parse(legacy) as unknown[]) await cloudPendingDeleteAdd(String(id));
      } catch {
        // an unreadable list is dropped
      }
      writeLocal('dl.pendingCloudDeletes', null);
    }
    let ids: string[];
    try {
      ids = ((await cloudPendingDeletes<unknown[]>()) ?? []).map(String);
    } catch (error) {
      console.warn('[cloud] could not read pending deletes:', error);
      return;
    }
    let removed = 0;
    for (const id of ids) {
      try {
        await cloudDeleteRecording(id);
      } catch (error) {
        if (keepsPending(error)) continue;
        const code = toApiError(error)?.code;
        if (code !== 'not_found') console.warn('[cloud] pending delete refused for good, dropped:', code);
      }
      await cloudPendingDeleteRemove(id).catch(() => {});
      removed++;
    }
    if (removed > 0) {
      fetchRecordings();
      void session.refreshUser();
    }
  }

  // ---- edits and guild membership ----------------------------------------------
  function replaceListed(r: Recording) {
    const rec = freeze(r);
    recordings.value = recordings.value.map((x) => (x.id === rec.id ? rec : x));
    dropDetails([rec.id]);
    return rec;
  }
  async function updateRecording(cloudId: string, isPublic: boolean, guildId: number | null, opts: { shareDays?: number; analysisPublic?: boolean } = {}) {
    const r = await cloudUpdateRecording<Recording>(cloudId, isPublic, guildId ?? null, opts.shareDays ?? null, opts.analysisPublic ?? null);
    return replaceListed(r);
  }
  async function setLocked(cloudId: string, locked: boolean) {
    return replaceListed(await cloudSetRecordingLocked<Recording>(cloudId, locked));
  }
  async function joinGuildByCode(code: string) {
    const guild = await cloudJoinGuild<{ name?: string; guild?: { name?: string } }>(code);
    await session.refreshUser();
    resync();
    const name = guild?.guild?.name ?? guild?.name ?? '';
    useToastStore().push(i18n().global.t('settings.cloud.joinGuildSuccess', { guild: name }), 'success');
  }
  async function leaveGuild(guildId: number) {
    await cloudLeaveGuild(guildId);
    session.removeGuild(guildId);
    void reconcileGuildSettings(session.user?.guilds ?? []);
    resync();
  }

  // ---- session ------------------------------------------------------------------
  watch(
    () => session.authState,
    (state) => {
      if (state !== 'ok') return;
      void processPendingDeletes();
      fetchRecordings();
    },
  );
  session.onLogout(() => {
    signInGen++;
    pending = null;
    if (rateTimer) clearTimeout(rateTimer);
    rateTimer = null;
    recordings.value = [];
    shared.value = [];
    detailCache.value = new Map();
    recordingsComplete.value = false;
    syncedAt.value = null;
    unseenCount.value = 0;
    announced.length = 0;
    adopting.clear();
    detailRequests.clear();
  });

  return {
    recordings,
    shared,
    recordingsLoading,
    recordingsComplete,
    syncGeneration,
    syncedAt,
    detailCache,
    unseenCount,
    byId,
    myDeletableIds,
    lockedIds,
    syncAll,
    fetchRecordings,
    catchUpSince,
    catchUp,
    resync,
    fetchDetail,
    isDetailLoading,
    adoptRecording,
    openShared,
    applyUpserted,
    applyPull,
    reloadRecording,
    removeRecording,
    markAnnounced,
    clearUnseen,
    bumpUnseen,
    deleteRecording,
    deleteRecordings,
    deleteCloudRecordSafe,
    processPendingDeletes,
    updateRecording,
    setLocked,
    joinGuildByCode,
    leaveGuild,
  };
});
