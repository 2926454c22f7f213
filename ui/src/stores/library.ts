// The library store: the local recordings merged with the cloud recordings
// the user can see into one list of entries (other members' recordings of a
// pull as its perspectives), the category, scope, facet and sort choices, the
// selection and the checked set, a small cache of full records, and which
// local pulls are which cloud pulls. Raw records are frozen and kept in
// shallow refs replaced as a whole, so a list of thousands recomputes cheaply.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import {
  cloudMatchPulls,
  cloudRecordingDetail,
  deleteLocalRecording,
  getEncounterDbInfo,
  getIdentity,
  getRecording,
  getSettings,
  listRecordingIndex,
  uiLog,
} from '../api';
import { onLocalLibraryStale } from '../api/hooks';
import { i18n } from '../i18n';
import { cloudEntry, cloudStart } from '../lib/library/cloudRuns';
import { PullMatcher, type CloudPull } from '../lib/library/matching';
import { buildRuns, type CloudSide } from '../lib/library/merge';
import { localEntry, type Identity, type LocalRecord, type RunEntry } from '../lib/library/runs';
import {
  CATEGORIES,
  SORTS,
  applyFacets,
  buildSections,
  defaultFacets,
  facetsActive as anyFacet,
  inCategory,
  sortRuns,
  type Category,
  type Facets,
  type Sort,
} from '../lib/library/sections';
import { readLocal, writeLocal } from '../lib/storage';
import { useToastStore } from './toast';
import { cloudUploadActivities } from '../api/commands';
import { autoUploadTarget, type AutoUploadSettings, type UploadActivity } from '../features/uploads/autoUpload';
import { useCloudLibraryStore, type Recording } from './cloudLibrary';
import { useSessionStore } from './session';
import { useUploadQueueStore } from '../features/uploads/uploadQueue';

export type Scope = 'all' | 'me' | 'pconly' | 'cloudonly' | number;
export const CACHE_LIMIT = 20;

// Ended, with a file, not aborted.
function isFinished(r: LocalRecord): boolean {
  return r.ended_at != null && !!r.file_path && !r.aborted;
}

