// Statistics of one raid night: its pulls, per boss the progress from pull to
// pull with a performance rating, the phases reached and the first deaths,
// and per player the early and first deaths.
import type { RunEntry } from './runs';
import { fightSecs, isResetPull } from './sections';

export interface CurvePoint {
  run: RunEntry;
  number: number;
  rank: number;
  hp: number | null;
  score: number;
  rating: number | null;
  smooth: number | null;
  reset: boolean;
  firstDeath: { time: number; player: string; cause: string } | null;
}
export interface BossStats {
  key: string;
  name: string;
  diff: string;
  pulls: RunEntry[];
  kill: RunEntry | null;
  best: RunEntry;
  fightSecs: number;
  tries: number;
  funnel: { id: number; name: string; count: number }[];
  curve: CurvePoint[];
  firstCauses: { cause: string; count: number }[];
  wipesWithDeath: number;
  firstDeathMedian: number | null;
}
export interface PlayerStats {
  name: string;
  cls: string;
  spec: string;
  specId: number | null;
  pulls: number;
  early: number;
  first: number;
  topCause: { cause: string; count: number } | null;
}
export interface NightStats {
  pulls: RunEntry[];
  start: number;
  end: number;
  fightSecs: number;
  bosses: BossStats[];
  players: PlayerStats[];
  withDeaths: number;
}

export const progressOf = (r: RunEntry): number =>
  r.resultClass === 'killc' ? 100 : r.pct !== undefined && r.pct > 0 ? 100 - r.pct : 0;
export const knownProgress = (r: RunEntry): boolean => r.resultClass === 'killc' || (r.pct !== undefined && r.pct > 0);

function furthestPhase(r: RunEntry): { id: number; name: string } | null {
  let best: { id: number; name: string } | null = null;
  for (const s of r.detail.spans) {
    if (s.kind !== 'phase') continue;
    const id = Number(s.id);
    if (Number.isFinite(id) && (!best || id > best.id)) best = { id, name: s.name ?? '' };
  }
  return best;
}

