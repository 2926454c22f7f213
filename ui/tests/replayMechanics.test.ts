// Mechanic geometry of the replay map, its rule texts, the label layout and the
// selection card's mechanic rows and interrupt table.
import { describe, expect, it } from 'vitest';
import {
  circleVerdict,
  instanceFade,
  mechanicRadiusAt,
  mechanicSpotAt,
  rectStrips,
  soakAt,
  type Instance,
  type Mechanic,
  type ReplayTrack,
} from '../src/replay/geometry';
import { layoutLabels, type LabelAsk } from '../src/replay/labels';
import { kickRowsAt, unitMechanicsAt } from '../src/replay/selection';

function unit(actor: number, x: number, y = 0, over: Partial<ReplayTrack> = {}): ReplayTrack {
  return { actor, name: `U${actor}-Realm`, kind: 'player', class: 'Mage', maxHp: 100, t: [0, 10_000], x: [x, x], y: [y, y], hp: [100, 100], map: [5, 5], facing: [0, 0], ...over };
}
const mech = (over: Partial<Mechanic> = {}): Mechanic => ({ id: 'm', label: 'M', place: { type: 'source' }, trigger: { type: 'hit' }, life: { type: 'duration' }, ...over });
const inst = (m: Mechanic, over: Partial<Instance> = {}): Instance => ({ mech: m, src: 1, dst: 2, start: 1000, end: 5000, ...over });

describe('circle radius over time', () => {
  const grow = mech({ shape: { type: 'circle', radius: 10, grow: { start_radius: 2, delay_ms: 500, grow_ms: 1000, hold_ms: 1000, shrink_ms: 1000 } } });
  it.each([
    ['before the delay: none', 1400, null],
    ['half grown', 2000, 6],
    ['held at full', 3000, 10],
    ['half shrunk', 4000, 6],
    ['after shrinking: none', 4600, null],
  ])('%s', (_w, t, want) => {
    const r = mechanicRadiusAt(inst(grow), t);
    if (want === null) expect(r).toBeNull();
    else expect(r).toBeCloseTo(want);
  });
  it('takes the radius of the instance ordinal, the last one beyond the list', () => {
    const m = mech({ shape: { type: 'circle', radius: 3, radii: [4, 6, 8] } });
    expect([0, 1, 2, 7].map((n) => mechanicRadiusAt(inst(m, { n }), 2000))).toEqual([4, 6, 8, 8]);
  });
});

describe('rectangle strips', () => {
  it('splits the width into tiles and delays the outer ones by the stagger', () => {
    const m = mech({ shape: { type: 'rect', width: 9, depth: 10, tiles: 3, stagger: 2, ahead: 5 } });
    const strips = rectStrips(inst(m), 1000, 1);
    expect(strips.map((s) => [s.c, s.from, s.to])).toEqual([
      [-3, 2, 12],
      [0, 0, 10],
      [3, 4, 14],
    ]);
  });
  it('grows from ahead at its speed, with a trail behind the front, and is empty before the front passes ahead', () => {
    const m = mech({ shape: { type: 'rect', width: 4, depth: 30, grow: 10, trail: 5 } });
    expect(rectStrips(inst(m), 1000, 1)).toEqual([]);
    expect(rectStrips(inst(m), 2000, 1)).toEqual([{ c: 0, w: 4, from: 5, to: 10 }]);
    expect(rectStrips(inst(m), 9000, 1)[0].to).toBe(30);
  });
  it('moves the strips by the side offset towards the given side', () => {
    const m = mech({ shape: { type: 'rect', width: 4, depth: 10, side_offset: 6 } });
    expect(rectStrips(inst(m), 1000, -1)[0].c).toBe(-6);
    expect(rectStrips(inst(m), 1000, 1)[0].c).toBe(6);
  });
});

describe('fading', () => {
  const m = mech();
  it.each([
    ['rising over the first 250 ms', 1125, 0.5],
    ['full in the middle', 3000, 1],
    ['down to 0.15 at the end', 5000, 0.15],
  ])('%s', (_w, t, want) => {
    expect(instanceFade(inst(m), t)).toBeCloseTo(want);
  });
  it('is full for fight-long mechanics and faint before the instance becomes active', () => {
    expect(instanceFade(inst(mech({ life: { type: 'fight' } })), 1000)).toBe(1);
    expect(instanceFade(inst(m, { inactiveUntil: 4000 }), 3000)).toBeCloseTo(0.4);
  });
});

