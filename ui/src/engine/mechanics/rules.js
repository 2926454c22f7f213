// The evaluation of instances: the cause of a hit, fail auras, deaths,
// kicks and what should have been avoided.
import { TANK_SPECS } from '../../utils/wow.js';

export const KICK_MS = 15000;
export const DIED_MS = 1000;
export const BEFORE_MS = 50;

const CAUSE_TYPES = new Set(['SPELL_DAMAGE', 'SPELL_MISSED', 'SPELL_ABSORBED', 'SPELL_AURA_APPLIED', 'SPELL_PERIODIC_DAMAGE']);

export function byTarget(events) {
  const map = new Map();
  for (const e of events) {
    let list = map.get(e.dst);
    if (!list) map.set(e.dst, (list = []));
    list.push(e);
  }
  return map;
}

export function applyCauses(inst, onTarget, units, phaseStarts) {
  const m = inst.mech;
  if (!m.causes.length && !m.fail_auras.length) return;
  const moment = m.list_at === 'end' ? inst.end : inst.start;
  const mine = onTarget.get(inst.dst) || [];
  let best = null;
  let bestD = Infinity;
  for (const e of mine) {
    if (!CAUSE_TYPES.has(e.type)) continue;
    m.causes.forEach((c, k) => {
      const d = Math.abs(e.t - moment);
      if (c.spells.includes(e.spell) && d <= c.window_ms && d < bestD) {
        best = k;
        bestD = d;
      }
    });
  }
  if (m.fail_auras.length) {
    const on = new Set();
    for (const e of mine) {
      if (e.t > moment - BEFORE_MS) continue;
      if (e.type === 'SPELL_AURA_APPLIED' || e.type === 'SPELL_AURA_APPLIED_DOSE' || e.type === 'SPELL_AURA_REFRESH') on.add(e.spell);
      else if (e.type === 'SPELL_AURA_REMOVED') on.delete(e.spell);
    }
    const k = m.fail_auras.findIndex((c) => c.spells.some((s) => on.has(s)));
    if (k >= 0) inst.failAura = k;
  }
  const phase = 1 + phaseStarts.filter((s) => s <= moment).length;
  const fallback = m.causes.findIndex((c) => c.fallback && c.from_phase <= phase);
  const tr = units.get(inst.dst);
  let dead = false;
  if (tr && tr.hp) {
    for (let i = 0; i < tr.t.length; i++) {
      if (tr.hp[i] === 0 && Math.abs(tr.t[i] - moment) <= DIED_MS) {
        dead = true;
        break;
      }
    }
  }
  if (best !== null) inst.cause = best;
  else if (!dead && fallback >= 0) inst.cause = fallback;
  if (dead && best === null) inst.died = true;
}

export function applyKick(inst, events) {
  const m = inst.mech;
  if (!m.kicks || (m.trigger.type !== 'cast' && m.trigger.type !== 'cast_start')) return;
  const spells = m.trigger.spells;
  for (const e of events) {
    if (e.t < inst.start || e.t > inst.start + KICK_MS) continue;
    if (e.type === 'SPELL_INTERRUPT' && e.dst === inst.src && spells.includes(Number(e.extraSpellId))) {
      inst.kick = { t: e.t, result: 'interrupted', by: e.src };
      return;
    }
    if (e.src !== inst.src || !spells.includes(e.spell)) continue;
    if (e.type === 'SPELL_CAST_SUCCESS') {
      inst.kick = { t: e.t, result: 'completed' };
      return;
    }
    if (e.type === 'SPELL_CAST_START' && e.t > inst.start) {
      inst.kick = { t: e.t, result: 'stopped' };
      return;
    }
  }
  inst.kick = { t: inst.start, result: 'stopped' };
}

export function applyAvoid(inst, units) {
  const m = inst.mech;
  if (m.avoid === null) return;
  const tr = units.get(inst.dst);
  if (!tr || tr.kind !== 'player') return;
  if (m.avoid === 'all' || !TANK_SPECS.includes(tr.specId)) inst.avoidFail = true;
}
