// Pure geometry of a replay: unit state at a time, the map projection and the
// mechanic spots the canvas draws.

export interface ReplayTrack {
  actor: number;
  name: string;
  kind: 'player' | 'npc' | string;
  class?: string;
  specId?: number | null;
  npcId?: number | null;
  maxHp: number;
  t: number[];
  x: number[];
  y: number[];
  facing?: number[] | null;
  hp: number[];
  map?: (number | null)[];
  markers?: { t: number; m: number }[];
  shield?: { t: number; v: number; cap: number }[];
  power?: number[];
  powerAbs?: number[];
  powerType?: number | null;
  angel?: [number, number][];
  saves?: [number, number][];
}

export interface ReplayMap {
  id: number;
  minX: number;
  maxX: number;
  minY: number;
  maxY: number;
  uiMin: [number, number];
  uiMax: [number, number];
  w: number;
  h: number;
}

export interface UnitState {
  x: number;
  y: number;
  facing: number | null;
  hp: number;
  map: number;
  dead: boolean;
}

export interface Growth {
  start_radius?: number;
  delay_ms?: number;
  grow_ms?: number;
  hold_ms?: number;
  shrink_ms?: number;
}

export interface Shape {
  type?: string;
  radius?: number | null;
  radii?: number[] | null;
  grow?: Growth | number | null;
  length?: number;
  width?: number;
  angle?: number;
  aim?: string;
  depth?: number;
  trail?: number | null;
  side_offset?: number;
  tiles?: number;
  stagger?: number;
  ahead?: number;
  rays?: number;
  speed?: number | null;
  icon?: string;
  count?: boolean;
  height?: number;
}

export interface Mechanic {
  id: string;
  label?: string;
  labels?: Record<string, string>;
  color?: string;
  ok_color?: string;
  fail_color?: string;
  rules?: Rule[];
  trigger?: { type?: string; spells?: number[] };
  place?: { type?: string; points?: [number, number][] };
  shape?: Shape | null;
  life?: { type?: string };
  motion?: { type?: string; center?: [number, number]; dps?: number; speed?: number | null };
  kicks?: boolean;
  count?: { exclude_auras?: number[]; applied_aura?: number; damage_spells?: number[] } | null;
  link?: boolean;
  avoid?: string | null;
  side?: unknown;
  [k: string]: unknown;
}

export interface Instance {
  mech: Mechanic;
  src?: number | null;
  dst?: number | null;
  start: number;
  end: number;
  n?: number;
  origin?: { x: number; y: number; map?: number } | null;
  path?: { t: number[]; x: number[]; y: number[]; facing?: (number | null)[]; map?: number | number[] } | null;
  side?: number;
  stacks?: { t: number; n: number }[];
  inactiveUntil?: number;
  tanks?: { t: number; actor: number }[];
  kick?: { t: number; result: 'interrupted' | 'completed' | 'stopped' | string; by?: number | null } | null;
  blocked?: { actor: number; from: number; to: number }[];
  settled?: number;
  settledDamage?: number;
  endedBy?: string;
  by?: number | null;
  avoidFail?: boolean;
  [k: string]: unknown;
}

const STALE_MS = 5000;
const GAP_MS = 3000;

