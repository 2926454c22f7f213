// Potions, healthstones, own defensives and help handed to others, per
// player of one pull: the categories, their groups and the timeline marks.
import type { Window } from './meters';

export interface DefensiveUse {
  player: string;
  ms: number;
  caster?: string | null;
  spell_id: number;
  name: string;
  category?: string | null;
  duration_ms?: number;
  healed?: number;
  overhealed?: number;
  absorbed?: number;
  prevented?: number;
  immune_hits?: number;
}
export interface ExternalGift {
  spell_id: number;
  source?: string | null;
  target: string;
  at: number;
  dur?: number;
}
export type MarkKind = 'heal' | 'extdef' | 'tick' | 'def' | 'ext';
export interface Mark {
  kind: MarkKind;
  t: number;
  tip: string;
}
export interface Group {
  label: string;
  spellId: number;
  times: number[];
  rotational: boolean;
}
export interface PlayerRow {
  player: string;
  groups: Group[];
  effect: string;
  used: boolean;
}
export type CategoryKey = 'heal' | 'def' | 'ext';
export interface Category {
  key: CategoryKey;
  used: PlayerRow[];
  unused: PlayerRow[];
  total: number;
}
export interface DefTexts {
  stone: string;
  potion: string;
  wasted: string;
  fromWho: (who: string) => string;
  spellName: (id: number) => string;
  compact: (v: number) => string;
  clock: (secs: number) => string;
}
export interface DefPlayer {
  name: string;
  class?: string;
}

export const STONE_SPELLS = [6262, 452930];
export const WATCHED_EXTERNALS = [29166, 10060];
// Classes that can hand out help to others.
export const GIVER_CLASSES = ['druid', 'priest', 'paladin', 'monk', 'evoker', 'warrior'];

const isPotion = (u: DefensiveUse) => u.category === 'potion';
const sumOf = (u: DefensiveUse) => (u.healed ?? 0) + (u.absorbed ?? 0) + (u.prevented ?? 0);
const wasted = (u: DefensiveUse) => isPotion(u) && (u.healed ?? 0) === 0 && (u.overhealed ?? 0) > 0;
const inRange = (secs: number, range: Window | null) => !range || (secs >= range[0] && secs <= range[1]);

export function useLabel(u: DefensiveUse, tx: DefTexts): string {
  if (isPotion(u)) return STONE_SPELLS.includes(u.spell_id) ? tx.stone : tx.potion;
  return u.name;
}

// Minutes the rotational rate is measured over.
export function scopeMinutes(range: Window | null, duration: number): number {
  const scope = range ?? [0, Math.max(1, duration)];
  return Math.max(1, (scope[1] - scope[0]) / 60);
}

// Spells a player presses more than twice a minute (never potions).
export function rotationalSpells(uses: DefensiveUse[], minutes: number): Set<number> {
  const counts = new Map<number, number>();
  for (const u of uses) if (!isPotion(u)) counts.set(u.spell_id, (counts.get(u.spell_id) ?? 0) + 1);
  return new Set([...counts].filter(([, n]) => n / minutes > 2).map(([id]) => id));
}

function effectOf(u: DefensiveUse, tx: DefTexts): string {
  if (wasted(u)) return tx.wasted;
  const sum = sumOf(u);
  if (sum === 0) return '';
  return `${(u.prevented ?? 0) > 0 ? '≈ ' : '+'}${tx.compact(sum)}`;
}

export function useTip(u: DefensiveUse, tx: DefTexts): string {
  return [useLabel(u, tx), tx.clock(u.ms / 1000), effectOf(u, tx), u.caster ? tx.fromWho(u.caster) : ''].filter(Boolean).join(' · ');
}

// The marks on one player's lane: tick marks first.
export function laneMarks(player: string, uses: DefensiveUse[], gifts: ExternalGift[], rotational: Set<number>, tx: DefTexts): Mark[] {
  const out: Mark[] = [];
  for (const u of uses) {
    if (u.player !== player) continue;
    const kind: MarkKind = isPotion(u) ? 'heal' : u.caster ? 'extdef' : rotational.has(u.spell_id) ? 'tick' : 'def';
    out.push({ kind, t: u.ms / 1000, tip: useTip(u, tx) });
  }
  for (const g of gifts) {
    if (g.target !== player) continue;
    out.push({ kind: 'ext', t: g.at, tip: [tx.spellName(g.spell_id), tx.clock(g.at), g.source ? tx.fromWho(g.source) : ''].filter(Boolean).join(' . ') });
  }
  return out.sort((a, b) => (a.kind === 'tick' ? 0 : 1) - (b.kind === 'tick' ? 0 : 1) || a.t - b.t);
}

