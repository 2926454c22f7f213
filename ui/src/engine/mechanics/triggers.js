// Instances from the mechanics' triggers: events, units, deaths and other
// mechanics' instances.
import { bySpells } from '../events.js';
import { makeInstance, byStart } from './instance.js';
import { stateAt, anchorOf, unitsInside, checkRules, radiusAt } from './geometry.js';

export const CASTER_WINDOW_MS = 1500;
export const CAST_FALLBACK_MS = 3000;
const CAST_DONE_MS = 15000;
const POINTS_REPEAT_MS = 1000;

const EVENT_TYPES = { aura: 'SPELL_AURA_APPLIED', cast: 'SPELL_CAST_SUCCESS', cast_start: 'SPELL_CAST_START', hit: 'SPELL_DAMAGE' };

function onePointOrigin(m) {
  const p = m.place;
  return p.type === 'points' && p.points.length === 1 ? { x: p.points[0][0], y: p.points[0][1], map: 0 } : null;
}

function auraSpans(events, spells, endMs) {
  const open = new Map();
  const closed = [];
  for (const e of bySpells(events, spells)) {
    const key = `${e.src}|${e.dst}`;
    if (e.type === 'SPELL_AURA_APPLIED') {
      if (!open.has(key)) open.set(key, { src: e.src, dst: e.dst, start: e.t });
    } else if (e.type === 'SPELL_AURA_REMOVED' && open.has(key)) {
      const span = open.get(key);
      open.delete(key);
      closed.push({ ...span, end: e.t });
    }
  }
  for (const span of open.values()) closed.push({ ...span, end: endMs });
  return closed;
}

export function eventInstances(m, events, endMs) {
  const tr = m.trigger;
  const out = [];
  const origin = onePointOrigin(m);
  if (tr.type === 'pull') {
    out.push(makeInstance(m, { start: 0, end: endMs, origin }));
    return out;
  }
  if (tr.type === 'aura' && m.life.type === 'aura') {
    const casts = tr.caster_casts ? bySpells(events, tr.caster_casts, 'SPELL_CAST_SUCCESS') : null;
    for (const span of auraSpans(events, tr.spells, endMs)) {
      let src = span.src;
      if (casts) {
        let last = null;
        for (const c of casts) if (c.t <= span.start && c.t >= span.start - CASTER_WINDOW_MS) last = c;
        if (last) src = last.src;
      }
      out.push(makeInstance(m, { src, dst: span.dst, start: span.start, end: span.end, n: 0, origin }));
    }
    return out.sort(byStart);
  }
  const type = EVENT_TYPES[tr.type];
  if (!type) return out;
  const delay = tr.type === 'aura' ? 0 : tr.delay_ms || 0;
  const successes = m.life.type === 'cast' ? bySpells(events, tr.spells, 'SPELL_CAST_SUCCESS') : null;
  let lastStart = null;
  for (const e of bySpells(events, tr.spells, type)) {
    const start = e.t + delay;
    if (m.place.type === 'points' && lastStart !== null && start - lastStart < POINTS_REPEAT_MS) continue;
    lastStart = start;
    let end = endMs;
    if (m.life.type === 'cast') {
      const done = successes.find((s) => s.src === e.src && s.t >= e.t && s.t <= e.t + CAST_DONE_MS && s.t >= start);
      end = done ? done.t : start + CAST_FALLBACK_MS;
    } else if (m.life.type === 'duration') {
      end = start + m.life.ms;
    }
    out.push(makeInstance(m, { src: e.src, dst: e.dst, start, end, n: out.length, origin }));
    if (tr.first && tr.type !== 'aura') break;
  }
  return out.sort(byStart);
}

export function auraStacks(inst, events) {
  const m = inst.mech;
  if ((m.shape.type !== 'stacks' && m.shape.type !== 'raid') || m.trigger.type !== 'aura') return;
  const out = [];
  let n = 0;
  for (const e of bySpells(events, m.trigger.spells)) {
    if (e.t < inst.start || e.t >= inst.end || e.src !== inst.src || e.dst !== inst.dst) continue;
    const stacks = typeof e.stacks === 'number' ? e.stacks : null;
    if (e.type === 'SPELL_AURA_APPLIED' || e.type === 'SPELL_AURA_APPLIED_DOSE') n = stacks !== null ? stacks : n + 1;
    else if (e.type === 'SPELL_AURA_REMOVED_DOSE') n = stacks !== null ? stacks : Math.max(1, n - 1);
    else continue;
    if (out.length && out[out.length - 1].t === e.t) out[out.length - 1].n = n;
    else out.push({ t: e.t, n });
  }
  inst.stacks = out;
}

function lifeEnd(m, start, endMs) {
  return m.life.type === 'duration' ? start + m.life.ms : endMs;
}

function firstPos(tr, i) {
  return { x: tr.x[i], y: tr.y[i], map: tr.map ? tr.map[i] : 0 };
}

export function unitInstances(m, tracks, endMs) {
  const tr = m.trigger;
  const own = tracks.filter((t) => t.npcId === tr.npc && (t.t || []).length);
  const out = [];
  if (tr.type === 'unit') {
    own.sort((a, b) => a.t[0] - b.t[0]);
    for (const u of own) {
      const start = u.t[0];
      let end;
      if (m.life.type === 'unit') {
        const dead = (u.hp || []).indexOf(0);
        end = dead >= 0 ? u.t[dead] : u.t[u.t.length - 1];
      } else {
        end = lifeEnd(m, start, endMs);
      }
      out.push(makeInstance(m, { src: u.actor, start, end, n: out.length, origin: firstPos(u, 0) }));
    }
  } else if (tr.type === 'death') {
    for (const u of own) {
      const dead = (u.hp || []).indexOf(0);
      if (dead < 0) continue;
      const start = u.t[dead];
      out.push(makeInstance(m, { src: u.actor, start, end: lifeEnd(m, start, endMs), n: out.length, origin: firstPos(u, dead) }));
    }
  }
  return out;
}

export function afterInstances(m, byMech, units, tracks, endMs) {
  const named = (byMech.get(m.trigger.mechanic) || []).slice().sort(byStart);
  const out = [];
  for (const prev of named) {
    const s = stateAt(units.get(anchorOf(prev)), prev.end);
    if (!s) continue;
    const pm = prev.mech;
    if (!m.trigger.any && pm.shape.type === 'circle' && pm.rules.length) {
      const r = radiusAt(prev, prev.end);
      const inside = unitsInside(tracks, s.x, s.y, s.map, r === null ? pm.shape.radius : r, prev.end);
      if (!checkRules(pm.rules, inside, anchorOf(prev)).ok) continue;
    }
    out.push(
      makeInstance(m, {
        src: prev.src,
        dst: prev.dst,
        start: prev.end,
        end: m.life.type === 'duration' ? prev.end + m.life.ms : endMs,
        n: out.length,
        origin: { x: s.x, y: s.y, map: s.map },
      }),
    );
  }
  return out;
}
