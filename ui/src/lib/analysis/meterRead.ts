// Reads a parked answer of meter rows as its pieces arrive from the fetching
// worker (meterFetch.ts) over a port, off the page's thread. The back end
// parks a list in the column form ("meter-columns", meterBlocks.ts) for a
// page that reads it: every block is handed on as soon as its bytes are in.
// A parked JSON text (a back end that writes no columns) is parsed whole at
// the end. Posts, in order: {block} for every block read (the column buffers
// moved, not copied), then {done, times}; or {rows, times} for a JSON text;
// or {error}.
import { METER_COLUMNS, MeterBlockReader } from './meterBlocks';
import { Unreadable, columnBuffers, type MeterColumns } from './meterColumns';

export type Post = (message: unknown, transfer?: Transferable[]) => void;
type Piece = { piece: Uint8Array } | { end: true; first?: number } | { error: string };
type Times = Record<string, number>;

const now = () => performance.timeOrigin + performance.now();

// Hands every piece arriving on `port` to `piece` and, after the last,
// calls `end` with the times so far; the first failure is posted as
// {error} and ends the reading.
function receive(port: MessagePort, post: Post, piece: (bytes: Uint8Array, times: Times) => void, end: (times: Times) => void | Promise<void>) {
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

function readBlocks(port: MessagePort, post: Post) {
  const reader = new MeterBlockReader();
  const postBlock = (block: MeterColumns) => post({ block }, columnBuffers(block));
  receive(
    port,
    post,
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

function readText(port: MessagePort, post: Post) {
  const pieces: Uint8Array[] = [];
  receive(
    port,
    post,
    (piece) => {
      pieces.push(piece);
    },
    async (times) => {
      const text = await new Blob(pieces as BlobPart[]).text();
      pieces.length = 0;
      const started = performance.now();
      const rows = JSON.parse(text);
      times.reading += performance.now() - started;
      times.parsed = now();
      post({ rows, times });
    },
  );
}

// Reads the answer of form `form` (none: JSON text) arriving on `port`.
export function readMeterAnswer(port: MessagePort, form: string | undefined, post: Post): void {
  if (form === METER_COLUMNS) readBlocks(port, post);
  else readText(port, post);
}
