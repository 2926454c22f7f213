// Where units and mechanic instances are at a time, and what an area covers.

export const STALE_MS = 5000;
export const LERP_MS = 3000;
export const STEP_MS = 100;
export const PICKUP_YD = 6;
export const TOGETHER_MS = 1000;

function num(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// The last sample at or before the time; -1 when none.
export function indexAt(times, time) {
  if (!times || !times.length || times[0] > time) return -1;
  let lo = 0;
  let hi = times.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (times[mid] <= time) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function col(track, name, i) {
  const a = track[name];
  return a && a[i] !== undefined ? a[i] : null;
}

// Shortest signed turn from a to b, in (-pi, pi].
export function turn(a, b) {
  const twoPi = 2 * Math.PI;
  return ((((b - a + 3 * Math.PI) % twoPi) + twoPi) % twoPi) - Math.PI;
}

export function stateAt(track, time) {
  if (!track) return null;
  const t = track.t || [];
  const i = indexAt(t, time);
  if (i < 0) return null;
  const hp = col(track, 'hp', i);
  const dead = hp === 0;
  if (!dead && time - t[i] > STALE_MS) return null;
  let x = col(track, 'x', i);
  let y = col(track, 'y', i);
  let facing = col(track, 'facing', i);
  const map = col(track, 'map', i);
  if (!dead && i + 1 < t.length && col(track, 'map', i + 1) === map && t[i + 1] - t[i] <= LERP_MS && t[i + 1] > t[i]) {
    const k = (time - t[i]) / (t[i + 1] - t[i]);
    x += (col(track, 'x', i + 1) - x) * k;
    y += (col(track, 'y', i + 1) - y) * k;
    const f2 = col(track, 'facing', i + 1);
    if (num(facing) && num(f2)) {
      const d = turn(facing, f2);
      if (Math.abs(d) < Math.PI / 2) facing += d * k;
    }
  }
  return { x, y, facing: num(facing) ? facing : null, hp, map, dead };
}

// The simpler state handed to mechanic scripts.
export function at(track, time) {
  if (!track) return null;
  const t = track.t || [];
  const i = indexAt(t, time);
  if (i < 0) return null;
  let x = col(track, 'x', i);
  let y = col(track, 'y', i);
  if (i + 1 < t.length && t[i + 1] - t[i] <= 3000 && t[i + 1] > t[i]) {
    const k = (time - t[i]) / (t[i + 1] - t[i]);
    x += (col(track, 'x', i + 1) - x) * k;
    y += (col(track, 'y', i + 1) - y) * k;
  }
  const hp = col(track, 'hp', i);
  return { x, y, facing: col(track, 'facing', i), hp, dead: hp === 0 };
}

export function trackIndex(tracks) {
  const map = new Map();
  for (const tr of tracks) if (!map.has(tr.actor)) map.set(tr.actor, tr);
  return map;
}

export function anchorOf(inst) {
  const p = inst.mech.place.type;
  return p === 'target' || p === 'hits' ? inst.dst : inst.src;
}

function tankFacing(inst, units, time, x, y) {
  let tank = null;
  for (const e of inst.tanks) if (e.t <= time) tank = e.actor;
  if (tank === null) return null;
  const s = stateAt(units.get(tank), time);
  return s && Math.hypot(s.x - x, s.y - y) >= 0.5 ? { facing: Math.atan2(s.y - y, s.x - x), map: s.map } : null;
}

export function spotAt(inst, units, time) {
  const m = inst.mech;
  if (m.place.type === 'points') return null;
  if (inst.origin) {
    const o = inst.origin;
    if (m.motion.type === 'orbit') {
      const [cx, cy] = m.motion.center;
      const r = Math.hypot(o.x - cx, o.y - cy);
      const rate = m.motion.speed !== null ? (r === 0 ? 0 : m.motion.speed / r) : (m.motion.dps * Math.PI) / 180;
      const a = (-rate * Math.max(0, time - inst.start)) / 1000;
      const dx = o.x - cx;
      const dy = o.y - cy;
      return { x: cx + dx * Math.cos(a) - dy * Math.sin(a), y: cy + dx * Math.sin(a) + dy * Math.cos(a), map: o.map, facing: null };
    }
    return { x: o.x, y: o.y, map: o.map, facing: null };
  }
  if (inst.path && inst.path.t.length) {
    const p = inst.path;
    let j = 0;
    while (j + 1 < p.t.length && p.t[j + 1] <= time) j++;
    const span = j + 1 < p.t.length ? p.t[j + 1] - p.t[j] : 0;
    const k = span > 0 ? Math.min(1, Math.max(0, (time - p.t[j]) / span)) : 0;
    const x = j + 1 < p.t.length ? p.x[j] + (p.x[j + 1] - p.x[j]) * k : p.x[j];
    const y = j + 1 < p.t.length ? p.y[j] + (p.y[j + 1] - p.y[j]) * k : p.y[j];
    return { x, y, map: p.map, facing: p.facing[j] === undefined ? null : p.facing[j] };
  }
  const s = stateAt(units.get(anchorOf(inst)), m.motion.type === 'static' ? inst.start : time);
  if (!s) return null;
  let facing = s.facing;
  if (inst.tanks) {
    const tf = tankFacing(inst, units, time, s.x, s.y);
    if (tf && tf.map === s.map) facing = tf.facing;
  }
  return { x: s.x, y: s.y, map: s.map, facing };
}

export function radiusAt(inst, time) {
  const sh = inst.mech.shape;
  if (sh.type !== 'circle') return null;
  const full = sh.radii ? sh.radii[Math.min(inst.n, sh.radii.length - 1)] : sh.radius;
  const g = sh.grow;
  if (!g) return full;
  const dt = time - inst.start - g.delay_ms;
  if (dt < 0) return null;
  if (dt < g.grow_ms) return g.start_radius + ((full - g.start_radius) * dt) / g.grow_ms;
  const back = dt - g.grow_ms - g.hold_ms;
  if (back <= 0) return full;
  if (back < g.shrink_ms) return full - ((full - g.start_radius) * back) / g.shrink_ms;
  return null;
}

export function rectSpan(inst, time, lead) {
  const sh = inst.mech.shape;
  if (sh.grow === null) return [sh.ahead - sh.depth / 2 + lead, sh.ahead + sh.depth / 2 + lead];
  const front = Math.min(sh.ahead + sh.depth, sh.ahead + (sh.grow * Math.max(0, time - inst.start)) / 1000 + lead);
  if (front <= sh.ahead) return null;
  return [sh.trail === null ? sh.ahead : Math.max(sh.ahead, front - sh.trail), front];
}

export function rectTiles(inst, time, side) {
  const sh = inst.mech.shape;
  const w = sh.width / sh.tiles;
  const tiles = [];
  for (let k = 0; k < sh.tiles; k++) tiles.push({ k, c: sh.side_offset * side - sh.width / 2 + (k + 0.5) * w });
  const ranked = tiles.slice().sort((a, b) => Math.abs(a.c) - Math.abs(b.c) || a.k - b.k);
  const out = [];
  ranked.forEach((tile, rank) => {
    tile.lead = rank * sh.stagger;
  });
  for (const tile of tiles) {
    const span = rectSpan(inst, time, tile.lead);
    if (span) out.push({ c: tile.c, w, from: span[0], to: span[1] });
  }
  return out;
}

export function covers(inst, units, time, x, y, map, size) {
  const m = inst.mech;
  const type = m.shape.type;
  if ((type !== 'circle' && type !== 'cone' && type !== 'rect') || m.place.type === 'points') return false;
  const spot = spotAt(inst, units, time);
  if (!spot || spot.map !== map) return false;
  const dx = x - spot.x;
  const dy = y - spot.y;
  const dist = Math.hypot(dx, dy);
  if (type === 'rect') {
    if (spot.facing === null || inst.side === 0) return false;
    const f = spot.facing;
    const along = dx * Math.cos(f) + dy * Math.sin(f);
    const across = -dx * Math.sin(f) + dy * Math.cos(f);
    const side = inst.side === undefined ? 1 : inst.side;
    return rectTiles(inst, time, side).some(
      (tile) => Math.abs(across - tile.c) <= tile.w / 2 + size && tile.from - size <= along && along <= tile.to + size,
    );
  }
  if (type === 'circle') {
    const r = radiusAt(inst, time);
    return r !== null && dist <= r + size;
  }
  if (dist > m.shape.length + size || spot.facing === null) return false;
  if (dist <= size) return true;
  let diff = Math.abs(turn(spot.facing, Math.atan2(dy, dx)));
  if (diff > Math.PI) diff = 2 * Math.PI - diff;
  return diff <= (m.shape.angle / 2) * (Math.PI / 180) + Math.asin(Math.min(1, size / dist));
}

export function unitsInside(tracks, x, y, map, radius, time) {
  const out = [];
  for (const tr of tracks) {
    const s = stateAt(tr, time);
    if (!s || s.dead || s.map !== map || Math.hypot(s.x - x, s.y - y) > radius) continue;
    out.push({ player: tr.kind === 'player', actor: tr.actor, npcId: tr.npcId === undefined ? null : tr.npcId });
  }
  return out;
}

function ruleMatches(rule, u, anchor) {
  if (rule.who === 'players') return u.player;
  if (rule.who === 'other_players') return u.player && u.actor !== anchor;
  return !u.player && (!rule.npc_ids || rule.npc_ids.includes(u.npcId));
}

export function checkRules(rules, inside, anchor, surplus) {
  const results = rules.map((rule) => {
    const over = rule.per_unit !== undefined && surplus ? surplus.filter((s) => inside.some((u) => u.actor === s.actor && ruleMatches(rule, u, anchor))) : [];
    const count = inside.filter((u) => ruleMatches(rule, u, anchor) && !over.some((s) => s.actor === u.actor)).length;
    const ok = (rule.min === undefined || count >= rule.min) && (rule.max === undefined || count <= rule.max);
    return { who: rule.who, count, ok };
  });
  return { ok: results.every((r) => r.ok), results };
}
