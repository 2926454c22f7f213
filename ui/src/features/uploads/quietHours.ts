// Upload quiet hours: recurring windows of local wall-clock time during which
// automatically queued uploads are held back. Pure functions of the window
// list and the moment given.

export interface QuietWindow {
  label: string;
  start: string;
  end: string;
  days: number[];
}

// Minutes since midnight of "H:MM" / "HH:MM" (trimmed), or null.
export function parseClock(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(text ?? '').trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return null;
  return h * 60 + min;
}

// 0 Monday .. 6 Sunday of the local date.
function weekday(d: Date): number {
  return (d.getDay() + 6) % 7;
}

export function windowAppliesOn(w: QuietWindow, day: number): boolean {
  return w.days.length === 0 || w.days.includes(day);
}

export function isOvernightWindow(w: QuietWindow): boolean {
  const s = parseClock(w.start);
  const e = parseClock(w.end);
  return s !== null && e !== null && s !== e && e <= s;
}

export function isWindowActive(w: QuietWindow, now: Date): boolean {
  const s = parseClock(w.start);
  const e = parseClock(w.end);
  if (s === null || e === null || s === e) return false;
  const m = now.getHours() * 60 + now.getMinutes();
  const today = weekday(now);
  if (s < e) return windowAppliesOn(w, today) && m >= s && m < e;
  const yesterday = (today + 6) % 7;
  return (windowAppliesOn(w, today) && m >= s) || (windowAppliesOn(w, yesterday) && m < e);
}

export function quietActive(enabled: boolean, windows: QuietWindow[], now: Date): boolean {
  return enabled && windows.some((w) => isWindowActive(w, now));
}

// When the quiet hours that are active at `now` end (following overlapping
// and back-to-back windows), or null when none is active.
export function quietEndTime(windows: QuietWindow[], now: Date): Date | null {
  let t = new Date(now.getTime());
  if (!windows.some((w) => isWindowActive(w, t))) return null;
  for (let i = 0; i < 16; i++) {
    const active = windows.filter((w) => isWindowActive(w, t));
    if (active.length === 0) break;
    let latest = t;
    for (const w of active) {
      const e = parseClock(w.end) as number;
      const end = new Date(t.getFullYear(), t.getMonth(), t.getDate(), Math.floor(e / 60), e % 60, 0, 0);
      if (end.getTime() <= t.getTime()) end.setDate(end.getDate() + 1);
      if (end.getTime() > latest.getTime()) latest = end;
    }
    t = latest;
  }
  return t;
}

// hh:mm of a moment.
export function clockText(d: Date): string {
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
