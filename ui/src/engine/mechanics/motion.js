// Movement that the mechanics give units and instances: chasers, gliding
// units and scripted paths.
import { STEP_MS, stateAt, indexAt } from './geometry.js';

function samplesOf(tr) {
  const out = [];
  for (let i = 0; i < tr.t.length; i++) {
    out.push({ t: tr.t[i], x: tr.x[i], y: tr.y[i], facing: tr.facing ? tr.facing[i] : null, hp: tr.hp ? tr.hp[i] : null, map: tr.map ? tr.map[i] : 0 });
  }
  return out;
}

function withSamples(tr, samples) {
  const out = { ...tr, t: [], x: [], y: [], facing: [], hp: [], map: [] };
  for (const s of samples) {
    out.t.push(s.t);
    out.x.push(s.x);
    out.y.push(s.y);
    out.facing.push(s.facing === undefined ? null : s.facing);
    out.hp.push(s.hp === undefined ? null : s.hp);
    out.map.push(s.map);
  }
  return out;
}

// The source's sample that an instance starts from.
export function startSample(tr, start) {
  return Math.max(0, indexAt(tr.t, start + 1000));
}

export function chaseTracks(tracks, instances) {
  const out = tracks.slice();
  const at = new Map();
  out.forEach((tr, i) => at.set(tr.actor, i));
  const lastChase = new Map();
  const chases = instances.filter((i) => i.mech.motion.type === 'chase').sort((a, b) => a.start - b.start);
  for (const inst of chases) {
    const si = at.get(inst.src);
    const ti = at.get(inst.dst);
    if (si === undefined || ti === undefined || !out[si].t.length) continue;
    const mo = inst.mech.motion;
    const src = out[si];
    const target = out[ti];
    const k = startSample(src, inst.start);
    const prev = lastChase.get(inst.src);
    let x, y, facing, map, wait;
    if (prev && prev.end <= inst.start + 1000 && prev.end > src.t[k]) {
      ({ x, y, facing, map } = prev);
      wait = mo.retarget_ms;
    } else {
      x = src.x[k];
      y = src.y[k];
      facing = src.facing ? src.facing[k] : null;
      map = src.map ? src.map[k] : 0;
      wait = mo.delay_ms;
    }
    const path = { t: [], x: [], y: [], facing: [], map };
    let away = null;
    for (let t = inst.start; t <= inst.end; t += STEP_MS) {
      const ts = stateAt(target, t);
      if (t > inst.start + wait && ts && !ts.dead && ts.map === map) {
        const d = Math.hypot(ts.x - x, ts.y - y);
        let watched = false;
        if (mo.freeze_angle !== null && ts.facing !== null && d > 0) {
          const toChaser = Math.atan2(y - ts.y, x - ts.x);
          let diff = Math.abs(toChaser - ts.facing) % (2 * Math.PI);
          if (diff > Math.PI) diff = 2 * Math.PI - diff;
          watched = (diff * 180) / Math.PI <= mo.freeze_angle;
        }
        if (watched) away = null;
        else if (away === null) away = t;
        if (!watched && d > 0 && t - away >= mo.react_ms) {
          const step = Math.min(d, (mo.speed * STEP_MS) / 1000);
          facing = Math.atan2(ts.y - y, ts.x - x);
          x += ((ts.x - x) / d) * step;
          y += ((ts.y - y) / d) * step;
        }
      }
      path.t.push(t);
      path.x.push(x);
      path.y.push(y);
      path.facing.push(facing);
    }
    const lastHp = src.hp && src.hp.length ? src.hp[src.hp.length - 1] : null;
    const kept = samplesOf(src).filter((s) => s.t < inst.start || s.t > inst.end);
    for (let i = 0; i < path.t.length; i++) kept.push({ t: path.t[i], x: path.x[i], y: path.y[i], facing: path.facing[i], hp: lastHp, map });
    kept.sort((a, b) => a.t - b.t);
    out[si] = withSamples(src, kept);
    inst.path = path;
    lastChase.set(inst.src, { end: inst.end, x, y, facing, map });
  }
  return out;
}

export function glideTracks(tracks, mechanics) {
  const npcs = new Set(mechanics.filter((m) => m.motion.type === 'glide' && m.trigger.type === 'unit').map((m) => m.trigger.npc));
  if (!npcs.size) return tracks;
  return tracks.map((tr) => {
    if (!npcs.has(tr.npcId) || (tr.t || []).length < 2) return tr;
    const src = samplesOf(tr);
    const out = [];
    for (let i = 0; i < src.length; i++) {
      const a = src[i];
      out.push(a);
      const b = src[i + 1];
      if (!b || b.map !== a.map) continue;
      const dist = Math.hypot(b.x - a.x, b.y - a.y);
      const facing = dist > 0.5 ? Math.atan2(b.y - a.y, b.x - a.x) : a.facing;
      for (let t = a.t + STEP_MS; t < b.t; t += STEP_MS) {
        const k = (t - a.t) / (b.t - a.t);
        out.push({ t, x: a.x + (b.x - a.x) * k, y: a.y + (b.y - a.y) * k, facing, hp: a.hp, map: a.map });
      }
    }
    return withSamples(tr, out);
  });
}

function sampleWindow(tr, from, to) {
  if (!tr) return null;
  const out = { t: [], x: [], y: [], facing: [], hp: [] };
  for (let i = 0; i < tr.t.length; i++) {
    if (tr.t[i] < from || tr.t[i] > to) continue;
    out.t.push(tr.t[i]);
    out.x.push(tr.x[i]);
    out.y.push(tr.y[i]);
    out.facing.push(tr.facing ? tr.facing[i] : null);
    out.hp.push(tr.hp ? tr.hp[i] : null);
  }
  return out;
}

export function scriptRequests(units, instances) {
  const byId = new Map();
  for (const inst of instances) {
    const mo = inst.mech.motion;
    if (mo.type !== 'script') continue;
    let req = byId.get(inst.mech.id);
    if (!req) byId.set(inst.mech.id, (req = { mech: inst.mech.id, code: mo.code, params: mo.params, inputs: [] }));
    const src = units.get(inst.src);
    let origin = null;
    if (src && src.t.length) {
      const k = startSample(src, inst.start);
      origin = { x: src.x[k], y: src.y[k], facing: src.facing ? src.facing[k] : null };
    }
    req.inputs.push({
      start: inst.start,
      end: inst.end,
      step: STEP_MS,
      origin,
      source: sampleWindow(src, inst.start - 10000, inst.end),
      target: sampleWindow(units.get(inst.dst), inst.start - 10000, inst.end),
    });
  }
  return [...byId.values()];
}

export function scriptPaths(units, instances, results) {
  const seen = new Map();
  for (const inst of instances) {
    if (inst.mech.motion.type !== 'script') continue;
    const k = seen.get(inst.mech.id) || 0;
    seen.set(inst.mech.id, k + 1);
    const list = (results.get(inst.mech.id) || [])[k];
    const src = units.get(inst.src);
    if (!Array.isArray(list) || !src || !src.t.length) continue;
    const path = { t: [], x: [], y: [], facing: [], map: src.map ? src.map[startSample(src, inst.start)] : 0 };
    for (const p of list) {
      if (!p || typeof p.t !== 'number' || typeof p.x !== 'number' || typeof p.y !== 'number') continue;
      path.t.push(p.t);
      path.x.push(p.x);
      path.y.push(p.y);
      path.facing.push(typeof p.facing === 'number' ? p.facing : null);
    }
    if (path.t.length) inst.path = path;
  }
}
