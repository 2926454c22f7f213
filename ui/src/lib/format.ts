// Shared number, size and time formats.
import { i18n } from '../i18n';

const oneDecimal = (v: number): string => {
  const s = (Math.round(v * 10) / 10).toFixed(1);
  return s.endsWith('.0') ? s.slice(0, -2) : s;
};

// Byte size in decimal units ("1.3 GB", "999 B"); "0 B" for missing or negative.
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return '0 B';
  if (bytes >= 1e9) return `${oneDecimal(bytes / 1e9)} GB`;
  if (bytes >= 1e6) return `${oneDecimal(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} B`;
}

// Compact number of the absolute value: "1.5M", "999k", "12.5"; in German
// with the decimal comma ("1,5M"), like every other number of the interface.
export function formatCompact(value: number, lang: string = String(i18n().global.locale.value)): string {
  const v = Math.abs(value);
  const dec = (x: number) => (lang === 'de' ? oneDecimal(x).replace('.', ',') : oneDecimal(x));
  if (v >= 1e6) return `${dec(v / 1e6)}M`;
  if (v >= 1e3) {
    const k = Math.round(v / 1e3);
    return k >= 1000 ? `${dec(v / 1e6)}M` : `${k}k`;
  }
  const r = Math.round(v * 10) / 10;
  return r >= 1000 ? '1k' : dec(r);
}

// Minutes and seconds, "MM:SS"; minutes are not capped.
export function formatMinSec(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) {
    return '00:00';
  }
  const total = Math.round(seconds);
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

// A moment of the pull on the fight's clock (from the pull's start), given in
// fight seconds or, with the perspective's lead-in, in video seconds. The
// screens that write it say so ("Fight time"); the player, the timeline, the
// lists beside the video and clip ranges keep the video's clock.
export function fightClock(secs: number, leadInSecs = 0): string {
  return formatMinSec(Math.max(0, secs - leadInSecs));
}

// The whole fight second of a moment given in fight milliseconds: the second
// the pull's records and the package's rows count it in (truncated), so a
// death reads the same second here as in the lists the records feed.
export function fightSecond(ms: number): number {
  return Number.isFinite(ms) ? Math.floor(Math.round(ms) / 1000) : 0;
}

// A moment in fight milliseconds on the fight's clock, at its whole second.
export function fightMsClock(ms: number): string {
  return formatMinSec(Math.max(0, fightSecond(ms)));
}

// A moment of the pull (fight seconds) on a video's clock: its lead-in added.
export function videoClock(pullSecs: number, leadInSecs = 0): string {
  return formatMinSec(Math.max(0, pullSecs + leadInSecs));
}

// Free space in the disk banner: GB with one decimal from 1 GB on, else whole MB.
export function formatFreeSpace(bytes: number): string {
  return bytes >= 1e9 ? `${(bytes / 1e9).toFixed(1)} GB` : `${Math.round(bytes / 1e6)} MB`;
}

export function dateLocale(lang: string): string {
  return lang === 'en' ? 'en-GB' : 'de-DE';
}

// Local usage: "12.3 / 50 GB" under a cap, else the used size alone.
export function localUsageText(usedBytes: number, capGb: number): string {
  const used = formatBytes(usedBytes);
  if (!(capGb > 0)) return used;
  return `${used.endsWith(' GB') ? used.slice(0, -3) : used} / ${capGb} GB`;
}

// Night key of a raid night: the local date six hours earlier, "Y-M-D" without zeros.
export function raidNightKey(now: Date): string {
  const d = new Date(now.getTime() - 6 * 3600 * 1000);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

// Epoch milliseconds of a time value; 0 when missing or unreadable.
export function timeMs(v: unknown): number {
  if (v === null || v === undefined || v === '') return 0;
  const n = typeof v === 'number' ? v : Number(v);
  if (Number.isFinite(n) && n > 1e10) return n;
  const t = Date.parse(String(v));
  return Number.isNaN(t) ? 0 : t;
}

// Days left until a time, rounded up; null without a time.
export function daysLeft(until: unknown, now = Date.now()): number | null {
  const t = timeMs(until);
  if (!t) return null;
  return Math.ceil((t - now) / 86_400_000);
}

export function expiryUrgency(days: number | null): 'danger' | 'warn' | 'soon' {
  if (days === null) return 'soon';
  if (days <= 3) return 'danger';
  if (days <= 7) return 'warn';
  return 'soon';
}
