// The in-memory game-data registries of one window and the name and icon
// lookups over them. The loader fills them from the service's files (see
// loader.ts); the built-in tables are the fallback for names the service has
// not delivered. Tables are replaced whole, never changed in place, so views
// re-render when a file is applied.
import { ref, shallowReactive } from 'vue';
import { iconSchemeUrl } from '../bridge';
import { i18n } from '../i18n';
import builtinDe from './builtin/de.json';
import builtinEn from './builtin/en.json';
import builtinTimers from './builtin/timers.json';

export type NameKind = 'spells' | 'encounters' | 'dungeons' | 'affixes' | 'instances';
export type NameTable = Readonly<Record<string, string>>;
type Id = number | string | null | undefined;

const BUILTIN: Record<string, Partial<Record<NameKind, NameTable>>> = { de: builtinDe, en: builtinEn };

// kind -> language -> id -> name, as fetched from the service.
const byLang = (): Record<string, NameTable> => shallowReactive<Record<string, NameTable>>({});
const fetched: Record<NameKind, Record<string, NameTable>> = {
  spells: byLang(),
  encounters: byLang(),
  dungeons: byLang(),
  affixes: byLang(),
  instances: byLang(),
};
const timers = ref<Readonly<Record<string, number>>>({});
const spellIcons = ref<Readonly<Record<string, string>>>({});
const talentTrees = ref<ReadonlyMap<number, unknown>>(new Map());
export const iconTemplate = ref('');
let dungeonIndex: Map<string, number> | null = null;

const hasId = (id: Id): boolean => id !== null && id !== undefined && id !== '';

// The interface language when fetched or built-in tables exist for it, else "en".
export function currentLang(): string {
  const lang = String(i18n().global.locale.value);
  if (BUILTIN[lang]) return lang;
  for (const kind of Object.keys(fetched) as NameKind[]) if (fetched[kind][lang]) return lang;
  return 'en';
}

// ---- setters the loader calls -------------------------------------------------

export function setNames(kind: NameKind, lang: string, table: unknown): void {
  fetched[kind][lang] = Object.freeze(stringMap(table));
  if (kind === 'dungeons') dungeonIndex = null;
}

// Merged over the current limits.
export function mergeTimers(table: unknown): void {
  const next: Record<string, number> = { ...timers.value };
  if (table && typeof table === 'object') {
    for (const [id, secs] of Object.entries(table)) if (Number.isFinite(Number(secs))) next[id] = Number(secs);
  }
  timers.value = Object.freeze(next);
}

// Either spell id -> icon name, or {map: spell id -> index, names: [icon name]};
// merged over the current map.
export function mergeSpellIcons(table: unknown): void {
  const next: Record<string, string> = { ...spellIcons.value };
  const t = table as { map?: unknown; names?: unknown } | null;
  if (t && typeof t === 'object' && t.map && typeof t.map === 'object' && Array.isArray(t.names)) {
    const names = t.names as unknown[];
    for (const [id, index] of Object.entries(t.map as Record<string, unknown>)) {
      const name = names[Number(index)];
      if (typeof name === 'string' && name) next[id] = name;
    }
  } else {
    Object.assign(next, stringMap(table));
  }
  spellIcons.value = Object.freeze(next);
}

export function setTalentTrees(table: unknown): void {
  const next = new Map<number, unknown>();
  if (table && typeof table === 'object') {
    for (const [id, tree] of Object.entries(table)) if (Number.isFinite(Number(id))) next.set(Number(id), tree);
  }
  talentTrees.value = next;
}

export function setIconTemplate(template: string): void {
  iconTemplate.value = template;
}

function stringMap(table: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (table && typeof table === 'object' && !Array.isArray(table)) {
    for (const [id, name] of Object.entries(table)) if (typeof name === 'string') out[id] = name;
  }
  return out;
}

// ---- name lookups ---------------------------------------------------------------

