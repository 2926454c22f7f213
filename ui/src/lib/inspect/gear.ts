// A player's gear as the inspection window shows it: the slot layout, the
// average item level, and each item's stats from the game data's item table.
//
// The item table ("item_stats", one value):
//   items:    item id -> {inv: inventory type, q: quality, stats: [[stat, allocation]],
//                         set: set id, bop: binds on pickup, converted: true,
//                         effects: [effect id], flavor: effect id of the flavour text}
//   bonuses:  bonus id -> {stats: [[stat, allocation]], q: quality, color: "#rrggbb",
//                          crafted: [stat, stat], effects: [effect id]}
//   enchants: enchant id -> {stats: [[stat, amount]], effects: [effect id]}
//   budget, stamina, rating: item level -> four columns
//   rating_per_pct: stat id -> rating per percent; mastery_coef and spec_spells: spec id -> value
// Effect texts are the names table's `effects` (effect id -> [kind, text]).

export const SLOTS_LEFT = [1, 2, 3, 15, 5, 4, 19, 9];
export const SLOTS_RIGHT = [10, 6, 7, 8, 11, 12, 13, 14];
export const SLOTS_BOTTOM = [16, 17];
export const ENCHANTABLE = new Set([1, 3, 5, 7, 8, 11, 12, 16]);
export const QUALITY_COLORS: Record<number, string> = {
  0: '#9d9d9d',
  1: '#ffffff',
  2: '#1eff00',
  3: '#0070dd',
  4: '#a335ee',
  5: '#ff8000',
  6: '#e6cc80',
  7: '#00ccff',
  8: '#00ccff',
};

// Stat ids of the game data, their message names and the display order.
export const STAT_NAMES: Record<number, string> = {
  3: 'agility',
  4: 'strength',
  5: 'intellect',
  7: 'stamina',
  32: 'crit',
  36: 'haste',
  40: 'versatility',
  49: 'mastery',
  61: 'speed',
  62: 'leech',
  63: 'avoidance',
  64: 'indestructible',
};
export const HYBRID_PRIMARY: Record<number, number[]> = { 71: [3, 4, 5], 72: [3, 4], 73: [3, 5], 74: [4, 5] };
export const STAT_ORDER = [3, 4, 5, 71, 72, 73, 74, 7, 32, 36, 40, 49, 61, 62, 63, 64];
export const RATING_STATS = new Set([32, 36, 40, 49, 61, 62, 63, 64]);
const CONVERTED_DROPS = new Set([32, 36, 40, 49]);

export interface GearPiece {
  slot: number;
  item_id: number;
  ilvl: number;
  enchant?: number;
  bonus_ids?: number[];
  gems?: number[];
}

// The gear's average item level: slots 4, 18 and 19 and item levels of 1 or
// less do not count; a main hand without an off hand counts twice. The
// stored item level when nothing counts.
export function averageItemLevel(gear: GearPiece[] | null | undefined, stored = 0): number {
  const counted = (gear ?? []).filter((g) => ![4, 18, 19].includes(g.slot) && g.ilvl > 1);
  const main = counted.find((g) => g.slot === 16);
  if (main && !counted.some((g) => g.slot === 17)) counted.push(main);
  if (!counted.length) return stored;
  return Math.round(counted.reduce((s, g) => s + g.ilvl, 0) / counted.length);
}

type Table = Record<string, unknown>;
const obj = (v: unknown): Table => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Table) : {});
const pairs = (v: unknown): [number, number][] =>
  (Array.isArray(v) ? v : []).filter((p) => Array.isArray(p) && p.length >= 2).map((p) => [Number(p[0]), Number(p[1])] as [number, number]);
const ids = (v: unknown): number[] => (Array.isArray(v) ? v.map(Number).filter(Number.isFinite) : []);

export interface ItemInfo {
  inv: number;
  quality: number | null;
  set: number | null;
  bop: boolean;
  converted: boolean;
  effects: number[];
  flavor: number | null;
}