export function median(values: number[]): number | null {
  if (!values.length) return null;
  const v = [...values].sort((a, b) => a - b);
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Early deaths of a pull: every death of a kill; of a wipe the first `limit`
// (limit > 0), else those more than 15 s before the last death.
export function earlyDeaths<T extends { time: number }>(sorted: T[], kill: boolean, limit: number): T[] {
  if (kill) return sorted;
  if (limit > 0) return sorted.slice(0, limit);
  const last = sorted[sorted.length - 1]?.time ?? 0;
  return sorted.filter((d) => d.time < last - 15);
}

// Ratings of the curve: none for the first point; then min(1.2, (score + 1) /
// mean of the two highest (score + 1) before); smoothed by 0.35 steps.
export function rate(scores: number[]): { rating: (number | null)[]; smooth: (number | null)[] } {
  const rating: (number | null)[] = [];
  const smooth: (number | null)[] = [];
  let s: number | null = null;
  scores.forEach((score, i) => {
    if (i === 0) {
      rating.push(null);
      smooth.push(null);
      return;
    }
    const prior = scores.slice(0, i).map((x) => x + 1).sort((a, b) => b - a).slice(0, 2);
    const mean = prior.reduce((a, b) => a + b, 0) / prior.length;
    const r = Math.min(1.2, (score + 1) / mean);
    rating.push(r);
    s = s === null ? r : s + 0.35 * (r - s);
    smooth.push(s);
  });
  return { rating, smooth };
}

// The killing blow's name; a death without one (no spell, or only a bare
// "#" and an id of 0) has the unknown cause.
export function causeText(d: { cause: string; causeId?: number | null }, unknownCause: string): string {
  const c = d.cause.trim();
  return !c || (!d.causeId && /^#0*$/.test(c)) ? unknownCause : c;
}

function countBy(items: string[]): { cause: string; count: number }[] {
  const m = new Map<string, number>();
  for (const c of items) m.set(c, (m.get(c) ?? 0) + 1);
  return [...m].map(([cause, count]) => ({ cause, count })).sort((a, b) => b.count - a.count || a.cause.localeCompare(b.cause));
}

export function nightStats(entries: RunEntry[], deathLimit: number, unknownCause: string): NightStats {
  const pulls = entries.filter((r) => r.mode === 'raid').sort((a, b) => a.startedAt - b.startedAt);
  const start = pulls[0]?.startedAt ?? 0;
  const end = Math.max(start, ...pulls.map((r) => r.startedAt + r.detail.dur * 1000));
  const byBoss = new Map<string, RunEntry[]>();
  for (const r of pulls) {
    const key = `${r.detail.encounterId ?? r.name}:${r.detail.diff ?? r.lvl}`;
    byBoss.set(key, [...(byBoss.get(key) ?? []), r]);
  }
  const players = new Map<string, PlayerStats & { causes: string[] }>();
  let withDeaths = 0;
  for (const r of pulls) {
    // A name listed twice (or no name at all) must not count a pull twice.
    const seen = new Set<string>();
    for (const m of r.detail.roster) {
      if (!m.name || seen.has(m.name)) continue;
      seen.add(m.name);
      const p = players.get(m.name) ?? {
        name: m.name,
        cls: m.class ?? '',
        spec: m.spec ?? '',
        specId: m.spec_id ?? null,
        pulls: 0,
        early: 0,
        first: 0,
        topCause: null,
        causes: [],
      };
      p.pulls++;
      players.set(m.name, p);
    }
  }
  const playerOf = (name: string) => {
    let p = players.get(name);
    if (!p) {
      p = { name, cls: '', spec: '', specId: null, pulls: 0, early: 0, first: 0, topCause: null, causes: [] };
      players.set(name, p);
    }
    return p;
  };

  const bosses: BossStats[] = [];
  for (const [key, list] of byBoss) {
    let best = list[0];
    for (const r of list.slice(1)) {
      if (r.resultClass === 'killc' || !knownProgress(r)) continue;
      if (best.resultClass === 'killc' || !knownProgress(best) || progressOf(r) > progressOf(best)) best = r;
    }
    const wipeFirsts: { time: number; cause: string }[] = [];
    const firstOf = new Map<string, { time: number; player: string; cause: string }>();
    for (const r of list) {
      if (!r.detail.detailLoaded && !r.detail.deaths.length && r.detail.deathCount > 0) continue;
      if (r.detail.detailLoaded) withDeaths++;
      const sorted = [...r.detail.deaths].sort((a, b) => a.time - b.time);
      if (!sorted.length) continue;
      const kill = r.resultClass === 'killc';
      if (sorted[0].player) playerOf(sorted[0].player).first++;
      const first = { time: sorted[0].time, player: sorted[0].player, cause: causeText(sorted[0], unknownCause) };
      firstOf.set(r.id, first);
      if (!kill) wipeFirsts.push(first);
      for (const d of earlyDeaths(sorted, kill, deathLimit)) {
        if (!d.player) continue;
        const p = playerOf(d.player);
        p.early++;
        p.causes.push(causeText(d, unknownCause));
      }
    }
    const counted = list.filter((r) => !isResetPull(r));
    const phaseNames = new Map<number, string>();
    const furthest = new Map<string, number>();
    for (const r of counted) {
      const f = furthestPhase(r);
      const cloud = Number(r.detail.serverPhase?.id);
      const id = f ? f.id : Number.isFinite(cloud) ? cloud : -1;
      furthest.set(r.id, id);
      if (f && !phaseNames.has(f.id)) phaseNames.set(f.id, f.name);
    }
    const ids = [...phaseNames.keys()].sort((a, b) => a - b);
    const funnel = ids.map((id) => ({ id, name: phaseNames.get(id)!, count: counted.filter((r) => (furthest.get(r.id) ?? -1) >= id).length }));
    const points = list.map((r, i) => {
      const reset = isResetPull(r);
      const kill = r.resultClass === 'killc';
      const rank = kill ? Math.max(0, funnel.length - 1) : ids.indexOf(furthest.get(r.id) ?? -1);
      const hp = kill ? 0 : knownProgress(r) ? (r.stagePct ?? r.pct ?? null) : null;
      const score = kill ? funnel.length + 1 : hp !== null ? Math.max(0, rank) + (100 - hp) / 100 : Math.max(0, rank);
      return { run: r, number: i + 1, rank, hp, score, rating: null, smooth: null, reset, firstDeath: firstOf.get(r.id) ?? null } as CurvePoint;
    });
    const rated = points.filter((p) => !p.reset);
    const { rating, smooth } = rate(rated.map((p) => p.score));
    rated.forEach((p, i) => {
      p.rating = rating[i];
      p.smooth = smooth[i];
    });
    bosses.push({
      key,
      name: list[0].name,
      diff: list[0].detail.diff ?? list[0].lvl,
      pulls: list,
      kill: list.find((r) => r.resultClass === 'killc') ?? null,
      best,
      fightSecs: list.reduce((n, r) => n + fightSecs(r), 0),
      tries: counted.length,
      funnel,
      curve: points,
      firstCauses: countBy(wipeFirsts.map((w) => w.cause)),
      wipesWithDeath: wipeFirsts.length,
      firstDeathMedian: median(wipeFirsts.map((w) => w.time)),
    });
  }
  const minPulls = Math.min(5, pulls.length);
  const shown = [...players.values()]
    .filter((p) => p.pulls >= minPulls)
    .map(({ causes, ...p }) => ({ ...p, topCause: countBy(causes)[0] ?? null }))
    .sort((a, b) => b.early - a.early || b.first - a.first || a.name.localeCompare(b.name));
  return {
    pulls,
    start,
    end,
    fightSecs: pulls.reduce((n, r) => n + fightSecs(r), 0),
    bosses,
    players: shown,
    withDeaths,
  };
}

// Hour ticks of the night's time line: every 30 min under 2 h, else hourly.
export function nightTicks(start: number, end: number): number[] {
  const step = end - start < 2 * 3_600_000 ? 1_800_000 : 3_600_000;
  const d = new Date(start);
  d.setMinutes(0, 0, 0);
  const out: number[] = [];
  for (let t = d.getTime(); t <= end; t += step) if (t >= start) out.push(t);
  return out;
}

// Breaks of at least 8 minutes (rounded) between consecutive pulls, in minutes.
export function nightBreaks(pulls: RunEntry[]): { at: number; minutes: number }[] {
  const out: { at: number; minutes: number }[] = [];
  for (let i = 1; i < pulls.length; i++) {
    const prevEnd = pulls[i - 1].startedAt + pulls[i - 1].detail.dur * 1000;
    const minutes = Math.round((pulls[i].startedAt - prevEnd) / 60_000);
    if (minutes >= 8) out.push({ at: (prevEnd + pulls[i].startedAt) / 2, minutes });
  }
  return out;
}

// ---- a boss's chart ------------------------------------------------------------

// Height of a rating in the performance panel, in percent from the top.
export const ratingY = (rating: number): number => 100 - (Math.min(rating, 1.2) / 1.2) * 100;

export interface BossColumn {
  point: CurvePoint;
  // left edge of the column's centre and its width, in percent of the chart
  left: number;
  width: number;
  height: number;
  cls: 'reset' | 'kill' | 'good' | 'bad' | '';
  // the column that carries its place as a label
  labelled: boolean;
  showNumber: boolean;
}

// One column per pull: flat for a reset pull, else as high as its score
// among the phase bands (and the kill band of a killed boss).
export function bossColumns(b: BossStats): BossColumn[] {
  const n = b.curve.length;
  const bands = Math.max(1, b.funnel.length) + (b.kill ? 1 : 0);
  const cols = b.curve.map((p, i): BossColumn => {
    const kill = p.run.resultClass === 'killc';
    return {
      point: p,
      left: n === 1 ? 50 : 1.5 + (i / (n - 1)) * 97,
      width: Math.min(4, (97 / n) * 0.72),
      height: p.reset ? 2 : Math.max(2, (Math.min(p.score, bands) / bands) * 100),
      cls: p.reset ? 'reset' : kill ? 'kill' : p.rating !== null && p.rating >= 0.9 ? 'good' : p.rating !== null && p.rating < 0.5 ? 'bad' : '',
      labelled: false,
      showNumber: n <= 20 || i === 0 || (i + 1) % 5 === 0,
    };
  });
  const counted = cols.filter((c) => !c.point.reset);
  const kill = counted.find((c) => c.cls === 'kill');
  const top = kill ?? counted.reduce<BossColumn | null>((best, c) => (!best || c.point.score > best.point.score ? c : best), null);
  if (top) top.labelled = true;
  return cols;
}

// A smooth line through the points: each segment a cubic Bézier whose control
// points lie one sixth of the neighbouring differences away.
export function smoothPath(points: [number, number][]): string {
  if (!points.length) return '';
  const f = (v: number) => String(Math.round(v * 1000) / 1000);
  let d = `M${f(points[0][0])},${f(points[0][1])}`;
  for (let i = 0; i + 1 < points.length; i++) {
    const p0 = points[Math.max(0, i - 1)];
    const p1 = points[i];
    const p2 = points[i + 1];
    const p3 = points[Math.min(points.length - 1, i + 2)];
    const c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6];
    const c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6];
    d += ` C${f(c1[0])},${f(c1[1])} ${f(c2[0])},${f(c2[1])} ${f(p2[0])},${f(p2[1])}`;
  }
  return d;
}

