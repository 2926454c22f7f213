// Several pulls analysed together: the combined time axis and the deaths
// summary and survival grid over the combined deaths.

export interface CombinedPull {
  id: string;
  offset: number;
  dur: number;
  players: string[];
}
export interface CombinedDeath {
  pull: number;
  t: number;
  player: string;
  class?: string;
  spell_id: number;
  amount?: number;
  cheat?: { spell_id: number; survived: boolean } | null;
}
export const countedDeath = (d: CombinedDeath): boolean => !d.cheat?.survived;

// The pull a combined time falls in: the first whose end lies beyond it, else
// the last; the time in it is never below 0.
export function pullAt(pulls: CombinedPull[], t: number): { index: number; t: number } | null {
  if (!pulls.length) return null;
  let index = pulls.findIndex((p) => p.offset + p.dur > t);
  if (index < 0) index = pulls.length - 1;
  return { index, t: Math.max(0, t - pulls[index].offset) };
}

export interface CauseLine {
  spellId: number;
  n: number;
  share: number;
}
// Counted deaths by spell: by count, then the smaller id; the top 8.
export function topCauses(deaths: CombinedDeath[]): CauseLine[] {
  const m = new Map<number, number>();
  const counted = deaths.filter(countedDeath);
  for (const d of counted) m.set(d.spell_id, (m.get(d.spell_id) ?? 0) + 1);
  return [...m]
    .map(([spellId, n]) => ({ spellId, n, share: Math.round((n / counted.length) * 100) }))
    .sort((a, b) => b.n - a.n || a.spellId - b.spellId)
    .slice(0, 8);
}

export interface PlayerDeaths {
  player: string;
  deaths: number;
  pullsWithDeath: number;
  firsts: number;
  avgSecs: number;
  topCause: { spellId: number; n: number };
}
export function deathsPerPlayer(deaths: CombinedDeath[]): PlayerDeaths[] {
  const counted = deaths.filter(countedDeath);
  const firstOf = new Map<number, CombinedDeath>();
  for (const d of counted) {
    const f = firstOf.get(d.pull);
    if (!f || d.t < f.t) firstOf.set(d.pull, d);
  }
  const by = new Map<string, CombinedDeath[]>();
  for (const d of counted) by.set(d.player, [...(by.get(d.player) ?? []), d]);
  const out: PlayerDeaths[] = [];
  for (const [player, list] of by) {
    const causes = new Map<number, number>();
    for (const d of list) causes.set(d.spell_id, (causes.get(d.spell_id) ?? 0) + 1);
    const [spellId, n] = [...causes].sort((a, b) => b[1] - a[1] || a[0] - b[0])[0];
    out.push({
      player,
      deaths: list.length,
      pullsWithDeath: new Set(list.map((d) => d.pull)).size,
      firsts: [...firstOf.values()].filter((d) => d.player === player).length,
      avgSecs: Math.round(list.reduce((a, d) => a + d.t, 0) / list.length),
      topCause: { spellId, n },
    });
  }
  return out.sort((a, b) => b.deaths - a.deaths || b.firsts - a.firsts || a.player.localeCompare(b.player));
}

export type Cell = { kind: 'died'; frac: number; n: number; first: boolean; death: CombinedDeath } | { kind: 'survived' } | { kind: 'absent' };
export interface SurvivalRow {
  player: string;
  cells: Cell[];
  avg: number;
  deaths: number;
}
// Per player and pull: the earliest counted death as the part of the pull
// lived, survived, or absent; the average over the pulls the player was in.
export function survivalRows(pulls: { dur: number; players: string[] }[], deaths: CombinedDeath[]): SurvivalRow[] {
  const counted = deaths.filter(countedDeath);
  const names = new Set<string>();
  for (const p of pulls) for (const n of p.players) names.add(n);
  for (const d of counted) names.add(d.player);
  const firstOfPull = pulls.map((_, i) => counted.filter((d) => d.pull === i).reduce<CombinedDeath | null>((m, d) => (!m || d.t < m.t ? d : m), null));
  const rows: SurvivalRow[] = [];
  for (const player of names) {
    let sum = 0;
    let inPulls = 0;
    let total = 0;
    const cells = pulls.map((p, i): Cell => {
      const mine = counted.filter((d) => d.pull === i && d.player === player).sort((a, b) => a.t - b.t);
      if (mine.length) {
        const frac = p.dur > 0 ? Math.min(1, mine[0].t / p.dur) : 0;
        sum += frac;
        inPulls += 1;
        total += mine.length;
        return { kind: 'died', frac, n: mine.length, first: firstOfPull[i] === mine[0], death: mine[0] };
      }
      if (p.players.includes(player)) {
        sum += 1;
        inPulls += 1;
        return { kind: 'survived' };
      }
      return { kind: 'absent' };
    });
    rows.push({ player, cells, avg: inPulls ? sum / inPulls : 1, deaths: total });
  }
  return rows.sort((a, b) => a.avg - b.avg || b.deaths - a.deaths || a.player.localeCompare(b.player));
}

// A died cell's percentage: floored and at most 99, so a death never reads 100 %.
export const diedPercent = (frac: number): number => Math.min(99, Math.floor(frac * 100));

// Red through amber to green by the part lived.
export function survivalColor(frac: number): string {
  const stops: [number, number, number][] = [
    [226, 75, 74],
    [255, 184, 77],
    [0, 212, 122],
  ];
  const f = Math.max(0, Math.min(1, frac)) * 2;
  const i = Math.min(1, Math.floor(f));
  const k = f - i;
  const c = stops[i].map((v, j) => Math.round(v + (stops[i + 1][j] - v) * k));
  return `rgba(${c[0]}, ${c[1]}, ${c[2]}, 0.42)`;
}

// ---- curves and activity of several pulls ---------------------------------------

// The curve a meter tab reads: the enemy view swaps damage done and taken;
// tabs other than these three have none.
export function curveKind(tab: string, enemyView: boolean): 'dmg' | 'heal' | 'taken' | null {
  if (tab === 'dmg') return enemyView ? 'taken' : 'dmg';
  if (tab === 'taken') return enemyView ? 'dmg' : 'taken';
  if (tab === 'heal') return 'heal';
  return null;
}

export const CURVE_STEP = 5;

// Each player's 5-second sums spread evenly over the five seconds of their
// step, on an array of the chart length (seconds past its end on the last).
export function curveBuckets(curve: Record<string, number[]> | null | undefined, length: number): Map<string, number[]> {
  const out = new Map<string, number[]>();
  const len = Math.max(1, Math.round(length));
  for (const [name, sums] of Object.entries(curve ?? {})) {
    const list = new Array<number>(len).fill(0);
    sums.forEach((sum, step) => {
      const share = (Number(sum) || 0) / CURVE_STEP;
      for (let k = 0; k < CURVE_STEP; k++) list[Math.min(len - 1, step * CURVE_STEP + k)] += share;
    });
    out.set(name, list);
  }
  return out;
}

// A player's active time of one kind over the combined axis, as a rounded
// percent of at most 100; null without a known time.
export function combinedActivity(active: Record<string, Partial<Record<'dmg' | 'heal' | 'taken', number>>> | null | undefined, player: string, kind: 'dmg' | 'heal' | 'taken', total: number): number | null {
  const ms = active?.[player]?.[kind];
  if (ms === undefined || ms === null || !(total > 0)) return null;
  return Math.min(100, Math.round((ms / (total * 1000)) * 100));
}
