// Where an instance lands: whom a cone faced, which player a hit was centred
// on, and on which side of the boss a stripe came down.
import { SWING_TYPES, TANK_SPECS, MELEE_DPS_SPECS } from '../../utils/wow.js';
import { bySpells } from '../events.js';
import { stateAt, spotAt } from './geometry.js';

export function meleeHits(events, units) {
  const out = [];
  for (const e of events) {
    if (!SWING_TYPES.includes(e.type)) continue;
    const dst = units.get(e.dst);
    const src = units.get(e.src);
    if (dst && dst.kind === 'player' && !(src && src.kind === 'player')) out.push({ t: e.t, src: e.src, dst: e.dst });
  }
  return out.sort((a, b) => a.t - b.t);
}

function activeTank(melee, unit, t) {
  let tank = null;
  for (const h of melee) {
    if (h.t > t) break;
    if (h.src === unit) tank = h.dst;
  }
  return tank;
}

export function aimAtTanks(instances, melee) {
  for (const inst of instances) {
    const sh = inst.mech.shape;
    if (sh.type !== 'cone' || sh.aim !== 'tank') continue;
    const tanks = [];
    const first = activeTank(melee, inst.src, inst.start);
    if (first !== null) tanks.push({ t: inst.start, actor: first });
    for (const h of melee) {
      if (h.src !== inst.src || h.t <= inst.start || h.t > inst.end) continue;
      if (!tanks.length || tanks[tanks.length - 1].actor !== h.dst) tanks.push({ t: h.t, actor: h.dst });
    }
    if (tanks.length) inst.tanks = tanks;
  }
}

const HIT_TYPES = new Set(['SPELL_DAMAGE', 'SPELL_ABSORBED', 'SPELL_MISSED']);

export function fitHitCenters(instances, tracks, units, events, melee) {
  const players = tracks.filter((tr) => tr.kind === 'player');
  for (const inst of instances) {
    const m = inst.mech;
    if (m.place.type !== 'hits' || m.shape.type !== 'circle' || !Array.isArray(m.trigger.spells)) continue;
    const hits = bySpells(events, m.trigger.spells).filter((e) => HIT_TYPES.has(e.type) && e.t >= inst.end - 1000 && e.t <= inst.end + 1500);
    if (!hits.length) continue;
    const t = hits[0].t;
    const hitSet = new Set(hits.map((e) => e.dst));
    const living = [];
    for (const tr of players) {
      const s = stateAt(tr, t);
      if (s && !s.dead) living.push({ tr, s });
    }
    const owners = m.place.tank_of !== null ? tracks.filter((tr) => tr.npcId === m.place.tank_of).map((tr) => tr.actor) : [inst.src];
    const srcState = stateAt(units.get(inst.src), t);
    let best = null;
    for (const c of living) {
      let score = 0;
      for (const p of living) {
        const inside = Math.hypot(p.s.x - c.s.x, p.s.y - c.s.y) <= m.shape.radius;
        if (inside === hitSet.has(p.tr.actor)) score++;
      }
      const rank = owners.some((o) => activeTank(melee, o, t) === c.tr.actor) ? 2 : TANK_SPECS.includes(c.tr.specId) ? 1 : 0;
      const dist = srcState ? Math.hypot(c.s.x - srcState.x, c.s.y - srcState.y) : 0;
      const cand = { actor: c.tr.actor, score, rank, dist };
      if (!best || score > best.score || (score === best.score && (rank > best.rank || (rank === best.rank && dist < best.dist)))) best = cand;
    }
    if (best) inst.dst = best.actor;
  }
}

export function chooseSides(instances, tracks, units) {
  for (const inst of instances) {
    const rule = inst.mech.side;
    if (!rule) continue;
    const ref = inst.start - (inst.mech.trigger.delay_ms || 0) + rule.at_ms;
    const spot = spotAt(inst, units, ref);
    if (!spot || spot.facing === null) {
      inst.side = 0;
      continue;
    }
    const f = spot.facing;
    const offsets = [];
    for (const tr of tracks) {
      if (tr.kind !== 'player' || !MELEE_DPS_SPECS.includes(tr.specId)) continue;
      const s = stateAt(tr, ref);
      if (!s || s.dead || s.map !== spot.map) continue;
      offsets.push(-(s.x - spot.x) * Math.sin(f) + (s.y - spot.y) * Math.cos(f));
    }
    if (offsets.length < 2) {
      inst.side = 0;
      continue;
    }
    offsets.sort((a, b) => a - b);
    const p = offsets.filter((o) => o > 3).length;
    const q = offsets.filter((o) => o < -3).length;
    const mid = offsets[Math.floor(offsets.length / 2)];
    if (Math.max(p, q) < 0.75 * offsets.length || Math.abs(mid) < 6) {
      inst.side = 0;
      continue;
    }
    const raid = mid > 0 ? 1 : -1;
    inst.side = rule.by === 'away' ? -raid : raid;
  }
}
