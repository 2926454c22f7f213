// A player's stats at the pull: diminishing returns of the rating stats,
// the stat effects of buffs, talents, spec spells and set bonuses, and the
// buffs the player carried into the pull.
//
// A stat aura of the game data (stat_auras: spell id -> list) is
// {stat, kind: "rating" | "pct" | "points" | "flat", value, min, max, stacks}
// or the list [stat, kind, value, stacks].
import type { Aura } from '../analysis/auras';
import { STAT_NAMES } from './gear';

export const RATING_PER_PCT: Record<number, number> = { 32: 46, 36: 44, 49: 46, 40: 54 };
export const BASE_PCT: Record<number, number> = { 32: 5, 49: 8 };
export const TILE_RATINGS = [32, 36, 49, 40];

// [from, to, share lost] of each band above 30 %.
const BANDS: [number, number, number][] = [
  [30, 40, 0.1],
  [40, 50, 0.2],
  [50, 60, 0.3],
  [60, 70, 0.4],
  [70, 200, 0.5],
  [200, Infinity, 1],
];

export interface Diminished {
  raw: number;
  effective: number;
  // The share lost in the band the raw value lies in (0 below 30 %).
  penalty: number;
  // Rating still needed to reach the next band; null above the last.
  toNext: number | null;
}

export function diminish(rating: number, per: number): Diminished {
  const raw = per > 0 ? rating / per : 0;
  let effective = Math.min(raw, 30);
  let penalty = 0;
  for (const [from, to, lost] of BANDS) {
    if (raw >= from && raw < to) penalty = lost;
    if (raw > from) effective += (Math.min(raw, to) - from) * (1 - lost);
  }
  const next = [30, 40, 50, 60, 70, 200].find((t) => t > raw);
  return { raw, effective, penalty, toNext: next === undefined ? null : Math.ceil(next * per - rating) };
}

export interface StatEffect {
  stat: number;
  kind: 'rating' | 'pct' | 'points' | 'flat';
  value: number;
  low: number | null;
  high: number | null;
  spell: number;
  // Where it comes from, and the stacks a buff's effect was multiplied by (0: none).
  from: 'buff' | 'talent' | 'spec' | 'set';
  stacks: number;
}

const KINDS = new Set(['rating', 'pct', 'points', 'flat']);

// The stat auras of a spell, times `times` (stacks or ranks) where they scale.
export function effectsOf(raw: unknown[], spell: number, from: StatEffect['from'], times = 1): StatEffect[] {
  const out: StatEffect[] = [];
  for (const item of raw) {
    const e: Record<string, unknown> = Array.isArray(item)
      ? { stat: item[0], kind: item[1], value: item[2], stacks: item[3] }
      : ((item ?? {}) as Record<string, unknown>);
    const stat = Number(e.stat);
    const kind = String(e.kind ?? 'rating');
    if (!Number.isFinite(stat) || !KINDS.has(kind)) continue;
    const scales = from === 'talent' || e.stacks === true;
    const n = scales ? Math.max(1, times) : 1;
    const low = e.min !== undefined && e.min !== null ? Number(e.min) * n : null;
    const high = e.max !== undefined && e.max !== null ? Number(e.max) * n : null;
    out.push({ stat, kind: kind as StatEffect['kind'], value: (Number(e.value) || 0) * n, low, high, spell, from, stacks: from === 'buff' && scales ? n : 0 });
  }
  return out;
}

export interface StatTotal {
  stat: number;
  rating: number;
  dr: Diminished;
  base: number;
  points: number;
  scale: number | null;
  total: number;
  percentEffects: StatEffect[];
}

// The percent of a rating stat: (base + effective + point effects) × scale,
// then each percent effect (haste multiplies, the others add).
export function ratingTotal(stat: number, rating: number, effects: StatEffect[], per: number, masteryCoef: number | null): StatTotal {
  const dr = diminish(rating, per);
  const base = BASE_PCT[stat] ?? 0;
  const mine = effects.filter((e) => e.stat === stat);
  const points = mine.filter((e) => e.kind === 'points').reduce((s, e) => s + e.value, 0);
  const scale = stat === 49 ? masteryCoef : 1;
  let total = (base + dr.effective + points) * (scale ?? 1);
  const percentEffects = mine.filter((e) => e.kind === 'pct');
  for (const e of percentEffects) total = stat === 36 ? ((1 + total / 100) * (1 + e.value / 100) - 1) * 100 : total + e.value;
  return { stat, rating, dr, base, points, scale, total, percentEffects };
}

export interface PullBuff {
  aura: Aura;
  own: boolean;
  source: string | null;
  lasting: boolean;
}

// The player's buffs at the pull: a window from at most 0.5 s after the pull
// to past 1 s, one per spell and source; own and others apart. `lasting`
// marks a buff without duration (it spans the whole pull).
export function buffsAtPull(auras: Aura[], player: string): { own: PullBuff[]; others: PullBuff[] } {
  const end = auras.reduce((m, a) => Math.max(m, ...a.windows.map((w) => w[1])), 0);
  const seen = new Set<string>();
  const own: PullBuff[] = [];
  const others: PullBuff[] = [];
  for (const a of auras) {
    if (a.kind !== 'BUFF' || a.target !== player) continue;
    const w = a.windows.find((x) => x[0] <= 0.5 && x[1] > 1);
    if (!w) continue;
    const key = `${a.spell_id}|${a.source ?? ''}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const buff = { aura: a, own: a.self_applied, source: a.source, lasting: w[0] <= 0.5 && w[1] >= end - 0.5 };
    (a.self_applied ? own : others).push(buff);
  }
  return { own, others };
}

// The primary stat: the highest of strength, agility and intellect.
export function primaryStat(stats: Record<string, unknown> | null | undefined): number | null {
  if (!stats) return null;
  let best: number | null = null;
  for (const id of [4, 3, 5]) {
    const v = Number(stats[STAT_NAMES[id]]) || 0;
    if (v > 0 && (best === null || v > (Number(stats[STAT_NAMES[best]]) || 0))) best = id;
  }
  return best;
}
