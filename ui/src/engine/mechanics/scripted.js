// Mechanic scripts: trigger scripts that make instances and motion scripts
// that move them. They see only the values handed to them.
import { matchQuery, bySpells } from '../events.js';
import { at, stateAt, indexAt } from './geometry.js';
import { makeInstance } from './instance.js';

function describe(v) {
  if (typeof v === 'string') return v;
  const s = JSON.stringify(v);
  return s === undefined ? String(v) : s;
}

function errorText(e) {
  return e && typeof e === 'object' && 'message' in e ? String(e.message) : describe(e);
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

export function runMotionScripts(requestList, logs) {
  const results = new Map();
  for (const req of requestList) {
    let move;
    try {
      move = new Function('at', `${req.code}\n;return typeof move === 'function' ? move : undefined;`)(at);
    } catch (e) {
      logs.push(`${req.mech}: ${errorText(e)}`);
    }
    if (typeof move !== 'function') {
      logs.push(`${req.mech}: Script definiert keine Funktion move`);
      continue;
    }
    results.set(
      req.mech,
      req.inputs.map((input, k) => {
        try {
          return move(input, req.params);
        } catch (e) {
          logs.push(`${req.mech} #${k}: ${errorText(e)}`);
          return null;
        }
      }),
    );
  }
  return results;
}

// The map at a time: the source's, else where most players are, else 0.
function mapAt(units, tracks, src, time) {
  const tr = units.get(src);
  if (tr && tr.t && tr.map) {
    const i = indexAt(tr.t, time);
    if (i >= 0) return tr.map[i];
  }
  const counts = new Map();
  for (const p of tracks) {
    if (p.kind !== 'player') continue;
    const s = stateAt(p, time);
    if (s) counts.set(s.map, (counts.get(s.map) || 0) + 1);
  }
  let best = 0;
  let bestN = 0;
  for (const [map, n] of counts) {
    if (n > bestN) {
      best = map;
      bestN = n;
    }
  }
  return best;
}

export function runTriggerScripts(mechanics, events, tracks, units, endMs, phaseStarts, logs) {
  const out = [];
  for (const m of mechanics) {
    if (m.trigger.type !== 'script') continue;
    const log = (...values) => logs.push(`${m.id}: ${values.map(describe).join(' ')}`);
    const api = {
      events: (q) => {
        if (q === undefined || q === null) return events;
        const pool = q.spell !== undefined && q.spell !== null ? bySpells(events, Array.isArray(q.spell) ? q.spell : [q.spell]) : events;
        return pool.filter((e) => matchQuery(e, q));
      },
      tracks,
      unit: (actor) => units.get(actor) || null,
      npcs: (npc) => tracks.filter((t) => t.npcId === npc),
      at: (unit, time) => at(typeof unit === 'object' ? unit : units.get(unit), time),
      state: (actor, time) => stateAt(units.get(actor), time),
      endMs,
      phaseStarts,
      log,
    };
    let list;
    try {
      const fn = new Function('api', 'params', `${m.trigger.code}\n;return typeof instances === 'function' ? instances : undefined;`)(api, m.trigger.params);
      if (typeof fn !== 'function') throw new Error('Script definiert keine Funktion instances, die eine Liste liefert');
      list = fn(api, m.trigger.params);
    } catch (e) {
      log(errorText(e));
      continue;
    }
    if (!Array.isArray(list)) {
      log('Script definiert keine Funktion instances, die eine Liste liefert');
      continue;
    }
    list.forEach((raw, n) => {
      if (!raw || !num(raw.start)) return;
      const src = num(raw.src) ? raw.src : 0;
      const inst = makeInstance(m, { src, dst: num(raw.dst) ? raw.dst : 0, start: raw.start, end: num(raw.end) ? Math.max(raw.start, raw.end) : endMs, n });
      const startMap = () => mapAt(units, tracks, src, raw.start);
      if (raw.origin && num(raw.origin.x) && num(raw.origin.y)) {
        inst.origin = { x: raw.origin.x, y: raw.origin.y, map: num(raw.origin.map) ? raw.origin.map : startMap() };
      }
      if (Array.isArray(raw.t) && Array.isArray(raw.x) && Array.isArray(raw.y) && raw.t.length && raw.t.length === raw.x.length && raw.t.length === raw.y.length) {
        const facing = Array.isArray(raw.facing) ? raw.facing : [];
        inst.path = { t: raw.t, x: raw.x, y: raw.y, facing: raw.t.map((_, i) => (num(facing[i]) ? facing[i] : null)), map: num(raw.map) ? raw.map : startMap() };
      }
      if (raw.side === 1 || raw.side === -1 || raw.side === 0) inst.side = raw.side;
      if (Array.isArray(raw.stacks)) inst.stacks = raw.stacks.filter((s) => s && num(s.t) && num(s.n)).map((s) => ({ t: s.t, n: s.n }));
      if (num(raw.inactiveUntil)) inst.inactiveUntil = raw.inactiveUntil;
      out.push(inst);
    });
  }
  return out;
}
