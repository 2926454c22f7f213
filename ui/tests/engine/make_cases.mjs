// Writes cases.json: the engine cases that Vitest and the script host both run.
// Each case calls one DLEngine function; `expect` is matched as a pattern:
// object keys not named are free, arrays must match element by element, and
// the text "$absent" asks for a key that is not there.
import { writeFileSync } from 'node:fs';

const P = (label, triggers, more = {}) => ({ label, triggers, ...more });
const phaseInput = (phases, more = {}) => ({
  encounter: { entities: [{ npc_id: 9, primary: true }], phases: { 16: phases } },
  difficulty: 16,
  actors: [],
  tracks: [],
  endMs: 100000,
  events: [],
  ...more,
});
const span = (id, name, start) => ({ kind: 'phase', id, name, start, end: start, ok: true });
const npc = (actor, npcId, maxHp, t, hp, more = {}) => ({ actor, kind: 'npc', npcId, specId: null, maxHp, t, x: t.map(() => 0), y: t.map(() => 0), facing: t.map(() => 0), hp, map: t.map(() => 1), ...more });
const player = (actor, t, hp, more = {}) => ({ ...npc(actor, null, 1000, t, hp), kind: 'player', ...more });
const ev = (t, type, spell, src, dst, more = {}) => ({ t, type, spell, src, dst, ...more });

// A unit standing at (x, y) on map 1, sampled every 2 s from `from` to `to`.
const still = (actor, kind, npcId, x, y, from, to, more = {}) => {
  const t = [];
  for (let at = from; at <= to; at += 2000) t.push(at);
  return { actor, kind, npcId, specId: null, maxHp: 100, t, x: t.map(() => x), y: t.map(() => y), facing: t.map(() => 0), hp: t.map(() => 100), map: t.map(() => 1), ...more };
};

const bossTrack = npc(50, 9, 1000, [0, 50000, 95000, 120000], [100, 70, 40, 12]);