describe('mechanic spot', () => {
  const tracks = new Map([
    [1, unit(1, 0, 0, { t: [0, 2000], x: [0, 20], y: [0, 0], facing: [1, 1] })],
    [2, unit(2, 0, 10)],
  ]);
  it('orbits its origin about the centre at the given degrees per second', () => {
    const m = mech({ motion: { type: 'orbit', center: [0, 0], dps: 90 } });
    const s = mechanicSpotAt(inst(m, { origin: { x: 10, y: 0, map: 5 } }), tracks, 2000)!;
    expect([s.x, s.y]).toEqual([expect.closeTo(0, 6), expect.closeTo(-10, 6)]);
  });
  it('stays where its anchor stood at the start when static, follows it otherwise', () => {
    expect(mechanicSpotAt(inst(mech({ motion: { type: 'static' } })), tracks, 1500)!.x).toBeCloseTo(10);
    expect(mechanicSpotAt(inst(mech()), tracks, 1500)!.x).toBeCloseTo(15);
  });
  it('aims at the current tank when one stands on the same map, else keeps the unit facing', () => {
    expect(mechanicSpotAt(inst(mech(), { tanks: [{ t: 0, actor: 2 }] }), tracks, 0)!.facing).toBeCloseTo(Math.PI / 2);
    expect(mechanicSpotAt(inst(mech(), { tanks: [{ t: 0, actor: 9 }] }), tracks, 0)!.facing).toBe(1);
  });
  it('interpolates a computed path and takes the facing of its point', () => {
    const path = { t: [1000, 2000], x: [0, 10], y: [0, 0], facing: [0.5, 2], map: 5 };
    expect(mechanicSpotAt(inst(mech(), { path }), tracks, 1500)).toEqual({ x: 5, y: 0, map: 5, facing: 0.5 });
  });
  it('has none for listed points', () => {
    expect(mechanicSpotAt(inst(mech({ place: { type: 'points', points: [[1, 1]] } })), tracks, 1500)).toBeNull();
  });
});

describe('circle rule texts', () => {
  const spot = { x: 0, y: 0, map: 5 };
  const three = [unit(1, 0), unit(2, 1), unit(3, 2)];
  const boss = unit(9, 1, 0, { kind: 'npc', npcId: 777, name: 'Grimjaw-Boss' });
  it.each([
    ['fewer than the minimum', { who: 'players', min: 4 }, 'players 3/4'],
    ['above the maximum, no minimum', { who: 'players', max: 2 }, 'players 3 (max 2)'],
    ['outside a range', { who: 'other_players', min: 3, max: 5 }, 'others 2/3-5'],
    ['an enemy rule named by its first NPC', { who: 'enemies', npc_ids: [777], min: 2 }, 'Grimjaw 1/2'],
  ])('%s', (_w, rule, text) => {
    const word = (w: string) => ({ players: 'players', other_players: 'others', enemies: 'enemies' })[w] ?? w;
    const v = circleVerdict(inst(mech({ rules: [rule] as Mechanic['rules'] })), [...three, boss], 1000, spot, 5, { word })!;
    expect(v.ok).toBe(false);
    expect(v.text).toBe(text);
  });
  it('lists a player hit once before by a once-per-player circle with 2/1', () => {
    const m = mech({ rules: [{ who: 'players', per_unit: 1 }] });
    const landed = new Map([['m', [{ actor: 2, t: 200 }]]]);
    const v = circleVerdict(inst(m), three, 1500, spot, 5, { landed })!;
    expect(v).toEqual({ ok: false, counts: [2], text: 'U2 2/1' });
    // its own landing does not count against it
    const own = new Map([['m', [{ actor: 2, t: 1000 }]]]);
    expect(circleVerdict(inst(m), three, 1500, spot, 5, { landed: own })!.ok).toBe(true);
  });
  it('counts a unit standing in two circles of the same mechanic twice', () => {
    const m = mech({ rules: [{ who: 'players', per_unit: 1 }], shape: { type: 'circle', radius: 5 } });
    const a = inst(m, { origin: { x: 0, y: 0, map: 5 } });
    const b = inst(m, { origin: { x: 2, y: 0, map: 5 } });
    const v = circleVerdict(a, three, 1500, spot, 5, { active: [a, b] })!;
    expect(v.ok).toBe(false);
    expect(v.text).toBe('U1 2/1 · U2 2/1 · U3 2/1');
  });
  it('counts live soakers without the blocked ones', () => {
    const m = mech({ count: {} });
    const s = soakAt(inst(m, { blocked: [{ actor: 3, from: 0, to: 2000 }, { actor: 1, from: 3000, to: 4000 }] }), [...three, unit(4, 30)], 1500, spot, 5);
    expect(s).toEqual({ count: 2, blocked: [3] });
  });
});

