// The library store: the local recordings as list entries, the category,
// scope, facet and sort choices, the selection and the checked set, and a
// small cache of full records. Raw records are frozen and kept in shallow
// refs replaced as a whole, so a list of thousands recomputes cheaply.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import { deleteLocalRecording, getIdentity, getRecording, getSettings, listRecordingIndex, uiLog } from '../api';
import { onLocalLibraryStale } from '../api/hooks';
import { i18n } from '../i18n';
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
import { autoUploadTarget, type AutoUploadSettings, type UploadActivity } from '../lib/autoUpload';
import { useSessionStore } from './session';
import { useUploadQueueStore } from './uploadQueue';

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

// Availability of an entry: local file and/or own cloud copy.
export function availability(r: RunEntry): 'synced' | 'local' | 'cloudonly' | 'foreign' {
  if (r.source === 'local') return r.detail.filePath && r.detail.cloudRecordId ? 'synced' : 'local';
  return r.perspectives.some((p) => p.isMe) ? 'cloudonly' : 'foreign';
}

export interface Evening {
  key: string;
  label: string;
  ids: string[];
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

  const runs = computed<RunEntry[]>(() => {
    void locale.value; // rebuilt in the new language
    const c = cache.value;
    const now = new Date();
    return raw.value.map((r) => localEntry(c.get(r.id) ?? r, identity.value, now));
  });
  const byId = computed(() => new Map(runs.value.map((r) => [r.id, r])));

  const effectiveScope = computed<Scope>(() => (typeof scope.value === 'number' || scope.value === 'cloudonly' ? 'all' : scope.value));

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
  const sections = computed(() => buildSections(displayedRuns.value, sort.value, locale.value, null));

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
  function fetchRecordings(): Promise<void> {
    if (fetching) return fetching;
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
        const ids = new Set(raw.value.map((r) => r.id));
        cache.value = new Map([...cache.value].filter(([id]) => ids.has(id)));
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
  // Cloud records the user may delete: none until the cloud lists are in this window.
  const deletableCloudIds = (_r: RunEntry): string[] => [];

  async function deleteRuns(
    list: RunEntry[],
    mode: 'local' | 'cloud' | 'all',
    _cloudIds: string[],
    progress?: (done: number, total: number) => void,
  ): Promise<{ deleted: number; failed: number }> {
    const local = mode === 'cloud' ? [] : list.filter(localDeletable);
    const total = local.length;
    let deleted = 0;
    let failed = 0;
    progress?.(0, total);
    for (const r of local) {
      try {
        await deleteLocalRecording(r.id);
        deleted++;
      } catch {
        failed++;
      }
      progress?.(deleted + failed, total);
    }
    await fetchRecordings();
    return { deleted, failed };
  }

  const clipRunsFor = (localId: string): RunEntry[] =>
    runs.value.filter((r) => r.mode === 'clip' && r.detail.sourceRecordingId === localId);
  const clipInfoFor = (r: RunEntry) => ({ direct: r.source === 'local' ? clipRunsFor(r.id).length : 0, pullOther: 0 });
  function sourceRunForId(id: string | null): RunEntry | null {
    if (!id) return null;
    return runs.value.find((r) => r.mode !== 'clip' && (r.id === id || r.detail.cloudRecordId === id)) ?? null;
  }
  const sourceRunFor = (r: RunEntry) => sourceRunForId(r.detail.sourceRecordingId);

  function openEvening(e: Evening): void {
    evening.value = e;
  }
  function closeEvening(): void {
    evening.value = null;
  }
  // Entries rebuilt from full records, four reads at a time, in input order.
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
          const full = cache.value.get(id) ?? (await getRecording<LocalRecord>(id));
          out[i] = localEntry(full, identity.value);
        } catch {
          out[i] = existing;
        }
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    return out.filter((r): r is RunEntry => r !== null);
  }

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
    clipInfoFor,
    clipRunsFor,
    sourceRunFor,
    sourceRunForId,
    openEvening,
    closeEvening,
    eveningRuns,
    bumpRemix,
  };
});
