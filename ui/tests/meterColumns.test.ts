import { describe, expect, it } from 'vitest';
import { MeterReader, MeterRowMaker, Unreadable, meterRows } from '../src/lib/analysis/meterColumns';
import { groupByKind } from '../src/lib/analysis/meters';

// Rows as the back end writes them: every optional key, texts with escapes
// and letters beyond ASCII, numbers past 2^53, negative and -0, a target at
// the largest 32-bit value.
const ROWS_TEXT =
  '[' +
  [
    '{"t":0,"ms":12,"source":"Ænwyn","target":171534,"spell_id":6603,"kind":"dmg","amount":1234,"over":0,"pet":false,"crit":true}',
    '{"t":1,"ms":1999,"source":"Ænwyn","target":0,"spell_id":774,"kind":"heal","amount":-15,"over":9007199254740993,"pet":true,"pet_name":"Wolf \\"Grey\\"","crit":false,"shield":true}',
    '{"t":2,"ms":2500,"source":"Bo\\u00e9","target":4294967295,"spell_id":0,"kind":"taken","amount":0,"over":-0,"pet":false,"crit":false,"absorbed":77,"raw":123456789012345678}',
    '{"t":3,"ms":3000,"source":"Ænwyn","target":5,"spell_id":1,"kind":"miss","amount":1,"over":0,"pet":false,"crit":false,"miss":"PARRY"}',
    '{"t":4,"ms":4000,"source":"Bo\\u00e9","target":2139,"spell_id":528,"kind":"dispel","amount":1,"over":0,"pet":false,"crit":false,"victim":"Ænwyn"}',
    '{"t":5,"source":"","target":1,"spell_id":2,"kind":"enemy_cast","amount":1.5e3}',
  ].join(',') +
  ']';

// The rows of `text` fed in pieces ending at `cut`; with `take`, the columns
// are taken after every piece and their rows made at once.
function read(text: string, cut: number[], take = false) {
  const bytes = new TextEncoder().encode(text);
  const reader = new MeterReader(bytes.length);
  const maker = new MeterRowMaker();
  let at = 0;
  for (const c of [...cut, bytes.length]) {
    reader.feed(bytes.subarray(at, c));
    if (take) maker.add(reader.take());
    at = c;
  }
  maker.add(reader.finish());
  const { rows, byKind } = maker;
  // The groups hold the very rows of the list, as groupByKind makes them.
  const want = groupByKind(rows);
  expect([...byKind.keys()]).toEqual([...want.keys()]);
  for (const [k, list] of want) expect(byKind.get(k)!.every((r, i) => r === list[i]) && byKind.get(k)!.length === list.length).toBe(true);
  return rows;
}

// Every key of JSON.parse's row with the very same value (-0 included), in
// the same order (JSON.stringify writes keys as the object holds them and
// leaves out undefined ones); the keys it lacks are undefined, and every row
// has the same keys.
const KEYS = ['t', 'ms', 'source', 'target', 'spell_id', 'kind', 'amount', 'over', 'pet', 'pet_name', 'crit', 'absorbed', 'miss', 'raw', 'victim', 'shield'];
const same = (got: unknown, want: unknown) => {
  expect(got).toEqual(want);
  expect(JSON.stringify(got)).toBe(JSON.stringify(want));
  for (const [i, row] of (want as Record<string, unknown>[]).entries()) {
    const g = (got as Record<string, unknown>[])[i];
    for (const k of Object.keys(row)) expect(Object.is(g[k], row[k])).toBe(true);
    expect(Object.keys(g)).toEqual(KEYS);
  }
};

