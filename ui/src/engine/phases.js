// Phases of a pull: when each phase began, the boss health curve and how far
// the encounter was brought down.
import { secs, budgeted, allSamples, pooled, bossTrack, afterPeakLow, crossing } from './track.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function given(v) {
  return v !== null && v !== undefined;
}

// The phase definitions of the encounter for the difficulty.
export function phasesFor(encounter, difficulty) {
  if (!given(difficulty) || !isObject(encounter) || !isObject(encounter.phases)) return [];
  let list = encounter.phases[String(difficulty)];
  if (list === undefined && difficulty === 233) list = encounter.phases['16'];
  if (!Array.isArray(list)) return [];
  return list.filter((d) => given(d) && Array.isArray(d.triggers));
}

export function primaryNpc(encounter) {
  const entities = isObject(encounter) && Array.isArray(encounter.entities) ? encounter.entities : [];
  const main = entities.find((e) => isObject(e) && e.primary === true);
  const pick = main || entities[0];
  return isObject(pick) && given(pick.npc_id) ? pick.npc_id : null;
}

function npcIndex(actors) {
  const map = new Map();
  for (const a of actors || []) {
    if (isObject(a) && !map.has(a.actor)) map.set(a.actor, given(a.npcId) ? a.npcId : null);
  }
  return map;
}

function pushOnce(list, v) {
  if (!list.includes(v)) list.push(v);
}

export function phaseRequests(input) {
  const defs = phasesFor(input.encounter, input.difficulty);
  const casts = [];
  const auras = [];
  const energy = [];
  let spawn = false;
  let died = false;
  for (const d of defs) {
    for (const tr of d.triggers) {
      if (!isObject(tr)) continue;
      if (tr.type === 'cast') pushOnce(casts, tr.spell_id);
      else if (tr.type === 'aura') pushOnce(auras, tr.spell_id);
      else if (tr.type === 'npc_spawn') spawn = true;
      else if (tr.type === 'adds_dead') died = true;
      else if (tr.type === 'energy') {
        for (const a of input.actors || []) {
          if (isObject(a) && a.npcId === tr.npc_id) pushOnce(energy, a.actor);
        }
      }
    }
  }
  const out = [];
  if (casts.length) out.push({ type: ['SPELL_CAST_START', 'SPELL_CAST_SUCCESS'], spell: casts });
  if (auras.length) out.push({ type: ['SPELL_AURA_APPLIED', 'SPELL_AURA_REMOVED'], spell: auras });
  if (spawn) out.push({ type: 'SPELL_SUMMON' });
  if (died) out.push({ type: 'UNIT_DIED' });
  if (energy.length) out.push({ type: 'SPELL_CAST_SUCCESS', src: energy });
  return out;
}

function enemyTracks(tracks) {
  return tracks.filter((tr) => tr.kind === 'npc');
}

function offsetSecs(t, offset) {
  return Math.max(0, secs(t + (typeof offset === 'number' ? offset : 0) * 1000));
}

// The start seconds of one definition's triggers.
function triggerTimes(d, i, ctx) {
  const times = [];
  const npcOf = (actor) => (ctx.npcs.has(actor) ? ctx.npcs.get(actor) : null);
  for (const tr of d.triggers) {
    if (!isObject(tr)) continue;
    switch (tr.type) {
      case 'hp': {
        const series = enemyTracks(ctx.tracks)
          .filter((t) => t.npcId === tr.npc_id)
          .map((t) => ({ max: t.maxHp, samples: allSamples(t, ctx.endMs) }));
        const at = crossing(pooled(series), tr.pct);
        if (at !== null) times.push(at);
        break;
      }
      case 'time':
        if (ctx.durationS >= tr.seconds) times.push(tr.seconds);
        break;
      case 'cast': {
        const type = tr.state === 'start' ? 'SPELL_CAST_START' : 'SPELL_CAST_SUCCESS';
        for (const e of ctx.events) {
          if (e.type === type && e.spell === tr.spell_id && npcOf(e.src) === tr.npc_id) {
            times.push(offsetSecs(e.t, tr.offset));
          }
        }
        break;
      }
      case 'aura': {
        const type = tr.state === 'removed' ? 'SPELL_AURA_REMOVED' : 'SPELL_AURA_APPLIED';
        for (const e of ctx.events) {
          if (e.type !== type || e.spell !== tr.spell_id) continue;
          if (given(tr.npc_id) && npcOf(e.src) !== tr.npc_id && npcOf(e.dst) !== tr.npc_id) continue;
          times.push(offsetSecs(e.t, tr.offset));
        }
        break;
      }
      case 'after_phase':
        if (tr.phase < i) {
          for (const s of ctx.starts[tr.phase] || []) times.push(s + tr.seconds);
        }
        break;
      case 'adds_dead': {
        const ids = Array.isArray(tr.npc_ids) ? tr.npc_ids : [];
        if (ids.length && ids.every((n) => ctx.deaths.has(n))) {
          times.push(secs(Math.max(...ids.map((n) => ctx.deaths.get(n)))));
        }
        break;
      }
      case 'npc_spawn':
        if (ctx.spawns.has(tr.npc_id)) times.push(secs(ctx.spawns.get(tr.npc_id)));
        break;
      case 'energy': {
        const e = ctx.events.find(
          (e) =>
            e.type === 'SPELL_CAST_SUCCESS' &&
            npcOf(e.src) === tr.npc_id &&
            typeof e.advPowerCurrent === 'number' &&
            e.advPowerCurrent >= tr.threshold,
        );
        if (e) times.push(secs(e.t));
        break;
      }
      default:
        break;
    }
  }
  const sorted = [...new Set(times)].sort((a, b) => a - b);
  return d.repeatable === true ? sorted : sorted.slice(0, 1);
}

