// Fetches a large answer of meter rows and reads it into columns as its bytes
// arrive, off the page's thread. Posts, in order: {block} for every few tens
// of thousands of rows read (the column buffers moved, not copied), then
// {done, times}; or, when the text has another shape than the reader knows,
// {rows, times} with the whole text read by JSON.parse (the blocks before it
// are void); or {error}.
import { MeterReader, Unreadable, columnBuffers, type MeterColumns } from './meterColumns';

const BLOCK_ROWS = 50_000;
const now = () => performance.timeOrigin + performance.now();
const post = (message: unknown, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(message, transfer);
const postBlock = (block: MeterColumns) => post({ block }, columnBuffers(block));

self.onmessage = async (e: MessageEvent<{ url: string; bytes: number }>) => {
  const times: Record<string, number> = { asked: now(), reading: 0 };
  try {
    const res = await fetch(e.data.url, { cache: 'no-store', credentials: 'same-origin' });
    if (!res.ok || !res.body) throw new Error(`shell answer lost (${res.status})`);
    const reader = new MeterReader(Math.min(e.data.bytes, BLOCK_ROWS * 2 * 90));
    // Every piece is kept for JSON.parse until the reader has taken the whole text.
    const pieces: Uint8Array[] = [];
    let readable = true;
    const stream = res.body.getReader();
    for (;;) {
      const { done, value } = await stream.read();
      if (done) break;
      times.first ??= now();
      pieces.push(value);
      if (!readable) continue;
      const started = performance.now();
      try {
        reader.feed(value);
        if (reader.pending >= BLOCK_ROWS) postBlock(reader.take());
      } catch (x) {
        if (!(x instanceof Unreadable)) throw x;
        readable = false;
      }
      times.reading += performance.now() - started;
    }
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
  } catch (x) {
    post({ error: String(x) });
  }
};