// Index of the last entry of the ascending `ts` not after t; -1 when none.
export function lastAtOrBefore(ts: number[], t: number): number {
  let lo = 0;
  let hi = ts.length - 1;
  let ans = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (ts[mid] <= t) {
      ans = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return ans;
}

const mapOf = (tr: ReplayTrack, i: number): number => tr.map?.[i] ?? 0;

export function trackStateAt(tr: ReplayTrack, t: number): UnitState | null {
  const i = lastAtOrBefore(tr.t, t);
  if (i < 0) return null;
  const hp = tr.hp[i] ?? 100;
  const dead = hp === 0;
  const facing = tr.facing?.[i] ?? null;
  const base: UnitState = { x: tr.x[i], y: tr.y[i], facing, hp, map: mapOf(tr, i), dead };
  if (dead) return base;
  if (t - tr.t[i] > STALE_MS) return null;
  const j = i + 1;
  if (j < tr.t.length && mapOf(tr, j) === base.map && tr.t[j] - tr.t[i] <= GAP_MS && tr.t[j] > tr.t[i]) {
    const f = (t - tr.t[i]) / (tr.t[j] - tr.t[i]);
    base.x += (tr.x[j] - tr.x[i]) * f;
    base.y += (tr.y[j] - tr.y[i]) * f;
    const f2 = tr.facing?.[j];
    if (facing !== null && f2 !== undefined && f2 !== null) {
      let d = f2 - facing;
      while (d > Math.PI) d -= 2 * Math.PI;
      while (d < -Math.PI) d += 2 * Math.PI;
      if (Math.abs(d) < Math.PI / 2) base.facing = facing + d * f;
    }
  }
  return base;
}

// World yards to map pixels: world y runs along the screen's x axis.
export function project(m: ReplayMap, x: number, y: number): [number, number] {
  const i = (m.maxY - y) / (m.maxY - m.minY);
  const k = (m.maxX - x) / (m.maxX - m.minX);
  return [(m.uiMin[0] + i * (m.uiMax[0] - m.uiMin[0])) * m.w, (m.uiMin[1] + k * (m.uiMax[1] - m.uiMin[1])) * m.h];
}

export function yardPixels(m: ReplayMap): number {
  return (m.w * (m.uiMax[0] - m.uiMin[0])) / (m.maxY - m.minY);
}

export function screenAngle(e: number): number {
  return Math.atan2(-Math.cos(e), -Math.sin(e));
}

export interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// The box the view starts at: the players' 3–97 % spread, at least 40 yards a side.
export function fitBox(m: ReplayMap, tracks: ReplayTrack[]): Box {
  const xs: number[] = [];
  const ys: number[] = [];
  for (const tr of tracks) {
    if (tr.kind !== 'player') continue;
    for (let i = 0; i < tr.t.length; i += 4) {
      if (mapOf(tr, i) !== m.id) continue;
      const [px, py] = project(m, tr.x[i], tr.y[i]);
      xs.push(px);
      ys.push(py);
    }
  }
  if (!xs.length) return { x0: 0, y0: 0, x1: m.w, y1: m.h };
  const q = (v: number[], f: number) => v[Math.min(v.length - 1, Math.floor(v.length * f))];
  xs.sort((a, b) => a - b);
  ys.sort((a, b) => a - b);
  const min = 40 * yardPixels(m);
  const axis = (v: number[]): [number, number] => {
    const lo = q(v, 0.03);
    const hi = q(v, 0.97);
    const span = Math.max(min, hi - lo);
    const c = (lo + hi) / 2;
    return [c - 0.6 * span, c + 0.6 * span];
  };
  const [x0, x1] = axis(xs);
  const [y0, y1] = axis(ys);
  return { x0, y0, x1, y1 };
}

export function mechanicAnchor(inst: Instance): number | null | undefined {
  const p = inst.mech.place?.type;
  return p === 'target' || p === 'hits' ? inst.dst : inst.src;
}

export function mechanicLandsAtEnd(inst: Instance): boolean {
  const tt = inst.mech.trigger?.type;
  return tt === 'cast_start' || (tt === 'aura' && inst.mech.life?.type === 'aura');
}

export function mechanicImpactAt(inst: Instance): number {
  return mechanicLandsAtEnd(inst) ? inst.end : inst.start;
}

// Instances active at t: the start-sorted list up to the first starting later.
export function activeInstances(list: Instance[], t: number): Instance[] {
  const out: Instance[] = [];
  for (const inst of list) {
    if (inst.start > t) break;
    if (t <= inst.end) out.push(inst);
  }
  return out;
}

// The n of the last stacks entry not after t; 0 when none.
export function stackCountAt(inst: Instance, t: number): number {
  let n = 0;
  for (const s of inst.stacks ?? []) {
    if (s.t > t) break;
    n = s.n;
  }
  return n;
}

// A circle's radius in yards at t, with its growth; null while it has none.
export function mechanicRadiusAt(inst: Instance, t: number): number | null {
  const sh = inst.mech.shape;
  if (!sh) return null;
  const full = sh.radii?.length ? sh.radii[Math.min(sh.radii.length - 1, inst.n ?? 0)] : (sh.radius ?? 0);
  const g = typeof sh.grow === 'object' ? sh.grow : null;
  if (!g) return full;
  const from = g.start_radius ?? 0;
  const d = t - inst.start - (g.delay_ms ?? 0);
  const grow = g.grow_ms ?? 0;
  if (d < 0) return null;
  if (d < grow) return from + ((full - from) * d) / grow;
  const back = d - grow - (g.hold_ms ?? 0);
  if (back <= 0) return full;
  const shrink = g.shrink_ms ?? 0;
  if (back < shrink) return full - ((full - from) * back) / shrink;
  return null;
}

export interface Spot {
  x: number;
  y: number;
  map: number;
  facing: number | null;
}

// The world direction from (x, y) to the current tank when it stands on the same
// map at least half a yard away; null otherwise.
function tankFacing(inst: Instance, byActor: Map<number, ReplayTrack>, t: number, at: UnitState): number | null {
  let tank: number | null = null;
  for (const e of inst.tanks ?? []) {
    if (e.t > t) break;
    tank = e.actor;
  }
  const tr = tank === null ? undefined : byActor.get(tank);
  const s = tr ? trackStateAt(tr, t) : null;
  if (!s || s.map !== at.map) return null;
  const dx = s.x - at.x;
  const dy = s.y - at.y;
  return Math.hypot(dx, dy) >= 0.5 ? Math.atan2(dy, dx) : null;
}

// Where a mechanic stands at t: its fixed or orbiting spot, its computed path,
// or its anchor unit. None for listed points.
export function mechanicSpotAt(inst: Instance, byActor: Map<number, ReplayTrack>, t: number): Spot | null {
  const m = inst.mech;
  if (m.place?.type === 'points') return null;
  const o = inst.origin;
  if (o) {
    const mo = m.motion;
    if (mo?.type === 'orbit' && mo.center) {
      const [cx, cy] = mo.center;
      const dx = o.x - cx;
      const dy = o.y - cy;
      const r = Math.hypot(dx, dy);
      const rate = mo.speed !== undefined && mo.speed !== null ? (r === 0 ? 0 : mo.speed / r) : ((mo.dps ?? 0) * Math.PI) / 180;
      const a = (-rate * Math.max(0, t - inst.start)) / 1000;
      return { x: cx + dx * Math.cos(a) - dy * Math.sin(a), y: cy + dx * Math.sin(a) + dy * Math.cos(a), map: o.map ?? 0, facing: null };
    }
    return { x: o.x, y: o.y, map: o.map ?? 0, facing: null };
  }
  const p = inst.path;
  if (p && p.t.length) {
    const j = Math.max(0, lastAtOrBefore(p.t, t));
    const next = j + 1 < p.t.length ? j + 1 : -1;
    const span = next >= 0 ? p.t[next] - p.t[j] : 0;
    const k = span > 0 ? Math.min(1, Math.max(0, (t - p.t[j]) / span)) : 0;
    const x = next >= 0 ? p.x[j] + (p.x[next] - p.x[j]) * k : p.x[j];
    const y = next >= 0 ? p.y[j] + (p.y[next] - p.y[j]) * k : p.y[j];
    const map = Array.isArray(p.map) ? (p.map[j] ?? 0) : (p.map ?? 0);
    return { x, y, map, facing: p.facing?.[j] ?? null };
  }
  const a = mechanicAnchor(inst);
  const tr = a === null || a === undefined ? undefined : byActor.get(a);
  const s = tr ? trackStateAt(tr, m.motion?.type === 'static' ? inst.start : t) : null;
  if (!s) return null;
  const aim = inst.tanks?.length ? tankFacing(inst, byActor, t, s) : null;
  return { x: s.x, y: s.y, map: s.map, facing: aim ?? s.facing };
}

export interface Strip {
  c: number;
  w: number;
  from: number;
  to: number;
}

// A rectangle's strips at t for one side: across-centre c and width w, and the
// extent [from, to] along the aim, all in yards. Empty strips are left out.
export function rectStrips(inst: Instance, t: number, side: number): Strip[] {
  const sh = inst.mech.shape ?? {};
  const width = sh.width ?? 0;
  const depth = sh.depth ?? 0;
  const tiles = Math.max(1, Math.round(sh.tiles ?? 1));
  const ahead = sh.ahead ?? 0;
  const stagger = sh.stagger ?? 0;
  const grow = typeof sh.grow === 'number' && sh.grow > 0 ? sh.grow : null;
  const w = width / tiles;
  const centres = Array.from({ length: tiles }, (_, k) => (sh.side_offset ?? 0) * side - width / 2 + (k + 0.5) * w);
  const rank = centres.map((_, k) => k).sort((a, b) => Math.abs(centres[a]) - Math.abs(centres[b]) || a - b);
  const lead = new Array<number>(tiles);
  rank.forEach((k, r) => (lead[k] = r * stagger));
  const out: Strip[] = [];
  for (let k = 0; k < tiles; k++) {
    let from: number;
    let to: number;
    if (grow === null) {
      from = ahead - depth / 2 + lead[k];
      to = ahead + depth / 2 + lead[k];
    } else {
      const front = Math.min(ahead + depth, ahead + (grow * Math.max(0, t - inst.start)) / 1000 + lead[k]);
      if (front <= ahead) continue;
      to = front;
      from = sh.trail ? Math.max(ahead, front - sh.trail) : ahead;
    }
    if (to > from) out.push({ c: centres[k], w, from, to });
  }
  return out;
}

// How strongly an instance is drawn at t: fading in over 250 ms and out to
// 0.15 over its last 250 ms; faint before it becomes active.
export function instanceFade(inst: Instance, t: number): number {
  const m = inst.mech;
  let f: number;
  if (m.life?.type === 'fight' || m.trigger?.type === 'unit') f = 1;
  else f = Math.max(0, Math.min(1, (t - inst.start) / 250, 0.15 + (0.85 * (inst.end - t)) / 250));
  if (inst.inactiveUntil !== undefined && t < inst.inactiveUntil) f *= 0.4;
  return f;
}

// 0..1 towards the impact for casts and circles that land at their end; null otherwise.
export function instanceProgress(inst: Instance, t: number): number | null {
  const tt = inst.mech.trigger?.type;
  const circle = (inst.mech.shape?.type ?? 'circle') === 'circle';
  if (tt !== 'cast_start' && !(circle && mechanicLandsAtEnd(inst))) return null;
  const span = inst.end - inst.start;
  return span > 0 ? Math.max(0, Math.min(1, (t - inst.start) / span)) : 1;
}

export interface StarRays {
  // world directions of the rays, radians
  angles: number[];
  // yards from the spot: the rays' length, or the wave front
  reach: number;
  wave: boolean;
  // opacity of the rays: 0.5 for static lines; a wave from 1 down to 0.4 at its full length
  alpha: number;
}

// A star's rays at t: evenly spread from its angle on the facing; with a speed
// a wave travelling outwards up to the length, else static lines.
export function starRays(inst: Instance, facing: number | null, t: number): StarRays {
  const sh = inst.mech.shape ?? {};
  const rays = Math.max(1, sh.rays ?? 3);
  const start = (facing ?? 0) + ((sh.angle ?? 0) * Math.PI) / 180;
  const angles = Array.from({ length: rays }, (_, k) => start + (k * Math.PI * 2) / rays);
  const len = sh.length ?? 0;
  if (!sh.speed) return { angles, reach: len, wave: false, alpha: 0.5 };
  const reach = Math.min(len, (sh.speed * Math.max(0, t - inst.start)) / 1000);
  return { angles, reach, wave: true, alpha: 1 - (0.6 * reach) / Math.max(1e-9, len) };
}

export function markerAt(tr: ReplayTrack, t: number): number {
  let m = 0;
  for (const e of tr.markers ?? []) {
    if (e.t > t) break;
    m = e.m;
  }
  return m;
}

export function shortName(name: string): string {
  return name.split('-')[0];
}

export function classKey(cls: string | undefined): string {
  const k = (cls ?? '').toLowerCase().replace(/[\s_-]/g, '');
  return k === 'deathknight' ? 'dk' : k === 'demonhunter' ? 'dh' : k;
}

export interface Rule {
  who: 'players' | 'other_players' | 'enemies';
  min?: number | null;
  max?: number | null;
  npc_ids?: number[] | null;
  per_unit?: number | null;
}

export interface Verdict {
  ok: boolean;
  // matching units inside per rule, surplus units left out
  counts: number[];
  // one text per failing rule, joined by " · "
  text: string;
}

export interface VerdictContext {
  // NPCs never counted (role "hide")
  hidden?: (tr: ReplayTrack) => boolean;
  // landed hits per mechanic id
  landed?: Map<string, { actor: number; t: number }[]>;
  // the instances active at t (for hits of the same mechanic at once)
  active?: Instance[];
  byActor?: Map<number, ReplayTrack>;
  // "players", "others", "enemies" in the reader's language
  word?: (who: Rule['who']) => string;
}

const inRadius = (s: UnitState | null, spot: { x: number; y: number; map: number }, r: number): boolean =>
  !!s && !s.dead && (!s.map || !spot.map || s.map === spot.map) && Math.hypot(s.x - spot.x, s.y - spot.y) <= r;

// Whether a circle at the spot with radius r (yards) keeps its rules at t, the
// count per rule and the failure text. Null without rules.
export function circleVerdict(
  inst: Instance,
  tracks: ReplayTrack[],
  t: number,
  spot: { x: number; y: number; map: number },
  r: number,
  ctx: VerdictContext = {},
): Verdict | null {
  const rules = (inst.mech.rules as Rule[] | undefined) ?? [];
  if (!rules.length) return null;
  const hidden = ctx.hidden ?? (() => false);
  const word = ctx.word ?? ((w: Rule['who']) => w);
  const anchor = mechanicAnchor(inst);
  const inside = tracks.filter((tr) => !hidden(tr) && inRadius(trackStateAt(tr, t), spot, r));
  const matches = (rule: Rule, tr: ReplayTrack): boolean => {
    if (rule.who === 'players') return tr.kind === 'player';
    if (rule.who === 'other_players') return tr.kind === 'player' && tr.actor !== anchor;
    return tr.kind !== 'player' && (!rule.npc_ids?.length || rule.npc_ids.includes(tr.npcId ?? -1));
  };
  // Hits a unit takes from this mechanic: earlier landings, this one, and other
  // instances of the mechanic whose base circle holds it now.
  const hitsOf = (tr: ReplayTrack): number => {
    const before = Math.min(t, mechanicImpactAt(inst));
    const earlier = (ctx.landed?.get(inst.mech.id) ?? []).filter((h) => h.actor === tr.actor && h.t < before).length;
    let others = 0;
    const s = trackStateAt(tr, t);
    for (const o of ctx.active ?? []) {
      if (o === inst || o.mech.id !== inst.mech.id) continue;
      const os = mechanicSpotAt(o, ctx.byActor ?? new Map(), t);
      const or = mechanicRadiusAt({ ...o, mech: { ...o.mech, shape: { ...o.mech.shape, grow: null } } }, t);
      if (os && or !== null && inRadius(s, os, or)) others++;
    }
    return earlier + 1 + others;
  };
  const counts: number[] = [];
  const parts: string[] = [];
  let ok = true;
  for (const rule of rules) {
    const subjectTrack = rule.npc_ids?.length ? tracks.find((tr) => rule.npc_ids!.includes(tr.npcId ?? -1)) : undefined;
    const subject = subjectTrack ? shortName(subjectTrack.name) : word(rule.who);
    const surplus: string[] = [];
    let n = 0;
    for (const tr of inside) {
      if (!matches(rule, tr)) continue;
      if (rule.per_unit != null) {
        const hits = hitsOf(tr);
        if (hits > rule.per_unit) {
          surplus.push(`${shortName(tr.name)} ${hits}/${rule.per_unit}`);
          continue;
        }
      }
      n++;
    }
    counts.push(n);
    const holds = (rule.min == null || n >= rule.min) && (rule.max == null || n <= rule.max);
    if (holds && !surplus.length) continue;
    ok = false;
    if (surplus.length) parts.push(...surplus);
    else if (rule.min == null) parts.push(`${subject} ${n} (max ${rule.max})`);
    else if (rule.max != null && rule.max !== rule.min) parts.push(`${subject} ${n}/${rule.min}-${rule.max}`);
    else parts.push(`${subject} ${n}/${rule.min}`);
  }
  return { ok, counts, text: parts.join(' · ') };
}

// Live players inside a soak circle at t, and those of them who cannot soak.
export function soakAt(
  inst: Instance,
  tracks: ReplayTrack[],
  t: number,
  spot: { x: number; y: number; map: number },
  r: number,
): { count: number; blocked: number[] } {
  const blockedNow = new Set((inst.blocked ?? []).filter((b) => b.from <= t && t < b.to).map((b) => b.actor));
  let inside = 0;
  const blocked: number[] = [];
  for (const tr of tracks) {
    if (tr.kind !== 'player' || !inRadius(trackStateAt(tr, t), spot, r)) continue;
    inside++;
    if (blockedNow.has(tr.actor)) blocked.push(tr.actor);
  }
  return { count: inside - blocked.length, blocked };
}
