// A pull's meter rows in columns, as the reader of the back end's column
// form (meterBlocks.ts) hands them over, and the rows made back from the
// columns (see meterRows): each row as JSON.parse gives it from the answer's
// JSON text, a list of flat objects with the keys below, in this order.
import type { MeterEvent } from './meters';

// An answer that is not what its form says.
export class Unreadable extends Error {}

// The fields of a meter row in the order of the back end's JSON keys and of
// the column form's columns (meterBlocks.ts reads its columns in this order).
export const enum F {
  t,
  ms,
  source,
  target,
  spell,
  kind,
  amount,
  over,
  pet,
  petName,
  crit,
  absorbed,
  miss,
  raw,
  victim,
  shield,
}
export const KEYS = ['t', 'ms', 'source', 'target', 'spell_id', 'kind', 'amount', 'over', 'pet', 'pet_name', 'crit', 'absorbed', 'miss', 'raw', 'victim', 'shield'];

// Rows in columns. Absent values: NaN for numbers, -1 for texts, 2 for
// flags. Texts are indexes into the reader's texts, of which `strings` holds
// those new since the columns before.
export interface MeterColumns {
  count: number;
  strings: string[];
  t: Uint32Array;
  ms: Float64Array;
  source: Int32Array;
  target: Uint32Array;
  spell: Uint32Array;
  kind: Int32Array;
  amount: Float64Array;
  over: Float64Array;
  pet: Uint8Array;
  petName: Int32Array;
  crit: Uint8Array;
  absorbed: Float64Array;
  miss: Int32Array;
  raw: Float64Array;
  victim: Int32Array;
  shield: Uint8Array;
}

// The buffers of the columns, for a transfer between threads.
export function columnBuffers(c: MeterColumns): ArrayBuffer[] {
  return [c.t, c.ms, c.source, c.target, c.spell, c.kind, c.amount, c.over, c.pet, c.petName, c.crit, c.absorbed, c.miss, c.raw, c.victim, c.shield].map((a) => a.buffer as ArrayBuffer);
}

// Empty columns with room for `capacity` rows.
export function newColumns(capacity: number): MeterColumns {
  return {
    count: 0,
    strings: [],
    t: new Uint32Array(capacity),
    ms: new Float64Array(capacity),
    source: new Int32Array(capacity),
    target: new Uint32Array(capacity),
    spell: new Uint32Array(capacity),
    kind: new Int32Array(capacity),
    amount: new Float64Array(capacity),
    over: new Float64Array(capacity),
    pet: new Uint8Array(capacity),
    petName: new Int32Array(capacity),
    crit: new Uint8Array(capacity),
    absorbed: new Float64Array(capacity),
    miss: new Int32Array(capacity),
    raw: new Float64Array(capacity),
    victim: new Int32Array(capacity),
    shield: new Uint8Array(capacity),
  };
}

// A whole number within 32 bits as such (the engine then keeps it small,
// unboxed), anything else as it is; -0 stays -0.
function small(v: number): number {
  const n = v | 0;
  return n === v && (n !== 0 || 1 / v > 0) ? n : v;
}

type Val = number | undefined;
type Flag = boolean | undefined;
type Text = string | undefined;
// One row, its keys in the order of the text. Every row is made here.
function makeRow(t: number, ms: Val, source: string, target: number, spell_id: number, kind: string, amount: number, over: Val, pet: Flag, pet_name: Text, crit: Flag, absorbed: Val, miss: Text, raw: Val, victim: Text, shield: Flag): MeterEvent {
  return { t, ms, source, target, spell_id, kind, amount, over, pet, pet_name, crit, absorbed, miss, raw, victim, shield };
}
// Rows whose keys hold a small number, then undefined, then a boxed number,
// made before the real rows: every key then starts out able to hold any of
// them (a number with no box of its own per row). Otherwise the first row
// with, say, a large target changes the layout of every row made before it,
// and each of those rows is converted when it is next read (about a
// microsecond per row). They are returned and kept by the maker: rows made
// and dropped are code without effect, which the bundler removes.
function settleRowShape(): MeterEvent[] {
  const u = undefined as never;
  return [
    makeRow(1, 1, '', 1, 1, '', 1, 1, true, '', true, 1, '', 1, '', true),
    makeRow(u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, u),
    makeRow(0.5, 0.5, '', 0.5, 0.5, '', 0.5, 0.5, false, '', false, 0.5, '', 0.5, '', false),
  ];
}

// Rows made from the columns of one reader, taken in order: the rows in
// order, and the same rows grouped by kind (in the same pass, as
// groupByKind groups them). A row holds what JSON.parse gives for it, with
// the keys in the same order; a key the text leaves out is there too,
// undefined, so that every row has the one shape: code reading millions of
// rows then reads each key at one known place.
export class MeterRowMaker {
  readonly rows: MeterEvent[] = [];
  readonly byKind = new Map<string, MeterEvent[]>();
  private readonly strings: string[] = [];
  // Per text index the list of that kind, made when the kind first shows.
  private readonly lists: MeterEvent[][] = [];
  // Made before any row (see settleRowShape).
  private readonly settled = settleRowShape();

  add(c: MeterColumns): void {
    const S = this.strings;
    for (const x of c.strings) S.push(x);
    const { rows, lists, byKind } = this;
    for (let i = 0; i < c.count; i++) {
      const ms = c.ms[i];
      const over = c.over[i];
      const pet = c.pet[i];
      const crit = c.crit[i];
      const absorbed = c.absorbed[i];
      const raw = c.raw[i];
      const shield = c.shield[i];
      const k = c.kind[i];
      const r = makeRow(
        c.t[i],
        ms === ms ? small(ms) : undefined,
        S[c.source[i]],
        c.target[i],
        c.spell[i],
        S[k],
        small(c.amount[i]),
        over === over ? small(over) : undefined,
        pet === 2 ? undefined : pet === 1,
        c.petName[i] >= 0 ? S[c.petName[i]] : undefined,
        crit === 2 ? undefined : crit === 1,
        absorbed === absorbed ? small(absorbed) : undefined,
        c.miss[i] >= 0 ? S[c.miss[i]] : undefined,
        raw === raw ? small(raw) : undefined,
        c.victim[i] >= 0 ? S[c.victim[i]] : undefined,
        shield === 2 ? undefined : shield === 1,
      );
      rows.push(r);
      let list = lists[k];
      if (!list) {
        list = lists[k] = [];
        byKind.set(S[k], list);
      }
      list.push(r);
    }
  }
}

// The rows of columns taken at once (see MeterRowMaker).
export function meterRows(c: MeterColumns): { rows: MeterEvent[]; byKind: Map<string, MeterEvent[]> } {
  const maker = new MeterRowMaker();
  maker.add(c);
  return { rows: maker.rows, byKind: maker.byKind };
}
