import { describe, expect, it } from 'vitest';
import { deathsPerPlayer, diedPercent, pullAt, survivalColor, survivalRows, topCauses, type CombinedDeath } from '../src/lib/analysis/multi';

const pulls = [
  { id: 'a', offset: 0, dur: 100, players: ['Ayla', 'Brin', 'Cato'] },
  { id: 'b', offset: 100, dur: 200, players: ['Ayla', 'Brin'] },
];
const d = (o: Partial<CombinedDeath>): CombinedDeath => ({ pull: 0, t: 10, player: 'Ayla', spell_id: 5, ...o });
const saved = { spell_id: 45181, survived: true };

describe('combined time axis', () => {
  it.each([
    [0, 0, 0],
    [99.5, 0, 99.5],
    [100, 1, 0],
    [250, 1, 150],
    [400, 1, 300],
  ])('combined %s s lies in pull %s at %s s', (t, index, at) => {
    expect(pullAt(pulls, t)).toEqual({ index, t: at });
  });
  it('has no pull without pulls', () => expect(pullAt([], 5)).toBeNull());
});

describe('deaths over several pulls', () => {
  const deaths = [
    d({ pull: 0, t: 20, player: 'Brin', spell_id: 9 }),
    d({ pull: 0, t: 40, player: 'Ayla', spell_id: 5 }),
    d({ pull: 1, t: 30, player: 'Ayla', spell_id: 5 }),
    d({ pull: 1, t: 5, player: 'Brin', spell_id: 3, cheat: saved }),
    d({ pull: 1, t: 60, player: 'Brin', spell_id: 3 }),
  ];
  it('ranks causes by count then the smaller id, saves left out', () => {
    expect(topCauses(deaths)).toEqual([
      { spellId: 5, n: 2, share: 50 },
      { spellId: 3, n: 1, share: 25 },
      { spellId: 9, n: 1, share: 25 },
    ]);
  });
  it('counts deaths, pulls, first deaths and the mean time per player', () => {
    expect(deathsPerPlayer(deaths)).toEqual([
      { player: 'Ayla', deaths: 2, pullsWithDeath: 2, firsts: 1, avgSecs: 35, topCause: { spellId: 5, n: 2 } },
      { player: 'Brin', deaths: 2, pullsWithDeath: 2, firsts: 1, avgSecs: 40, topCause: { spellId: 3, n: 1 } },
    ]);
  });
  it('fills the survival grid: died, survived, absent; average over the pulls present', () => {
    const rows = survivalRows(pulls, [...deaths, d({ pull: 1, t: 200, player: 'Ayla', spell_id: 5 })]);
    const byName = Object.fromEntries(rows.map((r) => [r.player, r]));
    expect(byName.Cato.cells.map((c) => c.kind)).toEqual(['survived', 'absent']);
    expect(byName.Cato.avg).toBe(1);
    const ayla = byName.Ayla;
    expect(ayla.cells.map((c) => (c.kind === 'died' ? [c.frac, c.n, c.first] : c.kind))).toEqual([
      [0.4, 1, false],
      [0.15, 2, true],
    ]);
    expect([ayla.avg, ayla.deaths]).toEqual([0.275, 3]);
    // Sorted by average ascending: Brin lived 20 % and 30 % (the save at 5 s does not count).
    expect(rows.map((r) => [r.player, r.avg])).toEqual([
      ['Brin', 0.25],
      ['Ayla', 0.275],
      ['Cato', 1],
    ]);
  });
  it('a death at the very end reads 99 %, and a pull without duration 0', () => {
    const [row] = survivalRows([{ dur: 100, players: [] }], [d({ t: 100 })]);
    expect(row.cells[0].kind === 'died' && diedPercent(row.cells[0].frac)).toBe(99);
    const [none] = survivalRows([{ dur: 0, players: [] }], [d({ t: 3 })]);
    expect(none.cells[0].kind === 'died' && none.cells[0].frac).toBe(0);
  });
  it.each([
    [0, 'rgba(226, 75, 74, 0.42)'],
    [0.5, 'rgba(255, 184, 77, 0.42)'],
    [1, 'rgba(0, 212, 122, 0.42)'],
  ])('colour at %s', (f, want) => expect(survivalColor(f)).toBe(want));
});

import { abilityRows, axisStart, castLanes, clampZoom, hasPrepull, shownCasts, tickStep } from '../src/lib/analysis/timeline';
import type { Cast } from '../src/lib/analysis/meters';

