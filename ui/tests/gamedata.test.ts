import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { memoryStore } from '../src/gamedata/cache';
import {
  affixName,
  bossPortrait,
  classIconSrc,
  dungeonIdByName,
  dungeonName,
  dungeonTimeLimit,
  encounterName,
  gameDataState,
  gemName,
  itemIconUrl,
  itemName,
  loadGameData,
  refreshGameData,
  resetInspectTables,
  resetTables,
  restoreGameData,
  setBonuses,
  setGameDataStore,
  setInspectNames,
  setItemIcons,
  setNames,
  spellIconSrc,
  spellName,
} from '../src/gamedata';
import builtinDe from '../src/gamedata/builtin/de.json';
import builtinEn from '../src/gamedata/builtin/en.json';
import builtinTimers from '../src/gamedata/builtin/timers.json';
import { iconTemplate } from '../src/gamedata/tables';
import { setLanguage } from '../src/i18n';
import { fakeBridge, type Handler } from './support/fakeBridge';

const BASE = 'https://dusklanterns.app';
const flush = () => new Promise((r) => setTimeout(r, 0));

function manifest(build: string | null, files: { kind: string; url: string }[], icon_base = '{size}/{icon}.jpg') {
  return { build, icon_base, files };
}

// A service whose files are given by address; unknown addresses fail.
function service(man: unknown, files: Record<string, unknown>, extra: Record<string, Handler> = {}) {
  return fakeBridge({
    cloud_gamedata_manifest: () => man,
    gamedata_fetch: ({ url }) => {
      if (!(String(url) in files)) throw `backend: fetch ${url}: 404`;
      return JSON.stringify(files[String(url)]);
    },
    set_icon_base: () => null,
    set_defensives_cache: () => null,
    ...extra,
  });
}

beforeEach(() => {
  resetTables();
  resetInspectTables();
  setLanguage('en');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setBridge(null);
  setGameDataStore(null);
  vi.restoreAllMocks();
});

