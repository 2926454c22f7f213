import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { MeterBlockReader } from '../src/lib/analysis/meterBlocks';
import { MeterRowMaker, Unreadable } from '../src/lib/analysis/meterColumns';
import { groupByKind } from '../src/lib/analysis/meters';

// The back end's rows in both forms, written by its encoder (the golden files
// of tests/records/meter_columns_test.cpp): blocks of 64 rows, every column
// code and width, texts with escapes and letters beyond ASCII, integers past
// 2^53 and at the ends of 64 bits.
const fixtures = join(import.meta.dirname, '../../tests/records/fixtures');
const BODY = new Uint8Array(readFileSync(join(fixtures, 'meter_columns.bin')));
const TEXT = readFileSync(join(fixtures, 'meter_columns.json'), 'utf8');

// The rows of `body` fed in pieces of `size` bytes.
function read(body: Uint8Array, size: number) {
  const reader = new MeterBlockReader();
  const maker = new MeterRowMaker();
  for (let at = 0; at < body.length; at += size) for (const block of reader.feed(body.subarray(at, at + size))) maker.add(block);
  reader.finish();
  return maker;
}

const KEYS = ['t', 'ms', 'source', 'target', 'spell_id', 'kind', 'amount', 'over', 'pet', 'pet_name', 'crit', 'absorbed', 'miss', 'raw', 'victim', 'shield'];

describe('MeterBlockReader', () => {
  it('gives the rows JSON.parse gives of the same answer as text, however the bytes are cut', () => {
    const want = JSON.parse(TEXT) as Record<string, unknown>[];
    expect(want.length).toBeGreaterThan(400);
    for (const size of [1, 3, 8, 100, 4096, BODY.length]) {
      const { rows, byKind } = read(BODY, size);
      // Same keys and values in the same order; absent keys are undefined.
      expect(JSON.stringify(rows) === JSON.stringify(want)).toBe(true);
      for (const [i, row] of want.entries()) {
        for (const k of Object.keys(row)) expect(Object.is((rows[i] as unknown as Record<string, unknown>)[k], row[k])).toBe(true);
        expect(Object.keys(rows[i])).toEqual(KEYS);
      }
      const groups = groupByKind(rows);
      expect([...byKind.keys()]).toEqual([...groups.keys()]);
      for (const [k, list] of groups) expect(byKind.get(k)).toEqual(list);
    }
  });

  it('refuses what is not a whole answer of the form', () => {
    const bytes = (edit: (b: Uint8Array, v: DataView) => void) => {
      const b = BODY.slice();
      edit(b, new DataView(b.buffer));
      return b;
    };
    // The first block's first column header sits after its texts.
    const firstColumn = (() => {
      const v = new DataView(BODY.buffer, BODY.byteOffset);
      let pos = 16 + 16;
      for (let k = 0, n = v.getUint32(16 + 8, true); k < n; k++) pos += 4 + v.getUint32(pos, true);
      return 16 + (((pos - 16) + 7) & ~7);
    })();
    const cases: [string, Uint8Array][] = [
      ['another magic', bytes((b) => (b[0] = 0x58))],
      ['another version', bytes((_, v) => v.setUint32(4, 2, true))],
      ['cut short', BODY.subarray(0, BODY.length - 8)],
      ['cut inside the head', BODY.subarray(0, 10)],
      ['bytes after the last block', new Uint8Array([...BODY, 0, 0, 0, 0, 0, 0, 0, 0])],
      ['a block size that is no multiple of 8', bytes((_, v) => v.setUint32(16, v.getUint32(16, true) + 1, true))],
      ['an unknown column code', bytes((b) => (b[firstColumn] = 9))],
      ['more rows than the answer has', bytes((_, v) => v.setUint32(8, 3, true))],
      ['fewer rows than the answer has', bytes((_, v) => v.setUint32(8, v.getUint32(8, true) + 1, true))],
    ];
    for (const [what, body] of cases) {
      expect(() => read(body, 1000), what).toThrow(Unreadable);
    }
  });
});
