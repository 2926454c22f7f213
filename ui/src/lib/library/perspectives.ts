// Which perspective of a pull the run detail plays, and where a switch to
// another one starts so that the same moment of the pull stays on screen.
import type { Perspective } from './runs';

// A perspective can be played unless the service still processes it or failed.
export const isPlayable = (p: Pick<Perspective, 'status'>): boolean => !p.status || p.status === 'ready';

// The perspective to play after the list changed: a pending choice (from a
// shared link) when playable; else the current one while listed; else the
// preferred character's (never the user's own), the user's own, the first
// playable one; else none.
export function choosePerspective(
  list: readonly Perspective[],
  current: string | null,
  pendingId: string | null,
  preferred: string | null,
  failed: ReadonlySet<string> = new Set(),
): { id: string | null; pendingUsed: boolean } {
  const playable = (p: Perspective) => isPlayable(p) && !failed.has(p.id);
  const pending = pendingId ? list.find((p) => p.id === pendingId) : undefined;
  if (pending && playable(pending)) return { id: pending.id, pendingUsed: true };
  if (current && list.some((p) => p.id === current)) return { id: current, pendingUsed: false };
  const pick =
    (preferred ? list.find((p) => !p.isMe && p.character === preferred && playable(p)) : undefined) ??
    list.find((p) => p.isMe && playable(p)) ??
    list.find(playable);
  return { id: pick?.id ?? null, pendingUsed: false };
}

// The preferred character after the user chose `p`: the user's own clears it.
export const preferredAfter = (p: Pick<Perspective, 'isMe' | 'character'>): string | null => (p.isMe ? null : p.character || null);

// The video time the new perspective starts at: the pull time of `atSecs`
// (minus 5 s, not below 0) or of the current time, shifted by the new lead-in.
export function switchStart(atSecs: number | null, currentSecs: number, oldLeadInMs: number, newLeadInMs: number): number {
  const from = atSecs !== null ? Math.max(0, atSecs - 5) : currentSecs;
  const pull = from - oldLeadInMs / 1000;
  return Math.max(0, pull + newLeadInMs / 1000);
}

// The characters among the perspectives, each once.
export const distinctCharacters = (list: readonly Perspective[]): number => new Set(list.map((p) => p.character || p.id)).size;
