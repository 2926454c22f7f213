// Editing helpers of the quiet-hours windows: day toggles, today's quiet
// stretches for the day bar, the time field's reading and the join code.
import { parseClock, windowAppliesOn, type QuietWindow } from './schedule';

// An empty list means every day; all seven days become the empty list again;
// the last remaining day cannot be removed.
export function toggleDay(days: number[], day: number): number[] {
  if (days.length === 0) return [0, 1, 2, 3, 4, 5, 6].filter((d) => d !== day);
  if (days.includes(day)) return days.length === 1 ? days : days.filter((d) => d !== day);
  const next = [...days, day].sort((a, b) => a - b);
  return next.length === 7 ? [] : next;
}

// Today's quiet stretches as [from, to] percent of the day (minutes / 14.4).
export function daySegments(windows: QuietWindow[], today: number): [number, number][] {
  const yesterday = (today + 6) % 7;
  const out: [number, number][] = [];
  for (const w of windows) {
    const s = parseClock(w.start);
    const e = parseClock(w.end);
    if (s === null || e === null || s === e) continue;
    if (s < e) {
      if (windowAppliesOn(w, today)) out.push([s / 14.4, e / 14.4]);
    } else {
      if (windowAppliesOn(w, today)) out.push([s / 14.4, 100]);
      if (windowAppliesOn(w, yesterday)) out.push([0, e / 14.4]);
    }
  }
  return out;
}

// The time a field shows for `value`: hours and minutes capped at 23 and 59,
// anything unreadable 00:00.
export function readTime(value: unknown): { h: number; m: number } {
  const m = /^(\d{1,2}):(\d{1,2})$/.exec(String(value ?? '').trim());
  if (!m) return { h: 0, m: 0 };
  return { h: Math.min(23, Number(m[1])), m: Math.min(59, Number(m[2])) };
}
export const timeText = (h: number, m: number) => `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}`;

// Shift+Up/Down on the minutes: rounded to a multiple of 15, then moved by 15.
export function stepQuarter(minute: number, direction: 1 | -1): number {
  const rounded = Math.round(minute / 15) * 15;
  return (((rounded + direction * 15) % 60) + 60) % 60;
}

// An invite code from a pasted code or link, or null when it is none.
export function joinCode(input: string): string | null {
  let text = input.trim();
  const segments = text.split(/[/?#]+/);
  const i = segments.findIndex((s) => s.toLowerCase() === 'join');
  if (i >= 0 && i + 1 < segments.length && segments[i + 1]) text = segments[i + 1];
  const code = text.replace(/[\s-]+/g, '').toUpperCase();
  return /^[A-Z0-9]{8,32}$/.test(code) ? code : null;
}
