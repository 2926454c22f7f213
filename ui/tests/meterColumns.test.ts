import { describe, expect, it } from 'vitest';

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
      // amount and keys that were absent before, put into columns as the
      // column form's reader puts them.
      const rows = [
        ...Array.from({ length: 50 }, (_, i) => ({ t: i, source: 'A', target: 7, spell_id: 1, kind: 'dmg', amount: i + 1 })),
        { t: 60, ms: 60000.5, source: 'B', target: 4294967295, spell_id: 2, kind: 'dmg', amount: 3000000000, over: 0.25, pet: true, pet_name: 'W', crit: false, absorbed: 5, miss: 'DODGE', raw: 1e20, victim: 'A', shield: true },
        { t: 61, source: 'A', target: 7, spell_id: 1, kind: 'dmg', amount: 2 },
      ];
      const script = `
        import { meterRows, newColumns } from ${JSON.stringify(join(dir, 'columns.mjs'))};
        const given = ${JSON.stringify(rows)};
        const c = newColumns(given.length);
        const index = new Map();
        const text = (s) => {
          if (s === undefined) return -1;
          if (!index.has(s)) index.set(s, c.strings.push(s) - 1);
          return index.get(s);
        };
        const num = (v) => (v === undefined ? NaN : v);
        const flag = (v) => (v === undefined ? 2 : v ? 1 : 0);
        given.forEach((r, i) => {
          c.t[i] = r.t; c.ms[i] = num(r.ms); c.source[i] = text(r.source); c.target[i] = r.target;
          c.spell[i] = r.spell_id; c.kind[i] = text(r.kind); c.amount[i] = r.amount; c.over[i] = num(r.over);
          c.pet[i] = flag(r.pet); c.petName[i] = text(r.pet_name); c.crit[i] = flag(r.crit);
          c.absorbed[i] = num(r.absorbed); c.miss[i] = text(r.miss); c.raw[i] = num(r.raw);
          c.victim[i] = text(r.victim); c.shield[i] = flag(r.shield);
        });
        c.count = given.length;
        const { rows } = meterRows(c);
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
