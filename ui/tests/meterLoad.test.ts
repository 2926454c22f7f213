import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { groupByKind } from '../src/lib/analysis/meters';
import { readMeterAnswer } from '../src/lib/analysis/meterRead';

// The back end's rows in both forms, written by its encoder (the golden files
// of tests/records/meter_columns_test.cpp).
const fixtures = join(import.meta.dirname, '../../tests/records/fixtures');
const BODY = new Uint8Array(readFileSync(join(fixtures, 'meter_columns.bin')));
const TEXT = readFileSync(join(fixtures, 'meter_columns.json'), 'utf8');

// Parked answers by address, each as the bytes the answer route sends.
const parked = new Map<string, Uint8Array>([
  ['/answer/columns', BODY],
  ['/answer/text', new TextEncoder().encode(TEXT)],
  ['/answer/cut', BODY.subarray(0, BODY.length - 8)],
]);
const SMALL = [{ t: 0, ms: 5, source: 'x', target: 1, spell_id: 2, kind: 'dmg', amount: 3 }];

// The bridge's meter answer, counted: each call is one request to the back end.
const asked: string[] = [];
let failing = false;
vi.mock('../src/api', () => ({
  getMeterEventsAnswer: async (id: string) => {
    asked.push(id);
    if (failing) throw new Error('backend down');
    if (id === 'columns' || id === 'cut') return { url: `/answer/${id}`, bytes: parked.get(`/answer/${id}`)!.length, form: 'meter-columns' };
    if (id === 'text') return { url: '/answer/text', bytes: parked.get('/answer/text')!.length };
    return { value: [{ ...SMALL[0], source: id }] };
  },
}));

// The page's two workers run here: the fetcher sends the parked bytes in
// pieces of 1000, the reader runs the worker's reading.
const started: string[] = [];
class FakeWorker {
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  private readonly name: string;
  constructor(url: URL) {
    this.name = url.pathname.split('/').pop()!;
    started.push(this.name);
  }
  postMessage(message: { url?: string; port: MessagePort; form?: string }) {
    const { port } = message;
    if (this.name === 'meterFetch.ts') {
      const body = parked.get(message.url!)!;
      for (let at = 0; at < body.length; at += 1000) port.postMessage({ piece: body.slice(at, at + 1000) });
      port.postMessage({ end: true, first: 1 });
      return;
    }
    readMeterAnswer(port, message.form, (m) => this.onmessage?.({ data: m }));
  }
  terminate() {}
}
vi.stubGlobal('Worker', FakeWorker);

const { dropPullMeterRows, loadMeterEvents, pullMeterRows } = await import('../src/lib/analysis/meterLoad');

describe('pullMeterRows', () => {
  beforeEach(() => {
    asked.length = 0;
    failing = false;
    dropPullMeterRows('a');
    dropPullMeterRows('b');
  });

  it('asks once per pull and package build, and hands every caller the same rows', async () => {
    const panel = pullMeterRows('a', 0);
    const tab = pullMeterRows('a', 0);
    expect(tab).toBe(panel);
    const [p, t] = await Promise.all([panel, tab]);
    expect(t.rows).toBe(p.rows);
    expect(p.byKind.get('dmg')).toEqual(p.rows);
    expect(asked).toEqual(['a']);
    await pullMeterRows('a', 1); // the package was built again
    await pullMeterRows('b', 0);
    await pullMeterRows('a', 1); // only the last pull is held
    expect(asked).toEqual(['a', 'a', 'b', 'a']);
  });

  it('asks again after a failure and after the rows were let go', async () => {
    failing = true;
    await expect(pullMeterRows('a', 0)).rejects.toThrow('backend down');
    failing = false;
    const rows = await pullMeterRows('a', 0);
    expect(rows.rows[0].source).toBe('a');
    dropPullMeterRows('b'); // another pull's: keeps these
    await pullMeterRows('a', 0);
    dropPullMeterRows('a');
    await pullMeterRows('a', 0);
    expect(asked).toEqual(['a', 'a', 'a']);
  });
});

// Same keys and values in the same order as JSON.parse of the text gives;
// absent keys are undefined; the groups as groupByKind makes them.
function expectRowsOfText(got: { rows: unknown[]; byKind: Map<string, unknown[]> }) {
  const want = JSON.parse(TEXT) as Record<string, unknown>[];
  expect(got.rows.length).toBe(want.length);
  expect(JSON.stringify(got.rows) === JSON.stringify(want)).toBe(true);
  for (const [i, row] of want.entries()) {
    for (const k of Object.keys(row)) expect(Object.is((got.rows[i] as Record<string, unknown>)[k], row[k])).toBe(true);
  }
  const groups = groupByKind(got.rows as never);
  expect([...got.byKind.keys()]).toEqual([...groups.keys()]);
  for (const [k, list] of groups) expect(got.byKind.get(k)).toEqual(list);
}

describe('loadMeterEvents', () => {
  beforeEach(() => {
    started.length = 0;
  });

  it('takes a small list from the answer, without reading it in a worker', async () => {
    const got = await loadMeterEvents('small');
    expect(got.rows).toEqual([{ ...SMALL[0], source: 'small' }]);
    expect(got.byKind.get('dmg')).toEqual(got.rows);
  });

  it('reads a parked list in columns, and a parked JSON text, to the same rows', async () => {
    expectRowsOfText(await loadMeterEvents('columns'));
    expectRowsOfText(await loadMeterEvents('text'));
    expect(started).toEqual(['meterFetch.ts', 'meterWorker.ts', 'meterFetch.ts', 'meterWorker.ts']);
  });

  it('fails on a column answer cut short', async () => {
    await expect(loadMeterEvents('cut')).rejects.toThrow('meter answer unreadable');
  });
});
