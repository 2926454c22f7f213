// Pure layout rules of the player's progress bar and the timeline: phase label
// rows, selection drags, zoom windows, axis ticks and interrupt clusters.

export interface PhaseMark {
  time: number;
  label: string;
  full: string;
}

export const MIN_SELECTION = 0.5;

// Row (0..2) of each phase label, or -1 when no row has room (the mark stays).
// A label takes the first row whose last label lies at least 34 px to its left.
export function phaseLabelRows(xs: number[], gap = 34, rows = 3): number[] {
  const last: number[] = new Array(rows).fill(-Infinity);
  return xs.map((x) => {
    for (let row = 0; row < rows; row++) {
      if (x - last[row] >= gap) {
        last[row] = x;
        return row;
      }
    }
    return -1;
  });
}

export type DragPart = 'start' | 'end' | 'band';

// The selection after dragging one part to `t` (band: moved by `delta`).
export function dragSelection(
  part: DragPart,
  sel: { start: number; end: number },
  value: number,
  duration: number,
): { start: number; end: number } {
  if (part === 'start') return { start: Math.min(Math.max(0, value), sel.end - MIN_SELECTION), end: sel.end };
  if (part === 'end') return { start: sel.start, end: Math.max(Math.min(duration, value), sel.start + MIN_SELECTION) };
  const len = sel.end - sel.start;
  const start = Math.min(Math.max(0, sel.start + value), duration - len);
  return { start, end: start + len };
}

export interface ZoomWindow {
  start: number;
  end: number;
}

// The window after one wheel step around the pointer's relative position `rel`
// (0..1): ×0.8 in, ×1.25 out, between 3 s and the whole duration.
export function zoomWindow(win: ZoomWindow, duration: number, rel: number, zoomIn: boolean): ZoomWindow {
  const len = win.end - win.start;
  const next = Math.min(duration, Math.max(3, len * (zoomIn ? 0.8 : 1.25)));
  if (next >= duration) return { start: 0, end: duration };
  const at = win.start + rel * len;
  let start = at - rel * next;
  start = Math.min(Math.max(0, start), duration - next);
  return { start, end: start + next };
}

// Axis ticks: the first step of 15, 30, 60, 120, 300, 600 s giving at most 6
// steps in the window; from the first multiple inside, stopping before the
// window end minus a tenth of a step.
export function axisTicks(win: ZoomWindow): number[] {
  const len = win.end - win.start;
  const step = [15, 30, 60, 120, 300, 600].find((s) => len / s <= 6) ?? 600;
  const out: number[] = [];
  for (let t = Math.ceil(win.start / step) * step; t < win.end - step / 10; t += step) out.push(t);
  return out;
}

export interface Cluster<T> {
  x: number;
  items: T[];
}

// Interrupt clusters: sorted by time, an item joins the previous cluster when
// it lies within `px` of the cluster's position, which becomes the mean.
export function clusterByPixels<T extends { time: number }>(items: T[], xOf: (t: number) => number, px = 8): Cluster<T>[] {
  const out: Cluster<T>[] = [];
  for (const it of [...items].sort((a, b) => a.time - b.time)) {
    const x = xOf(it.time);
    const last = out[out.length - 1];
    if (last && Math.abs(x - last.x) <= px) {
      last.items.push(it);
      last.x = (last.x * (last.items.length - 1) + x) / last.items.length;
    } else {
      out.push({ x, items: [it] });
    }
  }
  return out;
}

// Boss health at `t`, interpolated linearly between samples (halving search), rounded.
export function healthAt(samples: { time: number; hp: number }[], t: number): number | null {
  if (samples.length < 2) return null;
  if (t <= samples[0].time) return Math.round(samples[0].hp);
  const lastSample = samples[samples.length - 1];
  if (t >= lastSample.time) return Math.round(lastSample.hp);
  let lo = 0;
  let hi = samples.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (samples[mid].time <= t) lo = mid;
    else hi = mid;
  }
  const a = samples[lo];
  const b = samples[hi];
  const f = b.time === a.time ? 0 : (t - a.time) / (b.time - a.time);
  return Math.round(a.hp + (b.hp - a.hp) * f);
}

// Phase labels: the initial of a name with its number; without a number, the
// initial alone unless another number-less name shares it.
const NUMBER_WORDS: Record<string, number> = {
  one: 1, two: 2, three: 3, four: 4, five: 5, six: 6, seven: 7, eight: 8, nine: 9, ten: 10,
  eins: 1, zwei: 2, drei: 3, vier: 4, fünf: 5, fuenf: 5, sechs: 6, sieben: 7, acht: 8, neun: 9, zehn: 10,
};
export function initialAndNumber(name: string): { initial: string; number: number | null } {
  const letter = name.match(/\p{L}/u)?.[0]?.toUpperCase() ?? 'P';
  const digits = name.match(/\d+/)?.[0];
  if (digits) return { initial: letter, number: Number(digits) };
  for (const word of name.toLowerCase().split(/[^\p{L}]+/u)) {
    if (word in NUMBER_WORDS) return { initial: letter, number: NUMBER_WORDS[word] };
  }
  return { initial: letter, number: null };
}
export function phaseLabels(names: string[]): string[] {
  const parts = names.map(initialAndNumber);
  const plain = new Map<string, number>();
  for (const p of parts) if (p.number === null) plain.set(p.initial, (plain.get(p.initial) ?? 0) + 1);
  const seen = new Map<string, number>();
  return parts.map((p) => {
    if (p.number !== null) return `${p.initial}${p.number}`;
    if ((plain.get(p.initial) ?? 0) < 2) return p.initial;
    const n = (seen.get(p.initial) ?? 0) + 1;
    seen.set(p.initial, n);
    return `${p.initial}${n}`;
  });
}

