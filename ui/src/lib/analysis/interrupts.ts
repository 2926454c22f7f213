// The run's interrupt marks matched to the package's interrupt rows.
import type { MeterEvent } from './meters';

export interface InterruptMark {
  player: string;
  // video seconds
  time: number;
  spell?: string;
}

// Each mark takes the nearest unused row of the same source within 2 s of
// its fight time.
export function matchInterrupts(marks: InterruptMark[], rows: MeterEvent[], leadIn: number) {
  const used = new Set<number>();
  return [...marks]
    .sort((a, b) => a.time - b.time)
    .map((mark) => {
      const fightMs = (mark.time - leadIn) * 1000;
      let best = -1;
      let bestGap = Infinity;
      rows.forEach((r, i) => {
        if (used.has(i) || r.source !== mark.player) return;
        const gap = Math.abs((r.ms ?? r.t * 1000) - fightMs);
        if (gap <= 2000 && gap < bestGap) {
          best = i;
          bestGap = gap;
        }
      });
      if (best >= 0) used.add(best);
      return { mark, source: mark.player, time: mark.time, match: best >= 0 ? rows[best] : null };
    });
}
