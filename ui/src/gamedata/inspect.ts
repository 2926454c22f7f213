// Game-data tables behind the inspection and talent views: talent art, item
// icons, inspection names per language, item stats and stat auras, with
// their lookups. The loader calls the setters; every table is replaced whole.
import { ref, shallowRef } from 'vue';
import { currentLang, iconSrc } from './tables';

export interface TalentArt {
  backgrounds: Record<string, unknown>;
  pieces: Record<string, unknown>;
  heroes: Record<string, unknown>;
}
// A set bonus: [pieces, text] and the specialisation it is for (empty: all).
type SetBonus = [unknown, unknown, (number | string | null)?];
export interface InspectNames {
  items: Record<string, unknown[]>;
  sets: Record<string, unknown[]>;
  enchants: Record<string, string>;
  heroTrees: Record<string, string>;
  effects: Record<string, unknown[]>;
  bonusNames: Record<string, string>;
  gems: Record<string, number | string>;
}

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

const talentArt = shallowRef<TalentArt>({ backgrounds: {}, pieces: {}, heroes: {} });
const itemIcons = shallowRef<Readonly<Record<string, string>>>({});
const inspectNames = shallowRef<Readonly<Record<string, InspectNames>>>({});
let firstInspectLang: string | null = null;
const itemStats = shallowRef<unknown>(null);
const statAuras = ref<Readonly<Record<string, unknown[]>>>({});

export function setTalentArt(table: unknown): void {
  const t = obj(table);
  talentArt.value = Object.freeze({ backgrounds: obj(t.backgrounds), pieces: obj(t.pieces), heroes: obj(t.heroes) });
}

// {map: item id -> index, names: [icon name]}; entries without a name are left out.
export function setItemIcons(table: unknown): void {
  const t = obj(table);
  const names = Array.isArray(t.names) ? t.names : [];
  const next: Record<string, string> = {};
  for (const [id, index] of Object.entries(obj(t.map))) {
    const name = names[Number(index)];
    if (typeof name === 'string' && name) next[id] = name;
  }
  itemIcons.value = Object.freeze(next);
}

export function setInspectNames(lang: string, table: unknown): void {
  const t = obj(table);
  const names: InspectNames = {
    items: obj(t.items) as InspectNames['items'],
    sets: obj(t.sets) as InspectNames['sets'],
    enchants: obj(t.enchants) as InspectNames['enchants'],
    heroTrees: obj(t.heroTrees) as InspectNames['heroTrees'],
    effects: obj(t.effects) as InspectNames['effects'],
    bonusNames: obj(t.bonusNames) as InspectNames['bonusNames'],
    gems: obj(t.gems) as InspectNames['gems'],
  };
  if (!firstInspectLang) firstInspectLang = lang;
  inspectNames.value = Object.freeze({ ...inspectNames.value, [lang]: Object.freeze(names) });
}

export function setItemStats(table: unknown): void {
  itemStats.value = table;
}

export function setStatAuras(table: unknown): void {
  const next: Record<string, unknown[]> = {};
  for (const [id, list] of Object.entries(obj(table))) if (Array.isArray(list)) next[id] = list;
  statAuras.value = Object.freeze(next);
}

export const getTalentArt = (): TalentArt => talentArt.value;
export const getItemStats = (): unknown => itemStats.value;

// The interface language's table, else English, else the first one loaded.
function names(): InspectNames | null {
  const all = inspectNames.value;
  return all[currentLang()] ?? all.en ?? (firstInspectLang ? all[firstInspectLang] : undefined) ?? null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// Through the shell's icon cache; empty when the item or the template is unknown.
export function itemIconUrl(itemId: number | string, size: number): string {
  return iconSrc(itemIcons.value[String(itemId)] ?? '', size);
}

export const itemName = (itemId: number | string): string => text(names()?.items[String(itemId)]?.[0]);
export const itemSet = (setId: number | string): unknown[] | null => names()?.sets[String(setId)] ?? null;
export const enchantText = (id: number | string): string => text(names()?.enchants[String(id)]);
export const heroTreeText = (id: number | string): string => text(names()?.heroTrees[String(id)]);
export const effects = (id: number | string): unknown[] => names()?.effects[String(id)] ?? [];
export const bonusName = (id: number | string): string => text(names()?.bonusNames[String(id)]);
export const statAurasOf = (id: number | string): unknown[] => statAuras.value[String(id)] ?? [];

// The set's bonuses [a, b], keeping those for every specialisation, all of
// them when none is asked for, else those of the asked one.
export function setBonuses(setId: number | string, specId?: number | null): [unknown, unknown][] {
  const list = itemSet(setId)?.[2];
  if (!Array.isArray(list)) return [];
  return (list as SetBonus[])
    .filter((b) => Array.isArray(b))
    .filter((b) => {
      const forSpec = b[2];
      return forSpec === undefined || forSpec === null || forSpec === '' || !specId || Number(forSpec) === Number(specId);
    })
    .map((b) => [b[0], b[1]]);
}

// The enchant a gem gives, or null.
export function gemEnchant(gemItemId: number | string): number | null {
  const enchant = names()?.gems[String(gemItemId)];
  return enchant === undefined || enchant === null || enchant === '' ? null : Number(enchant);
}

// The gem's enchant text, else the gem item's name, else empty.
export function gemName(gemItemId: number | string): string {
  const enchant = names()?.gems[String(gemItemId)];
  const viaEnchant = enchant !== undefined ? enchantText(enchant) : '';
  return viaEnchant || itemName(gemItemId);
}

export function resetInspectTables(): void {
  talentArt.value = { backgrounds: {}, pieces: {}, heroes: {} };
  itemIcons.value = {};
  inspectNames.value = {};
  firstInspectLang = null;
  itemStats.value = null;
  statAuras.value = {};
}
