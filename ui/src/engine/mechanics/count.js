// Counting at an instance: who settled a soak, what it blocked, and who was
// hit more often than a rule allows.
import { TOGETHER_MS, unitsInside, spotAt } from './geometry.js';

export function blockedCounts(instances, events) {
  for (const inst of instances) {
    const rule = inst.mech.count;
    if (!rule) continue;
    const near = events.filter((e) => e.src === inst.src && e.t >= inst.end - 500 && e.t <= inst.end + 800);
    if (rule.applied_aura !== null) {
      inst.settled = near.filter((e) => e.type === 'SPELL_AURA_APPLIED' && e.spell === rule.applied_aura).length;
    }
    const amounts = [];
    for (const e of near) {
      if (e.type !== 'SPELL_DAMAGE' || !rule.damage_spells.includes(e.spell)) continue;
      if (typeof e.rawAmount === 'number') amounts.push(e.rawAmount);
      else if (typeof e.amount === 'number') amounts.push(e.amount + (typeof e.absorbed === 'number' ? e.absorbed : 0));
    }
    if (amounts.length) {
      amounts.sort((a, b) => a - b);
      inst.settledDamage = amounts[Math.floor(amounts.length / 2)];
    }
    if (rule.exclude_auras.length) {
      const open = new Map();
      const windows = [];
      for (const e of events) {
        if (!rule.exclude_auras.includes(e.spell)) continue;
        if (e.type === 'SPELL_AURA_APPLIED' && !open.has(e.dst)) open.set(e.dst, e.t);
        else if (e.type === 'SPELL_AURA_REMOVED' && open.has(e.dst)) {
          windows.push({ actor: e.dst, from: open.get(e.dst), to: e.t });
          open.delete(e.dst);
        }
      }
      for (const [actor, from] of open) windows.push({ actor, from, to: Number.MAX_SAFE_INTEGER });
      inst.blocked = windows.filter((w) => w.to > inst.start && w.from < inst.end);
    }
  }
}

function matchesRule(rule, u) {
  return !u.player && (!rule.npc_ids || rule.npc_ids.includes(u.npcId));
}

export function surplusOf(instances, tracks, units) {
  const landed = {};
  const groups = new Map();
  for (const inst of instances) {
    if (inst.mech.shape.type !== 'circle') continue;
    const rule = inst.mech.rules.find((r) => r.per_unit !== undefined);
    if (!rule) continue;
    let g = groups.get(inst.mech.id);
    if (!g) groups.set(inst.mech.id, (g = { rule, list: [] }));
    g.list.push(inst);
  }
  for (const [id, g] of groups) {
    const list = g.list.slice().sort((a, b) => a.end - b.end);
    const earlier = new Map();
    const hitsOut = landed[id] || (landed[id] = []);
    let i = 0;
    while (i < list.length) {
      const first = list[i].end;
      const batch = [];
      while (i < list.length && list[i].end - first <= TOGETHER_MS) batch.push(list[i++]);
      const counts = new Map();
      const hitBy = batch.map((inst) => {
        const t = Math.max(inst.start, inst.end - 1);
        const spot = spotAt(inst, units, t);
        const inside = spot ? unitsInside(tracks, spot.x, spot.y, spot.map, inst.mech.shape.radius, t).filter((u) => matchesRule(g.rule, u)) : [];
        for (const u of inside) {
          counts.set(u.actor, (counts.get(u.actor) || 0) + 1);
          hitsOut.push({ t: inst.end, actor: u.actor });
        }
        return inside;
      });
      batch.forEach((inst, k) => {
        const over = [];
        for (const u of hitBy[k]) {
          const hits = (earlier.get(u.actor) || 0) + counts.get(u.actor);
          if (hits > g.rule.per_unit) over.push({ actor: u.actor, hits, max: g.rule.per_unit });
        }
        if (over.length) inst.surplus = over;
      });
      for (const [actor, n] of counts) earlier.set(actor, (earlier.get(actor) || 0) + n);
    }
  }
  return landed;
}
