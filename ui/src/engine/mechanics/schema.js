// Mechanic definitions read into one normalised form: blocks for trigger,
// place, motion, shape, life and ends, plus presentation and evaluation
// fields. Flat definitions of the older form are translated into the same
// blocks. A definition that cannot be read gives null.

export function isObj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}
export function numList(v) {
  return Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === 'number') ? v : null;
}
export function positive(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null;
}
export function signed(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
export function duration(v) {
  return positive(v) === null ? 0 : v;
}
export function colour(v) {
  return typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v) ? v.toLowerCase() : null;
}
export function point(v) {
  return Array.isArray(v) && v.length === 2 && v.every((x) => typeof x === 'number' && Number.isFinite(x)) ? v : null;
}
export function pointList(v) {
  return Array.isArray(v) && v.length > 0 && v.every((p) => point(p) !== null) ? v : null;
}
function text(v) {
  return typeof v === 'string' && v.length > 0 ? v : null;
}
function notBlank(v) {
  return typeof v === 'string' && v.trim().length > 0 ? v : null;
}

const TONES = { warn: '#ffb84d', good: '#00d47a', neutral: '#eef0f4' };

export function readTrigger(t) {
  if (!isObj(t)) return null;
  const spells = numList(t.spells);
  switch (t.type) {
    case 'aura': {
      if (!spells) return null;
      const out = { type: 'aura', spells };
      if (numList(t.caster_casts)) out.caster_casts = t.caster_casts;
      return out;
    }
    case 'cast':
    case 'cast_start':
    case 'hit': {
      if (!spells) return null;
      const out = { type: t.type, spells };
      if (positive(t.delay_ms) !== null) out.delay_ms = t.delay_ms;
      if (t.first === true) out.first = true;
      return out;
    }
    case 'unit':
    case 'death':
      return positive(t.npc) === null ? null : { type: t.type, npc: t.npc };
    case 'pull':
      return { type: 'pull' };
    case 'after': {
      if (!text(t.mechanic)) return null;
      const out = { type: 'after', mechanic: t.mechanic };
      if (t.any === true) out.any = true;
      return out;
    }
    case 'found': {
      if (!spells && !numList(t.npcs)) return null;
      const waves = isObj(t.waves) ? t.waves : {};
      const guard = isObj(t.guard) && numList(t.guard.npcs) ? { npcs: t.guard.npcs, radius: positive(t.guard.radius) ?? 40 } : null;
      return {
        type: 'found',
        spells: spells || [],
        npcs: numList(t.npcs) || [],
        spots: pointList(t.spots) || [],
        snap: positive(t.snap) ?? 5,
        waves: { spells: numList(waves.spells) || [], delay_ms: duration(waves.delay_ms), on: waves.on === 'start' ? 'start' : 'success' },
        max_ms: positive(t.max_ms),
        unless_units: numList(t.unless_units) || [],
        guard,
      };
    }
    case 'script':
      if (!notBlank(t.code)) return null;
      return {
        type: 'script',
        code: t.code,
        params: isObj(t.params) ? t.params : {},
        events: Array.isArray(t.events) ? t.events.filter(isObj) : [],
      };
    default:
      return null;
  }
}

export function readPlace(p) {
  if (!isObj(p)) return null;
  switch (p.type) {
    case 'source':
    case 'target':
    case 'origin':
      return { type: p.type };
    case 'hits':
      return { type: 'hits', tank_of: positive(p.tank_of) };
    case 'points':
      return pointList(p.points) ? { type: 'points', points: p.points } : null;
    default:
      return null;
  }
}

