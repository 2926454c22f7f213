// The replay time from the last sync: advanced by the local clock while playing.
import type { ReplaySync } from '../api';

export function replayTimeAt(p: ReplaySync, arrivedAt: number, now: number): number {
  return p.playing ? p.time + (now - arrivedAt) : p.time;
}
