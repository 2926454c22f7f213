// The upload picker's choices over local recordings that are not in the
// cloud: filters, quick presets, each evening's target and the totals per
// target. Pure functions.
import type { RunEntry } from '../../lib/library/runs';

export type PickerKind = 'raid' | 'mplus' | 'pvp' | 'manual' | 'clip';
export interface PickerFilters {
  kinds: PickerKind[];
  results: ('kill' | 'wipe')[];
  diffs: string[];
}
export type PickerPreset = 'all' | 'yesterday' | 'week' | 'kills' | 'none';

const HOUR = 3_600_000;
const kindOf = (r: RunEntry): PickerKind => (r.mode === 'arena' || r.mode === 'bg' ? 'pvp' : r.mode);
const resultOf = (r: RunEntry) => (r.resultClass === 'killc' ? 'kill' : r.resultClass === 'wipec' ? 'wipe' : null);

export function passes(r: RunEntry, f: PickerFilters): boolean {
  if (f.kinds.length && !f.kinds.includes(kindOf(r))) return false;
  if (f.results.length) {
    const res = resultOf(r);
    if (!res || !f.results.includes(res)) return false;
  }
  if (f.diffs.length && !(r.mode === 'raid' && f.diffs.includes(r.lvl))) return false;
  return true;
}

// The start of the "day" that holds `ms`: days run from 06:00 to 06:00 local time.
function dayStart(ms: number): number {
  const d = new Date(ms - 6 * HOUR);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate(), 6).getTime();
}

export function presetSelection(runs: RunEntry[], preset: PickerPreset, now = Date.now()): Set<string> {
  const today = dayStart(now);
  const yesterday = dayStart(today - HOUR);
  const pick = (keep: (r: RunEntry) => boolean) => new Set(runs.filter(keep).map((r) => r.id));
  switch (preset) {
    case 'all':
      return pick(() => true);
    case 'yesterday':
      return pick((r) => r.startedAt >= yesterday && r.startedAt < today);
    case 'week':
      return pick((r) => r.startedAt >= now - 7 * 24 * HOUR);
    case 'kills':
      return pick((r) => r.resultClass === 'killc');
    case 'none':
      return new Set();
  }
}

// An evening's target: the user's choice, else its guild when the user is in it, else private.
export function eveningTarget(chosen: number | null | undefined, guildId: number | null, myGuildIds: number[]): number | null {
  if (chosen !== undefined) return chosen;
  return guildId !== null && myGuildIds.includes(guildId) ? guildId : null;
}

export interface TargetTotal {
  guildId: number | null;
  pulls: number;
  bytes: number;
  free: number | null;
  fits: boolean;
}
// Per target, private last, else by bytes descending.
export function targetTotals(
  picks: { guildId: number | null; bytes: number }[],
  freeOf: (guildId: number | null) => number | null,
): TargetTotal[] {
  const by = new Map<number | null, TargetTotal>();
  for (const p of picks) {
    const t = by.get(p.guildId) ?? { guildId: p.guildId, pulls: 0, bytes: 0, free: freeOf(p.guildId), fits: true };
    t.pulls += 1;
    t.bytes += p.bytes;
    t.fits = t.free === null || t.bytes <= t.free;
    by.set(p.guildId, t);
  }
  return [...by.values()].sort((a, b) => (a.guildId === null ? 1 : 0) - (b.guildId === null ? 1 : 0) || b.bytes - a.bytes);
}
