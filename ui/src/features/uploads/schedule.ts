// Upload quiet hours: recurring windows of local wall-clock time during which
// automatically queued uploads are held back (a running one is paused), and
// what they do to the queue when they begin and end. Functions of the window
// list, the queue and the moment given.
import { isTransferringStatus, type QueueEntry } from './entry';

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

export interface QuietConfig {
  enabled: boolean;
  windows: QuietWindow[];
}

// The quiet hours of the settings record; missing fields read as empty.
export function quietConfigOf(s: { upload_quiet_enabled?: boolean; upload_quiet_windows?: Partial<QuietWindow>[] }): QuietConfig {
  return {
    enabled: s.upload_quiet_enabled === true,
    windows: (Array.isArray(s.upload_quiet_windows) ? s.upload_quiet_windows : []).map((w) => ({
      label: w.label ?? '',
      start: w.start ?? '',
      end: w.end ?? '',
      days: Array.isArray(w.days) ? w.days : [],
    })),
  };
}

// Whether the quiet hours hold at `now`, and the clock time they end.
export function quietState({ enabled, windows }: QuietConfig, now: Date): { active: boolean; until: string | null } {
  const active = quietActive(enabled, windows, now);
  const end = active ? quietEndTime(windows, now) : null;
  return { active, until: end ? clockText(end) : null };
}

// While the quiet hours last: queued automatic entries are held; the running
// automatic upload, if any, is marked paused by the schedule and its id
// returned for the caller to pause.
export function holdForQuiet(queue: QueueEntry[], schedulePaused: Set<string>): string | null {
  for (const e of queue) {
    if (e.auto && e.status === 'queued') Object.assign(e, { status: 'held', heldReason: 'schedule' });
  }
  const running = queue.find((e) => e.auto && isTransferringStatus(e.status) && !schedulePaused.has(e.id));
  if (!running) return null;
  schedulePaused.add(running.id);
  return running.id;
}

// After the quiet hours: what they held or paused is queued again; true when
// any entry changed.
export function releaseAfterQuiet(queue: QueueEntry[], schedulePaused: Set<string>): boolean {
  let changed = false;
  for (const e of queue) {
    if (e.status === 'held' && e.heldReason === 'schedule') {
      Object.assign(e, { status: 'queued', heldReason: undefined });
      changed = true;
    }
    if (schedulePaused.has(e.id)) {
      schedulePaused.delete(e.id);
      if (e.status === 'paused') {
        Object.assign(e, { status: 'queued', speed: 0 });
        changed = true;
      }
    }
  }
  return changed;
}

// What the quiet hours hold back goes now, as manual uploads.
export function releaseQuietNow(queue: QueueEntry[], schedulePaused: Set<string>) {
  for (const e of queue) {
    if (e.status === 'held' && e.heldReason === 'schedule') Object.assign(e, { status: 'queued', heldReason: undefined, auto: false });
    if (schedulePaused.has(e.id)) {
      schedulePaused.delete(e.id);
      e.auto = false;
      if (e.status === 'paused') Object.assign(e, { status: 'queued', speed: 0 });
    }
  }
}
