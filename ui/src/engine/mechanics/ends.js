// How objects end early: picked up, cleared by another area, raised, burned,
// or ended by a cast.
import { bySpells } from '../events.js';
import { stateAt, covers, PICKUP_YD } from './geometry.js';
import { byStart } from './instance.js';

function playerState(units, actor, t) {
  const tr = units.get(actor);
  return tr && tr.kind === 'player' ? stateAt(tr, t) : null;
}

function impactTime(inst) {
  const tr = inst.mech.trigger;
  return tr.type === 'cast_start' || (tr.type === 'aura' && inst.mech.life.type === 'aura') ? inst.end : inst.start;
}

export function applyEnds(objects, areas, events, units, phaseStarts) {
  if (!objects.length) return;
  const m = objects[0].mech;
  for (const end of m.ends) {
    if (end.type === 'pickup') {
      const iconRadius = m.shape.radius === null || m.shape.radius === undefined ? 0 : m.shape.radius;
      const range = Math.max(PICKUP_YD, 2 * iconRadius);
      const picked = new Set();
      for (const e of bySpells(events, end.spells, 'SPELL_AURA_APPLIED')) {
        const s = playerState(units, e.dst, e.t);
        if (!s) continue;
        let best = null;
        let bestD = Infinity;
        for (const o of objects) {
          if (picked.has(o) || o.start > e.t || !o.origin || o.origin.map !== s.map) continue;
          const d = Math.hypot(o.origin.x - s.x, o.origin.y - s.y);
          if (d <= range && d <= bestD) {
            best = o;
            bestD = d;
          }
        }
        if (best) {
          picked.add(best);
          best.end = e.t;
          best.by = e.dst;
          best.endedBy = 'pickup';
        }
      }
    } else if (end.type === 'cleared_by') {
      const listed = areas.filter((a) => end.mechanics.includes(a.mech.id)).sort(byStart);
      for (const o of objects) {
        if (!o.origin) continue;
        for (const a of listed) {
          const t = impactTime(a);
          if (t >= o.start && t < o.end && covers(a, units, t, o.origin.x, o.origin.y, o.origin.map, end.size)) {
            o.end = t;
            o.by = null;
            o.endedBy = a.mech.id;
          }
        }
        if (end.mechanics.includes('phase')) {
          const p = phaseStarts.find((s) => s > o.start && s < o.end);
          if (p !== undefined) {
            o.end = p;
            o.endedBy = 'phase';
          }
        }
      }
    }
  }
}

export function corpseEnds(corpses, events, tracks, units) {
  for (const c of corpses) {
    if (!c.origin) continue;
    for (const end of c.mech.ends) {
      if (end.type === 'replaced') {
        let best = null;
        for (const tr of tracks) {
          if (tr.npcId !== c.mech.trigger.npc || tr.actor === c.src || !(tr.t || []).length) continue;
          const t0 = tr.t[0];
          const map0 = tr.map ? tr.map[0] : 0;
          if (t0 > c.start && t0 < c.end && map0 === c.origin.map && Math.hypot(tr.x[0] - c.origin.x, tr.y[0] - c.origin.y) <= end.radius) {
            if (!best || t0 < best) best = t0;
          }
        }
        if (best !== null) {
          c.end = best;
          c.endedBy = 'raise';
        }
      } else if (end.type === 'burned') {
        const type = end.on === 'removed' ? 'SPELL_AURA_REMOVED' : 'SPELL_AURA_APPLIED';
        const hit = bySpells(events, end.spells, type).find((e) => {
          if (e.t <= c.start || e.t >= c.end) return false;
          const s = stateAt(units.get(e.dst), e.t);
          return s && s.map === c.origin.map && Math.hypot(s.x - c.origin.x, s.y - c.origin.y) <= end.radius;
        });
        if (hit) {
          c.end = hit.t;
          c.endedBy = 'burn';
        }
      }
    }
  }
}

export function castEnds(all, events, units) {
  for (const inst of all) {
    for (const end of inst.mech.ends) {
      if (end.type !== 'cast') continue;
      const hit = bySpells(events, end.spells, 'SPELL_CAST_SUCCESS').find((e) => {
        if (e.t <= inst.start || e.t >= inst.end) return false;
        if (end.radius === null) return true;
        if (!inst.origin) return false;
        const s = stateAt(units.get(e.src), e.t);
        return s && Math.hypot(s.x - inst.origin.x, s.y - inst.origin.y) <= end.radius;
      });
      if (hit) {
        inst.end = hit.t;
        inst.endedBy = 'cast';
        inst.by = hit.src;
      }
    }
  }
}

