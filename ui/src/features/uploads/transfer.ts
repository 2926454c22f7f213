// Time-left text of a transfer: nothing at 0 or below, mm:ss above 90 s,
// else "~" and the whole seconds (at least 1).
export function etaText(seconds: number): string {
  if (!(seconds > 0)) return '';
  if (seconds > 90) {
    const s = Math.round(seconds);
    return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
  }
  return `~${Math.max(1, Math.round(seconds))}s`;
}
