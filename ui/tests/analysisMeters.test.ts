import { describe, expect, it } from 'vitest';
import { mergeWindows, auraRows, auraSpellsPresent, type Aura } from '../src/lib/analysis/auras';
import { matchInterrupts } from '../src/lib/analysis/interrupts';
import {
  abilityBreakdown,
  activityShare,
  chartBuckets,
  filterRows,
  groupByKind,
  meterPanel,
  panelWindow,
  playerPicks,
  playerTable,
  presentIds,
  rateDivisor,
  scopeOf,
  smooth,
  sourceSums,
  type MeterEvent,
} from '../src/lib/analysis/meters';
import { sizeText, splitLogPath } from '../src/lib/analysis/notice';

const ev = (o: Partial<MeterEvent>): MeterEvent => ({ t: 0, source: 'Ayla', target: 1, spell_id: 1, kind: 'dmg', amount: 0, ...o });
const base = { multi: false, selActive: false, selStart: 0, selEnd: 0, leadIn: 2, phase: null, deathLimit: 0, deaths: [] as number[] };

describe('time scope', () => {
  it.each([
    ['none', {}, null],
    ['selection minus the lead-in', { selActive: true, selStart: 12, selEnd: 42 }, [10, 40]],
    ['selection before the pull clamps to 0', { selActive: true, selStart: 1, selEnd: 5 }, [0, 3]],
    ['several pulls ignore the selection', { multi: true, selActive: true, selStart: 12, selEnd: 42 }, null],
    ['a phase', { phase: [30, 90] }, [30, 90]],
    ['the death cut alone', { deathLimit: 2, deaths: [50, 20, 80] }, [0, 50]],
    ['a death limit above the deaths changes nothing', { deathLimit: 3, deaths: [20, 50] }, null],
    ['the cut lowers a phase end', { phase: [30, 90], deathLimit: 1, deaths: [60] }, [30, 60]],
    ['several pulls have no death cut', { multi: true, deathLimit: 1, deaths: [5] }, null],
  ])('%s', (_, over, want) => {
    expect(scopeOf({ ...base, ...over } as typeof base)).toEqual(want);
  });

  it('rate divisor: the scope, else the fight, else the video after its lead-in, else 1', () => {
    expect(rateDivisor([10, 10.5], 300, 320, 2)).toBe(1);
    expect(rateDivisor([10, 40], 300, 320, 2)).toBe(30);
    expect(rateDivisor(null, 300, 320, 2)).toBe(300);
    expect(rateDivisor(null, null, 320, 20)).toBe(300);
    expect(rateDivisor(null, null, 0, 0)).toBe(1);
  });
});

describe('player table', () => {
  const rows = [
    ev({ source: 'Ayla', amount: 600, t: 1, ms: 1000 }),
    ev({ source: 'Ayla', amount: 200, t: 3, ms: 3000, pet: true }),
    ev({ source: 'Bor', amount: 200, over: 100, t: 2, ms: 2000 }),
  ];
  it('sums, shares, rates and splits the bar into own and pet parts', () => {
    const [a, b] = playerTable(rows, { withOver: false, divisor: 10, activity: true, scopeMs: 10_000, mitigation: false });
    expect([a.key, a.value, a.own, a.share, a.rate]).toEqual(['Ayla', 800, 600, 80, 80]);
    expect([a.bar, a.ownBar, a.restBar]).toEqual([86, 64.5, 21.5]);
    expect([b.key, b.value, b.share, b.bar]).toEqual(['Bor', 200, 20, 21.5]);
    expect(a.active).toBe(20);
  });
  it('with overkill counts the over part', () => {
    const t = playerTable(rows, { withOver: true, divisor: 1, activity: false, scopeMs: 1, mitigation: false });
    expect(t.find((r) => r.key === 'Bor')?.value).toBe(300);
    expect(t[0].active).toBeNull();
  });
  it('mitigation from the raw damage of taken rows', () => {
    const [r] = playerTable([ev({ kind: 'taken', amount: 75, raw: 100 })], { withOver: false, divisor: 1, activity: false, scopeMs: 1, mitigation: true });
    expect(r.mitigated).toBe(25);
  });
});

describe('activity share', () => {
  it.each([
    ['gaps up to 5 s count', [0, 5000, 10000], 20000, 50],
    ['a longer gap does not', [0, 5001, 6001], 10000, 10],
    ['capped at 100', [0, 4000, 8000], 4000, 100],
    ['no events', [], 1000, 0],
  ])('%s', (_, times, scope, want) => expect(activityShare(times as number[], scope as number)).toBe(want));
});

