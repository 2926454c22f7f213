import { describe, expect, it } from 'vitest';
import { dedupeCasts, mostUsedMap, movementOf, replayLogEntries, type NpcCast, type ReplayData } from '../src/replay/data';
import { activeInstances, circleVerdict, fitBox, project, trackStateAt, type Instance, type ReplayMap, type ReplayTrack } from '../src/replay/geometry';
import { parseReplaySettings } from '../src/replay/settings';
import { replayTimeAt } from '../src/replay/sync';
import { raidDebuffsAt, vitalsAt, walkedAt } from '../src/replay/vitals';

function track(over: Partial<ReplayTrack> & { t: number[] }): ReplayTrack {
  const n = over.t.length;
  return {
    actor: 1,
    name: 'Ayla-Realm',
    kind: 'player',
    class: 'Priest',
    maxHp: 1000,
    x: Array(n).fill(0),
    y: Array(n).fill(0),
    hp: Array(n).fill(100),
    map: Array(n).fill(5),
    ...over,
  };
}

describe('track state at a time', () => {
  const tr = track({ t: [0, 1000, 4500, 20000], x: [0, 10, 10, 50], y: [0, 0, 0, 0], hp: [100, 100, 100, 0], facing: [0, Math.PI * (2 / 3), 0, 0] });
  it.each([
    ['before the first sample', -1, null],
    ['between two close samples: interpolated', 500, { x: 5 }],
    ['3.5 s gap: stays at the first', 2000, { x: 10 }],
    ['last sample over 5 s old: gone', 10000, null],
    ['dead: stays at the death spot', 99999, { x: 50, dead: true }],
  ])('%s', (_w, t, want) => {
    const s = trackStateAt(tr, t);
    if (want === null) expect(s).toBeNull();
    else expect(s).toMatchObject(want);
  });
  it('keeps the older facing across a 120 degree turn', () => {
    expect(trackStateAt(tr, 500)!.facing).toBe(0);
  });
  it('does not interpolate onto another map', () => {
    const two = track({ t: [0, 1000], x: [0, 10], map: [5, 6] });
    expect(trackStateAt(two, 500)!.x).toBe(0);
  });
});

describe('projection and fit box', () => {
  const map: ReplayMap = { id: 5, minX: 0, maxX: 100, minY: 0, maxY: 200, uiMin: [0.1, 0.2], uiMax: [0.9, 0.8], w: 1000, h: 500 };
  it('maps world y to screen x and world x to screen y', () => {
    expect(project(map, 100, 200)).toEqual([100, 100]);
    expect(project(map, 0, 0)).toEqual([900, 400]);
  });
  it('gives the whole map without player samples and a box of at least 40 yards otherwise', () => {
    expect(fitBox(map, [])).toEqual({ x0: 0, y0: 0, x1: 1000, y1: 500 });
    const b = fitBox(map, [track({ t: [0, 1, 2, 3, 4], x: [50, 50, 50, 50, 50], y: [100, 100, 100, 100, 100] })]);
    // one yard is 800/200 = 4 map pixels: 40 yards = 160, times 1.2
    expect(b.x1 - b.x0).toBeCloseTo(192);
    expect((b.x0 + b.x1) / 2).toBeCloseTo(500);
  });
});

describe('active instances', () => {
  const mk = (start: number, end: number) => ({ mech: { id: 'm' }, start, end }) as Instance;
  it('keeps instances covering t and stops at the first one starting later', () => {
    const list = [mk(0, 100), mk(50, 500), mk(200, 300), mk(600, 700)];
    expect(activeInstances(list, 250).map((i) => i.start)).toEqual([50, 200]);
    expect(activeInstances(list, 100).map((i) => i.start)).toEqual([0, 50]);
  });
});

describe('replay data helpers', () => {
  it('picks the map with the most samples, ignoring unknown maps', () => {
    expect(mostUsedMap([track({ t: [0, 1, 2, 3], map: [0, 0, 0, 7] }), track({ t: [0, 1], map: [8, 8] })])).toBe(8);
    expect(mostUsedMap([track({ t: [0], map: [0] })])).toBeNull();
  });
  it('keeps only the later-ending of two same-named channels 300 ms apart', () => {
    const c = (start: number, end: number, spell = 1): NpcCast => ({ actor: 9, spell, name: 'Storm', start, end, outcome: 'channel' });
    const out = dedupeCasts([c(0, 3000), c(300, 5000), { ...c(0, 100), outcome: 'success' }]);
    expect(out.map((x) => [x.start, x.outcome])).toEqual([
      [300, 'channel'],
      [0, 'success'],
    ]);
  });
  it('gives a blink one jump with its spell and no second movement jump; a dash a 4 s boost', () => {
    const tr = track({ t: [0, 400, 800], x: [0, 12, 12], y: [0, 0, 0] });
    const { jumps, boosts } = movementOf([tr], [
      { t: 0, type: 'SPELL_CAST_SUCCESS', src: 1, spell: 1953 },
      { t: 100, type: 'SPELL_CAST_SUCCESS', src: 1, spell: 1850 },
    ]);
    expect(jumps).toEqual([{ actor: 1, t: 0, spell: 1953, from: [0, 0], to: [12, 0], map: 5 }]);
    expect(boosts).toEqual([{ actor: 1, spell: 1850, start: 100, end: 4100 }]);
  });
  it('lists deaths, mechanics and boss channels in time order without hidden mechanics', () => {
    const p = track({ t: [0, 1000, 2000, 3000], hp: [100, 0, 0, 50] });
    const boss = track({ actor: 9, kind: 'npc', npcId: 77, maxHp: 1e6, t: [0], name: 'Boss' });
    const mech = { id: 'bomb', label: 'Bomb', color: '#ff0000', place: { type: 'target' }, trigger: { type: 'aura' }, shape: { type: 'circle', radius: 5 } };
    const hidden = { ...mech, id: 'hide' };
    const data = {
      tracks: [p, boss],
      instances: [
        { mech, src: 9, dst: 1, start: 500, end: 900 },
        { mech: hidden, src: 9, dst: 1, start: 600, end: 900 },
      ],
      casts: [{ actor: 9, spell: 5, name: '', start: 1500, end: 2500, outcome: 'channel' }],
      roles: new Map(),
    } as unknown as ReplayData;
    const out = replayLogEntries(data, ['hide'], (m) => m.label ?? '');
    expect(out.map((e) => [e.t, e.kind, e.who, e.what])).toEqual([
      [500, 'mechanic', 1, 'Bomb'],
      [1000, 'death', 1, ''],
      [1500, 'cast', 9, '#5'],
    ]);
  });
});

