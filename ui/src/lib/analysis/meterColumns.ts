// The JSON text of a pull's meter rows (a list of flat objects with the keys
// below, in this order, optional ones left out) read straight from its bytes
// into columns, piece by piece as the bytes arrive, and the rows made back
// from the columns (see meterRows). Any other shape is refused with
// Unreadable, so the caller can fall back to JSON.parse.
import type { MeterEvent } from './meters';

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
const KEY_BYTES = KEYS.map((k) => new TextEncoder().encode(k));
const KEY_COUNT = KEYS.length;
const enum V {
  u32,
  num,
  str,
  bool,
}
const TYPE: V[] = [V.u32, V.num, V.str, V.u32, V.u32, V.str, V.num, V.num, V.bool, V.str, V.bool, V.num, V.str, V.num, V.str, V.bool];
const REQUIRED = (1 << F.t) | (1 << F.source) | (1 << F.target) | (1 << F.spell) | (1 << F.kind) | (1 << F.amount);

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

function grown(c: MeterColumns, capacity: number): MeterColumns {
  const out = newColumns(capacity);
  out.count = c.count;
  for (const k of Object.keys(out) as (keyof MeterColumns)[]) {
    const from = c[k];
    if (ArrayBuffer.isView(from)) (out[k] as typeof from).set(from as never);
  }
  return out;
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const isSpace = (b: number) => b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09;
// Positions past the bytes at hand: the row continues in the next piece.
const MORE = -1;

export class MeterReader {
  private cols: MeterColumns;
  private rest: Uint8Array = new Uint8Array(0);
  private state: 'start' | 'first' | 'next' | 'row' | 'done' = 'start';
  // Texts by a hash of their bytes, with those bytes to tell collisions apart.
  private readonly byHash = new Map<number, number[]>();
  private readonly textBytes: (Uint8Array | undefined)[] = [];
  private readonly byText = new Map<string, number>();
  private readonly strings: string[] = [];
  private handedOut = 0;
  private readonly decoder = new TextDecoder();
  private num = 0;

  // `bytes`: the length of the whole text when known, to size the columns.
  constructor(bytes = 0) {
    this.cols = newColumns(Math.max(64, Math.ceil(bytes / 90)));
  }

  // Reads one piece of the text. Throws Unreadable.
  feed(piece: Uint8Array): void {
    let pos = 0;
    const rest = this.rest;
    if (rest.length) {
      // The row cut at the end of the last piece is read from its bytes and
      // the first bytes of this one, so this piece is not copied whole.
      for (let take = Math.min(piece.length, 4096); ; take = Math.min(piece.length, take * 4)) {
        const joined = new Uint8Array(rest.length + take);
        joined.set(rest);
        joined.set(piece.subarray(0, take), rest.length);
        const at = this.scan(joined, 0, rest.length);
        if (at >= rest.length) {
          pos = at - rest.length;
          break;
        }
        if (take === piece.length) {
          this.rest = joined.slice(at);
          return;
        }
      }
    }
    pos = this.scan(piece, pos, piece.length);
    this.rest = pos < piece.length ? piece.slice(pos) : new Uint8Array(0);
  }

  // Reads from `pos` until `stop` is passed or a row goes on past the bytes
  // at hand: the position reached (the start of that row).
  private scan(buf: Uint8Array, pos: number, stop: number): number {
    const end = buf.length;
    while (pos < end && pos < stop) {
      const b = buf[pos];
      if (isSpace(b)) {
        pos++;
        continue;
      }
      if (this.state === 'start') {
        if (b !== 0x5b) throw new Unreadable('no list');
        this.state = 'first';
        pos++;
      } else if (this.state === 'next') {
        if (b === 0x2c) this.state = 'row';
        else if (b === 0x5d) this.state = 'done';
        else throw new Unreadable('no comma');
        pos++;
      } else if (this.state === 'done') {
        throw new Unreadable('text after the list');
      } else {
        if (this.state === 'first' && b === 0x5d) {
          this.state = 'done';
          pos++;
          continue;
        }
        if (b !== 0x7b) throw new Unreadable('no object');
        const after = this.row(buf, pos);
        if (after === MORE) return pos;
        pos = after;
        this.cols.count++;
        this.state = 'next';
      }
    }
    return pos;
  }

  // Rows read whole and not yet taken.
  get pending(): number {
    return this.cols.count;
  }

  // The columns of the rows read since the last take, so that the caller
  // can make rows while the rest of the text is read.
  take(): MeterColumns {
    const out = this.cols;
    out.strings = this.strings.slice(this.handedOut);
    this.handedOut = this.strings.length;
    this.cols = newColumns(Math.max(64, Math.min(out.t.length, 1 << 16)));
    return out;
  }

  // The columns of the rest of the text. Throws Unreadable when it is not whole.
  finish(): MeterColumns {
    for (const b of this.rest) if (!isSpace(b)) throw new Unreadable('cut short');
    if (this.state !== 'done') throw new Unreadable('cut short');
    return this.take();
  }

  // One object from the "{" at `p`: the position after it, or MORE.
  private row(buf: Uint8Array, p: number): number {
    let c = this.cols;
    if (c.count >= c.t.length) c = this.cols = grown(c, c.t.length * 2);
    const i = c.count;
    c.ms[i] = NaN;
    c.over[i] = NaN;
    c.pet[i] = 2;
    c.petName[i] = -1;
    c.crit[i] = 2;
    c.absorbed[i] = NaN;
    c.miss[i] = -1;
    c.raw[i] = NaN;
    c.victim[i] = -1;
    c.shield[i] = 2;
    const end = buf.length;
    let seen = 0;
    let last = -1;
    p++;
    for (;;) {
      if (p < end && buf[p] <= 0x20) while (p < end && isSpace(buf[p])) p++;
      if (p >= end) return MORE;
      if (buf[p] !== QUOTE) throw new Unreadable('no key');
      // The key: one of KEYS after the last one, tried in their order.
      const k0 = p + 1;
      let field = -1;
      for (let f = last + 1; f < KEY_COUNT; f++) {
        const kb = KEY_BYTES[f];
        const n = kb.length;
        if (k0 + n >= end || buf[k0] !== kb[0] || buf[k0 + n] !== QUOTE) continue;
        let j = 1;
        while (j < n && buf[k0 + j] === kb[j]) j++;
        if (j === n) {
          field = f;
          break;
        }
      }
      if (field < 0) {
        let k1 = k0;
        while (k1 < end && buf[k1] !== QUOTE) k1++;
        if (k1 >= end) return MORE;
        throw new Unreadable('unknown or repeated key');
      }
      last = field;
      seen |= 1 << field;
      p = k0 + KEY_BYTES[field].length + 1;
      if (p < end && buf[p] <= 0x20) while (p < end && isSpace(buf[p])) p++;
      if (p >= end) return MORE;
      if (buf[p] !== 0x3a) throw new Unreadable('no colon');
      p++;
      if (p < end && buf[p] <= 0x20) while (p < end && isSpace(buf[p])) p++;
      if (p >= end) return MORE;
      const type = TYPE[field];
      if (type === V.str) {
        if (buf[p] !== QUOTE) throw new Unreadable('not a text');
        p = this.text(buf, p);
        if (p === MORE) return MORE;
        const s = this.num;
        switch (field) {
          case F.source:
            c.source[i] = s;
            break;
          case F.kind:
            c.kind[i] = s;
            break;
          case F.petName:
            c.petName[i] = s;
            break;
          case F.miss:
            c.miss[i] = s;
            break;
          default:
            c.victim[i] = s;
        }
      } else if (type === V.bool) {
        let v: number;
        if (buf[p] === 0x74) {
          if (p + 4 > end) return MORE;
          if (buf[p + 1] !== 0x72 || buf[p + 2] !== 0x75 || buf[p + 3] !== 0x65) throw new Unreadable('not a flag');
          v = 1;
          p += 4;
        } else if (buf[p] === 0x66) {
          if (p + 5 > end) return MORE;
          if (buf[p + 1] !== 0x61 || buf[p + 2] !== 0x6c || buf[p + 3] !== 0x73 || buf[p + 4] !== 0x65) throw new Unreadable('not a flag');
          v = 0;
          p += 5;
        } else throw new Unreadable('not a flag');
        if (field === F.pet) c.pet[i] = v;
        else if (field === F.crit) c.crit[i] = v;
        else c.shield[i] = v;
      } else {
        p = this.number(buf, p);
        if (p === MORE) return MORE;
        const v = this.num;
        if (type === V.u32) {
          if (!(v >= 0 && v <= 4294967295 && Math.floor(v) === v) || Object.is(v, -0)) throw new Unreadable('not a 32-bit count');
          if (field === F.t) c.t[i] = v;
          else if (field === F.target) c.target[i] = v;
          else c.spell[i] = v;
        } else {
          switch (field) {
            case F.ms:
              c.ms[i] = v;
              break;
            case F.amount:
              c.amount[i] = v;
              break;
            case F.over:
              c.over[i] = v;
              break;
            case F.absorbed:
              c.absorbed[i] = v;
              break;
            default:
              c.raw[i] = v;
          }
        }
      }
      if (p < end && buf[p] <= 0x20) while (p < end && isSpace(buf[p])) p++;
      if (p >= end) return MORE;
      if (buf[p] === 0x2c) {
        p++;
        continue;
      }
      if (buf[p] !== 0x7d) throw new Unreadable('no comma in an object');
      if ((seen & REQUIRED) !== REQUIRED) throw new Unreadable('a key is missing');
      return p + 1;
    }
  }

  // A number from `p` into this.num: the position after it, or MORE (a
  // number at the end of a piece may go on in the next).
  private number(buf: Uint8Array, p: number): number {
    const end = buf.length;
    const start = p;
    let neg = false;
    if (buf[p] === 0x2d) {
      neg = true;
      p++;
    }
    let v = 0;
    let digits = 0;
    while (p < end) {
      const d = buf[p] - 0x30;
      if (d < 0 || d > 9) break;
      v = v * 10 + d;
      digits++;
      p++;
    }
    if (p >= end) return MORE;
    const b = buf[p];
    if (b === 0x2e || b === 0x65 || b === 0x45 || digits > 15 || digits === 0) {
      // Fractions, exponents and long integers: the engine's own conversion.
      while (p < end && ((buf[p] >= 0x30 && buf[p] <= 0x39) || buf[p] === 0x2e || buf[p] === 0x65 || buf[p] === 0x45 || buf[p] === 0x2b || buf[p] === 0x2d)) p++;
      if (p >= end) return MORE;
      let text = '';
      for (let j = start; j < p; j++) text += String.fromCharCode(buf[j]);
      let parsed: unknown;
      try {
        parsed = JSON.parse(text);
      } catch {
        throw new Unreadable('not a number');
      }
      if (typeof parsed !== 'number') throw new Unreadable('not a number');
      this.num = parsed;
      return p;
    }
    if (digits > 1 && buf[neg ? start + 1 : start] === 0x30) throw new Unreadable('leading zero');
    this.num = neg ? -v : v;
    return p;
  }

  // A text from the quote at `p` into this.num (its index in strings): the
  // position after it, or MORE.
  private text(buf: Uint8Array, p: number): number {
    const end = buf.length;
    const start = p + 1;
    let q = start;
    let hash = 0;
    let escaped = false;
    while (q < end) {
      const b = buf[q];
      if (b === QUOTE) break;
      if (b === BACKSLASH) {
        escaped = true;
        q += 2;
        continue;
      }
      if (b < 0x20) throw new Unreadable('control byte in a text');
      hash = (Math.imul(hash, 31) + b) | 0;
      q++;
    }
    if (q >= end) return MORE;
    if (escaped) {
      let value: string;
      try {
        value = JSON.parse(this.decoder.decode(buf.subarray(p, q + 1)));
      } catch {
        throw new Unreadable('bad text');
      }
      this.num = this.intern(value);
      return q + 1;
    }
    const len = q - start;
    const candidates = this.byHash.get(hash);
    if (candidates) {
      for (const idx of candidates) {
        const known = this.textBytes[idx];
        if (!known || known.length !== len) continue;
        let same = true;
        for (let j = 0; j < len && same; j++) same = known[j] === buf[start + j];
        if (same) {
          this.num = idx;
          return q + 1;
        }
      }
    }
    const bytes = buf.slice(start, q);
    const idx = this.intern(this.decoder.decode(bytes));
    // A text met in another spelling first keeps that one (and is decoded
    // again each time in this one).
    if (!this.textBytes[idx]) {
      this.textBytes[idx] = bytes;
      if (candidates) candidates.push(idx);
      else this.byHash.set(hash, [idx]);
    }
    this.num = idx;
    return q + 1;
  }

  private intern(value: string): number {
    let idx = this.byText.get(value);
    if (idx === undefined) {
      idx = this.strings.length;
      this.strings.push(value);
      this.byText.set(value, idx);
    }
    return idx;
  }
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
