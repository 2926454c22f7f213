// Findings on mechanic definitions and on an encounter's phase definitions,
// in German, as the encounter tool shows them.
import { isObj, readMechanic, readTrigger, readPlace, readMotion, readShape } from './mechanics/schema.js';
import { phasesFor } from './phases.js';

const TOP_LEVEL = new Set([
  'id', 'kind', 'label', 'labels', 'color', 'tone', 'trigger', 'place', 'motion', 'shape', 'life', 'ends',
  'rules', 'ok_color', 'fail_color', 'image', 'side', 'count', 'link', 'list', 'list_at', 'list_ms', 'causes',
  'fail_auras', 'kicks', 'avoid', 'difficulties',
  'spell_ids', 'event', 'duration_ms', 'follow', 'npc_id', 'radius', 'angle', 'length', 'cleared_by', 'speed',
  'center',
]);

const BLOCK_DEFAULTS = {
  trigger: { type: 'pull' },
  place: { type: 'origin' },
  motion: { type: 'static' },
  shape: { type: 'none' },
};

const PHASE_TRIGGERS = new Set(['hp', 'energy', 'time', 'cast', 'aura', 'adds_dead', 'npc_spawn', 'after_phase']);

function given(v) {
  return v !== null && v !== undefined;
}

function blockReadable(block, value, def) {
  const probe = { ...BLOCK_DEFAULTS, [block]: value };
  const trigger = readTrigger(probe.trigger);
  const place = readPlace(probe.place);
  const motion = readMotion(probe.motion);
  const shape = readShape(probe.shape, def);
  return trigger !== null && place !== null && motion !== null && shape !== null;
}

// Why a definition cannot be read.
export function unreadableReason(def) {
  if (!isObj(def.trigger)) {
    return given(def.kind) ? `altes Format (kind ${def.kind}) ohne spell_ids oder unbekannte Art` : 'kein trigger';
  }
  for (const block of ['trigger', 'place', 'motion', 'shape']) {
    const value = def[block];
    if (!given(value)) continue;
    if (!isObj(value)) return `${block} ist kein Objekt`;
    if (!blockReadable(block, value, def)) return `${block} ${value.type} unbekannt oder unvollstaendig`;
  }
  return given(def.place) ? 'unvollstaendig' : 'kein place';
}

function memberChecks(def, m, known, warn, error) {
  const shape = m.shape.type;
  const trig = m.trigger.type;
  for (const k of Object.keys(def)) if (!TOP_LEVEL.has(k)) warn(`Feld ${k} kennt die Engine nicht`);
  for (const block of ['trigger', 'place', 'motion', 'shape', 'life']) {
    const raw = def[block];
    if (!isObj(raw)) continue;
    for (const k of Object.keys(raw)) if (!(k in m[block])) warn(`${block}.${k} kennt die Engine nicht`);
  }
  if ((shape === 'stacks' || shape === 'raid') && trig !== 'aura') {
    warn(`shape ${shape} braucht trigger aura, sonst gibt es keine Stapel`);
  }
  if (shape !== 'circle') {
    if (m.rules.length) warn('rules wirken nur an Kreisen');
    if (m.count) warn('count wirkt nur an Kreisen');
    if (m.link) warn('link wirkt nur an Kreisen');
  }
  if (!m.list && (m.causes.length || m.fail_auras.length || given(def.list_at) || given(def.list_ms))) {
    warn('causes, fail_auras, list_at und list_ms wirken nur mit list');
  }
  if (m.kicks && trig !== 'cast' && trig !== 'cast_start') warn('kicks braucht trigger cast oder cast_start');
  if (given(def.avoid)) {
    if (m.avoid !== null && trig !== 'aura' && trig !== 'hit') {
      warn('avoid braucht trigger aura oder hit: es zaehlt, wen es trifft');
    }
    if (def.avoid !== true && def.avoid !== 'non_tanks') warn('avoid kennt nur true oder "non_tanks"');
  }
  for (const k of ['causes', 'fail_auras']) {
    if (Array.isArray(def[k]) && def[k].length !== m[k].length) {
      warn(`${k}: Eintraege ohne spells (oder fallback) oder label fallen weg`);
    }
  }
  if (m.side && shape !== 'rect') warn('side wirkt nur an Streifen (rect)');
  if (m.place.type === 'points' && ['cone', 'rect', 'star', 'mark', 'line', 'stacks', 'badge', 'tag'].includes(shape)) {
    warn(`An festen Punkten erscheint shape ${shape} nicht`);
  }
  if (m.motion.type === 'glide' && trig !== 'unit') warn('motion glide wirkt nur mit trigger unit');
  if (trig === 'found' && given(def.life)) warn('trigger found bestimmt sein Ende selbst; life wird ignoriert');
  if (trig === 'after' && !known.has(m.trigger.mechanic)) {
    error(`trigger after nennt unbekannte Mechanik ${m.trigger.mechanic}`);
  }
  for (const e of m.ends) {
    if ((e.type === 'pickup' || e.type === 'cleared_by') && trig !== 'unit') warn(`Ende ${e.type} wirkt nur mit trigger unit`);
    if ((e.type === 'burned' || e.type === 'replaced') && trig !== 'death') warn(`Ende ${e.type} wirkt nur mit trigger death`);
    if (e.type === 'cleared_by') {
      for (const k of e.mechanics) if (k !== 'phase' && !known.has(k)) warn(`cleared_by nennt unbekannte Mechanik ${k}`);
    }
  }
  if (Array.isArray(def.ends) && def.ends.length > m.ends.length) {
    warn(`${def.ends.length - m.ends.length} Ende(n) unvollstaendig oder unbekannt, fallen weg`);
  }
}

