import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { i18n } from '../src/i18n';
import type { LocalRecord } from '../src/lib/library/runs';
import { CACHE_LIMIT, useLibraryStore } from '../src/stores/library';
import { fakeBridge } from './support/fakeBridge';

i18n().global.locale.value = 'en';

// Local storage of the store's choices, in memory.
const stored = new Map<string, string>();
globalThis.localStorage = {
  getItem: (k: string) => stored.get(k) ?? null,
  setItem: (k: string, v: string) => void stored.set(k, v),
  removeItem: (k: string) => void stored.delete(k),
} as Storage;

const T0 = Date.UTC(2026, 2, 10, 19);
const rec = (i: number, over: Partial<LocalRecord> = {}): LocalRecord => ({
  id: `r${i}`,
  content_type: i % 2 ? 'raid' : 'clip',
  title: `Rec ${i}`,
  started_at: T0 + i * 60_000,
  ended_at: T0 + i * 60_000 + 30_000,
  duration_secs: 30,
  success: false,
  file_path: `/rec/r${i}.mp4`,
  detail_loaded: false,
  ...over,
});

function library(records: LocalRecord[], extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const bridge = fakeBridge({
    list_recording_index: () => records,
    get_identity: () => ({ name: 'Ayla' }),
    get_settings: () => ({ region: 'us' }),
    get_recording: (a) => ({ ...records.find((r) => r.id === a.id)!, detail_loaded: true }),
    ...extra,
  });
  return { store: useLibraryStore(), bridge };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  stored.clear();
  setActivePinia(createPinia());
});

const runOf = (store: ReturnType<typeof useLibraryStore>, id: string) => store.runs.find((r) => r.id === id);