describe('names without the service', () => {
  it('use the built-in tables, then the fallback, then "#" and the id', async () => {
    setGameDataStore(memoryStore());
    fakeBridge({});
    await loadGameData('en');
    await flush();
    expect(encounterName(227)).toBe('High Interrogator Gerstahn');
    expect(dungeonName(643)).toBe('Throne of the Tides');
    expect(affixName(9)).toBe('Tyrannical');
    expect(affixName(77777)).toBe('Affix 77777');
    expect(spellName(12345)).toBe('#12345');
    expect(spellName(12345, 'Fireball')).toBe('Fireball');
    expect(encounterName(null, 'none')).toBe('none');
    expect(encounterName(undefined)).toBe('');
    expect(dungeonTimeLimit(643)).toBe(2040);
    expect(dungeonTimeLimit(1)).toBe(0);
    setLanguage('de');
    expect(encounterName(227)).toBe('Verhörmeisterin Gerstahn');
    expect(dungeonName(2648)).toBe('Die Brutstätte');
  });

  it.each([
    ['affixes', 9, 'Tyrannical', 'Tyrannisch'],
    ['affixes', 10, 'Fortified', 'Verstärkt'],
    ['affixes', 152, "Challenger's Peril", 'Tücke des Herausforderers'],
    ['affixes', 15, 'Relentless', 'Unerbittlich'],
    ['encounters', 227, 'High Interrogator Gerstahn', 'Verhörmeisterin Gerstahn'],
    ['encounters', 3009, 'Vexie and the Geargrinders', 'Strolch und die Gangzwinger'],
    ['encounters', 1060, '"Captain" Cookie', '"Kapitän" Krümel'],
    ['encounters', 521, 'Grand Magus Telestra', 'Großmagistrix Telestra'],
    ['encounters', 3421, 'The Twin Fangs', 'Die Zwillingsfänge'],
    ['encounters', 3653, 'Cynthra Buttonsmasher', 'Cynthra Tastenhauer'],
    ['dungeons', 643, 'Throne of the Tides', 'Thron der Gezeiten'],
    ['dungeons', 2648, 'The Rookery', 'Die Brutstätte'],
    ['dungeons', 2993, 'Altar of Fangs', 'Altar der Fänge'],
  ] as const)('built-in %s %i reads "%s" in English and "%s" in German', (kind, id, en, de) => {
    const lookup = { affixes: affixName, encounters: encounterName, dungeons: dungeonName }[kind];
    expect(lookup(id)).toBe(en);
    setLanguage('de');
    expect(lookup(id)).toBe(de);
  });

  it('carry the same ids in both languages and a time limit for every dungeon', () => {
    const tables = { en: builtinEn, de: builtinDe } as Record<string, Record<string, Record<string, string>>>;
    const counts = (lang: string) => ['affixes', 'encounters', 'dungeons', 'instances'].map((k) => Object.keys(tables[lang][k]).length);
    expect(counts('en')).toEqual([41, 1336, 82, 0]);
    expect(counts('de')).toEqual(counts('en'));
    for (const kind of ['affixes', 'encounters', 'dungeons']) {
      expect(Object.keys(builtinDe[kind as 'affixes'])).toEqual(Object.keys(builtinEn[kind as 'affixes']));
      for (const name of Object.values(builtinDe[kind as 'affixes'])) expect(name.trim()).not.toBe('');
    }
    const ids = (t: Record<string, unknown>) => Object.keys(t).map(Number);
    expect([Math.min(...ids(builtinEn.affixes)), Math.max(...ids(builtinEn.affixes))]).toEqual([1, 165]);
    expect([Math.min(...ids(builtinEn.encounters)), Math.max(...ids(builtinEn.encounters))]).toEqual([227, 3653]);
    expect([Math.min(...ids(builtinEn.dungeons)), Math.max(...ids(builtinEn.dungeons))]).toEqual([643, 2993]);
    expect(Object.keys(builtinTimers).sort()).toEqual(Object.keys(builtinEn.dungeons).sort());
    for (const secs of Object.values(builtinTimers)) expect(secs).toBeGreaterThan(0);
    expect([643, 959, 1358, 2648].map(dungeonTimeLimit)).toEqual([2040, 3600, 5100, 1740]);
    // The five dungeons that had none.
    expect([2813, 2825, 2859, 2923, 2993].map(dungeonTimeLimit)).toEqual([2040, 1920, 1800, 1800, 1800]);
  });

  it('name the melee swing by the catalogue and give it the sword icon whatever the tables say', () => {
    setNames('spells', 'en', { 1: 'Something else' });
    setNames('spells', 'de', { 1: 'Etwas anderes' });
    iconTemplate.value = 'https://cdn/{size}/{icon}.jpg';
    expect(spellName(1)).toBe('Melee');
    setLanguage('de');
    expect(spellName(1)).toBe('Nahkampf');
    expect(spellIconSrc(1, 36)).toBe('/dlicon/36/inv_sword_04');
  });

  it('prefer fetched names of the current language and find dungeons by any name', () => {
    setNames('dungeons', 'en', { 643: 'Tides Throne', 9001: ' The New Place ' });
    expect(dungeonName(643)).toBe('Tides Throne');
    expect(dungeonIdByName('the new place')).toBe(9001);
    expect(dungeonIdByName('THRON DER GEZEITEN')).toBe(643);
    setNames('dungeons', 'de', { 9002: 'Neuer Ort' });
    expect(dungeonIdByName('neuer ort')).toBe(9002);
  });
});

