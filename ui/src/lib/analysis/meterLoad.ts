// A pull's meter rows as the page holds them. A large answer is read by a
// worker (fetched and parsed as it streams in, into columns, handed over in
// blocks) and the rows are made from each block here while the worker reads
// on; a small one comes with its answer. The page's
// clock marks each step ("meter:answer", "meter:first-byte",
// "meter:received", "meter:parsed", "meter:rows").
import { getMeterEventsAnswer } from '../../api';
import { MeterRowMaker, type MeterColumns } from './meterColumns';
import { groupByKind, type MeterEvent } from './meters';

// The rows in order, and grouped by kind.
export interface MeterLoad {
  rows: MeterEvent[];
  byKind: Map<string, MeterEvent[]>;
}

type WorkerReply = { block: MeterColumns } | { done: true; times: Record<string, number> } | { rows: MeterEvent[]; times: Record<string, number> } | { error: string };

function mark(name: string, absolute?: number) {
  try {
    if (absolute === undefined) performance.mark(name);
    else performance.mark(name, { startTime: Math.max(0, absolute - performance.timeOrigin) });
  } catch {
    /* marks are only for measuring */
  }
}

function readInWorker(worker: Worker, url: string, bytes: number): Promise<MeterLoad> {
  return new Promise((resolve, reject) => {
    const maker = new MeterRowMaker();
    const end = () => worker.terminate();
    worker.onerror = (e) => {
      end();
      reject(new Error(`meter worker failed: ${e.message}`));
    };
    worker.onmessage = (e: MessageEvent<WorkerReply>) => {
      const reply = e.data;
      if ('block' in reply) {
        maker.add(reply.block);
        return;
      }
      end();
      if ('error' in reply) {
        reject(new Error(reply.error));
        return;
      }
      mark('meter:first-byte', reply.times.first);
      mark('meter:received', reply.times.received);
      mark('meter:parsed', reply.times.parsed);
      if (reply.times.reading !== undefined) performance.measure('meter:reading', { start: 0, duration: reply.times.reading });
      resolve('done' in reply ? { rows: maker.rows, byKind: maker.byKind } : { rows: reply.rows, byKind: groupByKind(reply.rows) });
    };
    worker.postMessage({ url, bytes });
  });
}

// The rows of get_meter_events for the recording; rejects as the command does.
// The worker is started beside the request, so that it is up when a large
// answer's address comes, and ended when the answer comes whole.
export async function loadMeterEvents(id: string): Promise<MeterLoad> {
  const request = getMeterEventsAnswer<MeterEvent[]>(id);
  const worker = typeof Worker === 'undefined' ? null : new Worker(new URL('./meterWorker.ts', import.meta.url), { type: 'module' });
  let answer: Awaited<typeof request>;
  try {
    answer = await request;
  } catch (x) {
    worker?.terminate();
    throw x;
  }
  mark('meter:answer');
  let got: MeterLoad;
  if ('value' in answer) {
    worker?.terminate();
    const rows = Array.isArray(answer.value) ? answer.value : [];
    got = { rows, byKind: groupByKind(rows) };
  } else {
    if (!worker) throw new Error('no worker to read the meter rows');
    got = await readInWorker(worker, answer.url, answer.bytes);
  }
  mark('meter:rows');
  return got;
}