export interface RateSummary {
  avg: number;
  a: number;
  b: number;
  n: number;
  worse: boolean;
}

// The mean rating, the mean of the first n and of the last n ratings (n a
// third of them, at least 1), in whole percent; worse when the last mean is
// more than 0.05 below the first.
export function rateSummary(ratings: number[]): RateSummary | null {
  if (!ratings.length) return null;
  const mean = (v: number[]) => v.reduce((s, x) => s + x, 0) / v.length;
  const n = Math.max(1, Math.floor(ratings.length / 3));
  const first = mean(ratings.slice(0, n));
  const last = mean(ratings.slice(-n));
  return {
    avg: Math.round(mean(ratings) * 100),
    a: Math.round(first * 100),
    b: Math.round(last * 100),
    n,
    worse: last < first - 0.05,
  };
}

export interface FactBar {
  label: string;
  // share of the bar, 0 to 1
  share: number;
  value: string;
}

// The phases reached, each as the share of the tries, and a kill row for a killed boss.
export function funnelBars(b: BossStats, killLabel: string, shortName: (name: string) => string): FactBar[] | null {
  if (b.funnel.length <= 1 || !b.tries) return null;
  const rows = b.funnel.map((f) => ({ label: shortName(f.name), share: f.count / b.tries, value: String(f.count) }));
  if (b.kill) rows.push({ label: killLabel, share: 1 / b.tries, value: '1' });
  return rows;
}

// The four most frequent first-death causes of the wipes, from three wipes with a first death on.
export function firstDeathBars(b: BossStats): FactBar[] | null {
  if (b.wipesWithDeath < 3) return null;
  return b.firstCauses.slice(0, 4).map((c) => ({ label: c.cause, share: c.count / b.wipesWithDeath, value: `${c.count}×` }));
}