describe('refresh', () => {
  const spellsV1 = `${BASE}/gd/spells-en-1.json`;
  const iconsV1 = `${BASE}/gd/icons-1.json`;

  it('fetches everything on a cache miss, stores it and settles the build', async () => {
    const db = memoryStore();
    setGameDataStore(db);
    const bridge = service(
      manifest('b1', [
        { kind: 'spells', url: '/gd/spells-en-1.json' },
        { kind: 'spell_icons', url: iconsV1 },
      ]),
      { [spellsV1]: { 133: 'Fireball' }, [iconsV1]: { map: { 133: 0, 7: 5 }, names: ['spell_fire_flamebolt'] } },
    );
    await refreshGameData('en');
    expect(bridge.named('gamedata_fetch').map((c) => c.args.url)).toEqual([spellsV1, iconsV1]);
    expect(spellName(133)).toBe('Fireball');
    expect(spellIconSrc(133, 56)).toBe('/dlicon/56/spell_fire_flamebolt');
    expect(spellIconSrc(7, 56)).toBe('');
    expect(db.data.get('spells:en')).toEqual({ 133: 'Fireball' });
    expect(db.data.get('src:spells:en')).toBe(spellsV1);
    expect(db.data.get('src:spell_icons')).toBe(iconsV1);
    expect(db.data.get('build:en')).toBe('b1');
    expect(gameDataState.settled.en).toBe('b1');
    expect(gameDataState.refreshing).toBe(false);
  });

  it('makes a relative icon template absolute with its placeholders intact and hands it to the back end', async () => {
    setGameDataStore(memoryStore());
    const bridge = service(manifest(null, [], '{size}/{icon}.jpg'), {});
    await refreshGameData('en');
    expect(iconTemplate.value).toBe(`${BASE}/{size}/{icon}.jpg`);
    expect(bridge.named('set_icon_base')[0].args.base).toBe(`${BASE}/{size}/{icon}.jpg`);
    expect(classIconSrc('dk', 56)).toBe('/dlicon/56/classicon_deathknight');
    // without a build nothing is fetched or settled
    expect(bridge.named('gamedata_fetch')).toHaveLength(0);
    expect(gameDataState.settled.en).toBeUndefined();
  });

  it('fetches nothing when every file keeps its address, and settles at once', async () => {
    const db = memoryStore({ 'spells:en': { 133: 'Fireball' }, 'src:spells:en': spellsV1 });
    setGameDataStore(db);
    const bridge = service(manifest('b2', [{ kind: 'spells', url: spellsV1 }]), {});
    await refreshGameData('en');
    expect(bridge.named('gamedata_fetch')).toHaveLength(0);
    expect(gameDataState.available.en).toBe('b2');
    expect(gameDataState.settled.en).toBe('b2');
  });

  it('fetches again only the file whose address changed (a stale entry)', async () => {
    const spellsV2 = `${BASE}/gd/spells-en-2.json`;
    const db = memoryStore({
      'spells:en': { 133: 'Fireball' },
      'src:spells:en': spellsV1,
      spell_icons: { 133: 'old_icon' },
      'src:spell_icons': iconsV1,
    });
    setGameDataStore(db);
    const bridge = service(
      manifest('b2', [
        { kind: 'spells', url: spellsV2 },
        { kind: 'spell_icons', url: iconsV1 },
      ]),
      { [spellsV2]: { 133: 'Fireball II' } },
    );
    await restoreGameData('en');
    expect(spellName(133)).toBe('Fireball');
    await refreshGameData('en');
    expect(bridge.named('gamedata_fetch').map((c) => c.args.url)).toEqual([spellsV2]);
    expect(spellName(133)).toBe('Fireball II');
    expect(db.data.get('src:spells:en')).toBe(spellsV2);
  });

  it('keeps the older settled build when a file fails, and fetches the good ones only once', async () => {
    const db = memoryStore({ 'build:en': 'b1' });
    setGameDataStore(db);
    const encounters = `${BASE}/gd/enc.json`;
    const bridge = service(
      manifest('b2', [
        { kind: 'encounters', url: encounters },
        { kind: 'dungeons', url: `${BASE}/gd/missing.json` },
      ]),
      { [encounters]: { 3000: 'New Boss' } },
    );
    await restoreGameData('en');
    expect(gameDataState.settled.en).toBe('b1');
    await refreshGameData('en');
    expect(encounterName(3000)).toBe('New Boss');
    expect(gameDataState.available.en).toBe('b2');
    expect(gameDataState.settled.en).toBe('b1');
    expect(db.data.get('build:en')).toBe('b1');
    expect(console.warn).toHaveBeenCalledWith(
      `gamedata: dungeons/en failed — ${BASE}/gd/missing.json —`,
      expect.anything(),
    );
    // the next refresh asks only for the failed file
    await refreshGameData('en');
    expect(bridge.named('gamedata_fetch').map((c) => String(c.args.url))).toEqual([
      encounters,
      `${BASE}/gd/missing.json`,
      `${BASE}/gd/missing.json`,
    ]);
  });

  it('ends quietly when the manifest cannot be had, leaving the cache in use', async () => {
    setGameDataStore(memoryStore({ 'encounters:en': { 3001: 'Cached Boss' }, icon_base: 'https://cdn/{size}/{icon}' }));
    const bridge = fakeBridge({ set_icon_base: () => null });
    await loadGameData('en');
    await flush();
    expect(encounterName(3001)).toBe('Cached Boss');
    expect(iconTemplate.value).toBe('https://cdn/{size}/{icon}');
    expect(bridge.named('cloud_gamedata_manifest')).toHaveLength(1);
    expect(gameDataState.refreshing).toBe(false);
    // once per language and window
    await loadGameData('en');
    expect(bridge.named('cloud_gamedata_manifest')).toHaveLength(1);
  });

  it('hands the defensives file to the back end as JSON text', async () => {
    setGameDataStore(memoryStore());
    const url = `${BASE}/gd/def.json`;
    const bridge = service(manifest('b1', [{ kind: 'defensives', url }]), { [url]: { spells: [1, 2] } });
    await refreshGameData('en');
    expect(bridge.named('set_defensives_cache')[0].args.json).toBe('{"spells":[1,2]}');
  });
});