describe('the library store', () => {
  it('loads the index, the identity and the region, and selects the first entry', async () => {
    const { store } = library([rec(3), rec(2), rec(1)]);
    await store.fetchRecordings();
    expect(store.runs.map((r) => r.id)).toEqual(['r3', 'r2', 'r1']);
    expect(store.region).toBe('us');
    expect(store.selectedId).toBe('r3');
    expect(store.categoryCounts).toMatchObject({ all: 3, raid: 2, clip: 1 });
  });

  it('keeps the previous entries and sets the error when the index fails', async () => {
    let fail = false;
    const { store } = library([rec(1)], {
      list_recording_index: () => {
        if (fail) throw 'backend: disk gone';
        return [rec(1)];
      },
    });
    await store.fetchRecordings();
    fail = true;
    await store.fetchRecordings();
    expect(store.runs.map((r) => r.id)).toEqual(['r1']);
    expect(store.error).toBe('backend: disk gone');
    expect(store.loading).toBe(false);
  });

  it('caches at most 20 full records, dropping the oldest that is not selected', async () => {
    const records = Array.from({ length: CACHE_LIMIT + 1 }, (_, i) => rec(i + 1));
    const { store, bridge } = library(records);
    await store.fetchRecordings();
    for (const r of records) {
      store.select(r.id);
      await flush();
    }
    expect(store.cache.size).toBe(CACHE_LIMIT);
    expect(store.cache.has(records[records.length - 1].id)).toBe(true);
    // r1, read first, is the oldest entry once r21 comes in.
    expect(store.cache.has('r1')).toBe(false);
    expect(store.selectedRun?.detail.detailLoaded).toBe(true);
    expect(bridge.named('get_recording')).toHaveLength(CACHE_LIMIT + 1);
  });

  it('a cached record whose row ended or was locked since follows the index', async () => {
    let rows = [rec(3), rec(1, { ended_at: null, success: null, duration_secs: null }), rec(2)];
    const { store } = library([], {
      list_recording_index: () => rows,
      get_recording: (a) => ({ ...rows.find((r) => r.id === a.id)!, detail_loaded: true }),
    });
    await store.fetchRecordings();
    // The live row is read whole, then another is selected: it stays cached.
    store.select('r1');
    await flush();
    store.select('r3');
    await flush();
    expect(store.cache.has('r1')).toBe(true);
    expect(runOf(store, 'r1')?.detail.endedAt).toBeUndefined();
    // The pull is saved and r3 locked from the row menu.
    rows = [rec(3, { permanent: true }), rec(1), rec(2)];
    await store.fetchRecordings();
    expect(runOf(store, 'r1')?.detail.endedAt).toBe(rows[1].ended_at);
    expect(runOf(store, 'r3')?.permanent).toBe(true);
    expect(store.localDeletable(runOf(store, 'r3')!)).toBe(false);
    expect(store.cache.has('r1')).toBe(false);
  });

  it('a fresh read waits for one already under way and reads again', async () => {
    let rows = [rec(1)];
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    let calls = 0;
    const { store } = library([], {
      list_recording_index: async () => {
        calls++;
        const answer = rows;
        if (calls === 1) await gate;
        return answer;
      },
      get_recording: (a) => ({ ...rows.find((r) => r.id === a.id)!, detail_loaded: true }),
    });
    const first = store.fetchRecordings();
    rows = [rec(1, { permanent: true })];
    const fresh = store.fetchRecordings({ fresh: true });
    release();
    await Promise.all([first, fresh]);
    expect(calls).toBe(2);
    expect(runOf(store, 'r1')?.permanent).toBe(true);
  });

  it('keeps facets and sort per category and re-selects inside the category', async () => {
    const { store } = library([rec(3), rec(2), rec(1)]);
    await store.fetchRecordings();
    store.setFilter('raid');
    store.setFacets({ ...store.facets, results: ['wipe'] });
    expect(store.selectedId).toBe('r3');
    store.setFilter('clip');
    expect(store.selectedId).toBe('r2');
    expect(store.facets.results).toEqual([]);
    store.setFilter('raid');
    expect(store.facets.results).toEqual(['wipe']);
    expect(JSON.parse(stored.get('ui.facetsByCategory')!).raid.facets.results).toEqual(['wipe']);
    expect(stored.get('ui.category')).toBe('raid');
  });

  it('reads unusable stored choices as their defaults', () => {
    stored.set('ui.category', 'nonsense');
    stored.set('ui.scope', '-4');
    stored.set('ui.hiddenGuilds', '[3,"x",5');
    stored.set('ui.facetsByCategory', JSON.stringify({ all: { sort: 'fastest', facets: { diffs: 'H', minKey: 4 } } }));
    const { store } = library([]);
    expect([store.filter, store.scope, store.hiddenGuildIds, store.sort]).toEqual(['all', 'all', [], 'recent']);
    expect(store.facets).toEqual({ diffs: [], results: [], boss: '', dungeon: '', minKey: 4 });
  });

  it('deletes local, unlocked runs one by one, counting failures, the bytes freed and the files kept, then reloads', async () => {
    const records = [rec(1), rec(2, { permanent: true }), rec(3), rec(4)];
    const { store, bridge } = library(records, {
      delete_local_recording: (a) => {
        if (a.id === 'r3') throw 'backend: in use';
        if (a.id === 'r4') return { freed_bytes: 500, kept: ['/old/r4.mp4', 7] };
        return { freed_bytes: 75_000_000, kept: [] };
      },
    });
    await store.fetchRecordings();
    const progress: [number, number][] = [];
    const res = await store.deleteRuns(store.runs, 'local', [], (d, t) => progress.push([d, t]));
    expect(res).toEqual({ deleted: 2, failed: 1, freedBytes: 75_000_500, kept: ['/old/r4.mp4'] });
    expect(bridge.named('delete_local_recording').map((c) => c.args.id)).toEqual(['r1', 'r3', 'r4']);
    expect(progress).toEqual([
      [0, 3],
      [1, 3],
      [2, 3],
      [3, 3],
    ]);
    expect(bridge.named('list_recording_index')).toHaveLength(2);
  });

  it('finds the clips of a recording and the source of a clip', async () => {
    const { store } = library([rec(1), rec(2, { source_recording_id: 'r1' }), rec(4, { source_recording_id: 'r1' }), rec(3)]);
    await store.fetchRecordings();
    expect(store.clipRunsFor('r1').map((r) => r.id)).toEqual(['r2', 'r4']);
    expect(store.sourceRunFor(store.runs.find((r) => r.id === 'r2')!)?.id).toBe('r1');
  });

  it('closes the raid-night overview on any selection', async () => {
    const { store } = library([rec(1), rec(3)]);
    await store.fetchRecordings();
    store.openEvening({ key: 'k', label: 'Today', ids: ['r1', 'r3'] });
    store.select('r1');
    expect(store.evening).toBeNull();
  });
});
