// A pull's meter rows as the page holds them. One form per size: a list
// whose JSON text goes with the answer message comes so; a longer one, which
// the back end parks, in its column form (meterBlocks.ts), fetched by one
// worker and read by another as it streams in (handed over in blocks), so
// that the network and the reading keep a thread each; the rows are made
// from each block here while the workers go on. The page's clock marks each
// step ("meter:answer", "meter:first-byte",
// "meter:received", "meter:parsed", "meter:rows").
import { getMeterEventsAnswer } from '../../api';
import { METER_COLUMNS } from './meterBlocks';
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

interface Workers {
  fetcher: Worker;
  reader: Worker;
}

function startWorkers(): Workers | null {
  if (typeof Worker === 'undefined') return null;
  return {
    fetcher: new Worker(new URL('./meterFetch.ts', import.meta.url), { type: 'module' }),
    reader: new Worker(new URL('./meterWorker.ts', import.meta.url), { type: 'module' }),
  };
}

function endWorkers(workers: Workers | null) {
  workers?.fetcher.terminate();
  workers?.reader.terminate();
}

function readInWorkers(workers: Workers, url: string, form: string | undefined, headers: Record<string, string> | undefined): Promise<MeterLoad> {
  return new Promise((resolve, reject) => {
    const maker = new MeterRowMaker();
    const worker = workers.reader;
    const end = () => endWorkers(workers);
    const failed = (e: ErrorEvent) => {
      end();
      reject(new Error(`meter worker failed: ${e.message}`));
    };
    workers.fetcher.onerror = failed;
    worker.onerror = failed;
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
    const channel = new MessageChannel();
    worker.postMessage({ port: channel.port2, form }, [channel.port2]);
    workers.fetcher.postMessage({ url, headers, port: channel.port1 }, [channel.port1]);
  });
}

// The rows of get_meter_events for the recording; rejects as the command does.
// The workers are started beside the request, so that they are up when a
// large answer's address comes, and ended when the answer comes whole.
export async function loadMeterEvents(id: string): Promise<MeterLoad> {
  const request = getMeterEventsAnswer<MeterEvent[]>(id);
  const workers = startWorkers();
  let answer: Awaited<typeof request>;
  try {
    answer = await request;
  } catch (x) {
    endWorkers(workers);
    throw x;
  }
  mark('meter:answer');
  if ('form' in answer && answer.form === METER_COLUMNS) mark('meter:columns');
  let got: MeterLoad;
  if ('value' in answer) {
    endWorkers(workers);
    const rows = Array.isArray(answer.value) ? answer.value : [];
    got = { rows, byKind: groupByKind(rows) };
  } else {
    if (!workers) throw new Error('no worker to read the meter rows');
    got = await readInWorkers(workers, answer.url, answer.form, answer.headers);
  }
  mark('meter:rows');
  return got;
}

// The page's one copy of a pull's rows: the side panel's meter and the
// analysis tab take the same answer, asked once per pull and package build
// (`rev`). The last pull asked is held; a failed load is not.
let held: { id: string; rev: number; load: Promise<MeterLoad> } | null = null;

export function pullMeterRows(id: string, rev: number): Promise<MeterLoad> {
  if (held && held.id === id && held.rev === rev) return held.load;
  const entry = { id, rev, load: loadMeterEvents(id) };
  held = entry;
  entry.load.catch(() => {
    if (held === entry) held = null;
  });
  return entry.load;
}

// Lets the rows of `id` go, e.g. when they were asked before its package was ready.
export function dropPullMeterRows(id: string): void {
  if (held?.id === id) held = null;
}