describe('vitals', () => {
  it.each([
    ['before the first sample', 0, { gone: true }],
    ['alive', 1000, { hp: 60, dead: false }],
    ['dead', 2000, { dead: true, hp: 0 }],
    ['spirit of redemption', 3000, { angel: true, dead: false }],
  ])('%s', (_w, t, want) => {
    const tr = track({ t: [1000, 2000, 3000], hp: [60.4, 0, 0], angel: [[2500, 4000]] });
    expect(vitalsAt(tr, t - (t === 0 ? 1 : 0))).toMatchObject(want);
  });
});

describe('settings and sync', () => {
  it.each([
    ['unreadable JSON gives the defaults', '{', { names: 'selected', trailS: 4 }],
    ['a non-object gives the defaults', '[1]', { names: 'selected' }],
    ['nested records are overlaid key by key', '{"vitals":{"hp":false},"trailS":9}', { trailS: 9, vitals: { for: 'all', hp: false, shield: true, values: 'pct' } }],
  ])('%s', (_w, text, want) => {
    expect(parseReplaySettings(text)).toMatchObject(want);
  });
  it('holds the time while paused and advances with the local clock while playing', () => {
    expect(replayTimeAt({ recordingId: 'a', time: 5000, playing: false }, 100, 900)).toBe(5000);
    expect(replayTimeAt({ recordingId: 'a', time: 5000, playing: true }, 100, 900)).toBe(5800);
  });
});

describe('distance walked', () => {
  it('counts close pairs, the open pair in part, and ignores a teleport 4 s apart', () => {
    const tr = track({ t: [0, 1000, 5000, 6000], x: [0, 3, 100, 104], y: [0, 4, 0, 0] });
    expect(walkedAt(tr, 1000)).toBeCloseTo(5);
    expect(walkedAt(tr, 500)).toBeCloseTo(2.5);
    expect(walkedAt(tr, 6000)).toBeCloseTo(9);
  });
});

describe('raid debuffs', () => {
  it('groups raid-shaped instances by mechanic with the largest stacks and time left', () => {
    const raid = { id: 'r', shape: { type: 'raid' } };
    const list = [
      { mech: raid, dst: 1, start: 0, end: 5000, stacks: [{ t: 0, n: 2 }] },
      { mech: raid, dst: 2, start: 0, end: 8000 },
      { mech: { id: 'c', shape: { type: 'circle' } }, dst: 3, start: 0, end: 9000 },
      { mech: raid, dst: 3, start: 0, end: 1000 },
    ] as Instance[];
    const [g, ...rest] = raidDebuffsAt(list, 1000);
    expect(rest).toEqual([]);
    expect([g.stacks, g.left, g.players, [...g.per]]).toEqual([2, 7000, 2, [[1, 2], [2, 1]]]);
  });
});

describe('circle rules', () => {
  const at = (actor: number, x: number, kind = 'player') => track({ actor, kind, t: [0], x: [x], y: [0] });
  const inst = (rules: unknown[]) => ({ mech: { id: 's', rules, place: { type: 'source' } }, src: 1, start: 0, end: 1 }) as unknown as Instance;
  const spot = { x: 0, y: 0, map: 5 };
  it.each([
    ['two players inside a rule of at least 3 fail', [{ who: 'players', min: 3 }], false, [2]],
    ['the anchor is not one of the other players', [{ who: 'other_players', max: 0 }], false, [1]],
    ['an enemy inside a rule of no enemies fails', [{ who: 'enemies', max: 0 }], false, [1]],
    ['at most two players holds with two', [{ who: 'players', max: 2 }], true, [2]],
  ])('%s', (_w, rules, ok, counts) => {
    const tracks = [at(1, 0), at(2, 3), at(3, 20), at(9, 1, 'npc')];
    expect(circleVerdict(inst(rules), tracks, 0, spot, 5)).toMatchObject({ ok, counts });
  });
  it('gives no verdict without rules', () => {
    expect(circleVerdict(inst([]), [], 0, spot, 5)).toBeNull();
  });
});