function shareOf(d) {
  return d && typeof d.share === 'number' ? d.share : 0;
}

function poolIds(d, primary) {
  if (d && Array.isArray(d.hp_npc_ids) && d.hp_npc_ids.length) return d.hp_npc_ids;
  return given(primary) ? [primary] : [];
}

function samePool(a, b) {
  return a.length === b.length && a.every((id) => b.includes(id));
}

function thresholdOf(d, primary) {
  if (!d) return null;
  const ids = poolIds(d, primary);
  const tr = d.triggers.find((t) => isObject(t) && t.type === 'hp' && ids.includes(t.npc_id));
  return tr ? tr.pct : null;
}

function rangeOf(d, defs, primary) {
  const th = thresholdOf(d, primary);
  const ceiling = th === null ? 100 : th;
  const next = d ? defs[defs.indexOf(d) + 1] : defs[0];
  let floor = 0;
  if (next && samePool(poolIds(next, primary), poolIds(d, primary))) {
    const nt = thresholdOf(next, primary);
    floor = nt === null ? 0 : nt;
  }
  return [ceiling, floor];
}

function stageCurve(spans, defOf, defs, ctx, primary) {
  const enemies = enemyTracks(ctx.tracks);
  let stage = 100;
  let range = [100, 0];
  const curve = [];
  spans.forEach((span, k) => {
    const d = defOf(span);
    const ids = poolIds(d, primary);
    const end = k + 1 < spans.length ? spans[k + 1].start : ctx.durationS + 1;
    const series = enemies
      .filter((t) => ids.includes(t.npcId))
      .map((t) => ({ max: t.maxHp, samples: budgeted(t, ctx.endMs) }));
    const part = pooled(series).filter((p) => span.start <= p.t && p.t < end);
    if (part.length) stage = afterPeakLow(part);
    range = rangeOf(d, defs, primary);
    for (const p of part) curve.push(p);
  });
  if (curve.length && curve[curve.length - 1].t < ctx.durationS) {
    curve.push({ t: ctx.durationS, hp: curve[curve.length - 1].hp });
  }
  const total = defs.reduce((sum, d) => sum + shareOf(d), 0);
  if (total <= 0) return { curve, pct: { overall: stage, stage } };
  const last = defOf(spans[spans.length - 1]);
  const done = new Set();
  for (let k = 0; k + 1 < spans.length; k++) {
    const d = defOf(spans[k]);
    if (d && d !== last) done.add(d);
  }
  const [ceiling, floor] = range;
  const frac = Math.min(1, Math.max(0, (ceiling - stage) / Math.max(1, ceiling - floor)));
  let progress = shareOf(last) * frac;
  for (const d of done) progress += shareOf(d);
  const overall = Math.min(100, Math.max(0, Math.round(100 - (progress * 100) / total)));
  return { curve, pct: { overall, stage } };
}

export function phases(input) {
  const defs = phasesFor(input.encounter, input.difficulty);
  const primary = primaryNpc(input.encounter);
  const tracks = input.tracks || [];
  const endMs = Number(input.endMs) || 0;
  const durationS = secs(endMs);
  const boss = bossTrack(tracks, primary);
  const curve = boss ? budgeted(boss, endMs).map((p) => ({ t: secs(p.t), hp: p.hp })) : [];
  if (curve.length && curve[curve.length - 1].t < durationS) {
    curve.push({ t: durationS, hp: curve[curve.length - 1].hp });
  }
  if (!defs.length) return { spans: [], curve, pct: null };

  const npcs = npcIndex(input.actors);
  const events = input.events || [];
  const deaths = new Map();
  const spawns = new Map();
  for (const e of events) {
    const npc = npcs.has(e.dst) ? npcs.get(e.dst) : null;
    if (npc === null) continue;
    if (e.type === 'UNIT_DIED' && !deaths.has(npc)) deaths.set(npc, e.t);
    if (e.type === 'SPELL_SUMMON' && !spawns.has(npc)) spawns.set(npc, e.t);
  }
  const explicit = defs.some((d) => d.triggers.some((t) => isObject(t) && t.type === 'time' && t.seconds === 0));
  const ctx = { tracks, events, npcs, deaths, spawns, endMs, durationS, starts: [] };
  const spans = [];
  defs.forEach((d, i) => {
    const times = triggerTimes(d, i, ctx);
    ctx.starts[i] = times;
    const id = explicit ? i : i + 1;
    for (const s of times) spans.push({ kind: 'phase', id, name: d.label, start: s, end: s, ok: true });
  });
  if (!explicit && !spans.some((s) => s.start === 0)) {
    spans.push({ kind: 'phase', id: 0, name: 'Phase 1', start: 0, end: 0, ok: true });
  }
  spans.sort((a, b) => a.start - b.start || a.id - b.id);
  const defOf = (span) => (explicit ? defs[span.id] : span.id === 0 ? undefined : defs[span.id - 1]);
  const staged = spans.some((s) => {
    const d = defOf(s);
    return d && ((Array.isArray(d.hp_npc_ids) && d.hp_npc_ids.length > 0) || typeof d.share === 'number');
  });
  if (!staged) return { spans, curve, pct: null };
  const stagedCurve = stageCurve(spans, defOf, defs, ctx, primary);
  return { spans, curve: stagedCurve.curve, pct: stagedCurve.pct };
}