function readJson<T>(key: string, fallback: T): T {
  try {
    const raw = readLocal(key);
    return raw === null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

function readScope(): Scope {
  const v = readLocal('ui.scope');
  if (v === 'me' || v === 'pconly' || v === 'cloudonly') return v;
  if (v && /^\d+$/.test(v) && Number(v) > 0) return Number(v);
  return 'all';
}

interface Stored {
  facets: Facets;
  sort: Sort;
}
function readFacetsByCategory(): Record<string, Stored> {
  const raw = readJson<Record<string, unknown>>('ui.facetsByCategory', {});
  const out: Record<string, Stored> = {};
  if (!raw || typeof raw !== 'object') return out;
  for (const [cat, v] of Object.entries(raw)) {
    const o = (v ?? {}) as { facets?: Partial<Facets>; sort?: unknown };
    const f = o.facets ?? {};
    const d = defaultFacets();
    out[cat] = {
      sort: SORTS.includes(o.sort as Sort) ? (o.sort as Sort) : 'recent',
      facets: {
        diffs: Array.isArray(f.diffs) ? f.diffs.filter((x) => typeof x === 'string') : d.diffs,
        results: Array.isArray(f.results) ? f.results.filter((x) => typeof x === 'string') : d.results,
        boss: typeof f.boss === 'string' ? f.boss : d.boss,
        dungeon: typeof f.dungeon === 'string' ? f.dungeon : d.dungeon,
        minKey: typeof f.minKey === 'number' ? f.minKey : d.minKey,
      },
    };
  }
  return out;
}

// Availability of an entry: a local file and/or an own cloud perspective.
export type Availability = 'synced' | 'local' | 'cloudonly' | 'foreign';
export function availability(r: RunEntry): Availability {
  const ownCloud = r.perspectives.some((p) => p.isMe && !p.isLocal);
  if (r.source === 'local' && r.detail.filePath) return ownCloud ? 'synced' : 'local';
  if (ownCloud) return 'cloudonly';
  return r.source === 'local' ? 'local' : 'foreign';
}

// The raids of the encounter database, for the boss picker and "raid:" facets.
export interface EncounterRaidInfo {
  id: number;
  name?: string | null;
  expansion?: string | null;
  current?: boolean;
  encounter_ids?: number[];
}
export interface EncounterInfo {
  raids?: EncounterRaidInfo[];
  current_raids?: EncounterRaidInfo[];
  boss_icons?: Record<string, string>;
}
export const CLOUD_DELETE_BATCH = 5;

export interface Evening {
  key: string;
  label: string;
  ids: string[];
}

// The facts the index carries that a cached full record may have missed.
const INDEX_FACTS = ['ended_at', 'duration_secs', 'success', 'aborted', 'permanent', 'file_path', 'video_broken', 'cloud_record_id', 'title'] as const;
export function indexFactsChanged(full: LocalRecord, index: LocalRecord): boolean {
  return INDEX_FACTS.some((k) => (full[k] ?? null) !== (index[k] ?? null));
}

export const useLibraryStore = defineStore('library', () => {
  const raw = shallowRef<readonly LocalRecord[]>([]);
  const cache = shallowRef<ReadonlyMap<string, LocalRecord>>(new Map());
  const selectedId = ref('');
  const checkedIds = shallowRef<ReadonlySet<string>>(new Set());
  const storedCategory = readLocal('ui.category');
  const filter = ref<Category>(CATEGORIES.includes(storedCategory as Category) ? (storedCategory as Category) : 'all');
  const scope = ref<Scope>(readScope());
  const guildMineOnly = ref(readLocal('ui.guildMineOnly') === '1');
  const hiddenGuildIds = ref<number[]>(
    (() => {
      const v = readJson<unknown>('ui.hiddenGuilds', []);
      return Array.isArray(v) ? v.filter((x): x is number => typeof x === 'number') : [];
    })(),
  );
  const loading = ref(false);
  const error = ref<string | null>(null);
  const identity = ref<Identity | null>(null);
  const region = ref('eu');
  let facetsByCategory = readFacetsByCategory();
  const sort = ref<Sort>(facetsByCategory[filter.value]?.sort ?? 'recent');
  const facets = ref<Facets>(facetsByCategory[filter.value]?.facets ?? defaultFacets());
  const pendingPerspectiveId = ref<string | null>(null);
  const pendingSeek = ref<{ id: string; secs: number } | null>(null);
  const analysisFights = ref<unknown>(null);
  const analysisDeathLimit = ref(Number(readLocal('ui.analysisDeathLimit')) || 0);
  const analysisCheatDeaths = ref(readLocal('ui.analysisCheatDeaths') !== '0');
  const preferredPerspectiveCharacter = ref<string | null>(readLocal('ui.preferredPovCharacter'));
  const evening = ref<Evening | null>(null);
  const raidEncounters = shallowRef<Map<string, number[]>>(new Map());
  // Remix count per file path: a new sound gives the video a new address.
  const remixRev = ref<Record<string, number>>({});

  watch(analysisDeathLimit, (v) => writeLocal('ui.analysisDeathLimit', String(v)));
  watch(analysisCheatDeaths, (v) => writeLocal('ui.analysisCheatDeaths', v ? '1' : '0'));
  watch(preferredPerspectiveCharacter, (v) => writeLocal('ui.preferredPovCharacter', v));

  const locale = computed(() => String(i18n().global.locale.value));
  const session = useSessionStore();
  const cloud = useCloudLibraryStore();
  const signedIn = computed(() => session.authState === 'ok');
  const meId = computed(() => (typeof session.user?.id === 'number' ? session.user.id : null));

  // A guild scope only while signed in and a member; "cloudonly" only while signed in.
  const effectiveScope = computed<Scope>(() => {
    const s = scope.value;
    if (typeof s === 'number') return signedIn.value && (session.user?.guilds ?? []).some((g) => g.id === s) ? s : 'all';
    if (s === 'cloudonly') return signedIn.value ? s : 'all';
    return s;
  });

  // ---- matching local pulls to cloud pulls -----------------------------------------
  const matched = shallowRef<ReadonlyMap<string, string>>(new Map());
  const pending = shallowRef<ReadonlySet<string>>(new Set());
  const matcher = new PullMatcher(
    {
      signedIn: () => signedIn.value,
      send: (items) => cloudMatchPulls(items),
      changed: (m, p) => {
        matched.value = m;
        pending.value = p;
      },
      log: (line, error) => console.warn(line, error),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
    () => raw.value,
  );

  const cloudSide = computed<CloudSide | null>(() => {
    if (!signedIn.value || (!cloud.recordings.length && !cloud.shared.length)) return null;
    const s = effectiveScope.value;
    return {
      own: cloud.recordings,
      shared: cloud.shared,
      details: cloud.detailCache,
      meId: meId.value,
      matched: matched.value,
      pending: pending.value,
      scopeGuild: typeof s === 'number' ? s : null,
      hiddenGuilds: hiddenGuildIds.value,
    };
  });

  const runs = computed<RunEntry[]>(() => {
    void locale.value; // rebuilt in the new language
    return buildRuns({ raw: raw.value, cache: cache.value, identity: identity.value, cloud: cloudSide.value });
  });
  const byId = computed(() => new Map(runs.value.map((r) => [r.id, r])));

  function inScope(r: RunEntry, s: Scope): boolean {
    const a = availability(r);
    if (s === 'all') return r.source === 'local' || !r.cloudGuildIds.length || r.cloudGuildIds.some((g) => !hiddenGuildIds.value.includes(g));
    if (s === 'me') return a !== 'foreign';
    if (s === 'pconly') return a === 'local';
    if (s === 'cloudonly') return a === 'cloudonly';
    return r.cloudGuildIds.includes(s) && (!guildMineOnly.value || a !== 'foreign');
  }

  const categoryRuns = computed(() => runs.value.filter((r) => inCategory(r, filter.value)));
  const filteredRuns = computed(() => categoryRuns.value.filter((r) => inScope(r, effectiveScope.value)));
  const displayedRuns = computed(() =>
    sortRuns(applyFacets(filteredRuns.value, facets.value, raidEncounters.value), sort.value, locale.value),
  );
  const categoryCounts = computed(() => {
    const counts: Record<Category, number> = { all: 0, raid: 0, mplus: 0, pvp: 0, manual: 0, clip: 0, saved: 0 };
    for (const r of runs.value) for (const c of CATEGORIES) if (inCategory(r, c)) counts[c]++;
    return counts;
  });
  const scopeCounts = computed(() => {
    const runsOf = categoryRuns.value;
    const guilds = new Map<number, number>();
    for (const r of runsOf) {
      if (guildMineOnly.value && availability(r) === 'foreign') continue;
      for (const g of r.cloudGuildIds) guilds.set(g, (guilds.get(g) ?? 0) + 1);
    }
    return {
      all: runsOf.filter((r) => inScope(r, 'all')).length,
      me: runsOf.filter((r) => availability(r) !== 'foreign').length,
      pconly: runsOf.filter((r) => availability(r) === 'local').length,
      cloudonly: runsOf.filter((r) => availability(r) === 'cloudonly').length,
      guilds,
    };
  });
  const facetsActive = computed(() => anyFacet(facets.value));
  const collator = computed(() => new Intl.Collator(locale.value));
  const availableBosses = computed(() =>
    [...new Set(filteredRuns.value.filter((r) => r.mode === 'raid').map((r) => r.name))].sort(collator.value.compare),
  );
  const availableDungeons = computed(() =>
    [...new Set(filteredRuns.value.filter((r) => r.mode === 'mplus').map((r) => r.name.split(',')[0].trim()))].sort(
      collator.value.compare,
    ),
  );
  const availableKeys = computed(() =>
    [...new Set(filteredRuns.value.filter((r) => r.mode === 'mplus').map((r) => r.detail.lvl ?? 0))]
      .filter((k) => k > 0)
      .sort((a, b) => a - b),
  );
  const selectedRun = computed(() => byId.value.get(selectedId.value) ?? null);
  const isRecording = computed(() => runs.value.some((r) => r.detail.result === 'in_progress'));
  const checkedRuns = computed(() => runs.value.filter((r) => checkedIds.value.has(r.id)));
  const selectedIndex = computed(() => displayedRuns.value.findIndex((r) => r.id === selectedId.value));
  const prevRun = computed(() => (selectedIndex.value > 0 ? displayedRuns.value[selectedIndex.value - 1] : null));
  const nextRun = computed(() =>
    selectedIndex.value >= 0 && selectedIndex.value < displayedRuns.value.length - 1
      ? displayedRuns.value[selectedIndex.value + 1]
      : null,
  );
  const hasPrev = computed(() => prevRun.value !== null);
  const hasNext = computed(() => nextRun.value !== null);
  const scopeGuild = computed(() => (typeof effectiveScope.value === 'number' ? effectiveScope.value : null));
  const sections = computed(() => buildSections(displayedRuns.value, sort.value, locale.value, scopeGuild.value));

  // ---- full-record cache ----------------------------------------------------
  const reading = new Set<string>();
  async function loadDetail(id: string): Promise<void> {
    if (!raw.value.some((r) => r.id === id) || cache.value.has(id) || reading.has(id)) return;
    reading.add(id);
    try {
      const full = Object.freeze(await getRecording<LocalRecord>(id));
      const next = new Map(cache.value);
      next.delete(id);
      next.set(id, full);
      for (const key of [...next.keys()]) {
        if (next.size <= CACHE_LIMIT) break;
        if (key !== selectedId.value) next.delete(key);
      }
      cache.value = next;
    } catch {
      // the entry stays as the index gave it
    } finally {
      reading.delete(id);
    }
  }
  async function refreshDetails(): Promise<void> {
    const id = selectedId.value;
    cache.value = new Map();
    if (id) await loadDetail(id);
  }

  // ---- selection ---------------------------------------------------------------
  function select(id: string): void {
    selectedId.value = id;
    evening.value = null;
    if (id) void loadDetail(id);
  }
  function openAt(id: string, secs: number): void {
    pendingSeek.value = { id, secs };
    select(id);
  }
  // The entry of a cloud recording: the one it is linked to or represents,
  // else the one that has it as a perspective (which the run detail then plays).
  function selectByCloudId(cloudId: string): boolean {
    const id = String(cloudId);
    const direct = runs.value.find((r) => r.detail.cloudRecordId === id);
    if (direct) {
      pendingPerspectiveId.value = null;
      select(direct.id);
      return true;
    }
    const holder = runs.value.find((r) => r.perspectives.some((p) => p.id === id));
    if (!holder) return false;
    pendingPerspectiveId.value = id;
    select(holder.id);
    return true;
  }
  function reselect(): void {
    if (!filteredRuns.value.some((r) => r.id === selectedId.value)) select(filteredRuns.value[0]?.id ?? '');
  }
  function clearChecked(): void {
    if (checkedIds.value.size) checkedIds.value = new Set();
  }
  function setFilter(category: Category): void {
    facetsByCategory = { ...facetsByCategory, [filter.value]: { facets: facets.value, sort: sort.value } };
    filter.value = category;
    sort.value = facetsByCategory[category]?.sort ?? 'recent';
    facets.value = facetsByCategory[category]?.facets ?? defaultFacets();
    writeLocal('ui.facetsByCategory', JSON.stringify(facetsByCategory));
    writeLocal('ui.category', category);
    clearChecked();
    reselect();
  }
  function setScope(s: Scope): void {
    scope.value = s;
    writeLocal('ui.scope', String(s));
    clearChecked();
    reselect();
  }
  function setGuildMineOnly(on: boolean): void {
    guildMineOnly.value = on;
    writeLocal('ui.guildMineOnly', on ? '1' : '0');
    clearChecked();
    reselect();
  }
  function setGuildsHidden(ids: number[], hidden: boolean): void {
    const set = new Set(hiddenGuildIds.value);
    for (const id of ids) {
      if (hidden) set.add(id);
      else set.delete(id);
    }
    hiddenGuildIds.value = [...set];
    writeLocal('ui.hiddenGuilds', JSON.stringify(hiddenGuildIds.value));
    clearChecked();
    reselect();
  }
  const setGuildHidden = (id: number, hidden: boolean) => setGuildsHidden([id], hidden);
  function setFacets(f: Facets): void {
    facets.value = f;
    facetsByCategory = { ...facetsByCategory, [filter.value]: { facets: f, sort: sort.value } };
    writeLocal('ui.facetsByCategory', JSON.stringify(facetsByCategory));
  }
  function resetFacets(): void {
    sort.value = 'recent';
    setFacets(defaultFacets());
  }
  function selectPrev(): void {
    if (prevRun.value) select(prevRun.value.id);
  }
  function selectNext(): void {
    if (nextRun.value) select(nextRun.value.id);
  }
  function toggleChecked(id: string): void {
    const next = new Set(checkedIds.value);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    checkedIds.value = next;
  }
  function setChecked(ids: string[], on: boolean): void {
    const next = new Set(checkedIds.value);
    for (const id of ids) {
      if (on) next.add(id);
      else next.delete(id);
    }
    checkedIds.value = next;
  }
  function replaceChecked(ids: string[]): void {
    checkedIds.value = new Set(ids);
  }

  // ---- loading -------------------------------------------------------------------
  let fetching: Promise<void> | null = null;
  // `fresh`: a read that began before the caller's own change does not count.
  function fetchRecordings(opts: { fresh?: boolean } = {}): Promise<void> {
    if (fetching) return opts.fresh ? fetching.then(() => fetchRecordings()) : fetching;
    fetching = (async () => {
      loading.value = true;
      error.value = null;
      try {
        const hadRaw = raw.value.length > 0;
        const finishedBefore = new Set(raw.value.filter(isFinished).map((r) => r.id));
        const [list, who, settings] = await Promise.all([
          listRecordingIndex<LocalRecord[]>(),
          getIdentity<Identity | null>().catch(() => null),
          getSettings<({ region?: string } & Partial<AutoUploadSettings>) | null>().catch(() => null),
        ]);
        identity.value = who ?? null;
        if (settings?.region) region.value = settings.region;
        raw.value = Object.freeze((list ?? []).map((r) => Object.freeze({ ...r, id: String(r.id) })));
        // A full record whose row changed since (ended, locked, ...) goes:
        // the index is newer than it.
        const fresh = new Map(raw.value.map((r) => [r.id, r]));
        cache.value = new Map([...cache.value].filter(([id, full]) => {
          const r = fresh.get(id);
          return !!r && !indexFactsChanged(full, r);
        }));
        void matcher.run();
        if (settings && hadRaw && useSessionStore().authState !== 'idle') {
          void queueAutoUploads(settings as AutoUploadSettings, finishedBefore);
        }
        if (!byId.value.has(selectedId.value)) select(filteredRuns.value[0]?.id ?? '');
        else if (selectedId.value) {
          // a changed record (finished, locked) is read again
          const next = new Map(cache.value);
          next.delete(selectedId.value);
          cache.value = next;
          void loadDetail(selectedId.value);
        }
      } catch (e) {
        error.value = String(e);
        console.warn('fetchRecordings:', e);
        uiLog(`[library] fetchRecordings: ${String(e)}`).catch(() => {});
        useToastStore().push(i18n().global.t('errors.loadRecordings'), 'error', 6000);
      } finally {
        loading.value = false;
        fetching = null;
      }
    })();
    return fetching;
  }
  onLocalLibraryStale(() => void fetchRecordings());

  // Newly finished recordings that the automatic-upload settings want go to
  // the upload queue (never on the first load).
  async function queueAutoUploads(settings: AutoUploadSettings, finishedBefore: Set<string>): Promise<void> {
    const queued = new Set(useUploadQueueStore().queue.map((e) => e.id));
    const candidates = raw.value.filter(
      (r) => isFinished(r) && !finishedBefore.has(r.id) && r.cloud_record_id == null && !queued.has(r.id),
    );
    if (candidates.length === 0) return;
    const raids = candidates.filter((r) => r.content_type === 'raid').map((r) => r.id);
    let activities: Record<string, UploadActivity> = {};
    if (settings.auto_upload_raid && raids.length > 0) {
      activities = await cloudUploadActivities<Record<string, UploadActivity>>(raids).catch(() => ({}));
    }
    const items: { id: string; title: string; guildId: number | null }[] = [];
    for (const r of candidates) {
      const type = r.content_type ?? '';
      const activity: UploadActivity | undefined =
        type === 'raid'
          ? activities[r.id]
          : type === 'mythic_plus' || type === 'mplus'
            ? { content_type: 'mplus', key_level: r.keystone?.keystone_level ?? null }
            : type === 'arena' || type === 'battleground'
              ? { content_type: type }
              : undefined;
      if (!activity) continue;
      const timed = byId.value.get(r.id)?.detail.inTime ?? null;
      const target = autoUploadTarget(
        { id: r.id, title: r.title ?? '', duration_secs: r.duration_secs, success: r.success, timed },
        activity,
        settings,
      );
      if (target) items.push({ id: r.id, title: r.title ?? '', guildId: target.guildId });
    }
    if (items.length > 0) useUploadQueueStore().enqueueAuto(items);
  }

  // ---- deleting and relations -----------------------------------------------------
  const localDeletable = (r: RunEntry): boolean => r.source === 'local' && !r.permanent;
  // The entry's cloud record and its other cloud perspectives the user may delete.
  function deletableCloudIds(r: RunEntry): string[] {
    const ids = [r.detail.cloudRecordId, ...r.perspectives.filter((p) => !p.isLocal).map((p) => p.id)].filter(
      (id): id is string => !!id,
    );
    const allowed = cloud.myDeletableIds;
    return [...new Set(ids)].filter((id) => allowed.has(id));
  }

  // Every raw and cached local record linked to the cloud id loses the link.
  function clearCloudLink(cloudId: string): void {
    const id = String(cloudId);
    const linked = (r: LocalRecord) => r.cloud_record_id !== null && r.cloud_record_id !== undefined && String(r.cloud_record_id) === id;
    const unlink = (r: LocalRecord) => Object.freeze({ ...r, cloud_record_id: null });
    if (raw.value.some(linked)) raw.value = Object.freeze(raw.value.map((r) => (linked(r) ? unlink(r) : r)));
    if ([...cache.value.values()].some(linked)) cache.value = new Map([...cache.value].map(([k, r]) => [k, linked(r) ? unlink(r) : r]));
  }

  async function deleteRuns(
    list: RunEntry[],
    mode: 'local' | 'cloud' | 'all',
    cloudIds: string[],
    progress?: (done: number, total: number) => void,
  ): Promise<{ deleted: number; failed: number; freedBytes: number; kept: string[] }> {
    const local = mode === 'cloud' ? [] : list.filter(localDeletable);
    const remote = mode === 'local' ? [] : [...new Set(cloudIds)];
    const total = local.length + remote.length;
    let deleted = 0;
    let failed = 0;
    let freedBytes = 0;
    const kept: string[] = [];
    progress?.(0, total);
    for (let i = 0; i < remote.length; i += CLOUD_DELETE_BATCH) {
      const batch = remote.slice(i, i + CLOUD_DELETE_BATCH);
      for (const id of batch) clearCloudLink(id);
      try {
        const res = await cloud.deleteRecordings(batch);
        const gone = (res.deleted ?? []).length;
        deleted += gone;
        failed += batch.length - gone;
      } catch {
        failed += batch.length;
      }
      progress?.(deleted + failed, total);
    }
    for (const r of local) {
      try {
        // The files freed, and those the system would not let go.
        const removal = await deleteLocalRecording<{ freed_bytes?: unknown; kept?: unknown } | null>(r.id);
        if (typeof removal?.freed_bytes === 'number') freedBytes += removal.freed_bytes;
        if (Array.isArray(removal?.kept)) kept.push(...removal.kept.filter((p): p is string => typeof p === 'string'));
        deleted++;
      } catch {
        failed++;
      }
      progress?.(deleted + failed, total);
    }
    await fetchRecordings();
    return { deleted, failed, freedBytes, kept };
  }

  // ---- clips ----------------------------------------------------------------------
  // Local clips per recording they were cut from: all of them and those not uploaded.
  const localClips = computed(() => {
    const out = new Map<string, { all: string[]; notUploaded: string[] }>();
    for (const r of raw.value) {
      if (r.content_type !== 'clip' || !r.source_recording_id) continue;
      const entry = out.get(r.source_recording_id) ?? { all: [], notUploaded: [] };
      entry.all.push(r.id);
      if (r.cloud_record_id === null || r.cloud_record_id === undefined) entry.notUploaded.push(r.id);
      out.set(r.source_recording_id, entry);
    }
    return out;
  });
  // Cloud clips of the own list per pull.
  const cloudClipsByPull = computed(() => {
    const out = new Map<string, string[]>();
    for (const r of cloud.recordings) {
      if (r.content_type !== 'clip' || r.pull_id === null || r.pull_id === undefined) continue;
      const key = String(r.pull_id);
      out.set(key, [...(out.get(key) ?? []), r.id]);
    }
    return out;
  });
  // The clips of a recording, by kind: cut from it, and other clips of its pull.
  function clipIdsFor(localId: string | null, cloudId: string | null): { direct: string[]; pullOther: string[] } {
    const mine = localId ? localClips.value.get(localId) : undefined;
    const rec = cloudId ? cloud.byId.get(cloudId) : undefined;
    if (!cloudId) return { direct: mine?.all ?? [], pullOther: [] };
    const clipIds = (rec?.clip_ids ?? []).map(String);
    const pull = rec?.pull_id !== null && rec?.pull_id !== undefined ? String(rec.pull_id) : null;
    const ofPull = pull ? cloudClipsByPull.value.get(pull) ?? [] : [];
    return {
      direct: [...clipIds, ...(mine?.notUploaded ?? [])],
      pullOther: ofPull.filter((id) => id !== cloudId && !clipIds.includes(id)),
    };
  }
  function clipInfoForIds(localId: string | null, cloudId: string | null): { direct: number; pullOther: number } {
    const ids = clipIdsFor(localId, cloudId);
    return { direct: ids.direct.length, pullOther: ids.pullOther.length };
  }
  const runIds = (r: RunEntry) => ({ local: r.source === 'local' ? r.id : null, cloud: r.source === 'cloud' ? r.id : r.detail.cloudRecordId });
  function clipInfoFor(r: RunEntry): { direct: number; pullOther: number } {
    const ids = runIds(r);
    return clipInfoForIds(ids.local, ids.cloud);
  }
  function clipRunsFor(localId: string | null, cloudId: string | null = null): RunEntry[] {
    const mine = localId ? localClips.value.get(localId)?.all ?? [] : [];
    const both = clipIdsFor(localId, cloudId);
    const wanted = new Set([...mine, ...both.direct, ...both.pullOther]);
    return runs.value.filter((r) => r.mode === 'clip' && (wanted.has(r.id) || (!!r.detail.cloudRecordId && wanted.has(r.detail.cloudRecordId))));
  }
  function sourceRunForId(id: string | null): RunEntry | null {
    if (!id) return null;
    return (
      runs.value.find(
        (r) => r.mode !== 'clip' && (r.id === id || r.detail.clientRecordingId === id || r.detail.cloudRecordId === id),
      ) ?? null
    );
  }
  const sourceRunFor = (r: RunEntry) => sourceRunForId(r.detail.sourceRecordingId);

  function openEvening(e: Evening): void {
    evening.value = e;
  }
  function closeEvening(): void {
    evening.value = null;
  }
  // Entries rebuilt from full records, four reads at a time, in input order:
  // local ones from their full local record (without cloud information),
  // cloud ones from their cloud detail (keeping their other cloud perspectives).
  async function eveningRuns(ids: string[]): Promise<RunEntry[]> {
    const out: (RunEntry | null)[] = new Array(ids.length).fill(null);
    let next = 0;
    const worker = async () => {
      while (next < ids.length) {
        const i = next++;
        const id = ids[i];
        const existing = byId.value.get(id);
        if (!existing) continue;
        try {
          if (existing.source === 'local') {
            const full = cache.value.get(id) ?? (await getRecording<LocalRecord>(id));
            out[i] = localEntry(full, identity.value);
          } else {
            const rec = cloud.detailCache.get(id) ?? (await cloudRecordingDetail<Recording>(id));
            const others = existing.perspectives
              .slice(1)
              .filter((p) => !p.isLocal)
              .map((p) => cloud.byId.get(p.id) ?? null)
              .filter((r): r is Recording => r !== null);
            out[i] = { ...cloudEntry(rec, rec, others, meId.value), id: existing.id };
          }
        } catch {
          out[i] = existing;
        }
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    return out.filter((r): r is RunEntry => r !== null);
  }

  // ---- the encounter database, for "raid:" facets and the boss picker --------------
  const encounterInfo = shallowRef<EncounterInfo | null>(null);
  let encounterLoad: Promise<void> | null = null;
  function loadEncounterInfo(): Promise<void> {
    encounterLoad ??= getEncounterDbInfo<EncounterInfo>()
      .then((info) => {
        encounterInfo.value = info ?? null;
        const map = new Map<string, number[]>();
        for (const r of [...(info?.raids ?? []), ...(info?.current_raids ?? [])]) {
          if (!map.has(String(r.id))) map.set(String(r.id), r.encounter_ids ?? []);
        }
        raidEncounters.value = map;
      })
      .catch(() => {
        encounterLoad = null;
      });
    return encounterLoad;
  }

  // ---- reactions to the session and the cloud lists -----------------------------------
  watch(
    () => session.authState,
    (state) => {
      if (state === 'ok') void matcher.run();
      else if (state !== 'checking') matcher.reset();
    },
  );
  watch(
    () => cloud.syncGeneration,
    () => void matcher.run({ force: true }),
  );
  // The pulls of the own cloud list, while it is complete and the user signed in.
  const cloudPulls = computed<CloudPull[] | null>(() => {
    if (!signedIn.value || !cloud.recordingsComplete) return null;
    const starts = new Map<string, number>();
    for (const r of cloud.recordings) {
      if (r.content_type === 'clip' || r.pull_id === null || r.pull_id === undefined || r.pull_id === '') continue;
      const id = String(r.pull_id);
      if (!starts.has(id) || !starts.get(id)) starts.set(id, cloudStart(r));
    }
    return [...starts].map(([id, start]) => ({ id, start }));
  });
  watch(cloudPulls, (pulls) => matcher.observePulls(pulls), { immediate: true });

  function bumpRemix(path: string): void {
    remixRev.value = { ...remixRev.value, [path]: (remixRev.value[path] ?? 0) + 1 };
  }

  return {
    raw,
    cache,
    selectedId,
    checkedIds,
    filter,
    scope,
    guildMineOnly,
    hiddenGuildIds,
    loading,
    error,
    identity,
    region,
    sort,
    facets,
    pendingPerspectiveId,
    pendingSeek,
    analysisFights,
    analysisDeathLimit,
    analysisCheatDeaths,
    preferredPerspectiveCharacter,
    evening,
    raidEncounters,
    encounterInfo,
    loadEncounterInfo,
    matched,
    pending,
    remixRev,
    runs,
    effectiveScope,
    filteredRuns,
    displayedRuns,
    categoryCounts,
    scopeCounts,
    facetsActive,
    availableBosses,
    availableDungeons,
    availableKeys,
    selectedRun,
    isRecording,
    checkedRuns,
    prevRun,
    nextRun,
    hasPrev,
    hasNext,
    sections,
    fetchRecordings,
    loadDetail,
    refreshDetails,
    select,
    openAt,
    selectByCloudId,
    setFilter,
    setScope,
    setGuildMineOnly,
    setGuildHidden,
    setGuildsHidden,
    setFacets,
    resetFacets,
    selectPrev,
    selectNext,
    toggleChecked,
    setChecked,
    replaceChecked,
    clearChecked,
    localDeletable,
    deletableCloudIds,
    deleteRuns,
    clearCloudLink,
    clipInfoFor,
    clipInfoForIds,
    clipRunsFor,
    sourceRunFor,
    sourceRunForId,
    openEvening,
    closeEvening,
    eveningRuns,
    bumpRemix,
  };
});
