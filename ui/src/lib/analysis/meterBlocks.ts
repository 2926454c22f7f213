// The meter rows in the back end's column form ("meter-columns"), read block
// by block as the bytes arrive, into the columns that meterColumns.ts makes
// rows from. The form (little-endian):
//   answer  "DLMC", u32 version 1, u32 rows, u32 blocks, then the blocks
//   block   u32 size (whole block, a multiple of 8), u32 rows, u32 texts, u32 0;
//           per text u32 length and its UTF-8 bytes; zeros to a multiple of 8;
//           then 16 columns: t, ms, source, target, spell_id, kind, amount,
//           over, pet, pet_name, crit, absorbed, miss, raw, victim, shield
//   column  u8 code, u8 width, u16 0, u32 entries, then by code:
//           0 one f64 for all rows; 1 f64 base and per row an offset of
//           `width` bytes (all bits set: absent); 2 `entries` f64 values and
//           per row an index of `width` bytes; 3 per row an f64;
//           then zeros to a multiple of 8
// Values are numbers, absent ones NaN; texts are indexes into the block's
// texts; flags are 0 or 1. Anything else is refused with Unreadable.
import { F as Col, KEYS, Unreadable, newColumns, type MeterColumns } from './meterColumns';

// The form's name, as a caller asks for it.
export const METER_COLUMNS = 'meter-columns';

const MAGIC = 0x434d4c44; // "DLMC"
const HEAD = 16;
const FIELDS = KEYS.length;

export class MeterBlockReader {
  private pieces: Uint8Array[] = [];
  private held = 0;
  private blocksLeft = -1;
  private rowsLeft = 0;
  private readonly index = new Map<string, number>();
  private readonly strings: string[] = [];
  private readonly decoder = new TextDecoder();
  private values = new Float64Array(0);

  // The blocks this piece completes, in order. Throws Unreadable.
  feed(piece: Uint8Array): MeterColumns[] {
    if (piece.length) {
      this.pieces.push(piece);
      this.held += piece.length;
    }
    const out: MeterColumns[] = [];
    if (this.blocksLeft < 0) {
      if (this.held < HEAD) return out;
      const head = new DataView(this.take(HEAD).buffer);
      if (head.getUint32(0, true) !== MAGIC || head.getUint32(4, true) !== 1) throw new Unreadable('not meter columns');
      this.rowsLeft = head.getUint32(8, true);
      this.blocksLeft = head.getUint32(12, true);
    }
    while (this.blocksLeft > 0 && this.held >= 8) {
      const size = this.peekU32();
      if (size < 16 || size % 8 !== 0) throw new Unreadable('bad block size');
      if (this.held < size) break;
      out.push(this.block(this.take(size)));
      this.blocksLeft--;
    }
    if (this.blocksLeft === 0 && this.held > 0) throw new Unreadable('bytes after the last block');
    return out;
  }

  // Throws Unreadable when the answer is not whole.
  finish(): void {
    if (this.blocksLeft !== 0 || this.held !== 0 || this.rowsLeft !== 0) throw new Unreadable('cut short');
  }

