// Fetches a large answer of meter rows and reads it into columns as its bytes
// arrive, off the page's thread. Posts {columns, times} (the column buffers
// moved, not copied), {rows, times} when the text has another shape than the
// reader knows (read whole by JSON.parse), or {error}.
import { MeterReader, Unreadable, columnBuffers } from './meterColumns';

const now = () => performance.timeOrigin + performance.now();

self.onmessage = async (e: MessageEvent<{ url: string; bytes: number }>) => {
  const times: Record<string, number> = { asked: now() };
  try {
    const res = await fetch(e.data.url, { cache: 'no-store', credentials: 'same-origin' });
    if (!res.ok || !res.body) throw new Error(`shell answer lost (${res.status})`);
    const reader = new MeterReader(e.data.bytes);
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
        times.reading = (times.reading ?? 0) + performance.now() - started;
      } catch (x) {
        if (!(x instanceof Unreadable)) throw x;
        readable = false;
      }
    }
    times.received = now();
    if (readable) {
      try {
        const columns = reader.finish();
        times.parsed = now();
        (self as unknown as Worker).postMessage({ columns, times }, columnBuffers(columns));
        return;
      } catch (x) {
        if (!(x instanceof Unreadable)) throw x;
      }
    }
    const text = await new Blob(pieces as BlobPart[]).text();
    pieces.length = 0;
    const rows = JSON.parse(text);
    times.parsed = now();
    (self as unknown as Worker).postMessage({ rows, times });
  } catch (x) {
    (self as unknown as Worker).postMessage({ error: String(x) });
  }
};