// Uses grouped by label and giver; own rotational groups after the others.
function groupUses(uses: DefensiveUse[], rotational: Set<number>, tx: DefTexts): Group[] {
  const m = new Map<string, Group>();
  for (const u of [...uses].sort((a, b) => a.ms - b.ms)) {
    const label = u.caster ? `${useLabel(u, tx)} ${tx.fromWho(u.caster)}` : useLabel(u, tx);
    const rot = !u.caster && rotational.has(u.spell_id);
    let g = m.get(label);
    if (!g) m.set(label, (g = { label, spellId: u.spell_id, times: [], rotational: rot }));
    g.times.push(u.ms / 1000);
  }
  const list = [...m.values()];
  return [...list.filter((g) => !g.rotational), ...list.filter((g) => g.rotational)];
}

const byName = (a: PlayerRow, b: PlayerRow) => a.player.localeCompare(b.player);

// The three categories over the players shown.
export function categories(players: DefPlayer[], usesAll: DefensiveUse[], giftsAll: ExternalGift[], range: Window | null, duration: number, tx: DefTexts): Category[] {
  const uses = usesAll.filter((u) => inRange(u.ms / 1000, range));
  const gifts = giftsAll.filter((g) => inRange(g.at, range));
  const minutes = scopeMinutes(range, duration);
  const heal: PlayerRow[] = [];
  const def: PlayerRow[] = [];
  const ext: PlayerRow[] = [];
  for (const p of players) {
    const mine = uses.filter((u) => u.player === p.name);
    const rot = rotationalSpells(mine, minutes);
    const potions = mine.filter(isPotion);
    const potSum = potions.reduce((a, u) => a + sumOf(u), 0);
    const healGroups = groupUses(potions, rot, tx);
    heal.push({
      player: p.name,
      groups: healGroups,
      effect: potSum > 0 ? `+${tx.compact(potSum)}` : potions.some(wasted) ? tx.wasted : '',
      used: healGroups.length > 0,
    });
    const others = mine.filter((u) => !isPotion(u));
    const defSum = others.reduce((a, u) => a + sumOf(u), 0);
    def.push({
      player: p.name,
      groups: groupUses(others, rot, tx),
      effect: defSum > 0 ? `≈ ${tx.compact(defSum)}` : '',
      used: others.some((u) => !u.caster),
    });
    if (GIVER_CLASSES.includes((p.class ?? '').toLowerCase().replace(/[\s_-]/g, ''))) {
      const given = new Map<string, Group>();
      const add = (label: string, spellId: number, t: number) => {
        let g = given.get(label);
        if (!g) given.set(label, (g = { label, spellId, times: [], rotational: false }));
        g.times.push(t);
      };
      for (const g of [...gifts].sort((a, b) => a.at - b.at)) if (g.source === p.name) add(`${tx.spellName(g.spell_id)} → ${g.target}`, g.spell_id, g.at);
      for (const u of [...uses].sort((a, b) => a.ms - b.ms)) if (u.caster === p.name && u.player !== p.name) add(`${u.name} → ${u.player}`, u.spell_id, u.ms / 1000);
      const groups = [...given.values()];
      const n = groups.reduce((a, g) => a + g.times.length, 0);
      ext.push({ player: p.name, groups, effect: n ? `${n}×` : '', used: groups.length > 0 });
    }
  }
  const cat = (key: CategoryKey, rows: PlayerRow[]): Category => ({
    key,
    used: rows.filter((r) => r.used).sort(byName),
    unused: rows.filter((r) => !r.used).sort(byName),
    total: rows.length,
  });
  return [cat('heal', heal), cat('def', def), cat('ext', ext)];
}

// Tick step of the timeline axis and the ticks from the first multiple at or after the start.
export function axisTicks(scope: Window): number[] {
  const len = scope[1] - scope[0];
  const step = len > 240 ? 60 : len > 90 ? 30 : 10;
  const out: number[] = [];
  for (let t = Math.ceil(scope[0] / step) * step; t <= scope[1]; t += step) out.push(t);
  return out;
}

export const MARKS_OF: Record<CategoryKey, MarkKind[]> = { heal: ['heal'], def: ['def', 'tick', 'extdef'], ext: ['ext'] };
