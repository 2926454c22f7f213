// The pull countdown of a raid video: a ring while the pull is ahead, "go"
// for 1.2 s after it, nothing for lead-ins under 1.5 s.
export type Countdown = { kind: 'none' } | { kind: 'ahead'; left: number; share: number } | { kind: 'go' };

export function countdownState(time: number, leadIn: number): Countdown {
  if (leadIn < 1.5) return { kind: 'none' };
  const left = leadIn - time;
  if (left > 0) return { kind: 'ahead', left, share: Math.min(1, left / Math.min(leadIn, 10)) };
  if (-left < 1.2) return { kind: 'go' };
  return { kind: 'none' };
}
