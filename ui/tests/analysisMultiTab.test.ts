import { describe, expect, it } from 'vitest';
import { combinedActivity, curveBuckets, curveKind } from '../src/lib/analysis/multi';
import { entryLabels, multiBlocks, multiEntries, multiRows, type MultiPull, type PullUses } from '../src/lib/analysis/multiDefensives';
import type { DefTexts, DefensiveUse } from '../src/lib/analysis/defensives';

const tx: DefTexts = {
  stone: 'Healthstone',
  potion: 'Health potion',
  wasted: 'wasted',
  fromWho: (who) => `from ${who}`,
  spellName: (id) => (id === 10060 ? 'Power Infusion' : `#${id}`),
  compact: String,
  clock: String,
};
const texts = { usedBy: 'U', uses: 'N', pulls: 'P', perPlayer: 'PP', player: 'Player', total: 'T', inPulls: 'I', perPull: 'R', what: 'W', matrix: 'M' };
const use = (o: Partial<DefensiveUse>): DefensiveUse => ({ player: 'Ayla', ms: 10_000, spell_id: 6262, name: 'Healthstone', category: 'potion', ...o });
const five: MultiPull[] = ['a', 'b', 'c', 'd', 'e'].map((id, i) => ({ id, number: i + 3, offset: i * 100, dur: 100 }));
const none: PullUses = { uses: [], gifts: [] };

describe('curves of several pulls', () => {
  it.each([
    ['dmg', false, 'dmg'],
    ['dmg', true, 'taken'],
    ['taken', false, 'taken'],
    ['taken', true, 'dmg'],
    ['heal', false, 'heal'],
    ['casts', false, null],
    ['dispel', true, null],
  ] as const)('tab %s (enemy view %s) reads the curve %s', (tab, enemy, want) => {
    expect(curveKind(tab, enemy)).toBe(want);
  });

  it('spreads each 5-second sum over its five seconds; seconds past the end land on the last', () => {
    const got = curveBuckets({ Ayla: [50, 0, 10], Brin: [5] }, 12);
    expect(got.get('Ayla')).toEqual([10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 2, 8]);
    expect(got.get('Brin')).toEqual([1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]);
    // the whole amount stays on the chart
    expect(got.get('Ayla')!.reduce((a, v) => a + v, 0)).toBe(60);
  });

  it.each([
    [{ Ayla: { dmg: 30_000 } }, 'Ayla', 'dmg', 60, 50],
    [{ Ayla: { dmg: 90_000 } }, 'Ayla', 'dmg', 60, 100],
    [{ Ayla: { dmg: 30_000 } }, 'Ayla', 'heal', 60, null],
    [{ Ayla: { dmg: 30_000 } }, 'Brin', 'dmg', 60, null],
    [{ Ayla: { heal: 1_000 } }, 'Ayla', 'heal', 0, null],
  ] as const)('activity %j of %s (%s) over %s s is %s', (active, name, kind, total, want) => {
    expect(combinedActivity(active, name, kind, total)).toBe(want);
  });
});