describe('filters and breakdown', () => {
  it('keeps rows in scope, of the target, the ability, and drops pets when asked', () => {
    const rows = [ev({ t: 5, target: 2 }), ev({ t: 50 }), ev({ t: 6, spell_id: 9 }), ev({ t: 7, pet: true })];
    const f = { scope: [0, 10] as [number, number], target: 0, group: null, spell: 0, withOver: false, noPets: false };
    expect(filterRows(rows, f)).toHaveLength(3);
    expect(filterRows(rows, { ...f, target: 2 })).toHaveLength(1);
    expect(filterRows(rows, { ...f, spell: 9 })).toHaveLength(1);
    expect(filterRows(rows, { ...f, noPets: true })).toHaveLength(2);
  });

  it('without any filter answers the rows themselves; any one filter answers a new list', () => {
    const rows = [ev({ t: 5, target: 2, pet: true, spell_id: 9 }), ev({ t: 50 })];
    const none = { scope: null, target: 0, group: null, spell: 0, withOver: true, noPets: false, expr: null };
    expect(filterRows(rows, none)).toBe(rows);
    const each: [string, Partial<typeof none> & Record<string, unknown>, number][] = [
      ['scope', { scope: [0, 10] }, 1],
      ['target', { target: 2 }, 1],
      ['group', { group: [1] }, 1],
      ['spell', { spell: 9 }, 1],
      ['no pets', { noPets: true }, 1],
      ['expression', { expr: (r: MeterEvent) => r.t > 10 }, 1],
      ['expression letting all through', { expr: () => true }, 2],
    ];
    for (const [what, f, n] of each) {
      const out = filterRows(rows, { ...none, ...f } as typeof none);
      expect(out, what).not.toBe(rows);
      expect(out, what).toHaveLength(n);
    }
  });

  it('present targets and spells: each once, in order of first appearance, players (0) left out of the targets', () => {
    const rows = [ev({ target: 7, spell_id: 3 }), ev({ target: 0, spell_id: 0 }), ev({ target: 4294967295, spell_id: 3 }), ev({ target: 7, spell_id: 5 })];
    expect(presentIds(rows)).toEqual({ targets: [7, 4294967295], spells: [3, 0, 5] });
    expect(presentIds([])).toEqual({ targets: [], spells: [] });
  });

  it('dispel rows: the removed aura (in target) is the ability, and no enemy', () => {
    const rows = [ev({ kind: 'dispel', target: 8122, spell_id: 527, amount: 1 }), ev({ kind: 'dispel', target: 6789, spell_id: 527, amount: 1 })];
    expect(presentIds(rows)).toEqual({ targets: [], spells: [8122, 6789] });
    const f = { scope: null, target: 0, group: null, spell: 8122, withOver: false, noPets: false };
    expect(filterRows(rows, f).map((r) => r.target)).toEqual([8122]);
    expect(filterRows(rows, { ...f, spell: 527 })).toEqual([]);
    expect(filterRows(rows, { ...f, spell: 0, target: 8122 })).toEqual([]);
  });

  it.each([
    ['without overkill', false],
    ['with overkill', true],
  ])('the picker sums agree with the player table %s', (_, withOver) => {
    const rows = [
      ev({ source: 'Ayla', amount: 100, over: 40 }),
      ev({ source: 'Brin', amount: 90, over: 80, pet: true }),
      ev({ source: 'Ayla', amount: 5, kind: 'taken_absorb' }),
      ev({ source: 'Cato', amount: 0 }),
    ];
    const table = playerTable(rows, { withOver, divisor: 1, activity: false, scopeMs: 1, mitigation: false });
    expect(sourceSums(rows, withOver)).toEqual(table.map((r) => ({ key: r.key, value: r.value })));
  });

  it('groups rows by kind whether kinds come in runs or interleaved, keeping row order', () => {
    const a = ev({ kind: 'dmg', t: 1 });
    const b = ev({ kind: 'heal', t: 2 });
    const c = ev({ kind: 'dmg', t: 3 });
    const d = ev({ kind: 'heal', t: 4 });
    const e = ev({ kind: 'heal', t: 5 });
    const grouped = groupByKind([a, b, c, d, e]);
    expect([...grouped.keys()]).toEqual(['dmg', 'heal']);
    expect(grouped.get('dmg')).toEqual([a, c]);
    expect(grouped.get('heal')).toEqual([b, d, e]);
  });

  it('two spells of one name and school form one row with two parts; melee counts swings and misses as casts', () => {
    const names: Record<number, string> = { 10: 'Bolt', 11: 'Bolt', 12: 'Bolt', 0: 'Melee' };
    const school: Record<number, number> = { 10: 4, 11: 4, 12: 8, 0: 1 };
    const rows = [
      ev({ spell_id: 10, amount: 100, crit: true }),
      ev({ spell_id: 11, amount: 50 }),
      ev({ spell_id: 12, amount: 30 }),
      ev({ spell_id: 0, amount: 20, n: 2 }),
    ];
    const out = abilityBreakdown(rows, {
      withOver: false,
      divisor: 10,
      label: (id) => names[id],
      school: (id) => school[id],
      casts: [
        { spell_id: 10, source: 'Ayla', ms: 100, hostile: true },
        { spell_id: 11, source: 'Ayla', ms: 200, success: false },
        { spell_id: 10, source: 'Ayla', ms: 99_000 },
      ],
      misses: [ev({ kind: 'miss', spell_id: 0 })],
      tab: 'dmg',
      scope: [0, 10],
    });
    const bolt = out.find((r) => r.label === 'Bolt' && r.parts.length === 2)!;
    expect([bolt.value, bolt.hits, bolt.crits, bolt.critPct, bolt.casts, bolt.cancels]).toEqual([150, 2, 1, 50, 1, 1]);
    const melee = out.find((r) => r.spellId === 0)!;
    expect([melee.hits, melee.misses, melee.casts, melee.missPct]).toEqual([2, 1, 3, 33.3]);
    expect(out.filter((r) => r.label === 'Bolt')).toHaveLength(2);
  });
});