export function readMotion(m) {
  if (m === undefined || m === null) return { type: 'static' };
  if (!isObj(m)) return null;
  switch (m.type) {
    case 'static':
    case 'follow':
    case 'glide':
      return { type: m.type };
    case 'orbit': {
      const dps = signed(m.dps);
      const speed = signed(m.speed);
      if (!point(m.center) || (dps === 0 && speed === 0)) return null;
      return { type: 'orbit', center: m.center, dps, speed: speed === 0 ? null : speed };
    }
    case 'chase':
      if (positive(m.speed) === null) return null;
      return {
        type: 'chase',
        speed: m.speed,
        freeze_angle: positive(m.freeze_angle),
        delay_ms: duration(m.delay_ms),
        retarget_ms: duration(m.retarget_ms),
        react_ms: duration(m.react_ms),
      };
    case 'script':
      if (!notBlank(m.code)) return null;
      return { type: 'script', code: m.code, params: isObj(m.params) ? m.params : {} };
    default:
      return null;
  }
}

function growth(g) {
  if (!isObj(g)) return null;
  return {
    start_radius: duration(g.start_radius),
    delay_ms: duration(g.delay_ms),
    grow_ms: duration(g.grow_ms),
    hold_ms: duration(g.hold_ms),
    shrink_ms: duration(g.shrink_ms),
  };
}

export function readShape(s, def) {
  if (s === undefined || s === null) return { type: 'none' };
  if (!isObj(s)) return null;
  switch (s.type) {
    case 'none':
    case 'mark':
    case 'line':
    case 'tag':
    case 'raid':
      return { type: s.type };
    case 'circle': {
      const radii = numList(s.radii);
      const radius = positive(s.radius);
      if (radius === null && !radii) return null;
      return { type: 'circle', radius: radius !== null ? radius : radii[0], radii: radii || null, grow: growth(s.grow) };
    }
    case 'cone':
      if (positive(s.angle) === null || positive(s.length) === null) return null;
      return { type: 'cone', angle: s.angle, length: s.length, aim: s.aim === 'tank' ? 'tank' : 'facing' };
    case 'icon':
      if (s.icon !== 'orb' && s.icon !== 'skull') return null;
      return { type: 'icon', icon: s.icon, radius: positive(s.radius) };
    case 'rect': {
      if (positive(s.width) === null || positive(s.depth) === null) return null;
      const tiles = positive(s.tiles) === null ? 1 : Math.max(1, Math.round(s.tiles));
      return {
        type: 'rect',
        width: s.width,
        depth: s.depth,
        grow: positive(s.grow),
        trail: positive(s.trail),
        side_offset: signed(s.side_offset),
        tiles,
        stagger: signed(s.stagger),
        ahead: signed(s.ahead),
      };
    }
    case 'stacks':
      return { type: 'stacks', count: !(isObj(def) && def.count === false) };
    case 'ground':
      if (positive(s.width) === null || positive(s.height) === null) return null;
      return { type: 'ground', width: s.width, height: s.height };
    case 'star':
      if (positive(s.length) === null) return null;
      return {
        type: 'star',
        rays: positive(s.rays) === null ? 3 : Math.round(s.rays),
        length: s.length,
        width: positive(s.width) ?? 2,
        angle: signed(s.angle),
        speed: positive(s.speed),
      };
    case 'badge':
      return { type: 'badge', icon: 'orb', radius: positive(s.radius) };
    default:
      return null;
  }
}

export function readLife(l, trigger) {
  if (isObj(l)) {
    if (l.type === 'duration' && positive(l.ms) !== null) return { type: 'duration', ms: l.ms };
    if (l.type === 'aura' || l.type === 'fight' || l.type === 'unit' || l.type === 'cast') return { type: l.type };
  }
  if (trigger && trigger.type === 'aura') return { type: 'aura' };
  if (trigger && trigger.type === 'unit') return { type: 'unit' };
  return { type: 'fight' };
}

export function readEnds(list) {
  const out = [];
  if (!Array.isArray(list)) return out;
  for (const e of list) {
    if (!isObj(e)) continue;
    if (e.type === 'pickup' && numList(e.spells)) out.push({ type: 'pickup', spells: e.spells });
    else if (e.type === 'cleared_by' && Array.isArray(e.mechanics)) {
      out.push({ type: 'cleared_by', mechanics: e.mechanics.filter((k) => typeof k === 'string'), size: duration(e.size) });
    } else if (e.type === 'burned' && numList(e.spells) && positive(e.radius) !== null) {
      out.push({ type: 'burned', spells: e.spells, radius: e.radius, on: e.on === 'removed' ? 'removed' : 'applied' });
    } else if (e.type === 'replaced') out.push({ type: 'replaced', radius: positive(e.radius) ?? 3 });
    else if (e.type === 'cast' && numList(e.spells)) out.push({ type: 'cast', spells: e.spells, radius: positive(e.radius) });
  }
  return out;
}

