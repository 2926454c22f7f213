// Reads a large answer of meter rows into columns as its pieces arrive from
// the fetching worker (meterFetch.ts) over the port it is given, off the
// page's thread. Posts, in order: {block} for every few tens of thousands of
// rows read (the column buffers moved, not copied), then {done, times}; or,
// when the text has another shape than the reader knows, {rows, times} with
// the whole text read by JSON.parse (the blocks before it are void); or
// {error}. An answer in the column form ("meter-columns") is read by
// meterBlocks.ts, a block at a time; it has no JSON text to fall back to.
import { MeterBlockReader } from './meterBlocks';
import { MeterReader, Unreadable, columnBuffers, type MeterColumns } from './meterColumns';

const BLOCK_ROWS = 50_000;
const now = () => performance.timeOrigin + performance.now();
const post = (message: unknown, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(message, transfer);
const postBlock = (block: MeterColumns) => post({ block }, columnBuffers(block));

type Piece = { piece: Uint8Array } | { end: true; first?: number } | { error: string };

// The column form: every block is handed on as soon as its bytes are in.
function readBlocks(port: MessagePort) {
  const times: Record<string, number> = { asked: now(), reading: 0 };
  const reader = new MeterBlockReader();
  port.onmessage = (m: MessageEvent<Piece>) => {
    const got = m.data;
    try {
      if ('error' in got) throw new Error(got.error);
      if ('end' in got) {
        port.close();
        if (got.first !== undefined) times.first = got.first;
        times.received = now();
        reader.finish();
        times.parsed = now();
        post({ done: true, times });
        return;
      }
      const started = performance.now();
      for (const block of reader.feed(got.piece)) postBlock(block);
      times.reading += performance.now() - started;
    } catch (x) {
      port.close();
      post({ error: x instanceof Unreadable ? `meter answer unreadable: ${x.message}` : String(x) });
    }
  };
}

self.onmessage = (e: MessageEvent<{ port: MessagePort; bytes: number; form?: string }>) => {
  if (e.data.form === 'meter-columns') {
    readBlocks(e.data.port);
    return;
  }
  const times: Record<string, number> = { asked: now(), reading: 0 };
  const reader = new MeterReader(Math.min(e.data.bytes, BLOCK_ROWS * 2 * 90));
  // Every piece is kept for JSON.parse until the reader has taken the whole text.
  const pieces: Uint8Array[] = [];
  let readable = true;
  const port = e.data.port;
  const end = async (first: number | undefined) => {
    if (first !== undefined) times.first = first;
    times.received = now();
    if (readable) {
      try {
        postBlock(reader.finish());
        times.parsed = now();
        post({ done: true, times });
        return;
      } catch (x) {
        if (!(x instanceof Unreadable)) throw x;
      }
    }
    const text = await new Blob(pieces as BlobPart[]).text();
    pieces.length = 0;
    const rows = JSON.parse(text);
    times.parsed = now();
    post({ rows, times });
  };
  port.onmessage = (m: MessageEvent<Piece>) => {
    const got = m.data;
    try {
      if ('error' in got) throw new Error(got.error);
      if ('end' in got) {
        port.close();
        end(got.first).catch((x) => post({ error: String(x) }));
        return;
      }
      pieces.push(got.piece);
      if (!readable) return;
      const started = performance.now();
      try {
        reader.feed(got.piece);
        if (reader.pending >= BLOCK_ROWS) postBlock(reader.take());
      } catch (x) {
        if (!(x instanceof Unreadable)) throw x;
        readable = false;
      }
      times.reading += performance.now() - started;
    } catch (x) {
      port.close();
      post({ error: String(x) });
    }
  };
};
