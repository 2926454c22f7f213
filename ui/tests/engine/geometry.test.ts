// The replay's geometric building blocks on small tracks.
import { describe, expect, it } from 'vitest';
import { stateAt, radiusAt, covers, trackIndex } from '../../src/engine/mechanics/geometry.js';
import { chaseTracks } from '../../src/engine/mechanics/motion.js';
import { chooseSides } from '../../src/engine/mechanics/places.js';
import { readMechanic } from '../../src/engine/mechanics/schema.js';
import { makeInstance } from '../../src/engine/mechanics/instance.js';

const track = (actor: number, t: number[], x: number[], more: Record<string, unknown> = {}) => ({
  actor,
  kind: 'player',
  npcId: null,
  specId: null,
  maxHp: 1,
  t,
  x,
  y: t.map(() => 0),
  facing: t.map(() => 0),
  hp: t.map(() => 100),
  map: t.map(() => 1),
  ...more,
});

describe('unit state at a time', () => {
  const cases: [string, ReturnType<typeof track>, number, unknown][] = [
    ['a living unit seen 5,000 ms ago', track(1, [0], [4]), 5000, { x: 4 }],
    ['a living unit seen 5,001 ms ago has none', track(1, [0], [4]), 5001, null],
    ['a dead unit keeps its last place', track(1, [0], [4], { hp: [0] }), 60000, { x: 4, dead: true }],
    ['samples 3,000 ms apart are interpolated', track(1, [0, 3000], [0, 30]), 1500, { x: 15 }],
    ['samples 3,001 ms apart are not', track(1, [0, 3001], [0, 30]), 1500, { x: 0 }],
    ['no interpolation across maps', track(1, [0, 1000], [0, 10], { map: [1, 2] }), 500, { x: 0, map: 1 }],
    ['a turn under 90 degrees is interpolated', track(1, [0, 1000], [0, 0], { facing: [0, 1] }), 500, { facing: 0.5 }],
    ['a turn over 90 degrees keeps the earlier facing', track(1, [0, 1000], [0, 0], { facing: [0, 2] }), 500, { facing: 0 }],
    ['before the first sample there is none', track(1, [100], [0]), 50, null],
  ];
  for (const [name, tr, t, want] of cases) {
    it(name, () => {
      const s = stateAt(tr, t);
      if (want === null) expect(s).toBeNull();
      else expect(s).toMatchObject(want as object);
    });
  }
});

describe('areas', () => {
  it('a growing circle: none before its delay, full while held, gone after shrinking', () => {
    const m = readMechanic({
      trigger: { type: 'pull' },
      place: { type: 'origin' },
      shape: { type: 'circle', radius: 10, grow: { start_radius: 2, delay_ms: 500, grow_ms: 1000, hold_ms: 2000, shrink_ms: 500 } },
    });
    const inst = makeInstance(m, { start: 1000, end: 9000 });
    const at = (dt: number) => radiusAt(inst, 1000 + dt);
    expect([at(499), at(500), at(1000), at(1500), at(3500), at(3750), at(4000)]).toEqual([null, 2, 6, 10, 10, 6, null]);
  });

  it('a stripe with no side covers nothing, with a side it covers its half', () => {
    const m = readMechanic({
      trigger: { type: 'cast', spells: [1] },
      place: { type: 'source' },
      shape: { type: 'rect', width: 10, depth: 20, side_offset: 5 },
      side: { by: 'away' },
    });
    const units = trackIndex([track(1, [0], [0])]);
    const inst = makeInstance(m, { src: 1, start: 0, end: 1000 });
    const probe = (side: number, y: number) => covers({ ...inst, side }, units, 0, 0, y, 1, 0);
    expect([probe(0, 4), probe(1, 4), probe(1, -4), probe(-1, -4)]).toEqual([false, true, false, true]);
  });
});

describe('motion and placement', () => {
  it('a chaser that its target looks at stays put; one behind it closes in', () => {
    const m = readMechanic({
      trigger: { type: 'aura', spells: [1] },
      place: { type: 'source' },
      motion: { type: 'chase', speed: 10, freeze_angle: 45 },
      shape: { type: 'line' },
    });
    for (const [facing, moved] of [[Math.PI, false], [0, true]] as const) {
      const chaser = track(1, [0, 10000], [0, 0], { kind: 'npc' });
      const target = track(2, [0, 1000, 2000, 3000], [20, 20, 20, 20], { facing: [facing, facing, facing, facing] });
      const inst = makeInstance(m, { src: 1, dst: 2, start: 0, end: 1000 });
      const out = chaseTracks([chaser, target], [inst]);
      const lastX = inst.path.x[inst.path.x.length - 1];
      expect(lastX > 0).toBe(moved);
      expect(out[1]).toBe(target);
    }
  });

  it('melee split 3 to 2 across the boss gives no side; 4 to 1 gives one', () => {
    const m = readMechanic({
      trigger: { type: 'cast', spells: [1] },
      place: { type: 'source' },
      shape: { type: 'rect', width: 10, depth: 20 },
      side: { by: 'toward' },
    });
    const boss = track(9, [0], [0], { kind: 'npc', facing: [0] });
    const melee = (actor: number, y: number) => ({ ...track(actor, [0], [0]), y: [y], specId: 71 });
    for (const [ys, side] of [[[8, 8, 8, -8, -8], 0], [[8, 8, 8, 8, -8], 1]] as const) {
      const tracks = [boss, ...ys.map((y, i) => melee(i + 1, y))];
      const inst = makeInstance(m, { src: 9, start: 0, end: 1000 });
      chooseSides([inst], tracks, trackIndex(tracks));
      expect(inst.side).toBe(side);
    }
  });
});