describe('cast timeline', () => {
  const c = (o: Partial<Cast>): Cast => ({ spell_id: 1, source: 'Ayla', ms: 0, ...o });
  it('shows casts from 15 s before the pull, each source, time and spell once', () => {
    const casts = [c({ ms: -16_000 }), c({ ms: -14_000 }), c({ ms: 500 }), c({ ms: 500 }), c({ ms: 500, spell_id: 2 }), c({ ms: 900, pet: true })];
    const withPre = shownCasts(casts, true);
    expect(withPre.map((x) => [x.ms, x.spell_id])).toEqual([
      [-14_000, 1],
      [500, 1],
      [500, 2],
    ]);
    expect(axisStart(withPre)).toBe(-14);
    expect(axisStart(shownCasts(casts, false))).toBe(0);
    expect([hasPrepull(casts), hasPrepull([c({ ms: -16_000 })])]).toEqual([true, false]);
  });
  it('groups lanes by role, then name, and ability rows by label', () => {
    const casts = [c({ source: 'Zed' }), c({ source: 'Abe' }), c({ source: 'Mia' }), c({ source: 'Bo' })];
    const lanes = castLanes(casts, { Zed: 'TANK', Mia: 'healer', Bo: 'tank' });
    expect(lanes.map((l) => [l.role, l.player])).toEqual([
      ['tank', 'Bo'],
      ['tank', 'Zed'],
      ['healer', 'Mia'],
      ['dps', 'Abe'],
    ]);
    const rows = abilityRows([c({ spell_id: 7 }), c({ spell_id: 8 }), c({ spell_id: 9 })], (id) => (id === 9 ? 'Seven' : id === 7 ? 'Seven' : 'Eight'));
    expect(rows.map((r) => [r.label, r.casts.length])).toEqual([
      ['Seven', 2],
      ['Eight', 1],
    ]);
  });
  it.each([
    [100, 1],
    [40, 2],
    [10, 10],
    [1, 120],
    [0.1, 300],
  ])('ticks at %s px/s step %s s', (pps, step) => expect(tickStep(pps)).toBe(step));
  it('zoom stays between 1 and 400', () => expect([clampZoom(640), clampZoom(0.2), clampZoom(40)]).toEqual([400, 1, 40]));
});

import { ctrlToggle, fightProgress, inNightOrder, oldestFirst, phaseSections, sameIds, type FightInfo } from '../src/lib/analysis/fights';

describe('choice of pulls', () => {
  it.each([
    ['adds a pull to the shown one', null, 'b', { choice: ['a', 'b'], open: null }],
    ['removes one of three', ['a', 'b', 'c'], 'c', { choice: ['a', 'b'], open: null }],
    ['the shown pull alone chosen: clearing opens nothing', null, 'a', { choice: null, open: null }],
    ['one left that is not shown opens it', ['a', 'b'], 'a', { choice: null, open: 'b' }],
    ['one left that is shown opens nothing', ['a', 'b'], 'b', { choice: null, open: null }],
  ])('ctrl-click: %s', (_n, choice, id, want) => {
    expect(ctrlToggle(choice as string[] | null, 'a', id)).toEqual(want);
  });
  it('compares choices in any order', () => {
    expect([sameIds(['a', 'b'], ['b', 'a']), sameIds(['a'], ['a', 'b'])]).toEqual([true, false]);
  });
  // The pull list holds a night newest first; the picker, the ids sent and so
  // the combined axis, the survival grid and the per-pull table run oldest first.
  it('lists the night oldest first, whatever order the session keeps', () => {
    const night = [{ id: 'p3', startedAt: 300 }, { id: 'p1', startedAt: 100 }, { id: 'p2', startedAt: 200 }];
    expect(oldestFirst(night).map((r) => r.id)).toEqual(['p1', 'p2', 'p3']);
    expect(night.map((r) => r.id)).toEqual(['p3', 'p1', 'p2']);
  });
  it.each([
    ['picked newest first', ['p3', 'p1'], ['p1', 'p3']],
    ['ctrl-clicked out of order', ['p2', 'p3', 'p1'], ['p1', 'p2', 'p3']],
    ['a pull the night does not number goes last', ['x', 'p2', 'p1'], ['p1', 'p2', 'x']],
  ])('sends a choice %s in the night order', (_w, ids, want) => {
    expect(inNightOrder(ids, new Map([['p1', 1], ['p2', 2], ['p3', 3]]))).toEqual(want);
  });
});

describe('fight order by phase', () => {
  const P1 = { name: 'Phase 1', start: 0 };
  const P2 = { name: 'Phase 2: Fire', start: 90 };
  const f = (id: string, o: Partial<FightInfo>): FightInfo => ({ id, kill: false, startedAt: Number(id.slice(1)), phases: [], ...o });
  it.each<[string, Partial<FightInfo>, number]>([
    ['a kill', { kill: true, pct: 40 }, 100],
    ['a wipe at 35 %', { pct: 35 }, 65],
    ['a wipe at 99.5 % still shows a sliver', { pct: 99.5 }, 2],
    ['no percent', {}, 0],
  ])('progress of %s', (_w, o, want) => expect(fightProgress(f('p1', o))).toBe(want));

  it('puts kills first, then more phases, then further progress, then earlier start, in sections', () => {
    const pulls = [
      f('p1', { pct: 80, phases: [P1] }),
      f('p2', { pct: 20, phases: [P1, P2] }),
      f('p3', { kill: true, phases: [P1, P2] }),
      f('p4', { pct: 10 }),
      f('p5', { pct: 50, phases: [P2, P1] }),
      f('p6', { pct: 60, serverPhase: 'Intermission' }),
      f('p7', { pct: 80, phases: [P1] }),
      f('p8', {}),
    ];
    const got = phaseSections(pulls, (x) => x).map((s) => [s.kind, s.label, s.items.map((x) => x.id)]);
    expect(got).toEqual([
      ['kills', null, ['p3']],
      ['phase', 'Phase 2: Fire', ['p2', 'p5']],
      ['phase', 'Phase 1', ['p1', 'p7']],
      ['none', null, ['p4']],
      ['phase', 'Intermission', ['p6']],
      ['none', null, ['p8']],
    ]);
  });
});
