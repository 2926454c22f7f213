// Health, shield and power of a unit at a time, as the frames and cards show them.
import { lastAtOrBefore, type ReplayTrack } from './geometry';

export const POWER_COLORS: Record<number, string> = {
  0: '#2F7BFF',
  1: '#FF2020',
  2: '#FF8040',
  3: '#FFE14D',
  6: '#00D1FF',
  8: '#4D85E6',
  11: '#0080FF',
  13: '#8A2BE2',
  17: '#C942FD',
  18: '#FF9C00',
};

export interface Vitals {
  gone: boolean;
  dead: boolean;
  angel: boolean;
  hp: number;
  hpAbs: number;
  shield: number;
  power: number | null;
  powerAbs: number | null;
}

export function vitalsAt(tr: ReplayTrack, t: number): Vitals {
  const i = lastAtOrBefore(tr.t, t);
  if (i < 0) return { gone: true, dead: false, angel: false, hp: 0, hpAbs: 0, shield: 0, power: null, powerAbs: null };
  const raw = tr.hp[i];
  const zero = raw === 0;
  const angel = zero && (tr.angel ?? []).some(([a, b]) => t >= a && t <= b);
  const dead = zero && !angel;
  const hp = zero ? 0 : raw === undefined || raw === null ? 100 : Math.round(raw);
  let shield = 0;
  for (const s of tr.shield ?? []) {
    if (s.t > t) break;
    shield = s.v;
  }
  const live = !dead;
  const power = live && tr.power?.[i] !== undefined ? tr.power[i] : null;
  const powerAbs = live && tr.powerAbs?.[i] !== undefined ? tr.powerAbs[i] : null;
  return { gone: false, dead, angel, hp, hpAbs: (tr.maxHp * hp) / 100, shield, power, powerAbs };
}

// Yards walked up to t: pairs on one map at most 3 s apart, the open pair in part.
export function walkedAt(tr: ReplayTrack, t: number): number {
  let d = 0;
  for (let i = 0; i + 1 < tr.t.length && tr.t[i] <= t; i++) {
    const j = i + 1;
    if ((tr.map?.[i] ?? 0) !== (tr.map?.[j] ?? 0) || tr.t[j] - tr.t[i] > 3000) continue;
    const step = Math.hypot(tr.x[j] - tr.x[i], tr.y[j] - tr.y[i]);
    d += tr.t[j] <= t ? step : (step * (t - tr.t[i])) / (tr.t[j] - tr.t[i]);
  }
  return d;
}

export interface RaidDebuff {
  mech: import('./geometry').Mechanic;
  stacks: number;
  left: number;
  players: number;
  per: Map<number, number>;
}

// Raid-wide debuffs active at t, one group per mechanic.
export function raidDebuffsAt(active: import('./geometry').Instance[], t: number): RaidDebuff[] {
  const groups = new Map<string, RaidDebuff>();
  for (const inst of active) {
    if (inst.mech.shape?.type !== 'raid' || !(t < inst.end)) continue;
    let g = groups.get(inst.mech.id);
    if (!g) groups.set(inst.mech.id, (g = { mech: inst.mech, stacks: 1, left: 0, players: 0, per: new Map() }));
    let n = 1;
    for (const s of inst.stacks ?? []) if (s.t <= t) n = s.n;
    n = Math.max(1, n);
    g.stacks = Math.max(g.stacks, n);
    g.left = Math.max(g.left, inst.end - t);
    if (inst.dst !== null && inst.dst !== undefined) g.per.set(inst.dst, Math.max(g.per.get(inst.dst) ?? 0, n));
    g.players = g.per.size;
  }
  return [...groups.values()];
}