describe('label layout', () => {
  const ask = (key: string, x: number, y: number, priority = 50, fixed = false): LabelAsk => ({ key, text: key, x, y, color: '#fff', priority, fixed });
  const width = () => 40;
  it('moves a label that would cover another to the first free offset', () => {
    const placed = layoutLabels([ask('a', 100, 100, 60), ask('b', 100, 100)], width, 18, new Map());
    expect(placed.map((p) => [p.ask.key, p.x, p.y])).toEqual([
      ['a', 100, 100],
      ['b', 100, 80],
    ]);
  });
  it('keeps last frame offsets, so labels do not jump', () => {
    const previous = new Map<string, [number, number]>([['b', [0, 20]]]);
    const placed = layoutLabels([ask('a', 100, 100, 60), ask('b', 100, 100)], width, 18, previous);
    expect(placed.find((p) => p.ask.key === 'b')!.y).toBe(120);
    expect(previous.get('b')).toEqual([0, 20]);
  });
  it('drops a label that collides everywhere unless it is a failure text; fixed labels stay put', () => {
    const wall = { x0: 0, y0: 0, x1: 400, y1: 400 };
    const placed = layoutLabels([ask('name', 100, 100, 20, true), ask('label', 100, 100), ask('fail', 100, 100, 100)], width, 18, new Map(), [wall]);
    expect(placed.map((p) => [p.ask.key, p.x, p.y])).toEqual([
      ['name', 100, 100],
      ['fail', 100, 100],
    ]);
  });
});

describe('selection card rows', () => {
  const aura = mech({ id: 'dot', trigger: { type: 'aura' }, life: { type: 'aura' } });
  const hit = mech({ id: 'hit' });
  const kick = mech({ id: 'bolt', kicks: true, trigger: { type: 'cast_start' } });
  it('lists auras on the unit with time left, other mechanics by source or destination, grouped', () => {
    const list = [
      inst(aura, { src: 9, dst: 1, start: 0, end: 10_000, stacks: [{ t: 0, n: 3 }] }),
      inst(aura, { src: 1, dst: 2, start: 0, end: 10_000 }),
      inst(hit, { src: 1, dst: 4, start: 500, end: 3000, avoidFail: true }),
      inst(hit, { src: 5, dst: 1, start: 600, end: 4000 }),
      inst(mech({ id: 'u', trigger: { type: 'unit' } }), { src: 1, start: 0, end: 9000 }),
    ];
    const rows = unitMechanicsAt(list, 1, 2500);
    expect(rows.map((r) => [r.mech.id, r.stacks, r.avoidFail, r.inst.end])).toEqual([
      ['dot', 3, false, 10_000],
      ['hit', 2, true, 4000],
    ]);
    expect(rows[0].aura).toEqual({ left: 7.5, total: 10, since: 2.5 });
    expect(rows[1].aura).toBeNull();
  });
  it('gives the unit casts newest first, at most eight, decided only once the kick is due', () => {
    const list: Instance[] = [];
    for (let k = 0; k < 10; k++) list.push(inst(kick, { src: 7, start: k * 1000, end: k * 1000 + 800, kick: { t: k * 1000 + 500, result: k % 2 ? 'interrupted' : 'completed', by: 3 } }));
    list.push(inst(kick, { src: 8, start: 100, end: 900 }));
    const rows = kickRowsAt(list, 7, 9200);
    expect(rows.map((r) => [r.start, r.state, r.by])).toEqual([
      [9000, 'casting', null],
      [8000, 'completed', null],
      [7000, 'interrupted', 3],
      [6000, 'completed', null],
      [5000, 'interrupted', 3],
      [4000, 'completed', null],
      [3000, 'interrupted', 3],
      [2000, 'completed', null],
    ]);
  });
});
