// A pull's meter rows as the page holds them. A large answer is read by a
// worker (fetched and parsed as it streams in, into columns) and the rows are
// made from the columns here; a small one comes with its answer. The page's
// clock marks each step ("meter:answer", "meter:first-byte",
// "meter:received", "meter:parsed", "meter:rows").
import { getMeterEventsAnswer } from '../../api';
import { meterRows, type MeterColumns } from './meterColumns';
import type { MeterEvent } from './meters';

type WorkerReply = { columns: MeterColumns; times: Record<string, number> } | { rows: MeterEvent[]; times: Record<string, number> } | { error: string };

function mark(name: string, absolute?: number) {
  try {
    if (absolute === undefined) performance.mark(name);
    else performance.mark(name, { startTime: Math.max(0, absolute - performance.timeOrigin) });
  } catch {
    /* marks are only for measuring */
  }
}

function readInWorker(url: string, bytes: number): Promise<MeterEvent[]> {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./meterWorker.ts', import.meta.url), { type: 'module' });
    const end = () => worker.terminate();
    worker.onerror = (e) => {
      end();
      reject(new Error(`meter worker failed: ${e.message}`));
    };
    worker.onmessage = (e: MessageEvent<WorkerReply>) => {
      end();
      const reply = e.data;
      if ('error' in reply) {
        reject(new Error(reply.error));
        return;
      }
      mark('meter:first-byte', reply.times.first);
      mark('meter:received', reply.times.received);
      mark('meter:parsed', reply.times.parsed);
      resolve('columns' in reply ? meterRows(reply.columns) : reply.rows);
    };
    worker.postMessage({ url, bytes });
  });
}

// The rows of get_meter_events for the recording; rejects as the command does.
export async function loadMeterEvents(id: string): Promise<MeterEvent[]> {
  const answer = await getMeterEventsAnswer<MeterEvent[]>(id);
  mark('meter:answer');
  let rows: MeterEvent[];
  if ('value' in answer) rows = Array.isArray(answer.value) ? answer.value : [];
  else rows = await readInWorker(answer.url, answer.bytes);
  mark('meter:rows');
  return rows;
}
