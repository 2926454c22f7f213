// What the selection card lists for one unit at a time: the mechanics on it and
// the interruptible casts it started.
import { activeInstances, stackCountAt, type Instance, type Mechanic } from './geometry';

export interface UnitMechanic {
  mech: Mechanic;
  // the group's instance that ends last
  inst: Instance;
  avoidFail: boolean;
  stacks: number;
  // aura triggers with aura life: seconds left, of the total, since the start
  aura: { left: number; total: number; since: number } | null;
}

// The mechanics on `actor` at t, one row per mechanic in order of appearance.
export function unitMechanicsAt(instances: Instance[], actor: number, t: number): UnitMechanic[] {
  const groups = new Map<string, Instance[]>();
  for (const inst of activeInstances(instances, t)) {
    const tt = inst.mech.trigger?.type;
    if (tt === 'unit' || tt === 'death') continue;
    const mine = tt === 'aura' ? inst.dst === actor : inst.src === actor || inst.dst === actor;
    if (!mine) continue;
    const list = groups.get(inst.mech.id);
    if (list) list.push(inst);
    else groups.set(inst.mech.id, [inst]);
  }
  return [...groups.values()].map((list) => {
    const inst = list.reduce((a, b) => (b.end > a.end ? b : a));
    const n = stackCountAt(inst, t);
    const stacks = list.length > 1 ? Math.max(n, list.length) : n;
    const auraLife = inst.mech.trigger?.type === 'aura' && inst.mech.life?.type === 'aura';
    return {
      mech: inst.mech,
      inst,
      avoidFail: list.some((i) => i.avoidFail === true),
      stacks,
      aura: auraLife ? { left: Math.max(0, inst.end - t) / 1000, total: (inst.end - inst.start) / 1000, since: Math.max(0, t - inst.start) / 1000 } : null,
    };
  });
}

export interface KickRow {
  inst: Instance;
  start: number;
  state: 'interrupted' | 'completed' | 'stopped' | 'casting';
  by: number | null;
}

export const KICK_ROWS = 8;

// The casts of interruptible mechanics `actor` started by t, newest first.
export function kickRowsAt(instances: Instance[], actor: number, t: number): KickRow[] {
  const rows: KickRow[] = [];
  for (const inst of instances) {
    if (inst.start > t) break;
    if (!inst.mech.kicks || inst.src !== actor) continue;
    const k = inst.kick;
    const decided = !!k && k.t <= t;
    const state = !decided ? 'casting' : k!.result === 'interrupted' ? 'interrupted' : k!.result === 'completed' ? 'completed' : k!.result === 'stopped' ? 'stopped' : 'casting';
    rows.push({ inst, start: inst.start, state, by: state === 'interrupted' ? (k!.by ?? null) : null });
  }
  return rows.sort((a, b) => b.start - a.start).slice(0, KICK_ROWS);
}