describe('MeterReader', () => {
  it('gives what JSON.parse gives, however the bytes are cut', () => {
    const want = JSON.parse(ROWS_TEXT);
    const length = new TextEncoder().encode(ROWS_TEXT).length;
    same(read(ROWS_TEXT, []), want);
    // One cut at every byte, inside keys, numbers, texts and multi-byte letters.
    for (let c = 1; c < length; c++) same(read(ROWS_TEXT, [c]), want);
    // Taken in blocks as the pieces come: each block names only its new texts.
    for (let c = 1; c < length; c += 7) same(read(ROWS_TEXT, [c, Math.min(length, c + 150)], true), want);
    // Many small pieces, and white space between the tokens.
    same(read(ROWS_TEXT, Array.from({ length: Math.floor(length / 3) }, (_, i) => (i + 1) * 3)), want);
    const spaced = ROWS_TEXT.replace(/([,:{}[\]])/g, '$1 \n\t').replace(/^/, ' ');
    same(read(spaced, [7, 100]), JSON.parse(spaced));
  });

  it('reads a row cut at a piece end that goes on for many kilobytes into the next piece', () => {
    const long = 'Ж'.repeat(9000);
    const text = `[${ROWS_TEXT.slice(1, -1)},{"t":9,"source":"${long}","target":1,"spell_id":2,"kind":"dmg","amount":5},${ROWS_TEXT.slice(1)}`;
    const want = JSON.parse(text);
    const at = new TextEncoder().encode(text.slice(0, text.indexOf(long))).length;
    for (const c of [at - 20, at + 1, at + 4000, at + 17_990]) same(read(text, [c]), want);
    // The long row across three pieces, and one cut in the rows after it.
    same(read(text, [at - 3, at + 6000, at + 18_020]), want);
  });

  it('reads an empty list and grows past the size it guessed', () => {
    expect(read('[]', [1])).toEqual([]);
    const many = `[${Array.from({ length: 500 }, (_, i) => `{"t":${i},"source":"p${i % 7}","target":1,"spell_id":2,"kind":"dmg","amount":${i * 1000}}`).join(',')}]`;
    const bytes = new TextEncoder().encode(many);
    const reader = new MeterReader(100);
    reader.feed(bytes);
    const columns = reader.finish();
    same(meterRows(columns).rows, JSON.parse(many));
    expect(columns.strings).toEqual(['p0', 'dmg', 'p1', 'p2', 'p3', 'p4', 'p5', 'p6']);
  });

  const refused: [string, string][] = [
    ['an unknown key', '[{"t":0,"source":"a","target":1,"spell_id":2,"kind":"dmg","amount":1,"n":3}]'],
    ['keys out of order', '[{"source":"a","t":0,"target":1,"spell_id":2,"kind":"dmg","amount":1}]'],
    ['a repeated key', '[{"t":0,"t":1,"source":"a","target":1,"spell_id":2,"kind":"dmg","amount":1}]'],
    ['a required key missing', '[{"t":0,"source":"a","target":1,"kind":"dmg","amount":1}]'],
    ['null', '[{"t":0,"source":"a","target":1,"spell_id":2,"kind":"dmg","amount":null}]'],
    ['a text for a number', '[{"t":"0","source":"a","target":1,"spell_id":2,"kind":"dmg","amount":1}]'],
    ['a fraction for a 32-bit count', '[{"t":0.5,"source":"a","target":1,"spell_id":2,"kind":"dmg","amount":1}]'],
    ['a count past 32 bits', '[{"t":4294967296,"source":"a","target":1,"spell_id":2,"kind":"dmg","amount":1}]'],
    ['a nested value', '[{"t":0,"source":["a"],"target":1,"spell_id":2,"kind":"dmg","amount":1}]'],
    ['no list', '{"t":0}'],
    ['a list cut short', '[{"t":0,"source":"a","target":1,"spell_id":2,"kind":"dmg","amount":1}'],
    ['text after the list', '[] []'],
    ['a leading zero', '[{"t":01,"source":"a","target":1,"spell_id":2,"kind":"dmg","amount":1}]'],
  ];
  it.each(refused)('refuses %s, so that the caller falls back to JSON.parse', (_, text) => {
    expect(() => read(text, [])).toThrow(Unreadable);
  });
});

// The rows as the built page makes them: the module bundled and minified,
// run by an engine that can tell whether two objects share one layout. A row
// whose layout is retired by a later row is converted when first read, which
// costs about a microsecond per row over millions of rows.
describe('MeterRowMaker in the built page', () => {
  it('makes every row in one layout, small and large numbers and absent keys mixed', { timeout: 120_000 }, async () => {
    const { rolldown } = await import('rolldown');
    const { execFileSync } = await import('node:child_process');
    const { mkdtempSync, rmSync, writeFileSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const { join, resolve } = await import('node:path');
    const dir = mkdtempSync(join(tmpdir(), 'dl-meter-shape-'));
    try {
      const bundle = await rolldown({ input: resolve(import.meta.dirname, '../src/lib/analysis/meterColumns.ts') });
      await bundle.write({ file: join(dir, 'columns.mjs'), format: 'esm', minify: true });
      await bundle.close();
      // Small numbers first; then a target past 2^31, a fraction, a large
      // amount and keys that were absent before.
      const rows = [
        ...Array.from({ length: 50 }, (_, i) => `{"t":${i},"source":"A","target":7,"spell_id":1,"kind":"dmg","amount":${i + 1}}`),
        '{"t":60,"ms":60000.5,"source":"B","target":4294967295,"spell_id":2,"kind":"dmg","amount":3000000000,"over":0.25,"pet":true,"pet_name":"W","crit":false,"absorbed":5,"miss":"DODGE","raw":1e20,"victim":"A","shield":true}',
        '{"t":61,"source":"A","target":7,"spell_id":1,"kind":"dmg","amount":2}',
      ];
      const script = `
        import { MeterReader, meterRows } from ${JSON.stringify(join(dir, 'columns.mjs'))};
        const reader = new MeterReader();
        reader.feed(new TextEncoder().encode(${JSON.stringify(`[${rows.join(',')}]`)}));
        const { rows } = meterRows(reader.finish());
        const first = rows[0];
        console.log(JSON.stringify(rows.flatMap((r, i) => (%HaveSameMap(first, r) ? [] : [i]))));`;
      writeFileSync(join(dir, 'check.mjs'), script);
      const out = execFileSync(process.execPath, ['--allow-natives-syntax', join(dir, 'check.mjs')], { encoding: 'utf8' });
      // The rows in another layout than the first: none.
      expect(JSON.parse(out)).toEqual([]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
