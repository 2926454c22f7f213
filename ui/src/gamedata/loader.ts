// Loading the game data of a language: first what the cache holds, then a
// refresh from the service's manifest that fetches only the files whose
// address changed. A build counts as settled once every file of it arrived.
import { reactive } from 'vue';
import { cloudGamedataManifest, gamedataFetch, setDefensivesCache, setIconBase } from '../api';
import { absoluteServiceUrl } from '../lib/service';
import { indexedDbStore, memoryStore, type KvStore } from './cache';
import { setInspectNames, setItemIcons, setItemStats, setStatAuras, setTalentArt } from './inspect';
import { mergeSpellIcons, mergeTimers, setIconTemplate, setNames, setTalentTrees } from './tables';

// Kinds in restore order; `perLang` kinds are cached under "kind:lang".
const KINDS: { kind: string; perLang: boolean; apply: (value: unknown, lang: string) => void }[] = [
  { kind: 'spells', perLang: true, apply: (v, l) => setNames('spells', l, v) },
  { kind: 'encounters', perLang: true, apply: (v, l) => setNames('encounters', l, v) },
  { kind: 'dungeons', perLang: true, apply: (v, l) => setNames('dungeons', l, v) },
  { kind: 'affixes', perLang: true, apply: (v, l) => setNames('affixes', l, v) },
  { kind: 'instances', perLang: true, apply: (v, l) => setNames('instances', l, v) },
  { kind: 'timers', perLang: false, apply: (v) => mergeTimers(v) },
  { kind: 'defensives', perLang: true, apply: (v) => void setDefensivesCache(JSON.stringify(v)).catch(() => {}) },
  { kind: 'talent_trees', perLang: false, apply: (v) => setTalentTrees(v) },
  { kind: 'spell_icons', perLang: false, apply: (v) => mergeSpellIcons(v) },
  { kind: 'talent_art', perLang: false, apply: (v) => setTalentArt(v) },
  { kind: 'item_icons', perLang: false, apply: (v) => setItemIcons(v) },
  { kind: 'stat_auras', perLang: false, apply: (v) => setStatAuras(v) },
  { kind: 'item_stats', perLang: false, apply: (v) => setItemStats(v) },
  { kind: 'inspect_names', perLang: true, apply: (v, l) => setInspectNames(l, v) },
];
const BY_KIND = new Map(KINDS.map((k) => [k.kind, k]));

interface Manifest {
  build?: string | null;
  icon_base?: string | null;
  files?: { kind: string; url: string }[];
}

// Shown by the general settings: whether a refresh runs, and per language the
// build the service offers and the build fully held.
export const gameDataState = reactive({
  refreshing: false,
  available: {} as Record<string, string>,
  settled: {} as Record<string, string>,
});

let store: KvStore | null = null;
let running = 0;
const loaded = new Set<string>();

function cache(): KvStore {
  if (!store) store = typeof indexedDB !== 'undefined' ? indexedDbStore() : memoryStore();
  return store;
}

// For tests: another cache, and nothing loaded yet.
export function setGameDataStore(next: KvStore | null): void {
  store = next;
  loaded.clear();
  running = 0;
  gameDataState.refreshing = false;
  gameDataState.available = {};
  gameDataState.settled = {};
}

const cacheKey = (kind: string, lang: string): string => (BY_KIND.get(kind)?.perLang ? `${kind}:${lang}` : kind);

// Held for the lookups and handed to the back end's icon cache.
function applyIconTemplate(template: string): void {
  setIconTemplate(template);
  void setIconBase(template).catch(() => {});
}

// The cached files of a language, then its settled build and the icon
// template. A failing database ends the restore silently.
export async function restoreGameData(lang: string): Promise<void> {
  try {
    const db = cache();
    for (const { kind, apply } of KINDS) {
      const value = await db.get(cacheKey(kind, lang));
      if (value !== undefined && value !== null) apply(value, lang);
    }
    const build = await db.get(`build:${lang}`);
    if (typeof build === 'string' && build) gameDataState.settled[lang] = build;
    const template = await db.get('icon_base');
    if (typeof template === 'string' && template) applyIconTemplate(template);
  } catch {
    // the built-in tables serve until the refresh delivers
  }
}

// "{size}" and "{icon}" whose braces were percent-encoded, made plain again.
function plainPlaceholders(url: string): string {
  return url.replace(/%7Bsize%7D/gi, '{size}').replace(/%7Bicon%7D/gi, '{icon}');
}

async function quietly(work: Promise<unknown>): Promise<void> {
  try {
    await work;
  } catch {
    // a value not stored is fetched again next time
  }
}

export async function refreshGameData(lang: string, force = false): Promise<void> {
  running++;
  gameDataState.refreshing = true;
  try {
    let manifest: Manifest;
    try {
      manifest = (await cloudGamedataManifest<Manifest>(lang)) ?? {};
    } catch {
      return;
    }
    const db = cache();
    if (manifest.icon_base) {
      const template = plainPlaceholders(absoluteServiceUrl(manifest.icon_base));
      applyIconTemplate(template);
      await quietly(db.put('icon_base', template));
    }
    if (!manifest.build) return;
    const build = manifest.build;
    gameDataState.available[lang] = build;

    let complete = true;
    for (const file of manifest.files ?? []) {
      const entry = BY_KIND.get(file.kind);
      if (!entry) continue;
      const key = cacheKey(file.kind, lang);
      const url = absoluteServiceUrl(file.url);
      try {
        if (!force) {
          const [src, value] = await Promise.all([db.get(`src:${key}`).catch(() => undefined), db.get(key).catch(() => undefined)]);
          if (src === url && value !== undefined && value !== null) continue;
        }
        const text = await gamedataFetch<unknown>(url);
        const value = typeof text === 'string' ? JSON.parse(text) : text;
        entry.apply(value, lang);
        await quietly(db.put(key, value));
        await quietly(db.put(`src:${key}`, url));
      } catch (error) {
        console.warn(`gamedata: ${file.kind}/${lang} failed — ${url} —`, error);
        complete = false;
      }
    }
    if (complete) {
      await quietly(db.put(`build:${lang}`, build));
      gameDataState.settled[lang] = build;
    }
  } finally {
    running--;
    gameDataState.refreshing = running > 0;
  }
}

// Once per language and window: the cache, then a refresh that is not awaited.
export async function loadGameData(lang: string): Promise<void> {
  if (loaded.has(lang)) return;
  loaded.add(lang);
  await restoreGameData(lang);
  void refreshGameData(lang, false);
}