// The phases the analysis scopes to, in fight seconds: the record's phase
// spans (already pull time, no lead-in) by start, each ending where the next
// begins and the last at the end of the fight.
export interface FightPhase {
  name: string;
  start: number;
  end: number;
}
export function fightPhases(spans: { kind: string; name?: string | null; start: number }[], fightSecs: number): FightPhase[] {
  const list = spans.filter((s) => s.kind === 'phase' && Number.isFinite(s.start)).sort((a, b) => a.start - b.start);
  return list.map((s, i) => {
    const next = list[i + 1];
    return { name: s.name ?? '', start: s.start, end: next ? next.start : Math.max(s.start, fightSecs) };
  });
}

// The default file name of a screenshot: "Title 1-15.png".
export function screenshotName(title: string, secs: number): string {
  const clean = title.replace(/[\\/:*?"<>|]/g, '').trim() || 'DuskLanterns';
  const total = Math.round(secs);
  return `${clean} ${Math.floor(total / 60)}-${String(total % 60).padStart(2, '0')}.png`;
}

// The media player's own labels (buttons, the seek bar, its menus) from the
// catalogue; "{seektime}", "{currentTime}" and "{duration}" are the player's
// placeholders, filled in by the player.
export function playerTexts(t: (key: string, args?: Record<string, unknown>) => string): Record<string, string> {
  const keys = ['restart', 'play', 'pause', 'seek', 'played', 'buffered', 'currentTime', 'duration', 'volume', 'mute',
    'unmute', 'enterFullscreen', 'exitFullscreen', 'speed', 'normal', 'quality', 'settings'];
  const texts: Record<string, string> = Object.fromEntries(keys.map((k) => [k, t(`playerControls.${k}`)]));
  texts.rewind = t('playerControls.rewind', { s: '{seektime}' });
  texts.fastForward = t('playerControls.forward', { s: '{seektime}' });
  texts.seekLabel = t('playerControls.seekLabel', { current: '{currentTime}', duration: '{duration}' });
  return texts;
}

// The title line of the stage without a video: raids the difficulty and the
// title, keys "+level" and the dungeon (the title before its comma), PvP the
// bracket and the title; other runs the bare title.
export function placeholderTitle(type: string, lvl: string, title: string): string {
  if (type === 'raid' || type === 'arena' || type === 'bg') return `${lvl} ${title}`.trim();
  if (type === 'mplus') return `${lvl} ${title.split(',')[0].trim()}`.trim();
  return title;
}

// The video's length in seconds: the recorded time (`recordedSecs`, from the
// recording's start to its end) and the lead-in before the start line. A
// recording that began inside its pull has a negative lead-in: its video
// starts at its own start less the lead-in kept from before it, which is the
// lead-in plus the time from the start line to the recording's start.
export function videoSecs(recordedSecs: number, leadInSecs: number, startedAt?: number, fightStartedAt?: number): number {
  if (leadInSecs >= 0) return recordedSecs + leadInSecs;
  if (startedAt === undefined || fightStartedAt === undefined) return recordedSecs;
  return Math.max(recordedSecs, recordedSecs + leadInSecs + Math.max(0, startedAt - fightStartedAt) / 1000);
}

// The lead-in of a run's own video in seconds: a cloud entry's from its
// detail once that is read, else the own perspective's.
export function ownLeadInSecs(d: { id: string; perspectives: { id: string; leadInMs: number }[] }, detailLeadMs?: number | null): number {
  if (typeof detailLeadMs === 'number' && Number.isFinite(detailLeadMs)) return detailLeadMs / 1000;
  const own = d.perspectives.find((p) => p.id === d.id) ?? d.perspectives[0];
  return (own?.leadInMs ?? 0) / 1000;
}

// The length of a run's own video, from its row: the recorded time to the
// millisecond (the stored length is whole seconds, and a key's length is the
// key's, not the recording's) and the own video's lead-in.
export function ownVideoSecs(d: {
  id: string;
  dur: number;
  startedAt: number;
  endedAt?: number;
  fightStartedAt?: number;
  perspectives: { id: string; isLocal: boolean; leadInMs: number }[];
}): number {
  const own = d.perspectives.find((p) => p.isLocal && p.id === d.id);
  const recorded = d.endedAt !== undefined && d.endedAt > d.startedAt ? (d.endedAt - d.startedAt) / 1000 : d.dur;
  return videoSecs(recorded, (own?.leadInMs ?? 0) / 1000, d.startedAt, d.fightStartedAt);
}

// The length the video file itself declares, read from its metadata; null
// when it cannot be read (no file, a broken one, nothing within 15 s).
export function readVideoSecs(src: string, waitMs = 15_000): Promise<number | null> {
  return new Promise((resolve) => {
    const el = document.createElement('video');
    let settled = false;
    const done = (secs: number | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      el.removeAttribute('src');
      el.load();
      resolve(secs);
    };
    const timer = setTimeout(() => done(null), waitMs);
    el.preload = 'metadata';
    el.muted = true;
    el.addEventListener('loadedmetadata', () => done(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null), { once: true });
    el.addEventListener('error', () => done(null), { once: true });
    el.src = src;
  });
}

// The range of an export of a whole recording: 0 to the length its file
// declares, else the length its row gives.
export async function wholeVideoSecs(d: Parameters<typeof ownVideoSecs>[0], src: string, read: (src: string) => Promise<number | null> = readVideoSecs): Promise<number> {
  const declared = src ? await read(src).catch(() => null) : null;
  return declared ?? ownVideoSecs(d);
}
