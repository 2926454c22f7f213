import { describe, expect, it } from 'vitest';
import type { Instance, Mechanic, ReplayTrack, UnitState } from '../src/replay/geometry';
import { drawOrder, iconSources, kicksBySource, lastShield, nameShown, pickedUpAt, unitVisible, vitalText, type UnitFilter } from '../src/replay/draw/scene';
import { footprintSpots } from '../src/replay/draw/shapes';

const mech = (over: Partial<Mechanic> = {}): Mechanic => ({ id: 'm', ...over });
const inst = (over: Partial<Instance>): Instance => ({ mech: mech(), start: 0, end: 1000, ...over });
const unit = (actor: number, kind: string, over: Partial<ReplayTrack> = {}): ReplayTrack => ({ actor, name: `u${actor}`, kind, maxHp: 1, t: [], x: [], y: [], hp: [], ...over });
const alive: UnitState = { x: 0, y: 0, facing: null, hp: 100, map: 1, dead: false };
const dead: UnitState = { ...alive, hp: 0, dead: true };

describe('facts gathered from the mechanics', () => {
  it('counts only interrupted casts of kick mechanics, per source, ascending', () => {
    const kick = mech({ kicks: true });
    const got = kicksBySource([
      inst({ mech: kick, src: 7, kick: { t: 900, result: 'interrupted' } }),
      inst({ mech: kick, src: 7, kick: { t: 300, result: 'interrupted' } }),
      inst({ mech: kick, src: 8, kick: { t: 500, result: 'completed' } }),
      inst({ mech: mech(), src: 9, kick: { t: 100, result: 'interrupted' } }),
      inst({ mech: kick, src: null, kick: { t: 100, result: 'interrupted' } }),
    ]);
    expect([...got]).toEqual([[7, [300, 900]]]);
  });

  it('takes icon units and the earliest pickup of a source', () => {
    const unitIcon = mech({ trigger: { type: 'unit' }, shape: { type: 'icon' } });
    const unitCircle = mech({ trigger: { type: 'unit' }, shape: { type: 'circle' } });
    const list = [
      inst({ mech: unitIcon, src: 1, end: 4000, endedBy: 'pickup' }),
      inst({ mech: unitCircle, src: 1, end: 2500, endedBy: 'pickup' }),
      inst({ mech: unitCircle, src: 2, end: 3000, endedBy: 'expire' }),
      inst({ mech: mech({ shape: { type: 'icon' } }), src: 3 }),
    ];
    expect([...iconSources(list)]).toEqual([1]);
    expect([...pickedUpAt(list)]).toEqual([[1, 2500]]);
  });
});

describe('which units are drawn', () => {
  const base = (over: Partial<UnitFilter> = {}): UnitFilter => ({
    settings: { npcs: 'all', hideDeadAdds: true },
    roles: new Map([[50, 'hide']]),
    bosses: new Set([10]),
    iconSources: new Set([12]),
    pickedUpAt: new Map([[13, 1000]]),
    ...over,
  });
  const boss = unit(10, 'npc');
  const add = unit(11, 'npc');
  it.each([
    ['a player, even dead and with no NPCs shown', unit(1, 'player'), dead, 0, base({ settings: { npcs: 'none', hideDeadAdds: true } }), true],
    ['an NPC of a hidden role', unit(14, 'npc', { npcId: 50 }), alive, 0, base(), false],
    ['an NPC drawn as an icon', unit(12, 'npc'), alive, 0, base(), false],
    ['an NPC before its pickup', unit(13, 'npc'), alive, 1000, base(), true],
    ['an NPC after its pickup', unit(13, 'npc'), alive, 1001, base(), false],
    ['an add with bosses only', add, alive, 0, base({ settings: { npcs: 'bosses', hideDeadAdds: true } }), false],
    ['a boss with bosses only', boss, alive, 0, base({ settings: { npcs: 'bosses', hideDeadAdds: true } }), true],
    ['a dead add, dead adds hidden', add, dead, 0, base(), false],
    ['a dead add, dead adds shown', add, dead, 0, base({ settings: { npcs: 'all', hideDeadAdds: false } }), true],
    ['a dead boss, dead adds hidden', boss, dead, 0, base(), true],
  ])('%s', (_, track, st, t, filter, want) => {
    expect(unitVisible(filter, track, st, t)).toBe(want);
  });

  it('orders bosses, other NPCs, players; the selected unit last of its rank', () => {
    const tracks = [unit(1, 'player'), unit(2, 'player'), unit(11, 'npc'), unit(10, 'npc'), unit(3, 'player')];
    const order = drawOrder(tracks, (a) => a !== 3, new Set([10]), 1);
    expect(order.map((x) => x.actor)).toEqual([10, 11, 2, 1]);
  });
});

describe('values and names over units', () => {
  it('takes the last shield sample at or before t', () => {
    const track = unit(10, 'npc', { shield: [{ t: 100, v: 5, cap: 10 }, { t: 200, v: 0, cap: 10 }] });
    expect([lastShield(track, 50), lastShield(track, 150), lastShield(track, 200)]).toEqual([null, { t: 100, v: 5, cap: 10 }, { t: 200, v: 0, cap: 10 }]);
  });

  it.each([
    ['pct', '43 %'],
    ['abs', '12k'],
    ['both', '43 % · 12k'],
  ] as const)('writes a vital value as %s', (values, want) => {
    expect(vitalText(values, 42.6, 12000, (n) => `${n / 1000}k`)).toBe(want);
  });

  const who = { player: false, deadPlayer: false, angel: false, selected: false, hovered: false };
  it.each([
    ['off', who, false],
    ['off', { ...who, player: true, deadPlayer: true }, true],
    ['off', { ...who, player: true, angel: true }, true],
    ['off', { ...who, hovered: true }, true],
    ['selected', { ...who, selected: true }, true],
    ['selected', { ...who, player: true }, false],
    ['players', { ...who, player: true }, true],
    ['players', { ...who, selected: true }, true],
    ['players', who, false],
    ['all', who, true],
  ] as const)('names %s: %o', (names, u, want) => {
    expect(nameShown(names, u)).toBe(want);
  });
});

describe('footprints', () => {
  it('steps every spacing pixels, alternating sides, carrying the rest over corners', () => {
    const spots = footprintSpots([[0, 0], [25, 0], [25, 15]], 10, 100);
    // along x at 10 and 20 (left, right of the way), then 5 px after the corner and at its end
    expect(spots.map((s) => [Math.round(s.x * 10) / 10, Math.round(s.y * 10) / 10])).toEqual([
      [10, -2.2],
      [20, 2.2],
      [27.2, 5],
      [22.8, 15],
    ]);
  });

  it('leaves none over a step longer than the break and starts afresh after it', () => {
    const spots = footprintSpots([[0, 0], [8, 0], [208, 0], [220, 0]], 10, 50);
    expect(spots.map((s) => Math.round(s.x))).toEqual([218]);
  });

  it('bands old to new over the path, at most four', () => {
    const pts: [number, number][] = Array.from({ length: 9 }, (_, i) => [i * 10, 0]);
    const bands = footprintSpots(pts, 10, 100).map((s) => s.band);
    expect(bands).toEqual([0, 1, 1, 2, 2, 3, 3, 3]);
  });

  it('gives nothing for fewer than two points', () => {
    expect(footprintSpots([[1, 1]], 10, 100)).toEqual([]);
  });
});
