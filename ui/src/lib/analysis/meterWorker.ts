// Reads a large answer of meter rows into columns as its pieces arrive from
// the fetching worker (meterFetch.ts) over the port it is given, off the
// page's thread. Posts, in order: {block} for every few tens of thousands of
// rows read (the column buffers moved, not copied), then {done, times}; or,
// when the text has another shape than the reader knows, {rows, times} with
// the whole text read by JSON.parse (the blocks before it are void); or
// {error}. An answer in the column form ("meter-columns") is read by
// meterBlocks.ts, a block at a time; it has no JSON text to fall back to.
import { METER_COLUMNS, MeterBlockReader } from './meterBlocks';
import { MeterReader, Unreadable, columnBuffers, type MeterColumns } from './meterColumns';

const BLOCK_ROWS = 50_000;
const now = () => performance.timeOrigin + performance.now();
const post = (message: unknown, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(message, transfer);
const postBlock = (block: MeterColumns) => post({ block }, columnBuffers(block));

type Piece = { piece: Uint8Array } | { end: true; first?: number } | { error: string };
type Times = Record<string, number>;

// Hands every piece arriving on `port` to `piece` and, after the last,
// calls `end` with the times so far; the first failure is posted as
// {error} and ends the reading.
function receive(port: MessagePort, piece: (bytes: Uint8Array, times: Times) => void, end: (times: Times) => void | Promise<void>) {
  const times: Times = { reading: 0 };
  const failed = (x: unknown) => {
    port.close();
    post({ error: x instanceof Unreadable ? `meter answer unreadable: ${x.message}` : String(x) });
  };
  port.onmessage = (m: MessageEvent<Piece>) => {
    const got = m.data;
    try {
      if ('error' in got) throw new Error(got.error);
      if ('end' in got) {
        port.close();
        if (got.first !== undefined) times.first = got.first;
        times.received = now();
        Promise.resolve(end(times)).catch(failed);
        return;
      }
      piece(got.piece, times);
    } catch (x) {
      failed(x);
    }
  };
}

// The column form: every block is handed on as soon as its bytes are in.
function readBlocks(port: MessagePort) {
  const reader = new MeterBlockReader();
  receive(
    port,
    (bytes, times) => {
      const started = performance.now();
      for (const block of reader.feed(bytes)) postBlock(block);
      times.reading += performance.now() - started;
    },
    (times) => {
      reader.finish();
      times.parsed = now();
      post({ done: true, times });
    },
  );
}

// JSON text: read into columns while it has the shape the reader knows,
// else parsed whole at the end.
function readText(port: MessagePort, bytes: number) {
  const reader = new MeterReader(Math.min(bytes, BLOCK_ROWS * 2 * 90));
  // Every piece is kept for JSON.parse until the reader has taken the whole text.
  const pieces: Uint8Array[] = [];
  let readable = true;
  receive(
    port,
    (piece, times) => {
      pieces.push(piece);
      if (!readable) return;
      const started = performance.now();
      try {
        reader.feed(piece);
        if (reader.pending >= BLOCK_ROWS) postBlock(reader.take());
      } catch (x) {
        if (!(x instanceof Unreadable)) throw x;
        readable = false;
      }
      times.reading += performance.now() - started;
    },
    async (times) => {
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
    },
  );
}

self.onmessage = (e: MessageEvent<{ port: MessagePort; bytes: number; form?: string }>) => {
  if (e.data.form === METER_COLUMNS) readBlocks(e.data.port);
  else readText(e.data.port, e.data.bytes);
};