export function itemInfo(table: unknown, itemId: number, bonusIds: number[] = []): ItemInfo | null {
  const item = obj(obj(obj(table).items)[String(itemId)]);
  const bonuses = obj(obj(table).bonuses);
  if (!Object.keys(item).length) return null;
  let quality = Number.isFinite(Number(item.q)) && item.q !== undefined ? Number(item.q) : null;
  const effects = ids(item.effects);
  for (const b of bonusIds) {
    const bonus = obj(bonuses[String(b)]);
    if (bonus.q !== undefined && Number.isFinite(Number(bonus.q))) quality = Number(bonus.q);
    effects.push(...ids(bonus.effects));
  }
  return {
    inv: Number(item.inv) || 0,
    quality,
    set: item.set !== undefined && item.set !== null ? Number(item.set) : null,
    bop: item.bop === true,
    converted: item.converted === true,
    effects,
    flavor: item.flavor !== undefined && item.flavor !== null ? Number(item.flavor) : null,
  };
}

export function bonusColor(table: unknown, bonusId: number): string {
  const c = obj(obj(obj(table).bonuses)[String(bonusId)]).color;
  return typeof c === 'string' ? c : '';
}

function budgetColumn(inv: number): number {
  if ([3, 6, 8, 10, 12].includes(inv)) return 1;
  if ([2, 9, 11, 16].includes(inv)) return 2;
  if ([13, 14, 21, 22, 23].includes(inv)) return 3;
  return 0;
}
function multiplierColumn(inv: number): number {
  if (inv === 2 || inv === 11) return 3;
  if (inv === 12) return 2;
  if ([13, 15, 17, 21, 22, 26].includes(inv)) return 1;
  return 0;
}
const column = (table: unknown, key: string, ilvl: number, col: number): number => {
  const row = obj(obj(table)[key])[String(ilvl)];
  return Array.isArray(row) ? Number(row[col]) || 0 : 0;
};

// The item's stats at its item level: (stat, amount) in display order, only
// positive amounts; empty without the item in the table.
export function itemStats(table: unknown, piece: GearPiece): [number, number][] {
  const item = obj(obj(obj(table).items)[String(piece.item_id)]);
  if (!Object.keys(item).length) return [];
  const bonuses = obj(obj(table).bonuses);
  const crafted: number[] = [];
  let allocs = pairs(item.stats);
  for (const b of piece.bonus_ids ?? []) {
    const bonus = obj(bonuses[String(b)]);
    allocs = allocs.concat(pairs(bonus.stats));
    crafted.push(...ids(bonus.crafted));
  }
  allocs = allocs
    .map(([stat, alloc]): [number, number] => [stat === 24 ? crafted[0] ?? 0 : stat === 25 ? crafted[1] ?? 0 : stat, alloc])
    .filter(([stat]) => stat > 0);
  if (allocs.some(([stat]) => HYBRID_PRIMARY[stat])) allocs = allocs.filter(([stat]) => ![3, 4, 5].includes(stat));
  if (item.converted === true) allocs = allocs.filter(([stat]) => !CONVERTED_DROPS.has(stat));
  const inv = Number(item.inv) || 0;
  const budget = column(table, 'budget', piece.ilvl, budgetColumn(inv));
  const mcol = multiplierColumn(inv);
  const sums = new Map<number, number>();
  for (const [stat, alloc] of allocs) {
    const mult = stat === 7 ? column(table, 'stamina', piece.ilvl, mcol) : RATING_STATS.has(stat) ? column(table, 'rating', piece.ilvl, mcol) : 1;
    const amount = Math.round((alloc / 10000) * budget * mult);
    sums.set(stat, (sums.get(stat) ?? 0) + amount);
  }
  return STAT_ORDER.filter((s) => (sums.get(s) ?? 0) > 0).map((s) => [s, sums.get(s)!] as [number, number]);
}

export function enchantStats(table: unknown, enchantId: number): [number, number][] {
  return pairs(obj(obj(obj(table).enchants)[String(enchantId)]).stats);
}
export function enchantEffects(table: unknown, enchantId: number): number[] {
  return ids(obj(obj(obj(table).enchants)[String(enchantId)]).effects);
}

// The hybrid stat's primaries: the player's primary when it is among them, else all of them.
export function hybridStats(stat: number, primary: number | null): number[] {
  const among = HYBRID_PRIMARY[stat];
  if (!among) return [stat];
  return primary !== null && among.includes(primary) ? [primary] : among;
}

// A set's name, its size and its members equipped.
export function setCount(gear: GearPiece[], table: unknown, setId: number): number {
  return gear.filter((g) => itemInfo(table, g.item_id, g.bonus_ids)?.set === setId).length;
}