// Fetched table of the current language, then its built-in table, then the
// fallback when not empty, else "#" and the id; without an id the fallback.
function lookup(kind: NameKind, id: Id, fallback: string): string {
  if (!hasId(id)) return fallback;
  const lang = currentLang();
  const key = String(id);
  const name = fetched[kind][lang]?.[key] ?? BUILTIN[lang]?.[kind]?.[key];
  if (name) return name;
  return fallback || `#${key}`;
}

export const affixName = (id: Id, fallback = hasId(id) ? `Affix ${id}` : ''): string =>
  lookup('affixes', id, fallback);
export const encounterName = (id: Id, fallback = ''): string => lookup('encounters', id, fallback);
export const dungeonName = (id: Id, fallback = ''): string => lookup('dungeons', id, fallback);
export const instanceName = (id: Id, fallback = ''): string => lookup('instances', id, fallback);

// Spell 1 is the melee swing.
export function spellName(id: Id, fallback = ''): string {
  return knownSpellName(id) || lookup('spells', id, fallback);
}

// The game data's name of a spell, or empty when it has none.
export function knownSpellName(id: Id): string {
  if (!hasId(id)) return '';
  if (Number(id) === 1) return i18n().global.t('recap.melee');
  return fetched.spells[currentLang()]?.[String(id)] ?? '';
}

// The id of a dungeon by any of its names in any language (trimmed, case ignored).
export function dungeonIdByName(name: string): number | null {
  if (!dungeonIndex) {
    dungeonIndex = new Map();
    const tables = [
      ...Object.values(BUILTIN).map((b) => b.dungeons ?? {}),
      ...Object.values(fetched.dungeons),
    ];
    for (const table of tables) {
      for (const [id, n] of Object.entries(table)) dungeonIndex.set(n.trim().toLowerCase(), Number(id));
    }
  }
  return dungeonIndex.get(name.trim().toLowerCase()) ?? null;
}

// Keystone time limit in seconds; 0 when unknown.
export function dungeonTimeLimit(mapId: Id): number {
  if (!hasId(mapId)) return 0;
  const key = String(mapId);
  return timers.value[key] ?? (builtinTimers as Record<string, number>)[key] ?? 0;
}

export function talentTree(specId: number): unknown {
  return talentTrees.value.get(Number(specId));
}

// ---- icons ----------------------------------------------------------------------

const MELEE_ICON = 'inv_sword_04';

export function spellIconName(spellId: Id): string {
  if (!hasId(spellId) || Number(spellId) === 1) return MELEE_ICON;
  return spellIcons.value[String(spellId)] ?? '';
}

// The icon template filled in; empty without a name or a template.
export function iconUrl(iconName: string, size: number): string {
  if (!iconName || !iconTemplate.value) return '';
  return iconTemplate.value.replaceAll('{size}', String(size)).replaceAll('{icon}', encodeURIComponent(iconName));
}

// An icon through the shell's icon cache when a direct address exists, else empty.
export function iconSrc(iconName: string, size: number): string {
  return iconUrl(iconName, size) ? iconSchemeUrl(size, iconName) : '';
}

export const spellIconSrc = (spellId: Id, size: number): string => iconSrc(spellIconName(spellId), size);

const CLASS_ICON_KEYS: Record<string, string> = { dk: 'deathknight', dh: 'demonhunter' };

export function classIconSrc(classKey: string, size: number): string {
  if (!iconTemplate.value || !classKey) return '';
  return iconSchemeUrl(size, `classicon_${CLASS_ICON_KEYS[classKey] ?? classKey}`);
}

// For tests: every registry back to empty.
export function resetTables(): void {
  for (const kind of Object.keys(fetched) as NameKind[]) {
    for (const lang of Object.keys(fetched[kind])) delete fetched[kind][lang];
  }
  timers.value = {};
  spellIcons.value = {};
  talentTrees.value = new Map();
  iconTemplate.value = '';
  dungeonIndex = null;
}