describe('inspection lookups', () => {
  it('reduce set bonuses to the asked specialisation and name gems by enchant or item', () => {
    setInspectNames('en', {
      items: { 100: ['Red Gem'], 200: ['Blue Gem'] },
      sets: { 5: ['Tier', 1, [[2, 'two pieces', ''], [4, 'four for 62', 62], [4, 'four for 63', 63]]] },
      enchants: { 900: '+10 Crit' },
      gems: { 100: 900, 200: 12345 },
    });
    expect(setBonuses(5, 63)).toEqual([
      [2, 'two pieces'],
      [4, 'four for 63'],
    ]);
    expect(setBonuses(5, null)).toHaveLength(3);
    expect(gemName(100)).toBe('+10 Crit');
    expect(gemName(200)).toBe('Blue Gem');
    expect(gemName(300)).toBe('');
  });

  it('fall back to English, then to the first language loaded', () => {
    setLanguage('de');
    setInspectNames('fr', { items: { 1: ['Épée'] } });
    expect(itemName(1)).toBe('Épée');
    setInspectNames('en', { items: { 1: ['Sword'] } });
    expect(itemName(1)).toBe('Sword');
    setInspectNames('de', { items: { 1: ['Schwert'] } });
    expect(itemName(1)).toBe('Schwert');
  });

  it('give item icons through the icon cache, empty without a template', () => {
    setItemIcons({ map: { 42: 1, 43: 7 }, names: ['a', 'inv_helm'] });
    expect(itemIconUrl(42, 36)).toBe('');
    iconTemplate.value = 'https://cdn/{size}/{icon}.jpg';
    expect(itemIconUrl(42, 36)).toBe('/dlicon/36/inv_helm');
    expect(itemIconUrl(43, 36)).toBe('');
  });
});

describe('boss portraits', () => {
  const names = { 3183: ["Sha'tar the Unbound", 'Shatar der Ungebundene'] };
  it.each([
    ['Sha’tar the Unbound', true],
    ['sha`tar the unbound-Realm', true],
    ['SHATAR DER UNGEBUNDENE', true],
    ['Someone else', false],
  ])('%s', (unit, found) => {
    expect(bossPortrait(3183, unit, names).startsWith('data:image/svg+xml')).toBe(found);
  });
  it('has none for an encounter without a portrait', () => {
    expect(bossPortrait(2902, "Sha'tar the Unbound", { 2902: ["Sha'tar the Unbound"] })).toBe('');
  });
});