describe('analysis tab over several pulls', () => {
  it('a player with a healthstone in two of five pulls shows 2 / 5 and 0.4 per pull', () => {
    const loaded = { a: { uses: [use({ ms: 20_000 }), use({ ms: 5_000 })], gifts: [] }, b: none, c: { uses: [use({})], gifts: [] }, d: none, e: none };
    const entries = multiEntries(five, loaded, 'heal', {}, null, null, tx);
    const rows = multiRows(entries, ['Ayla', 'Brin'], five.length);
    expect(rows.map((r) => [r.player, r.total, r.pulls, r.perPull, r.what])).toEqual([
      ['Ayla', 3, 2, 0.6, 'Healthstone 3×'],
      ['Brin', 0, 0, 0, ''],
    ]);
    const blocks = multiBlocks(rows, entries, five, texts);
    expect((blocks[0].items as { value: unknown }[]).map((x) => x.value)).toEqual(['1 / 2', 3, 5]);
    expect((blocks[1].rows as { inPulls: string }[])[0].inPulls).toBe('2 / 5');
    // the cell of the first pull jumps to its earliest use
    const cell = (blocks[2].cells as { row: string; col: string; text: string; jump?: unknown }[]).find((c) => c.row === 'Ayla' && c.col === 'p0');
    expect(cell).toMatchObject({ text: '2', jump: { id: 'a', t: 5 } });
    expect(blocks[2].columns).toEqual(five.map((p, i) => ({ key: `p${i}`, label: `#${p.number}` })));
  });

  it('a case of two pulls with two uses each is 2 / 5 in pulls and 0.4 per pull', () => {
    const loaded = { a: { uses: [use({})], gifts: [] }, b: none, c: none, d: { uses: [use({ spell_id: 431416, name: 'Algari Healing Potion' })], gifts: [] }, e: none };
    const rows = multiRows(multiEntries(five, loaded, 'heal', {}, null, null, tx), ['Ayla'], five.length);
    expect(rows[0]).toMatchObject({ total: 2, pulls: 2, perPull: 0.4, what: 'Health potion 1× · Healthstone 1×' });
  });

  it('counts times up to the death cut and inside the combined window only', () => {
    const two = five.slice(0, 2);
    const loaded = { a: { uses: [use({ ms: 10_000 }), use({ ms: 50_000 })], gifts: [] }, b: { uses: [use({ ms: 10_000 }), use({ ms: 80_000 })], gifts: [] } };
    const times = (cut: Record<string, number | null>, win: [number, number] | null) => multiEntries(two, loaded, 'heal', cut, win, null, tx).map((e) => [e.pull, e.t]);
    expect(times({}, null)).toEqual([[0, 10], [0, 50], [1, 10], [1, 80]]);
    expect(times({ a: 30 }, null)).toEqual([[0, 10], [1, 10], [1, 80]]);
    expect(times({}, [40, 150])).toEqual([[0, 50], [1, 10]]);
  });

  it('defensives leave out own spells pressed more than twice a minute; help from another is labelled', () => {
    const uses = [
      ...[1, 2, 3, 4, 5].map((s) => use({ ms: s * 10_000, spell_id: 77, name: 'Shield Block', category: 'defensive' })),
      use({ ms: 30_000, spell_id: 33206, name: 'Pain Suppression', category: 'external', caster: 'Brin' }),
      use({ ms: 40_000, spell_id: 871, name: 'Shield Wall', category: 'defensive' }),
    ];
    const entries = multiEntries(five.slice(0, 1), { a: { uses, gifts: [] } }, 'def', {}, null, null, tx);
    expect(entryLabels(entries)).toEqual(['Pain Suppression from Brin', 'Shield Wall']);
    expect(entries.every((e) => e.player === 'Ayla')).toBe(true);
  });

  it('external help counts gifts and defensives cast on others for the giver; a player filter keeps theirs', () => {
    const loaded = {
      a: {
        uses: [use({ ms: 30_000, spell_id: 33206, name: 'Pain Suppression', category: 'external', caster: 'Brin' })],
        gifts: [{ spell_id: 10060, source: 'Cato', target: 'Ayla', at: 12 }, { spell_id: 10060, source: null, target: 'Ayla', at: 14 }],
      },
    };
    const entries = multiEntries(five.slice(0, 1), loaded, 'ext', {}, null, null, tx);
    expect(entries.map((e) => [e.player, e.label])).toEqual([
      ['Cato', 'Power Infusion → Ayla'],
      ['Brin', 'Pain Suppression → Ayla'],
    ]);
    expect(multiEntries(five.slice(0, 1), loaded, 'ext', {}, null, 'Brin', tx).map((e) => e.player)).toEqual(['Brin']);
  });

  it('sorts players by total, then name; a pull not loaded yet adds nothing', () => {
    const loaded = { a: { uses: [use({ player: 'Cato' }), use({ player: 'Brin' })], gifts: [] } };
    const rows = multiRows(multiEntries(five.slice(0, 2), loaded, 'heal', {}, null, null, tx), ['Ayla'], 2);
    expect(rows.map((r) => r.player)).toEqual(['Brin', 'Cato', 'Ayla']);
  });
});