const cases = [
  {
    name: 'no encounter: the curve of the enemy with the greatest health, carried to the end',
    fn: 'phases',
    input: {
      encounter: null,
      difficulty: 16,
      actors: [],
      endMs: 6000,
      events: [],
      tracks: [npc(1, 3, 100, [0, 1000], [100, 80]), npc(2, 4, 500, [0, 2000, 4000], [100, 90, 70]), player(3, [0, 1000], [100, 50])],
    },
    expect: { spans: [], curve: [{ t: 0, hp: 100 }, { t: 2, hp: 90 }, { t: 4, hp: 70 }, { t: 6, hp: 70 }], pct: null },
  },
  {
    name: 'difficulty 233 reads the definitions of 16; a time past the end never fires',
    fn: 'phases',
    input: { ...phaseInput([P('Zwei', [{ type: 'time', seconds: 30 }]), P('Drei', [{ type: 'time', seconds: 90 }])]), difficulty: 233, endMs: 60000 },
    expect: { spans: [span(0, 'Phase 1', 0), span(1, 'Zwei', 30)], curve: [], pct: null },
  },
  {
    name: 'a time trigger at 0 numbers from 0; casts in one second give one span',
    fn: 'phases',
    input: phaseInput([P('A', [{ type: 'time', seconds: 0 }]), P('B', [{ type: 'cast', npc_id: 9, spell_id: 77, state: 'start' }])], {
      actors: [{ actor: 5, npcId: 9, kind: 'creature' }],
      events: [ev(8000, 'SPELL_CAST_SUCCESS', 77, 5, 0), ev(12500, 'SPELL_CAST_START', 77, 5, 0), ev(12900, 'SPELL_CAST_START', 77, 5, 0), ev(40000, 'SPELL_CAST_START', 77, 5, 0)],
    }),
    expect: { spans: [span(0, 'A', 0), span(1, 'B', 12)], pct: null },
  },
  {
    name: 'a repeatable phase starts at every cast, with its offset',
    fn: 'phases',
    input: phaseInput([P('B', [{ type: 'cast', npc_id: 9, spell_id: 77, offset: 2 }], { repeatable: true })], {
      actors: [{ actor: 5, npcId: 9, kind: 'creature' }, { actor: 6, npcId: 4, kind: 'creature' }],
      events: [ev(12500, 'SPELL_CAST_SUCCESS', 77, 5, 0), ev(12900, 'SPELL_CAST_SUCCESS', 77, 5, 0), ev(20000, 'SPELL_CAST_SUCCESS', 77, 6, 0), ev(40000, 'SPELL_CAST_SUCCESS', 77, 5, 0)],
    }),
    expect: { spans: [span(0, 'Phase 1', 0), span(1, 'B', 14), span(1, 'B', 42)] },
  },
  {
    name: 'after_phase sees only earlier definitions',
    fn: 'phases',
    input: phaseInput([
      P('A', [{ type: 'after_phase', phase: 0, seconds: 5 }]),
      P('B', [{ type: 'time', seconds: 10 }]),
      P('C', [{ type: 'after_phase', phase: 1, seconds: 5 }, { type: 'after_phase', phase: 2, seconds: 1 }]),
    ]),
    expect: { spans: [span(0, 'Phase 1', 0), span(2, 'B', 10), span(3, 'C', 15)] },
  },
  {
    name: 'a dead unit leaves the health pool instead of counting as 0',
    fn: 'phases',
    input: phaseInput([P('P2', [{ type: 'hp', npc_id: 20, pct: 50 }])], {
      endMs: 40000,
      tracks: [npc(1, 20, 100, [0, 10000, 20000], [100, 0, 0]), npc(2, 20, 100, [0, 15000, 30000], [100, 60, 40])],
    }),
    expect: { spans: [span(0, 'Phase 1', 0), span(1, 'P2', 30)], curve: [{ t: 0, hp: 100 }, { t: 10, hp: 0 }, { t: 20, hp: 0 }, { t: 40, hp: 0 }], pct: null },
  },
  {
    name: 'adds dead, a spawn, an aura on the boss and an energy threshold',
    fn: 'phases',
    input: phaseInput(
      [
        P('Adds', [{ type: 'adds_dead', npc_ids: [30, 31] }]),
        P('Spawn', [{ type: 'npc_spawn', npc_id: 32 }]),
        P('Aura', [{ type: 'aura', spell_id: 88, state: 'removed', npc_id: 9 }]),
        P('Energy', [{ type: 'energy', npc_id: 9, threshold: 100 }]),
      ],
      {
        actors: [
          { actor: 5, npcId: 9, kind: 'creature' },
          { actor: 10, npcId: 30, kind: 'creature' },
          { actor: 11, npcId: 31, kind: 'creature' },
          { actor: 12, npcId: 31, kind: 'creature' },
          { actor: 13, npcId: 32, kind: 'creature' },
          { actor: 1, npcId: null, kind: 'player' },
        ],
        events: [
          ev(10000, 'SPELL_AURA_REMOVED', 88, 1, 1),
          ev(20000, 'UNIT_DIED', 0, 0, 10),
          ev(25000, 'UNIT_DIED', 0, 0, 11),
          ev(30000, 'SPELL_CAST_SUCCESS', 5, 5, 0, { advPowerCurrent: 90 }),
          ev(33000, 'SPELL_SUMMON', 6, 5, 13),
          ev(40000, 'UNIT_DIED', 0, 0, 12),
          ev(50000, 'SPELL_AURA_REMOVED', 88, 1, 5),
          ev(60000, 'SPELL_CAST_SUCCESS', 5, 5, 0, { advPowerCurrent: 100 }),
        ],
      },
    ),
    expect: { spans: [span(0, 'Phase 1', 0), span(1, 'Adds', 25), span(2, 'Spawn', 33), span(3, 'Aura', 50), span(4, 'Energy', 60)] },
  },
  {
    name: 'shares: the finished stage counts whole, the current one by how far it went',
    fn: 'phases',
    input: phaseInput([P('P1', [{ type: 'time', seconds: 0 }], { share: 60 }), P('P2', [{ type: 'hp', npc_id: 9, pct: 40 }], { share: 40 })], {
      endMs: 150000,
      tracks: [bossTrack],
    }),
    expect: {
      spans: [span(0, 'P1', 0), span(1, 'P2', 95)],
      curve: [{ t: 0, hp: 100 }, { t: 50, hp: 70 }, { t: 95, hp: 40 }, { t: 120, hp: 12 }, { t: 150, hp: 12 }],
      pct: { overall: 12, stage: 12 },
    },
  },
  {
    name: 'staged health without shares: overall equals the stage',
    fn: 'phases',
    input: phaseInput([P('A', [{ type: 'time', seconds: 0 }], { hp_npc_ids: [9] })], { endMs: 150000, tracks: [bossTrack] }),
    expect: { spans: [span(0, 'A', 0)], pct: { overall: 12, stage: 12 } },
  },
  {
    name: 'a new bar gets its own sample budget',
    fn: 'phases',
    input: {
      encounter: null,
      difficulty: null,
      actors: [],
      events: [],
      endMs: 1500,
      tracks: [npc(1, 9, 100, [0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500], [50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 90, 50, 50, 50, 50, 50])],
    },
    expect: {
      curve: [
        { t: 0, hp: 50 }, { t: 0, hp: 50 }, { t: 0, hp: 50 }, { t: 0, hp: 50 }, { t: 0, hp: 50 },
        { t: 1, hp: 90 }, { t: 1, hp: 50 }, { t: 1, hp: 50 }, { t: 1, hp: 50 }, { t: 1, hp: 50 }, { t: 1, hp: 50 },
      ],
    },
  },
  {
    name: 'phase requests: casts, auras, summons, deaths and the energy units, each once',
    fn: 'phaseRequests',
    input: phaseInput(
      [
        P('A', [{ type: 'cast', npc_id: 9, spell_id: 77 }, { type: 'hp', npc_id: 9, pct: 50 }]),
        P('B', [{ type: 'cast', npc_id: 9, spell_id: 77 }, { type: 'aura', spell_id: 88 }, { type: 'npc_spawn', npc_id: 3 }]),
        P('C', [{ type: 'adds_dead', npc_ids: [3] }, { type: 'energy', npc_id: 9, threshold: 50 }, { type: 'time', seconds: 5 }]),
      ],
      { actors: [{ actor: 5, npcId: 9 }, { actor: 6, npcId: 9 }, { actor: 7, npcId: 3 }] },
    ),
    expect: [
      { type: ['SPELL_CAST_START', 'SPELL_CAST_SUCCESS'], spell: [77] },
      { type: ['SPELL_AURA_APPLIED', 'SPELL_AURA_REMOVED'], spell: [88] },
      { type: 'SPELL_SUMMON' },
      { type: 'UNIT_DIED' },
      { type: 'SPELL_CAST_SUCCESS', src: [5, 6] },
    ],
  },
  {
    name: 'phase requests without definitions ask for nothing',
    fn: 'phaseRequests',
    input: { encounter: null, difficulty: 16, actors: [], tracks: [], endMs: 0 },
    expect: [],
  },
  {
    name: 'unreadable definitions and their reasons',
    fn: 'validate',
    input: {
      mechanics: [
        { id: 's', trigger: { type: 'script', code: 'function instances() { return []; }' } },
        { id: 'c', trigger: { type: 'cast', spells: [1] } },
        { id: 'r', trigger: { type: 'cast', spells: [1] }, place: { type: 'source' }, shape: { type: 'circle' } },
        { id: 'p', trigger: 'x' },
        { kind: 'blob' },
        { id: 'c2', trigger: { type: 'cast', spells: [1] }, place: 'source' },
        7,
      ],
    },
    expect: [
      { where: 'c', level: 'error', text: 'wird nicht gelesen: kein place' },
      { where: 'r', level: 'error', text: 'wird nicht gelesen: shape circle unbekannt oder unvollstaendig' },
      { where: 'p', level: 'error', text: 'wird nicht gelesen: kein trigger' },
      { where: '#4', level: 'error', text: 'wird nicht gelesen: altes Format (kind blob) ohne spell_ids oder unbekannte Art' },
      { where: 'c2', level: 'error', text: 'wird nicht gelesen: place ist kein Objekt' },
    ],
  },
  {
    name: 'a repeated id, an unknown member and an after trigger without its mechanic',
    fn: 'validate',
    input: {
      mechanics: [
        { id: 'a', trigger: { type: 'pull' }, place: { type: 'origin' } },
        { id: 'a', trigger: { type: 'pull' }, place: { type: 'origin' } },
        { id: 'b', trigger: { type: 'after', mechanic: 'zz' }, place: { type: 'origin' }, shape: { type: 'circle', radius: 2 }, extra: 1, rules: [{ who: 'players', min: 1 }] },
      ],
    },
    expect: [
      { where: 'a', level: 'error', text: 'Id a doppelt' },
      { where: 'b', level: 'warning', text: 'Feld extra kennt die Engine nicht' },
      { where: 'b', level: 'error', text: 'trigger after nennt unbekannte Mechanik zz' },
    ],
  },
  {
    name: 'members that have no effect where they stand',
    fn: 'validate',
    input: {
      mechanics: [
        {
          id: 'k',
          trigger: { type: 'aura', spells: [3], delay_ms: 5 },
          place: { type: 'target' },
          shape: { type: 'cone', angle: 90, length: 10 },
          rules: [{ who: 'players' }],
          kicks: true,
          avoid: 'yes',
          side: { by: 'away' },
          causes: [{ label: 'x', spells: [1] }, { spells: [2] }],
        },
        {
          id: 'u',
          trigger: { type: 'cast', spells: [4] },
          place: { type: 'points', points: [[1, 2]] },
          shape: { type: 'star', length: 4 },
          motion: { type: 'glide' },
          ends: [{ type: 'pickup', spells: [5] }, { type: 'burned', spells: [6], radius: 2 }, { type: 'cleared_by', mechanics: ['phase', 'nope'] }, { type: 'zap' }],
        },
      ],
    },
    expect: [
      { where: 'k', level: 'warning', text: 'trigger.delay_ms kennt die Engine nicht' },
      { where: 'k', level: 'warning', text: 'rules wirken nur an Kreisen' },
      { where: 'k', level: 'warning', text: 'causes, fail_auras, list_at und list_ms wirken nur mit list' },
      { where: 'k', level: 'warning', text: 'kicks braucht trigger cast oder cast_start' },
      { where: 'k', level: 'warning', text: 'avoid kennt nur true oder "non_tanks"' },
      { where: 'k', level: 'warning', text: 'causes: Eintraege ohne spells (oder fallback) oder label fallen weg' },
      { where: 'k', level: 'warning', text: 'side wirkt nur an Streifen (rect)' },
      { where: 'u', level: 'warning', text: 'An festen Punkten erscheint shape star nicht' },
      { where: 'u', level: 'warning', text: 'motion glide wirkt nur mit trigger unit' },
      { where: 'u', level: 'warning', text: 'Ende pickup wirkt nur mit trigger unit' },
      { where: 'u', level: 'warning', text: 'Ende burned wirkt nur mit trigger death' },
      { where: 'u', level: 'warning', text: 'Ende cleared_by wirkt nur mit trigger unit' },
      { where: 'u', level: 'warning', text: 'cleared_by nennt unbekannte Mechanik nope' },
      { where: 'u', level: 'warning', text: '1 Ende(n) unvollstaendig oder unbekannt, fallen weg' },
    ],
  },
  {
    name: 'findings on an encounter\'s phase definitions',
    fn: 'validate',
    input: {
      encounter: {
        entities: [{ npc_id: 9 }],
        phases: {
          16: [
            { label: 'A', triggers: [] },
            { label: 'B', triggers: [{ type: 'hp', npc_id: 8, pct: 50 }, { type: 'after_phase', phase: 1, seconds: 3 }, { type: 'zap' }], hp_npc_ids: [9, 7] },
          ],
        },
      },
    },
    expect: [
      { where: 'phases/16/0', level: 'error', text: 'A: keine Ausloeser, feuert nie' },
      { where: 'phases/16/1', level: 'warning', text: 'B: NPC 8 steht nicht unter den Einheiten' },
      { where: 'phases/16/1', level: 'error', text: 'B: after_phase zeigt auf Phase 1, die nicht vorher kommt' },
      { where: 'phases/16/1', level: 'warning', text: 'B: Ausloeser zap kennt die Engine nicht, feuert nie' },
      { where: 'phases/16/1', level: 'warning', text: 'B: hp_npc_ids 7 steht nicht unter den Einheiten' },
    ],
  },
  {
    name: 'normalised forms: colours, ids, old circles and zones, stripe tiles',
    fn: 'replay',
    input: {
      mechanics: [
        { id: 'g', tone: 'good', trigger: { type: 'pull' }, place: { type: 'origin' } },
        { id: 'h', color: '#ABCDEF', tone: 'good', trigger: { type: 'pull' }, place: { type: 'origin' } },
        { trigger: { type: 'cast', spells: [1, 2] }, place: { type: 'source' } },
        { kind: 'circle', spell_ids: [3], at: 'g', radius: 4 },
        { kind: 'zone', spell_ids: [5], event: 'cast', points: [[1, 2]], radii: [3, 5], delay_ms: 1000, grow_ms: 2000, hold_ms: 500, shrink_ms: 500 },
        { id: 'r1', trigger: { type: 'cast', spells: [6] }, place: { type: 'source' }, shape: { type: 'rect', width: 10, depth: 20, tiles: 2.6 } },
        { id: 'r0', trigger: { type: 'cast', spells: [6] }, place: { type: 'source' }, shape: { type: 'rect', width: 10, depth: 20, tiles: 0 } },
      ],
      tracks: [],
      events: [],
      phaseStarts: [],
    },
    expect: {
      api: 1,
      version: '1.0.2',
      mechanics: [
        { id: 'g', color: '#00d47a', life: { type: 'fight' } },
        { id: 'h', color: '#abcdef' },
        { id: '1,2', color: '#ffb84d', label: '$absent' },
        { id: '3', trigger: { type: 'after', mechanic: 'g' }, life: { type: 'duration', ms: 6000 }, shape: { type: 'circle', radius: 4 } },
        { id: '5', place: { type: 'points' }, life: { type: 'duration', ms: 4000 }, shape: { radius: 3, radii: [3, 5] } },
        { id: 'r1', shape: { tiles: 3 } },
        { id: 'r0', shape: { tiles: 1 } },
      ],
      tracks: [],
      // Only the pull mechanics have instances: with no tracks the after
      // mechanic has no anchor state.
      instances: [{ mech: 0, start: 0, end: 0 }, { mech: 1, start: 0, end: 0 }],
      logs: [],
    },
  },
  {
    name: 'requests: every spell once, the melee swings, interrupts for kicks and script queries',
    fn: 'requests',
    input: [
      { id: 'a', trigger: { type: 'cast_start', spells: [8, 9] }, place: { type: 'source' }, kicks: true, ends: [{ type: 'cast', spells: [9, 10] }] },
      { id: 's', trigger: { type: 'script', code: 'function instances() { return []; }', events: [{ type: 'SPELL_HEAL' }, 3] } },
      { id: 'bad', trigger: { type: 'cast', spells: [99] } },
    ],
    expect: [{ spell: [8, 9, 10] }, { type: ['SWING_DAMAGE', 'SWING_DAMAGE_LANDED', 'SWING_MISSED'] }, { type: ['SPELL_INTERRUPT'] }, { type: 'SPELL_HEAL' }],
  },
  {
    name: 'an unreadable definition goes to the logs and the rest is evaluated',
    fn: 'replay',
    input: {
      mechanics: [{ id: 'bad', trigger: { type: 'cast', spells: [1] } }, { id: 'pull', trigger: { type: 'pull' }, place: { type: 'origin' } }],
      tracks: [player(1, [0, 9000], [100, 100])],
      events: [],
      phaseStarts: [],
    },
    expect: { mechanics: [{ id: 'pull' }], instances: [{ mech: 0, src: 0, dst: 0, start: 0, end: 9000, n: 0, endedBy: null }], tracks: [], landed: {}, logs: ['bad: wird nicht gelesen: kein place'] },
  },
  {
    name: 'fixed points: casts within a second give one instance at the point',
    fn: 'replay',
    input: {
      mechanics: [{ id: 'z', trigger: { type: 'cast', spells: [4] }, place: { type: 'points', points: [[10, 20]] }, shape: { type: 'circle', radius: 3 }, life: { type: 'duration', ms: 500 } }],
      tracks: [],
      events: [ev(1000, 'SPELL_CAST_SUCCESS', 4, 5, 0), ev(1600, 'SPELL_CAST_SUCCESS', 4, 5, 0), ev(2100, 'SPELL_CAST_SUCCESS', 4, 5, 0)],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { start: 1000, end: 1500, n: 0, origin: { x: 10, y: 20, map: 0 } },
        { start: 2100, end: 2600, n: 1, origin: { x: 10, y: 20, map: 0 } },
      ],
    },
  },
  {
    name: 'aura spans: a second application changes nothing, an aura never removed lasts to the end',
    fn: 'replay',
    input: {
      mechanics: [{ id: 'au', trigger: { type: 'aura', spells: [7] }, place: { type: 'target' }, shape: { type: 'mark' } }],
      tracks: [player(1, [0, 10000], [100, 100])],
      events: [ev(1000, 'SPELL_AURA_APPLIED', 7, 5, 1), ev(2000, 'SPELL_AURA_APPLIED', 7, 5, 1), ev(3000, 'SPELL_AURA_REMOVED', 7, 5, 1), ev(4000, 'SPELL_AURA_APPLIED', 7, 5, 2)],
      phaseStarts: [],
    },
    expect: { instances: [{ src: 5, dst: 1, start: 1000, end: 3000 }, { src: 5, dst: 2, start: 4000, end: 10000 }] },
  },
  {
    name: 'casts: the fallback length without a success, and the kick results',
    fn: 'replay',
    input: {
      mechanics: [{ id: 'cs', trigger: { type: 'cast_start', spells: [8] }, place: { type: 'source' }, shape: { type: 'circle', radius: 4 }, life: { type: 'cast' }, kicks: true }],
      tracks: [],
      events: [
        ev(1000, 'SPELL_CAST_START', 8, 5, 0),
        ev(3000, 'SPELL_INTERRUPT', 1766, 1, 5, { extraSpellId: 8 }),
        ev(20000, 'SPELL_CAST_START', 8, 5, 0),
        ev(40000, 'SPELL_CAST_START', 8, 6, 0),
        ev(42000, 'SPELL_CAST_SUCCESS', 8, 6, 0),
      ],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { src: 5, start: 1000, end: 4000, kick: { t: 3000, result: 'interrupted', by: 1 } },
        { src: 5, start: 20000, end: 23000, kick: { t: 20000, result: 'stopped', by: '$absent' } },
        { src: 6, start: 40000, end: 42000, kick: { t: 42000, result: 'completed' } },
      ],
    },
  },
  {
    name: 'causes: a death near the moment, the fallback, a matching hit',
    fn: 'replay',
    input: {
      mechanics: [
        {
          id: 'd',
          trigger: { type: 'hit', spells: [9] },
          place: { type: 'target' },
          shape: { type: 'circle', radius: 2 },
          life: { type: 'duration', ms: 100 },
          list: true,
          causes: [{ label: 'Sturz', fallback: true }, { label: 'Treffer', spells: [99] }],
        },
      ],
      tracks: [player(1, [0, 1800, 5000], [100, 0, 0]), player(2, [0, 5000], [100, 100])],
      events: [ev(1000, 'SPELL_DAMAGE', 9, 5, 1), ev(2000, 'SPELL_DAMAGE', 9, 5, 2), ev(3000, 'SPELL_DAMAGE', 9, 5, 2), ev(3100, 'SPELL_DAMAGE', 99, 5, 2)],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { dst: 1, start: 1000, died: true, cause: '$absent' },
        { dst: 2, start: 2000, cause: 0, died: '$absent' },
        { dst: 2, start: 3000, cause: 1 },
      ],
    },
  },
  {
    name: 'trigger scripts: their instances, their log lines, and a result that is no list',
    fn: 'replay',
    input: {
      mechanics: [
        { id: 'sc', trigger: { type: 'script', code: 'function instances(api) { return { a: 1 }; }' } },
        {
          id: 'sc2',
          trigger: {
            type: 'script',
            params: { k: 1 },
            code: "function instances(api, params) { api.log('n', api.events({ type: 'SPELL_CAST_SUCCESS' }).length, params); return [{ start: 100, end: 50, src: 5, origin: { x: 1, y: 2 } }, { nostart: 1 }]; }",
          },
        },
        { id: 'sc3', trigger: { type: 'script', code: 'function instances() { throw new Error("kaputt"); }' } },
      ],
      tracks: [npc(5, 9, 100, [0, 1000], [100, 100], { map: [3, 3] })],
      events: [ev(10, 'SPELL_CAST_SUCCESS', 1, 5, 0), ev(20, 'SPELL_DAMAGE', 1, 5, 0)],
      phaseStarts: [],
    },
    expect: {
      instances: [{ mech: 1, src: 5, dst: 0, start: 100, end: 100, n: 0, origin: { x: 1, y: 2, map: 3 } }],
      logs: ['sc: Script definiert keine Funktion instances, die eine Liste liefert', 'sc2: n 1 {"k":1}', 'sc3: kaputt'],
    },
  },
  {
    name: 'unit objects: picked up by the nearest player, cleared by an area, ended by a phase',
    fn: 'replay',
    input: {
      mechanics: [
        {
          id: 'orb',
          trigger: { type: 'unit', npc: 30 },
          place: { type: 'origin' },
          shape: { type: 'icon', icon: 'orb', radius: 2 },
          life: { type: 'fight' },
          ends: [{ type: 'pickup', spells: [600] }, { type: 'cleared_by', mechanics: ['blast', 'phase'] }],
        },
        { id: 'blast', trigger: { type: 'cast', spells: [700] }, place: { type: 'source' }, shape: { type: 'circle', radius: 5 }, life: { type: 'duration', ms: 1000 } },
      ],
      tracks: [
        still(50, 'npc', 30, 0, 0, 1000, 59000),
        still(51, 'npc', 30, 20, 0, 2000, 60000),
        still(52, 'npc', 30, 40, 0, 3000, 59000),
        still(1, 'player', null, 4, 0, 0, 60000),
        still(60, 'npc', 7, 20, 3, 0, 60000),
      ],
      events: [ev(5000, 'SPELL_AURA_APPLIED', 600, 0, 1), ev(10000, 'SPELL_CAST_SUCCESS', 700, 60, 0)],
      phaseStarts: [30000],
    },
    expect: {
      instances: [
        { mech: 0, src: 50, start: 1000, end: 5000, endedBy: 'pickup', by: 1, origin: { x: 0, y: 0, map: 1 } },
        { mech: 0, src: 51, start: 2000, end: 10000, endedBy: 'blast', by: null },
        { mech: 0, src: 52, start: 3000, end: 30000, endedBy: 'phase' },
        { mech: 1, src: 60, start: 10000, end: 11000, endedBy: null },
      ],
    },
  },
  {
    name: 'corpses: raised by a new unit of their kind, burned by an aura near them',
    fn: 'replay',
    input: {
      mechanics: [{ id: 'corpse', kind: 'corpse', npc_id: 30, spell_ids: [800], burn_radius: 4 }],
      tracks: [
        still(70, 'npc', 30, 0, 0, 0, 30000, { hp: [100, 100, 100, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }),
        still(71, 'npc', 30, 1, 0, 16000, 30000),
        still(72, 'npc', 30, 30, 0, 0, 30000, { hp: [100, 100, 100, 100, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }),
        still(2, 'player', null, 31, 0, 0, 30000),
      ],
      events: [ev(13000, 'SPELL_AURA_APPLIED', 800, 0, 2)],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { src: 70, start: 10000, end: 16000, endedBy: 'raise', origin: { x: 0, y: 0, map: 1 } },
        { src: 72, start: 12000, end: 13000, endedBy: 'burn' },
      ],
    },
  },
  {
    name: 'hits per unit: a second batch over the limit is surplus, every hit lands',
    fn: 'replay',
    input: {
      mechanics: [
        { id: 'soak', trigger: { type: 'cast', spells: [900] }, place: { type: 'source' }, shape: { type: 'circle', radius: 5 }, life: { type: 'duration', ms: 1000 }, rules: [{ who: 'enemies', npc_ids: [40], per_unit: 1 }] },
      ],
      tracks: [still(80, 'npc', 7, 0, 0, 0, 30000), still(81, 'npc', 7, 100, 0, 0, 30000), still(90, 'npc', 40, 1, 0, 0, 30000)],
      events: [ev(5000, 'SPELL_CAST_SUCCESS', 900, 80, 0), ev(5300, 'SPELL_CAST_SUCCESS', 900, 81, 0), ev(20000, 'SPELL_CAST_SUCCESS', 900, 80, 0)],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { src: 80, start: 5000, surplus: '$absent' },
        { src: 81, start: 5300, surplus: '$absent' },
        { src: 80, start: 20000, surplus: [{ actor: 90, hits: 2, max: 1 }] },
      ],
      landed: { soak: [{ t: 6000, actor: 90 }, { t: 21000, actor: 90 }] },
    },
  },
  {
    name: 'a gliding unit gets samples every 100 ms, and the answer carries its new track',
    fn: 'replay',
    input: {
      mechanics: [{ id: 'g', kind: 'glide', npc_id: 40, spell_ids: [1] }],
      tracks: [{ actor: 95, kind: 'npc', npcId: 40, specId: null, maxHp: 1, t: [0, 1000], x: [0, 10], y: [0, 0], facing: [0, 0], hp: [100, 100], map: [1, 1] }],
      events: [],
      phaseStarts: [],
    },
    expect: {
      tracks: [{ actor: 95, t: [0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000], map: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1] }],
      instances: [{ src: 95, start: 0, end: 1000, origin: { x: 0, y: 0, map: 1 } }],
    },
  },
  {
    name: 'motion scripts: a path from move, and the log lines of scripts that fail',
    fn: 'replay',
    input: {
      mechanics: [
        { id: 'm', trigger: { type: 'cast', spells: [1] }, place: { type: 'source' }, motion: { type: 'script', code: 'var x = 1;' }, shape: { type: 'circle', radius: 1 }, life: { type: 'duration', ms: 500 } },
        {
          id: 'm2',
          trigger: { type: 'cast', spells: [2] },
          place: { type: 'source' },
          motion: { type: 'script', params: { x: 5 }, code: 'function move(input, params) { return [{ t: input.start, x: params.x, y: 0 }, { t: input.end, x: params.x + 1, y: 1, facing: 2 }, { t: "no" }]; }' },
          shape: { type: 'circle', radius: 1 },
          life: { type: 'duration', ms: 500 },
        },
        { id: 'm3', trigger: { type: 'cast', spells: [3] }, place: { type: 'source' }, motion: { type: 'script', code: 'function move() { throw new Error("nein"); }' }, shape: { type: 'circle', radius: 1 }, life: { type: 'duration', ms: 500 } },
      ],
      tracks: [still(7, 'npc', 9, 0, 0, 0, 4000)],
      events: [ev(1000, 'SPELL_CAST_SUCCESS', 1, 7, 0), ev(1000, 'SPELL_CAST_SUCCESS', 2, 7, 0), ev(1000, 'SPELL_CAST_SUCCESS', 3, 7, 0)],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { mech: 0, path: '$absent' },
        { mech: 1, path: { t: [1000, 1500], x: [5, 6], y: [0, 1], facing: [null, 2], map: 1 } },
        { mech: 2, path: '$absent' },
      ],
      logs: ['m: Script definiert keine Funktion move', 'm3 #0: nein'],
    },
  },
  {
    name: 'placement: a cone follows the tanks the boss hits, a hit circle centres on the hit players',
    fn: 'replay',
    input: {
      mechanics: [
        { id: 'c', trigger: { type: 'cast', spells: [1000] }, place: { type: 'source' }, shape: { type: 'cone', angle: 90, length: 20, aim: 'tank' }, life: { type: 'duration', ms: 5000 } },
        { id: 'h', trigger: { type: 'cast', spells: [1100] }, place: { type: 'hits' }, shape: { type: 'circle', radius: 5 }, life: { type: 'duration', ms: 500 } },
      ],
      tracks: [
        still(100, 'npc', 9, 0, 0, 0, 20000),
        still(1, 'player', null, 2, 0, 0, 20000),
        still(2, 'player', null, 30, 0, 0, 20000),
        still(3, 'player', null, 50, 0, 0, 20000),
        still(4, 'player', null, 53, 0, 0, 20000),
        still(5, 'player', null, 80, 0, 0, 20000),
      ],
      events: [
        ev(500, 'SWING_DAMAGE', 1, 100, 1),
        ev(1000, 'SPELL_CAST_SUCCESS', 1000, 100, 0),
        ev(2000, 'SWING_DAMAGE', 1, 100, 2),
        ev(3000, 'SWING_MISSED', 1, 100, 2),
        ev(10000, 'SPELL_CAST_SUCCESS', 1100, 100, 0),
        ev(10600, 'SPELL_DAMAGE', 1100, 100, 3),
        ev(10600, 'SPELL_DAMAGE', 1100, 100, 4),
      ],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { mech: 0, start: 1000, tanks: [{ t: 1000, actor: 1 }, { t: 2000, actor: 2 }] },
        { mech: 1, start: 10000, dst: 3 },
      ],
    },
  },
  {
    name: 'found objects: waves, snapping to spots, a guard that keeps them inactive, the longest wait',
    fn: 'replay',
    input: {
      mechanics: [
        {
          id: 'f',
          trigger: { type: 'found', spells: [600], npcs: [31], spots: [[10, 0], [0, 10]], snap: 3, waves: { spells: [650], delay_ms: 1000 }, max_ms: 5000, guard: { npcs: [33], radius: 10 } },
          place: { type: 'origin' },
        },
      ],
      tracks: [
        still(1, 'player', null, 11, 1, 0, 60000),
        still(2, 'player', null, 0, 11, 0, 60000),
        { actor: 41, kind: 'npc', npcId: 33, specId: null, maxHp: 1, t: [0, 25000], x: [12, 12], y: [0, 0], facing: [0, 0], hp: [100, 0], map: [1, 1] },
        { actor: 40, kind: 'npc', npcId: 31, specId: null, maxHp: 1, t: [50000, 52000], x: [50, 50], y: [50, 50], facing: [0, 0], hp: [100, 100], map: [1, 1] },
      ],
      events: [ev(8000, 'SPELL_AURA_APPLIED', 600, 0, 2), ev(20000, 'SPELL_CAST_SUCCESS', 650, 9, 0), ev(30000, 'SPELL_AURA_APPLIED', 600, 0, 1)],
      phaseStarts: [40000],
    },
    expect: {
      instances: [
        { start: 3000, end: 8000, n: 0, origin: { x: 0, y: 10, map: 1 }, endedBy: 'pickup', by: 2, inactiveUntil: '$absent' },
        { start: 21000, end: 30000, n: 1, origin: { x: 10, y: 0, map: 1 }, endedBy: 'pickup', by: 1, inactiveUntil: 25000 },
        { start: 45000, end: 50000, n: 2, origin: { x: 50, y: 50, map: 1 }, endedBy: 'hatch', by: 40 },
      ],
    },
  },
  {
    name: 'stacks, the caster of an aura, areas after an area whose rule held, and what a soak counted',
    fn: 'replay',
    input: {
      mechanics: [
        { id: 'st', trigger: { type: 'aura', spells: [500] }, place: { type: 'target' }, shape: { type: 'stacks' } },
        { id: 'cc', trigger: { type: 'aura', spells: [510], caster_casts: [511] }, place: { type: 'target' }, shape: { type: 'mark' } },
        {
          id: 'sk',
          trigger: { type: 'cast', spells: [520] },
          place: { type: 'target' },
          shape: { type: 'circle', radius: 5 },
          life: { type: 'duration', ms: 1000 },
          rules: [{ who: 'players', min: 2 }],
          count: { applied_aura: 530, damage_spells: [531], exclude_auras: [532] },
        },
        { id: 'pool', trigger: { type: 'after', mechanic: 'sk' }, place: { type: 'origin' }, shape: { type: 'circle', radius: 4 }, life: { type: 'duration', ms: 2000 } },
      ],
      tracks: [still(1, 'player', null, 0, 0, 0, 20000), still(2, 'player', null, 3, 0, 0, 20000), still(3, 'player', null, 50, 0, 0, 20000)],
      events: [
        ev(900, 'SPELL_CAST_SUCCESS', 511, 9, 0),
        ev(1000, 'SPELL_AURA_APPLIED', 500, 8, 1),
        ev(1000, 'SPELL_AURA_APPLIED', 510, 8, 2),
        ev(2000, 'SPELL_AURA_APPLIED_DOSE', 500, 8, 1, { stacks: 3 }),
        ev(2000, 'SPELL_AURA_APPLIED_DOSE', 500, 8, 1),
        ev(3000, 'SPELL_AURA_REMOVED_DOSE', 500, 8, 1),
        ev(3000, 'SPELL_CAST_SUCCESS', 511, 9, 0),
        ev(3000, 'SPELL_AURA_REMOVED', 510, 8, 2),
        ev(4000, 'SPELL_AURA_REMOVED', 500, 8, 1),
        ev(5000, 'SPELL_AURA_APPLIED', 510, 8, 3),
        ev(5000, 'SPELL_AURA_APPLIED', 532, 0, 2),
        ev(6000, 'SPELL_CAST_SUCCESS', 520, 9, 1),
        ev(6500, 'SPELL_AURA_REMOVED', 532, 0, 2),
        ev(7050, 'SPELL_DAMAGE', 531, 9, 1, { amount: 100, absorbed: 50 }),
        ev(7060, 'SPELL_DAMAGE', 531, 9, 2, { amount: 10, rawAmount: 400 }),
        ev(7070, 'SPELL_DAMAGE', 531, 9, 1, { amount: 200 }),
        ev(7100, 'SPELL_AURA_APPLIED', 530, 9, 1),
        ev(7200, 'SPELL_AURA_APPLIED', 530, 9, 2),
        ev(9000, 'SPELL_AURA_APPLIED', 532, 0, 3),
        ev(10000, 'SPELL_CAST_SUCCESS', 520, 9, 3),
      ],
      phaseStarts: [],
    },
    expect: {
      instances: [
        { mech: 0, src: 8, dst: 1, start: 1000, end: 4000, stacks: [{ t: 1000, n: 1 }, { t: 2000, n: 4 }, { t: 3000, n: 3 }] },
        { mech: 1, src: 9, dst: 2, start: 1000, end: 3000 },
        { mech: 1, src: 8, dst: 3, start: 5000 },
        { mech: 2, dst: 1, start: 6000, settled: 2, settledDamage: 200, blocked: [{ actor: 2, from: 5000, to: 6500 }] },
        { mech: 3, src: 9, dst: 1, start: 7000, end: 9000, origin: { x: 0, y: 0, map: 1 } },
        { mech: 2, dst: 3, start: 10000, settled: 0, settledDamage: '$absent', blocked: [{ actor: 3, from: 9000, to: 9007199254740991 }] },
      ],
    },
  },
];

writeFileSync(new URL('./cases.json', import.meta.url), JSON.stringify(cases, null, 1) + '\n');
