// The choice of pulls of a raid night for the combined analysis.

// A plain click clears the choice; a Ctrl-click adds or removes the pull,
// starting from the shown pull. Fewer than two left: no choice, and the
// remaining pull opens when it is not the shown one.
export function ctrlToggle(choice: string[] | null, shownId: string, id: string): { choice: string[] | null; open: string | null } {
  const base = choice ?? [shownId];
  const next = base.includes(id) ? base.filter((x) => x !== id) : [...base, id];
  if (next.length > 1) return { choice: next, open: null };
  const left = next[0] ?? null;
  return { choice: null, open: left && left !== shownId ? left : null };
}

// Whether two choices hold the same ids in any order.
export const sameIds = (a: string[], b: string[]): boolean => a.length === b.length && a.every((x) => b.includes(x));

// What the phase order reads of a pull.
export interface FightInfo {
  id: string;
  kill: boolean;
  // remaining boss health in percent, when known
  pct?: number;
  startedAt: number;
  // the pull's phase spans, any order
  phases: { name?: string | null; start: number }[];
  // the service's phase name, used without phase spans
  serverPhase?: string | null;
}

// Progress of a pull: a kill 100, else 100 − percent (at least 2), 0 without a percent.
export function fightProgress(f: FightInfo): number {
  if (f.kill) return 100;
  return f.pct !== undefined && f.pct !== null ? Math.max(2, 100 - f.pct) : 0;
}

// The name of the furthest phase: the last phase span, else the service's phase name.
export function furthestPhaseName(f: FightInfo): string | null {
  let last: { name?: string | null; start: number } | null = null;
  for (const p of f.phases) if (!last || p.start >= last.start) last = p;
  return (last ? last.name : f.serverPhase) || null;
}

export interface FightSection<T> {
  // "kills", a phase name, or null for the pulls without a phase
  kind: 'kills' | 'phase' | 'none';
  label: string | null;
  items: T[];
}

// Phase order: kills first, then more phase spans, then further progress, then
// earlier start; neighbours with the same heading form a section.
export function phaseSections<T>(items: T[], info: (x: T) => FightInfo): FightSection<T>[] {
  const rows = items.map((x) => ({ x, f: info(x) }));
  rows.sort(
    (a, b) =>
      Number(b.f.kill) - Number(a.f.kill) ||
      b.f.phases.length - a.f.phases.length ||
      fightProgress(b.f) - fightProgress(a.f) ||
      a.f.startedAt - b.f.startedAt,
  );
  const out: FightSection<T>[] = [];
  for (const { x, f } of rows) {
    const name = f.kill ? null : furthestPhaseName(f);
    const kind: FightSection<T>['kind'] = f.kill ? 'kills' : name ? 'phase' : 'none';
    const last = out[out.length - 1];
    if (last && last.kind === kind && last.label === name) last.items.push(x);
    else out.push({ kind, label: name, items: [x] });
  }
  return out;
}

// The raid night's pulls oldest first (the pull list keeps a session newest first).
export const oldestFirst = <T extends { startedAt: number }>(runs: readonly T[]): T[] => [...runs].sort((a, b) => a.startedAt - b.startedAt);

// A choice of pulls in the night's order, whatever order it was picked in, so
// that the combined time axis runs forward; ids the night does not number
// follow the others in their own order.
export function inNightOrder(ids: readonly string[], numbers: ReadonlyMap<string, number>): string[] {
  const place = (id: string) => numbers.get(id) ?? Number.POSITIVE_INFINITY;
  return ids.map((id, i) => ({ id, i })).sort((a, b) => place(a.id) - place(b.id) || a.i - b.i).map((x) => x.id);
}