describe('chart', () => {
  it('puts every row at its second, late rows on the last one', () => {
    const b = chartBuckets([ev({ t: 0, amount: 1 }), ev({ t: 2, amount: 2 }), ev({ t: 99, amount: 4 })], 3);
    expect(b.get('Ayla')).toEqual([1, 0, 6]);
  });
  it('smooths by a trailing mean over up to five values', () => {
    expect(smooth([5, 0, 10, 0, 0, 15])).toEqual([5, 2.5, 5, 3.75, 3, 5]);
  });
});

describe('auras', () => {
  const aura = (o: Partial<Aura>): Aura => ({ spell_id: 1, kind: 'BUFF', source: 'Ayla', target: 'Ayla', self_applied: true, uptime: 0, count: 1, windows: [], ...o });
  it('merges overlapping windows so uptime never exceeds 100 %', () => {
    expect(mergeWindows([[5, 9], [0, 6], [20, 30]])).toEqual([[0, 9], [20, 30]]);
    const rows = auraRows(
      [aura({ target: 'Ayla', windows: [[0, 80]] }), aura({ target: 'Bor', source: 'Bor', windows: [[10, 100]] })],
      { kind: 'BUFF', player: '', selfApplied: false, spell: 0, base: 100, cut: null },
    );
    expect([rows[0].uptime, rows[0].count, rows[0].carriers, rows[0].source]).toEqual([100, 2, ['Ayla', 'Bor'], '']);
  });
  it('a death cut keeps the windows that start before it, ended there', () => {
    const rows = auraRows([aura({ windows: [[0, 30], [40, 60]] }), aura({ spell_id: 2, windows: [[50, 60]] })], {
      kind: 'BUFF', player: '', selfApplied: false, spell: 0, base: 45, cut: 45,
    });
    expect(rows.map((r) => [r.spellId, r.uptime])).toEqual([[1, 78]]);
  });
  it('offers the spells of the tab kind that the filtered player carries or cast', () => {
    const list = [
      aura({ spell_id: 1, target: 'Ayla', source: 'Bor' }),
      aura({ spell_id: 2, target: 'Bor', source: 'Ayla' }),
      aura({ spell_id: 3, target: 'Bor', source: 'Bor' }),
      aura({ spell_id: 4, kind: 'DEBUFF', target: 'Ayla', source: null }),
    ];
    expect(auraSpellsPresent(list, 'BUFF', 'Ayla')).toEqual([1, 2]);
    expect(auraSpellsPresent(list, 'BUFF', '')).toEqual([1, 2, 3]);
    expect(auraSpellsPresent(list, 'DEBUFF', 'Ayla')).toEqual([4]);
  });
});

describe('interrupts', () => {
  it('takes the nearest unused package row of the same source within 2 s', () => {
    const rows = [ev({ source: 'Ayla', ms: 10_500, victim: 'A' }), ev({ source: 'Ayla', ms: 11_000, victim: 'B' }), ev({ source: 'Bor', ms: 10_000, victim: 'C' })];
    const out = matchInterrupts(
      [
        { player: 'Ayla', time: 13 },
        { player: 'Ayla', time: 12.9 },
        { player: 'Ayla', time: 30 },
      ],
      rows,
      2,
    );
    expect(out.map((o) => o.match?.victim ?? null)).toEqual(['B', 'A', null]);
  });
});