export function validateMechanics(list) {
  const defs = (Array.isArray(list) ? list : []).filter(isObj);
  const read = defs.map((d) => readMechanic(d));
  const known = new Set(read.filter((m) => m).map((m) => m.id));
  const out = [];
  const seen = new Set();
  defs.forEach((def, n) => {
    const where = typeof def.id === 'string' ? def.id : `#${n}`;
    const m = read[n];
    if (!m) {
      out.push({ where, level: 'error', text: `wird nicht gelesen: ${unreadableReason(def)}` });
      return;
    }
    if (seen.has(m.id)) out.push({ where, level: 'error', text: `Id ${m.id} doppelt` });
    seen.add(m.id);
    const warn = (text) => out.push({ where: m.id, level: 'warning', text });
    const error = (text) => out.push({ where: m.id, level: 'error', text });
    memberChecks(def, m, known, warn, error);
  });
  return out;
}

export function validatePhases(encounter) {
  const out = [];
  if (!isObj(encounter) || !isObj(encounter.phases)) return out;
  const entities = Array.isArray(encounter.entities) ? encounter.entities : [];
  const npcIds = new Set(entities.filter(isObj).map((e) => e.npc_id));
  const checkNpcs = entities.length > 0;
  for (const diff of Object.keys(encounter.phases)) {
    const defs = phasesFor(encounter, Number(diff));
    defs.forEach((d, i) => {
      const where = `phases/${diff}/${i}`;
      const label = d.label;
      const push = (level, text) => out.push({ where, level, text: `${label}: ${text}` });
      if (!d.triggers.length) push('error', 'keine Ausloeser, feuert nie');
      for (const t of d.triggers) {
        const type = isObj(t) ? t.type : undefined;
        if (!PHASE_TRIGGERS.has(type)) push('warning', `Ausloeser ${type} kennt die Engine nicht, feuert nie`);
        if (type === 'after_phase' && given(t.phase) && !(t.phase < i)) {
          push('error', `after_phase zeigt auf Phase ${t.phase}, die nicht vorher kommt`);
        }
        if (isObj(t) && typeof t.npc_id === 'number' && checkNpcs && !npcIds.has(t.npc_id)) {
          push('warning', `NPC ${t.npc_id} steht nicht unter den Einheiten`);
        }
      }
      if (Array.isArray(d.hp_npc_ids) && checkNpcs) {
        for (const n of d.hp_npc_ids) if (!npcIds.has(n)) push('warning', `hp_npc_ids ${n} steht nicht unter den Einheiten`);
      }
    });
  }
  return out;
}

export function validate(input) {
  const arg = isObj(input) ? input : {};
  const out = validateMechanics(arg.mechanics);
  if (given(arg.encounter)) out.push(...validatePhases(arg.encounter));
  return out;
}
