// The cast timeline: which casts are drawn, the axis start and the lanes.
import type { Cast } from './meters';

// Casts from 15 s before the pull (or from the pull), each source, time and
// spell once, oldest first.
export function shownCasts(casts: Cast[], prepull: boolean): Cast[] {
  const seen = new Set<string>();
  const out: Cast[] = [];
  for (const c of [...casts].sort((a, b) => a.ms - b.ms)) {
    if (c.pet) continue;
    if (c.ms < (prepull ? -15_000 : 0)) continue;
    const key = `${c.source}\u0000${c.ms}\u0000${c.spell_id}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(c);
  }
  return out;
}
export const hasPrepull = (casts: Cast[]): boolean => casts.some((c) => c.ms < 0 && c.ms >= -15_000);

// The axis start in seconds: 0, or the first shown cast's whole second before it.
export const axisStart = (shown: Cast[]): number => Math.min(0, shown.length ? Math.floor(shown[0].ms / 1000) : 0);

export type RoleGroup = 'tank' | 'healer' | 'dps';
export interface Lane {
  role: RoleGroup;
  player: string;
  casts: Cast[];
}
// Tanks, healers, damage; players with casts by name within each.
export function castLanes(shown: Cast[], roles: Record<string, string | undefined>): Lane[] {
  const by = new Map<string, Cast[]>();
  for (const c of shown) by.set(c.source, [...(by.get(c.source) ?? []), c]);
  const group = (p: string): RoleGroup => {
    const r = (roles[p] ?? '').toLowerCase();
    return r === 'tank' ? 'tank' : r === 'healer' || r === 'heal' ? 'healer' : 'dps';
  };
  const order: RoleGroup[] = ['tank', 'healer', 'dps'];
  return [...by]
    .map(([player, casts]) => ({ role: group(player), player, casts }))
    .sort((a, b) => order.indexOf(a.role) - order.indexOf(b.role) || a.player.localeCompare(b.player));
}

// Casts of one player grouped by label, in the order of their first cast.
export function abilityRows(casts: Cast[], labelOf: (id: number) => string): { label: string; casts: Cast[] }[] {
  const m = new Map<string, Cast[]>();
  for (const c of casts) {
    const l = labelOf(c.spell_id);
    m.set(l, [...(m.get(l) ?? []), c]);
  }
  return [...m].map(([label, list]) => ({ label, casts: list }));
}

// The smallest tick step at least 70 px wide.
export function tickStep(pps: number): number {
  for (const s of [1, 2, 5, 10, 15, 30, 60, 120, 300]) if (s * pps >= 70) return s;
  return 300;
}
export const clampZoom = (pps: number): number => Math.max(1, Math.min(400, pps));

// The size of the pre-pull word over lanes of the given height: 16 to 96 px.
export function prepullFontSize(lanesHeight: number, letters: number): number {
  const n = Math.max(4, letters);
  return Math.max(16, Math.min(96, Math.round((lanesHeight * Math.SQRT2) / (n * 0.74 + 1.2))));
}

// The spell whose icon a spell shows: its own when it has one, else the first
// other spell with the same label that has one, else none.
export function borrowedIcons(ids: number[], labelOf: (id: number) => string, hasIcon: (id: number) => boolean): Map<number, number | null> {
  const byLabel = new Map<string, number>();
  for (const id of ids) {
    const label = labelOf(id);
    if (!byLabel.has(label) && hasIcon(id)) byLabel.set(label, id);
  }
  return new Map(ids.map((id) => [id, hasIcon(id) ? id : (byLabel.get(labelOf(id)) ?? null)]));
}
