// The replay: requests for the events the mechanics need, and the mechanic
// instances of one pull built step by step.
import { parseMechanics, spellsOf } from './schema.js';
import { validateMechanics } from '../validate.js';
import { SWING_TYPES } from '../../utils/wow.js';
import { trackIndex } from './geometry.js';
import { byStart, answerInstance } from './instance.js';
import { eventInstances, auraStacks, unitInstances, afterInstances } from './triggers.js';
import { chaseTracks, glideTracks, scriptRequests, scriptPaths } from './motion.js';
import { meleeHits, aimAtTanks, fitHitCenters, chooseSides } from './places.js';
import { blockedCounts, surplusOf } from './count.js';
import { applyEnds, corpseEnds, castEnds } from './ends.js';
import { foundInstances } from './found.js';
import { byTarget, applyCauses, applyKick, applyAvoid } from './rules.js';
import { runMotionScripts, runTriggerScripts } from './scripted.js';
import { API, VERSION } from '../version.js';

const EVENT_TRIGGERS = new Set(['pull', 'aura', 'cast', 'cast_start', 'hit']);

export function requests(raw) {
  const mechanics = parseMechanics(raw);
  const spells = [];
  for (const m of mechanics) for (const s of spellsOf(m)) if (!spells.includes(s)) spells.push(s);
  const out = [];
  if (spells.length) out.push({ spell: spells });
  out.push({ type: SWING_TYPES.slice() });
  if (mechanics.some((m) => m.kicks)) out.push({ type: ['SPELL_INTERRUPT'] });
  for (const m of mechanics) if (m.trigger.type === 'script') out.push(...m.trigger.events);
  return out;
}

function lastSampleTime(tracks) {
  let end = 0;
  for (const tr of tracks) {
    const t = tr.t || [];
    if (t.length && t[t.length - 1] > end) end = t[t.length - 1];
  }
  return end;
}

export function buildMechanics(mechanics, input, logs) {
  const tracks0 = input.tracks;
  const events = input.events;
  const phaseStarts = input.phaseStarts;
  const endMs = lastSampleTime(tracks0);

  const fromEvents = [];
  for (const m of mechanics) if (EVENT_TRIGGERS.has(m.trigger.type)) fromEvents.push(...eventInstances(m, events, endMs));
  fromEvents.sort(byStart);

  const units0 = trackIndex(tracks0);
  const motionResults = runMotionScripts(scriptRequests(units0, fromEvents), logs);
  const melee = meleeHits(events, units0);
  const scripted = runTriggerScripts(mechanics, events, tracks0, units0, endMs, phaseStarts, logs);

  const tracks = glideTracks(chaseTracks(tracks0, fromEvents), mechanics);
  const units = trackIndex(tracks);
  scriptPaths(units, fromEvents, motionResults);
  fitHitCenters(fromEvents, tracks, units, events, melee);
  aimAtTanks(fromEvents, melee);
  for (const inst of fromEvents) auraStacks(inst, events);
  chooseSides(fromEvents, tracks, units);
  blockedCounts(fromEvents, events);

  const own = fromEvents.concat(scripted).sort(byStart);
  const byMech = new Map();
  for (const inst of own) {
    if (!byMech.has(inst.mech.id)) byMech.set(inst.mech.id, []);
    byMech.get(inst.mech.id).push(inst);
  }
  const after = [];
  for (const m of mechanics) if (m.trigger.type === 'after') after.push(...afterInstances(m, byMech, units, tracks, endMs));
  const areas = own.concat(after).sort(byStart);

  const objects = [];
  const corpses = [];
  for (const m of mechanics) {
    if (m.trigger.type === 'unit') {
      const list = unitInstances(m, tracks, endMs);
      applyEnds(list, areas, events, units, phaseStarts);
      objects.push(...list);
    } else if (m.trigger.type === 'death') {
      const list = unitInstances(m, tracks, endMs);
      corpseEnds(list, events, tracks, units);
      corpses.push(...list);
    }
  }
  const landed = surplusOf(areas, tracks, units);
  const found = [];
  for (const m of mechanics) if (m.trigger.type === 'found') found.push(...foundInstances(m, events, tracks, units, phaseStarts));

  const all = areas.concat(objects, corpses, found);
  castEnds(all, events, units);
  const onTarget = byTarget(events);
  for (const inst of all) applyCauses(inst, onTarget, units, phaseStarts);
  for (const inst of all) applyKick(inst, events);
  for (const inst of all) applyAvoid(inst, units);
  all.sort(byStart);
  const changed = tracks.filter((tr, i) => tr !== tracks0[i]);
  return { instances: all, tracks: changed, landed };
}

export function replay(input) {
  const tracks = input.tracks === undefined ? [] : input.tracks;
  const events = input.events === undefined ? [] : input.events;
  if (!Array.isArray(tracks)) throw new TypeError('tracks ist keine Liste');
  if (!Array.isArray(events)) throw new TypeError('events ist keine Liste');
  const phaseStarts = Array.isArray(input.phaseStarts) ? input.phaseStarts : [];
  const logs = validateMechanics(input.mechanics)
    .filter((f) => f.level === 'error')
    .map((f) => `${f.where}: ${f.text}`);
  const mechanics = parseMechanics(input.mechanics);
  const built = buildMechanics(mechanics, { tracks, events, phaseStarts }, logs);
  return {
    api: API,
    version: VERSION,
    mechanics,
    tracks: built.tracks,
    instances: built.instances.map((inst) => answerInstance(inst, mechanics)),
    landed: built.landed,
    logs,
  };
}
