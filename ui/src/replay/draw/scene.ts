// What a frame needs to know about the pull beyond positions: which units are
// drawn, in which order, and the per-source facts gathered from the mechanics.
import type { Instance, ReplayTrack, UnitState } from '../geometry';
import type { ReplaySettings } from '../settings';

// Interrupt times per source, ascending, over every kick mechanic's instances.
export function kicksBySource(instances: Instance[]): Map<number, number[]> {
  const out = new Map<number, number[]>();
  for (const inst of instances) {
    if (!inst.mech.kicks || inst.kick?.result !== 'interrupted' || inst.src == null) continue;
    const list = out.get(inst.src) ?? [];
    list.push(inst.kick.t);
    out.set(inst.src, list);
  }
  for (const list of out.values()) list.sort((a, b) => a - b);
  return out;
}

// NPCs drawn as an icon of their "unit" mechanic instead of a unit.
export function iconSources(instances: Instance[]): Set<number> {
  const s = new Set<number>();
  for (const inst of instances) if (inst.mech.trigger?.type === 'unit' && inst.mech.shape?.type === 'icon' && inst.src != null) s.add(inst.src);
  return s;
}

// When a "unit" instance ended by a pickup removes its NPC.
export function pickedUpAt(instances: Instance[]): Map<number, number> {
  const m = new Map<number, number>();
  for (const inst of instances) if (inst.mech.trigger?.type === 'unit' && inst.endedBy === 'pickup' && inst.src != null) m.set(inst.src, Math.min(m.get(inst.src) ?? Infinity, inst.end));
  return m;
}

export interface UnitFilter {
  settings: Pick<ReplaySettings, 'npcs' | 'hideDeadAdds'>;
  roles: Map<number, string>;
  bosses: Set<number>;
  iconSources: Set<number>;
  pickedUpAt: Map<number, number>;
}

export const isHidden = (f: Pick<UnitFilter, 'roles'>, tr: ReplayTrack): boolean => f.roles.get(tr.npcId ?? -1) === 'hide';

// Players always; NPCs by the settings, unless hidden, shown as an icon or picked up.
export function unitVisible(f: UnitFilter, tr: ReplayTrack, st: UnitState, t: number): boolean {
  if (tr.kind === 'player') return true;
  if (isHidden(f, tr) || f.iconSources.has(tr.actor)) return false;
  const gone = f.pickedUpAt.get(tr.actor);
  if (gone !== undefined && t > gone) return false;
  const boss = f.bosses.has(tr.actor);
  if (f.settings.npcs === 'none' || (f.settings.npcs === 'bosses' && !boss)) return false;
  return !(st.dead && !boss && f.settings.hideDeadAdds);
}

export const angelAt = (tr: ReplayTrack, t: number): boolean => (tr.angel ?? []).some(([a, b]) => t >= a && t <= b);

// Units in drawing order: bosses, other NPCs, players on top; the selected one last of its rank.
export function drawOrder(tracks: ReplayTrack[], present: (actor: number) => boolean, bosses: Set<number>, selected: number | null): ReplayTrack[] {
  const rankOf = (track: ReplayTrack): number => (track.kind === 'player' ? 2 : bosses.has(track.actor) ? 0 : 1);
  return tracks
    .filter((track) => present(track.actor))
    .sort((a, b) => rankOf(a) - rankOf(b) || Number(a.actor === selected) - Number(b.actor === selected));
}

// The last shield sample at or before t.
export function lastShield(track: ReplayTrack, t: number): { v: number; cap: number } | null {
  let s: { v: number; cap: number } | null = null;
  for (const e of track.shield ?? []) {
    if (e.t > t) break;
    s = e;
  }
  return s;
}

// A health or shield value as the settings ask: percent, absolute or both.
export function vitalText(values: ReplaySettings['vitals']['values'], pct: number, abs: number, compact: (n: number) => string): string {
  return values === 'pct' ? `${Math.round(pct)} %` : values === 'abs' ? compact(abs) : `${Math.round(pct)} % · ${compact(abs)}`;
}

// Whether a unit's name is shown: dead or angel players, the names setting, the selected and hovered unit.
export function nameShown(names: ReplaySettings['names'], u: { player: boolean; deadPlayer: boolean; angel: boolean; selected: boolean; hovered: boolean }): boolean {
  return u.deadPlayer || u.angel || names === 'all' || (names === 'players' && u.player) || ((names === 'selected' || names === 'players') && u.selected) || u.hovered;
}
