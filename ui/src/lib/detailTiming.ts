// With local storage "dl_timing" set to "1", how long a cloud recording's
// detail took: the request, the store update and the paint after it, on the
// console and in the application log.
import { nextTick } from 'vue';
import { uiLog } from '../api/commands';
import { readLocal } from './storage';

// The clock and the paint wait; tests replace them.
export const timingClock = {
  now: (): number => performance.now(),
  nextPaint: async (): Promise<void> => {
    await nextTick();
    await new Promise<void>((done) => {
      const after = () => setTimeout(done, 0);
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(after);
      else after();
    });
  },
};

export const detailTimingOn = (): boolean => readLocal('dl_timing') === '1';

const ms = (v: number) => `${Math.round(v)}ms`;

export function detailTimingText(id: string, requestMs: number, storeMs: number, paintMs: number, totalMs: number): string {
  return `detail ${id.slice(0, 8)}: request ${ms(requestMs)} · store ${ms(storeMs)} · paint ${ms(paintMs)} · gesamt ${ms(totalMs)}`;
}

// Waits for the next paint after the store took the answer, then logs the
// three stretches from `started` (request sent), `answered` and `stored`.
export async function logDetailTiming(id: string, started: number, answered: number, stored: number): Promise<void> {
  await timingClock.nextPaint();
  const painted = timingClock.now();
  const text = detailTimingText(id, answered - started, stored - answered, painted - stored, painted - started);
  console.info(`[${text}]`);
  uiLog(text).catch(() => {});
}