  private peekU32(): number {
    const b = this.pieces[0].length >= 4 ? this.pieces[0] : this.take(4, true);
    return (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0;
  }

  // The next `n` bytes in a buffer of their own (its start aligned for any
  // view); with `peek` they stay.
  private take(n: number, peek = false): Uint8Array {
    const out = new Uint8Array(n);
    let at = 0;
    let i = 0;
    while (at < n) {
      const p = this.pieces[i];
      const k = Math.min(p.length, n - at);
      out.set(k === p.length ? p : p.subarray(0, k), at);
      at += k;
      if (!peek) {
        if (k === p.length) this.pieces.shift();
        else this.pieces[0] = p.subarray(k);
      } else i++;
    }
    if (!peek) this.held -= n;
    return out;
  }

  private block(bytes: Uint8Array): MeterColumns {
    const buf = bytes.buffer as ArrayBuffer;
    const view = new DataView(buf);
    const size = bytes.length;
    const n = view.getUint32(4, true);
    const textCount = view.getUint32(8, true);
    if (n > this.rowsLeft) throw new Unreadable('more rows than the answer has');
    this.rowsLeft -= n;
    // The block's texts as indexes into the reader's texts.
    const first = this.strings.length;
    const local = new Int32Array(textCount);
    let pos = 16;
    for (let k = 0; k < textCount; k++) {
      if (pos + 4 > size) throw new Unreadable('texts cut short');
      const len = view.getUint32(pos, true);
      pos += 4;
      if (pos + len > size) throw new Unreadable('texts cut short');
      const text = this.decoder.decode(bytes.subarray(pos, pos + len));
      pos += len;
      let idx = this.index.get(text);
      if (idx === undefined) {
        idx = this.strings.length;
        this.strings.push(text);
        this.index.set(text, idx);
      }
      local[k] = idx;
    }
    pos = (pos + 7) & ~7;
    const c = newColumns(n);
    c.count = n;
    c.strings = this.strings.slice(first);
    if (this.values.length < n) this.values = new Float64Array(n);
    const v = this.values;
    for (let f = 0; f < FIELDS; f++) {
      // Numbers that stay numbers are read straight into their column.
      const direct = f === Col.ms ? c.ms : f === Col.amount ? c.amount : f === Col.over ? c.over : f === Col.absorbed ? c.absorbed : f === Col.raw ? c.raw : null;
      pos = this.column(buf, view, pos, size, n, direct ?? v);
      switch (f as Col) {
        case Col.t:
          whole(v, c.t, n);
          break;
        case Col.ms:
          break;
        case Col.source:
          texts(v, local, c.source, n, true);
          break;
        case Col.target:
          whole(v, c.target, n);
          break;
        case Col.spell:
          whole(v, c.spell, n);
          break;
        case Col.kind:
          texts(v, local, c.kind, n, true);
          break;
        case Col.amount:
          if (!allPresent(c.amount, n)) throw new Unreadable('a row without an amount');
          break;
        case Col.over:
          break;
        case Col.pet:
          flags(v, c.pet, n);
          break;
        case Col.petName:
          texts(v, local, c.petName, n);
          break;
        case Col.crit:
          flags(v, c.crit, n);
          break;
        case Col.absorbed:
          break;
        case Col.miss:
          texts(v, local, c.miss, n);
          break;
        case Col.raw:
          break;
        case Col.victim:
          texts(v, local, c.victim, n);
          break;
        default:
          flags(v, c.shield, n);
      }
    }
    if (pos !== size) throw new Unreadable('block size does not match its columns');
    return c;
  }

  // One column from `pos` into `out`: the position after it.
  private column(buf: ArrayBuffer, view: DataView, pos: number, size: number, n: number, out: Float64Array): number {
    if (pos + 8 > size) throw new Unreadable('column cut short');
    const code = view.getUint8(pos);
    const width = view.getUint8(pos + 1);
    const entries = view.getUint32(pos + 4, true);
    pos += 8;
    let end: number;
    if (code === 0) {
      end = pos + 8;
      if (end > size) throw new Unreadable('column cut short');
      out.fill(view.getFloat64(pos, true), 0, n);
    } else if (code === 1) {
      end = pos + 8 + width * n;
      if (end > size) throw new Unreadable('column cut short');
      const base = view.getFloat64(pos, true);
      // One loop per width, so that each reads one kind of array.
      if (width === 1) offsets8(new Uint8Array(buf, pos + 8, n), base, out, n);
      else if (width === 2) offsets16(new Uint16Array(buf, pos + 8, n), base, out, n);
      else if (width === 4) offsets32(new Uint32Array(buf, pos + 8, n), base, out, n);
      else throw new Unreadable('bad width');
    } else if (code === 2) {
      end = pos + 8 * entries + width * n;
      if (end > size) throw new Unreadable('column cut short');
      const table = new Float64Array(buf, pos, entries);
      const ok = width === 1 ? lookup8(new Uint8Array(buf, pos + 8 * entries, n), table, out, n) : width === 2 ? lookup16(new Uint16Array(buf, pos + 8 * entries, n), table, out, n) : false;
      if (!ok) throw new Unreadable(width === 1 || width === 2 ? 'index past the table' : 'bad width');
    } else if (code === 3) {
      end = pos + 8 * n;
      if (end > size) throw new Unreadable('column cut short');
      out.set(new Float64Array(buf, pos, n));
    } else {
      throw new Unreadable('unknown column code');
    }
    return (end + 7) & ~7;
  }
}

function offsets8(off: Uint8Array, base: number, out: Float64Array, n: number) {
  for (let i = 0; i < n; i++) {
    const o = off[i];
    out[i] = o === 0xff ? NaN : base + o;
  }
}
function offsets16(off: Uint16Array, base: number, out: Float64Array, n: number) {
  for (let i = 0; i < n; i++) {
    const o = off[i];
    out[i] = o === 0xffff ? NaN : base + o;
  }
}
function offsets32(off: Uint32Array, base: number, out: Float64Array, n: number) {
  for (let i = 0; i < n; i++) {
    const o = off[i];
    out[i] = o === 0xffffffff ? NaN : base + o;
  }
}
// False when an index is past the table.
function lookup8(idx: Uint8Array, table: Float64Array, out: Float64Array, n: number): boolean {
  const m = table.length;
  for (let i = 0; i < n; i++) {
    const k = idx[i];
    if (k >= m) return false;
    out[i] = table[k];
  }
  return true;
}
function lookup16(idx: Uint16Array, table: Float64Array, out: Float64Array, n: number): boolean {
  const m = table.length;
  for (let i = 0; i < n; i++) {
    const k = idx[i];
    if (k >= m) return false;
    out[i] = table[k];
  }
  return true;
}

function allPresent(v: Float64Array, n: number): boolean {
  for (let i = 0; i < n; i++) if (v[i] !== v[i]) return false;
  return true;
}

// Whole numbers of 32 bits (t, target, spell_id: never absent).
function whole(v: Float64Array, out: Uint32Array, n: number) {
  for (let i = 0; i < n; i++) {
    const x = v[i];
    const u = x >>> 0;
    if (u !== x) throw new Unreadable('not a 32-bit count');
    out[i] = u;
  }
}

// Text indexes of the block into the reader's; absent -1 unless `required`.
function texts(v: Float64Array, local: Int32Array, out: Int32Array, n: number, required = false) {
  const count = local.length;
  for (let i = 0; i < n; i++) {
    const x = v[i];
    if (x !== x) {
      if (required) throw new Unreadable('a row without a text it needs');
      out[i] = -1;
      continue;
    }
    const k = x | 0;
    if (k !== x || k < 0 || k >= count) throw new Unreadable('text index past the texts');
    out[i] = local[k];
  }
}

// Flags: 0 or 1; absent 2.
function flags(v: Float64Array, out: Uint8Array, n: number) {
  for (let i = 0; i < n; i++) {
    const x = v[i];
    if (x !== x) out[i] = 2;
    else if (x === 0 || x === 1) out[i] = x;
    else throw new Unreadable('not a flag');
  }
}