describe('notice texts', () => {
  it.each([
    [999, '999 B'],
    [1000, '1 KB'],
    [999_499, '999 KB'],
    [1_000_000, '1,0 MB'],
    [2_560_000, '2,6 MB'],
  ])('%d bytes read %s', (b, want) => expect(sizeText(b)).toBe(want));
  it.each([
    ['C:\\Logs\\WoWCombatLog.txt', 'WoWCombatLog.txt', 'C:\\Logs'],
    ['/home/a/log.txt', 'log.txt', '/home/a'],
    ['/log.txt', 'log.txt', '/log.txt'],
    ['log.txt', 'log.txt', 'log.txt'],
  ])('%s splits into file and folder', (p, file, dir) => expect(splitLogPath(p)).toEqual({ file, dir }));
});

describe('player picker hints', () => {
  it.each([
    ['dmg', [{ key: 'Brin', value: 1_250_000 }, { key: 'Ayla', value: 999_600 }], '', [['Brin', '1.3M'], ['Ayla', '1M']]],
    ['heal', [{ key: 'Ayla', value: 950 }], '', [['Ayla', '950']]],
    ['casts', [{ key: 'Ayla', value: 12 }, { key: 'Cato', value: 40 }], '', [['Cato', '40'], ['Ayla', '12']]],
    ['dmg', [], '', [['Ayla', undefined], ['Brin', undefined], ['Cato', undefined]]],
    ['dmg', [{ key: 'Ayla', value: 10_400 }], 'Cato', [['Ayla', '10k'], ['Cato', undefined]]],
  ])('%s tab with rows %j (chosen %j)', (tab, rows, chosen, want) => {
    expect(playerPicks(rows, ['Cato', 'Ayla', 'Brin', 'Ayla'], tab, chosen).map((p) => [p.name, p.hint])).toEqual(want);
  });
});

describe('side panel meter', () => {
  const ev = (o: Partial<MeterEvent>): MeterEvent => ({ t: 0, source: 'Ayla', target: 7, spell_id: 1, kind: 'dmg', amount: 100, ...o });
  const rows = [
    ev({ t: 10, amount: 600, over: 200 }),
    ev({ t: 11, amount: 400 }),
    ev({ t: 11, source: 'Brin', amount: 500 }),
    ev({ t: 40, source: 'Brin', kind: 'heal', amount: 300, over: 100 }),
    ev({ t: 41, source: 'Brin', kind: 'heal', amount: 200, shield: true }),
  ];
  const base = { rows, kind: 'dmg' as const, window: null, basis: 'infight' as const, fightSecs: 100, duration: 130, leadIn: 10 };

  it.each([
    ['live', 25, null, [0, 15]],
    ['live', 5, null, [0, 0]],
    ['sel', 0, [40, 70], [30, 60]],
    ['total', 25, [40, 70], null],
  ] as const)('window %s at %s s with selection %j', (kind, currentTime, sel, want) => {
    expect(panelWindow({ kind, currentTime, leadIn: 10, selStart: sel?.[0] ?? 0, selEnd: sel?.[1] ?? 0, active: !!sel })).toEqual(want);
  });
  it('a selection window without an active selection is none', () => {
    expect(panelWindow({ kind: 'sel', currentTime: 0, leadIn: 0, selStart: 5, selEnd: 9, active: false })).toBeNull();
  });

  it('rates over the distinct active seconds of all rows, or over the span', () => {
    const infight = meterPanel(base);
    expect(infight.active).toBe(4);
    expect(infight.span).toBe(100);
    expect(infight.rows.map((r) => [r.source, r.value, r.rate, r.bar])).toEqual([
      ['Ayla', 1000, 250, 100],
      ['Brin', 500, 125, 50],
    ]);
    expect(infight.rows[0].overShare).toBe(17);
    const overall = meterPanel({ ...base, basis: 'overall', fightSecs: null });
    expect(overall.span).toBe(120);
    expect(overall.rows[0].rate).toBeCloseTo(1000 / 120);
  });

  it('healing splits direct and absorbs; overheal is a share of direct plus overheal', () => {
    const heal = meterPanel({ ...base, kind: 'heal' });
    expect(heal.rows).toHaveLength(1);
    expect(heal.rows[0]).toMatchObject({ source: 'Brin', value: 500, direct: 300, absorbs: 200, over: 100, overShare: 25 });
  });

  it('a window keeps its rows and is the span; an empty window rates over the span', () => {
    const win = meterPanel({ ...base, window: [10, 11] });
    expect(win.span).toBe(1);
    expect(win.active).toBe(2);
    expect(win.rows.map((r) => r.value)).toEqual([1000, 500]);
    const empty = meterPanel({ ...base, window: [60, 90] });
    expect(empty.rows).toEqual([]);
    expect(empty.active).toBe(30);
  });
});