function readRules(list) {
  const out = [];
  if (!Array.isArray(list)) return out;
  for (const r of list) {
    if (!isObj(r) || !['players', 'other_players', 'enemies'].includes(r.who)) continue;
    const rule = { who: r.who };
    if (typeof r.min === 'number') rule.min = r.min;
    if (typeof r.max === 'number') rule.max = r.max;
    if (r.who === 'enemies') {
      if (numList(r.npc_ids)) rule.npc_ids = r.npc_ids;
      if (typeof r.per_unit === 'number' && r.per_unit > 0) rule.per_unit = r.per_unit;
    }
    out.push(rule);
  }
  return out;
}

function readLabels(v) {
  if (!isObj(v)) return undefined;
  const out = {};
  for (const k of Object.keys(v)) if (text(v[k])) out[k] = v[k];
  return out;
}

function readImage(v) {
  const src = typeof v === 'string' ? v : isObj(v) ? v.src : undefined;
  if (!notBlank(src)) return null;
  const o = isObj(v) ? v : {};
  const opacity = typeof o.opacity === 'number' && o.opacity > 0 && o.opacity <= 1 ? o.opacity : 0.9;
  return { src: src.trim(), blend: o.blend === 'screen' ? 'screen' : 'normal', rotate: signed(o.rotate), scale: positive(o.scale) ?? 1, opacity };
}

function readSide(v) {
  return isObj(v) && (v.by === 'away' || v.by === 'toward') ? { by: v.by, at_ms: duration(v.at_ms) } : null;
}

function readCount(v) {
  if (v === true) return { exclude_auras: [], applied_aura: null, damage_spells: [] };
  if (!isObj(v)) return null;
  return { exclude_auras: numList(v.exclude_auras) || [], applied_aura: positive(v.applied_aura), damage_spells: numList(v.damage_spells) || [] };
}

export function readCauses(list, fail) {
  const out = [];
  if (!Array.isArray(list)) return out;
  for (const c of list) {
    if (!isObj(c) || !text(c.label) || (c.fallback !== true && !numList(c.spells))) continue;
    out.push({
      spells: c.fallback === true ? [] : c.spells,
      fallback: c.fallback === true,
      from_phase: positive(c.from_phase) === null ? 1 : Math.floor(c.from_phase),
      label: c.label,
      labels: readLabels(c.labels),
      fail: fail || c.fail === true,
      window_ms: positive(c.window_ms) ?? 250,
    });
  }
  return out;
}

function triggerSpells(trigger) {
  return trigger && Array.isArray(trigger.spells) ? trigger.spells : [];
}

// The presentation and evaluation fields every form shares.
function common(def, idSpells) {
  const m = {};
  m.id = text(def.id) || text(def.label) || idSpells.join(',');
  if (text(def.label)) m.label = def.label;
  const labels = readLabels(def.labels);
  if (labels !== undefined) m.labels = labels;
  m.color = colour(def.color) || TONES[def.tone] || TONES.warn;
  m.rules = readRules(def.rules);
  m.ok_color = colour(def.ok_color);
  m.fail_color = colour(def.fail_color);
  m.image = readImage(def.image);
  m.side = readSide(def.side);
  m.count = readCount(def.count);
  m.link = def.link === true;
  m.list = def.list === true;
  m.list_ms = def.list_ms === true;
  m.kicks = def.kicks === true;
  m.list_at = def.list_at === 'end' ? 'end' : 'start';
  m.causes = readCauses(def.causes, false);
  m.fail_auras = readCauses(def.fail_auras, true);
  m.avoid = def.avoid === true ? 'all' : def.avoid === 'non_tanks' ? 'non_tanks' : null;
  return m;
}

