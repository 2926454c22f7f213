import { describe, expect, it } from 'vitest';
import { accept, combinedFilter, parse, readPins, suggest } from '../src/lib/analysis/expr';
import type { MeterEvent } from '../src/lib/analysis/meters';

const ev = (o: Partial<MeterEvent>): MeterEvent => ({ t: 1, source: 'Ayla-Realm', target: 77, spell_id: 5, kind: 'dmg', amount: 100, pet: false, crit: false, ...o }) as MeterEvent;
const rows = [
  ev({ amount: 2_000_000 }),
  ev({ amount: 2_000_000, crit: true }),
  ev({ amount: 1_000, source: 'Bo-Realm', miss: 'DODGE' }),
  ev({ amount: 1_600_000, source: 'Bo-Realm', absorbed: 10 }),
];
const keep = (text: string) => {
  const f = combinedFilter([text]);
  return f ? rows.map((r, i) => (f(r) ? i : -1)).filter((i) => i >= 0) : null;
};

describe('filter expressions', () => {
  it.each([
    ['source = "Ayla"', [0, 1]],
    ['player == \'ayla-Other\'', [0, 1]],
    ['source > "Ayla"', []],
    ['amount > 1.5m and not crit', [0, 3]],
    ['crit', [1]],
    ['miss', [2]],
    ['(absorbed > 0 || miss = "dodge") && SOURCE != "Ayla"', [2, 3]],
    ['amount >= 1600k', [0, 1, 3]],
    ['', null],
  ] as [string, number[] | null][])('%s keeps %j', (text, want) => {
    expect(keep(text)).toEqual(want);
  });

  it.each([
    ['amount > 1 and', { code: 'value', word: '…' }],
    ['speed > 3', { code: 'unknown', word: 'speed' }],
    ['(crit', { code: 'close', word: '…' }],
    ['crit pet', { code: 'trailing', word: 'pet' }],
    ['amount > 5 # 3', { code: 'unknown', word: '#' }],
  ])('%s is the error %j', (text, error) => {
    expect(parse(text).error).toEqual(error);
  });

  it('skips texts that do not parse when pins and the typed text combine', () => {
    const f = combinedFilter(['crit', 'amount >', ''])!;
    expect(rows.filter(f)).toHaveLength(1);
    expect(combinedFilter(['(', ' '])).toBeNull();
  });

  it('reads only pins with texts and survives anything unreadable', () => {
    expect(readPins('[{"id":"a","expr":"crit","tab":"dmg","on":false},{"expr":3,"tab":"dmg"}]')).toEqual([{ id: 'a', expr: 'crit', tab: 'dmg', on: false }]);
    expect(readPins('{nope')).toEqual([]);
    expect(readPins(null)).toEqual([]);
  });
});

describe('suggestions', () => {
  const ctx = { spells: [{ id: 133, name: 'Fireball' }, { id: 11366, name: 'Pyroblast' }], npcs: [], players: [{ name: 'Ayla-Realm', color: '#fff' }] };
  it('offers fields at the start, operators after a field and values after an operator', () => {
    // At most eight entries.
    expect(suggest('', 0, ctx).list.map((s) => s.insert)).toEqual(['amount', 'absorbed', 'overkill', 'crit', 'pet', 'spell', 'target', 'source']);
    expect(suggest('a', 1, ctx).list.map((s) => s.insert)).toEqual(['amount', 'absorbed']);
    expect(suggest('spell ', 6, ctx).list.map((s) => s.insert)).toEqual(['=', '==', '!=', '>', '>=', '<', '<=', 'and']);
    expect(suggest('spell = fire', 12, ctx).list).toEqual([{ label: 'Fireball', hint: '133', insert: '133', icon: 133 }]);
    expect(suggest('source = ay', 11, ctx).list.map((s) => s.insert)).toEqual(['"Ayla-Realm"']);
    expect(suggest('amount > 3 ', 11, ctx).list.map((s) => s.insert)).toEqual(['and', 'or']);
  });
  it('replaces the word at the caret and the spaces after it', () => {
    const s = suggest('am   > 3', 2, ctx);
    expect(accept('am   > 3', s.from, s.to, 'amount')).toEqual({ text: 'amount > 3', caret: 7 });
  });
});
