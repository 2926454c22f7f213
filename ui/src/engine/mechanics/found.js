// Objects found on the ground: from when they lay there until picked up or
// hatched.
import { bySpells } from '../events.js';
import { stateAt } from './geometry.js';
import { makeInstance } from './instance.js';

export function foundInstances(m, events, tracks, units, phaseStarts) {
  const tr = m.trigger;
  if (tracks.some((t) => tr.unless_units.includes(t.npcId))) return [];
  const waveType = tr.waves.on === 'start' ? 'SPELL_CAST_START' : 'SPELL_CAST_SUCCESS';
  const waves = [0, ...phaseStarts];
  if (tr.waves.spells.length) for (const e of bySpells(events, tr.waves.spells, waveType)) waves.push(e.t + tr.waves.delay_ms);
  waves.sort((a, b) => a - b);
  const endings = [];
  if (tr.spells.length) {
    for (const e of bySpells(events, tr.spells, 'SPELL_AURA_APPLIED')) {
      const p = units.get(e.dst);
      const s = p && p.kind === 'player' ? stateAt(p, e.t) : null;
      if (s) endings.push({ t: e.t, x: s.x, y: s.y, map: s.map, by: e.dst, endedBy: 'pickup' });
    }
  }
  for (const t of tracks) {
    if (!tr.npcs.includes(t.npcId) || !(t.t || []).length) continue;
    endings.push({ t: t.t[0], x: t.x[0], y: t.y[0], map: t.map ? t.map[0] : 0, by: t.actor, endedBy: 'hatch' });
  }
  endings.sort((a, b) => a.t - b.t);
  const guards = [];
  if (tr.guard) {
    for (const t of tracks) {
      if (!tr.guard.npcs.includes(t.npcId)) continue;
      const i = (t.hp || []).indexOf(0);
      if (i >= 0) guards.push({ t: t.t[i], x: t.x[i], y: t.y[i], map: t.map ? t.map[i] : 0 });
    }
    guards.sort((a, b) => a.t - b.t);
  }
  return endings.map((end, n) => {
    let wave = 0;
    for (const w of waves) if (w <= end.t) wave = w;
    let origin = { x: end.x, y: end.y, map: end.map };
    let bestD = Infinity;
    for (const [sx, sy] of tr.spots) {
      const d = Math.hypot(sx - end.x, sy - end.y);
      if (d <= tr.snap && d <= bestD) {
        bestD = d;
        origin = { x: sx, y: sy, map: end.map };
      }
    }
    const guard = tr.guard
      ? guards.find((g) => g.t <= end.t && g.map === origin.map && Math.hypot(g.x - origin.x, g.y - origin.y) <= tr.guard.radius)
      : undefined;
    const start = guard || tr.max_ms === null ? wave : Math.max(wave, end.t - tr.max_ms);
    const inst = makeInstance(m, { start, end: end.t, n, origin, endedBy: end.endedBy, by: end.by });
    if (guard) inst.inactiveUntil = guard.t;
    return inst;
  });
}