function assemble(def, blocks, idSpells) {
  const m = common(def, idSpells);
  m.trigger = blocks.trigger;
  m.place = blocks.place;
  m.motion = blocks.motion;
  m.shape = blocks.shape;
  m.life = blocks.life;
  m.ends = blocks.ends;
  return m;
}

function readBlockForm(def) {
  const trigger = readTrigger(def.trigger);
  const place = def.place === undefined && trigger && trigger.type === 'script' ? { type: 'origin' } : readPlace(def.place);
  const motion = readMotion(def.motion);
  const shape = readShape(def.shape, def);
  if (!trigger || !place || !motion || !shape) return null;
  return assemble(def, { trigger, place, motion, shape, life: readLife(def.life, trigger), ends: readEnds(def.ends) }, triggerSpells(trigger));
}

const OLD_EVENTS = ['cast_start', 'cast', 'aura', 'damage', 'pull'];

function readOldForm(def) {
  const spells = numList(def.spell_ids);
  if (!spells) return null;
  const event = OLD_EVENTS.includes(def.event) ? def.event : null;
  const durationMs = positive(def.duration_ms);
  const follow = typeof def.follow === 'boolean' ? def.follow : event === 'aura';
  const npc = positive(def.npc_id);
  const radius = positive(def.radius);
  let eventTrigger = null;
  if (event === 'pull') eventTrigger = { type: 'pull' };
  else if (event === 'damage') eventTrigger = { type: 'hit', spells };
  else if (event) eventTrigger = { type: event, spells };
  const timed = durationMs !== null ? { type: 'duration', ms: durationMs } : event === 'aura' ? { type: 'aura' } : null;
  const aura = { type: 'aura', spells };
  const still = (f) => ({ type: f ? 'follow' : 'static' });
  let b = null;
  switch (def.kind) {
    case 'aura_link': {
      const chase = readMotion({
        type: 'chase',
        speed: def.chase_speed,
        freeze_angle: def.freeze_angle,
        delay_ms: def.delay_ms,
        retarget_ms: def.retarget_delay_ms,
        react_ms: def.react_ms,
      });
      b = { trigger: aura, place: { type: 'source' }, motion: chase || { type: 'follow' }, shape: { type: 'line' }, life: { type: 'aura' }, ends: [] };
      break;
    }
    case 'aura_mark':
      b = { trigger: aura, place: { type: 'target' }, motion: { type: 'follow' }, shape: { type: 'mark' }, life: { type: 'aura' }, ends: [] };
      break;
    case 'carry':
      b = { trigger: aura, place: { type: 'target' }, motion: { type: 'follow' }, shape: { type: 'badge', icon: 'orb', radius }, life: { type: 'aura' }, ends: [] };
      break;
    case 'glide':
      if (npc === null) return null;
      b = {
        trigger: { type: 'unit', npc },
        place: { type: 'source' },
        motion: { type: 'glide' },
        shape: radius !== null ? { type: 'circle', radius, radii: null, grow: null } : { type: 'none' },
        life: { type: 'unit' },
        ends: [],
      };
      break;
    case 'corpse': {
      if (npc === null) return null;
      const ends = [{ type: 'replaced', radius: 3 }];
      if (positive(def.burn_radius) !== null) {
        ends.push({ type: 'burned', spells, radius: def.burn_radius, on: def.burn_on === 'removed' ? 'removed' : 'applied' });
      }
      b = { trigger: { type: 'death', npc }, place: { type: 'origin' }, motion: { type: 'static' }, shape: { type: 'icon', icon: 'skull', radius: null }, life: { type: 'fight' }, ends };
      break;
    }
    case 'spawn': {
      if (npc === null) return null;
      const life = def.until === 'death' ? { type: 'unit' } : durationMs !== null ? { type: 'duration', ms: durationMs } : { type: 'fight' };
      const ends = [];
      if (def.until !== 'death' && def.until !== 'time') ends.push({ type: 'pickup', spells });
      const cleared = Array.isArray(def.cleared_by) ? def.cleared_by.filter((k) => typeof k === 'string') : [];
      if (cleared.length) ends.push({ type: 'cleared_by', mechanics: cleared, size: 0 });
      b = { trigger: { type: 'unit', npc }, place: { type: 'origin' }, motion: { type: 'static' }, shape: { type: 'icon', icon: 'orb', radius }, life, ends };
      break;
    }
    case 'circle':
      if (radius === null) return null;
      if (text(def.at)) {
        const orbit =
          point(def.orbit) && (signed(def.orbit_dps) !== 0 || signed(def.orbit_speed) !== 0)
            ? { type: 'orbit', center: def.orbit, dps: signed(def.orbit_dps), speed: signed(def.orbit_speed) === 0 ? null : def.orbit_speed }
            : { type: 'static' };
        b = {
          trigger: { type: 'after', mechanic: def.at },
          place: { type: 'origin' },
          motion: orbit,
          shape: { type: 'circle', radius, radii: null, grow: null },
          life: { type: 'duration', ms: durationMs ?? 6000 },
          ends: [],
        };
      } else {
        if (!eventTrigger || !timed) return null;
        const place = def.anchor === 'hits' ? { type: 'hits', tank_of: positive(def.tank_of) } : def.anchor === 'target' ? { type: 'target' } : { type: 'source' };
        b = { trigger: eventTrigger, place, motion: still(follow), shape: { type: 'circle', radius, radii: null, grow: null }, life: timed, ends: [] };
      }
      break;
    case 'cone':
      if (!eventTrigger || !timed || positive(def.angle) === null || positive(def.length) === null) return null;
      b = { trigger: eventTrigger, place: { type: 'source' }, motion: still(follow), shape: { type: 'cone', angle: def.angle, length: def.length, aim: 'facing' }, life: timed, ends: [] };
      break;
    case 'zone': {
      const radii = numList(def.radii);
      if (!eventTrigger || eventTrigger.type === 'aura' || !pointList(def.points) || !radii) return null;
      const grow = growth({ start_radius: def.start_radius, delay_ms: def.delay_ms, grow_ms: def.grow_ms, hold_ms: def.hold_ms, shrink_ms: def.shrink_ms });
      const life = event === 'pull' ? { type: 'fight' } : { type: 'duration', ms: grow.delay_ms + grow.grow_ms + grow.hold_ms + grow.shrink_ms };
      b = { trigger: eventTrigger, place: { type: 'points', points: def.points }, motion: { type: 'static' }, shape: { type: 'circle', radius: radii[0], radii, grow }, life, ends: [] };
      break;
    }
    default:
      return null;
  }
  // The old form's spell ids name it when it has no id or label.
  return assemble(def, b, spells);
}

// One definition normalised, or null when it cannot be read.
export function readMechanic(def) {
  if (!isObj(def)) return null;
  return isObj(def.trigger) ? readBlockForm(def) : readOldForm(def);
}

export function parseMechanics(list) {
  const out = [];
  for (const def of Array.isArray(list) ? list : []) {
    const m = readMechanic(def);
    if (m) out.push(m);
  }
  return out;
}

// Every spell id a mechanic refers to, with repeats.
export function spellsOf(m) {
  const out = [...triggerSpells(m.trigger)];
  if (m.trigger.type === 'found') out.push(...m.trigger.waves.spells);
  if (m.trigger.type === 'aura' && m.trigger.caster_casts) out.push(...m.trigger.caster_casts);
  for (const e of m.ends) if (e.type === 'pickup' || e.type === 'burned' || e.type === 'cast') out.push(...e.spells);
  if (m.count) {
    out.push(...m.count.exclude_auras, ...m.count.damage_spells);
    if (m.count.applied_aura !== null) out.push(m.count.applied_aura);
  }
  for (const c of m.causes) out.push(...c.spells);
  for (const c of m.fail_auras) out.push(...c.spells);
  return out;
}
