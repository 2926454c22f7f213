// Texts and figures shared by the status widgets: the recorder line, the
// session and live-channel texts, storage percentages and texts, guild colours.
import type { AuthState, Guild, Storage } from '../stores/session';
import type { RealtimeState } from '../stores/realtime';
import { formatBytes, formatMinSec } from './format';

type T = (key: string, named?: Record<string, unknown>) => string;

export type RecorderState = 'connecting' | 'abandoning' | 'recording' | 'ready' | 'blocked' | 'waiting';

export interface RecorderFacts {
  recorderReady: boolean;
  isRecording: boolean;
  gameRunning: boolean;
  abandonInSecs: number | null;
  // The recording health check has a failed check: nothing will be recorded.
  nothingRecords?: boolean;
}

export function recorderState(f: RecorderFacts): RecorderState {
  if (!f.recorderReady) return 'connecting';
  if (f.isRecording && f.abandonInSecs !== null && f.abandonInSecs !== undefined) return 'abandoning';
  if (f.isRecording) return 'recording';
  if (!f.gameRunning) return 'waiting';
  return f.nothingRecords ? 'blocked' : 'ready';
}

export function recorderText(f: RecorderFacts, elapsedSecs: number, t: T): string {
  switch (recorderState(f)) {
    case 'connecting':
      return t('status.initializing');
    case 'abandoning':
      return t('status.abandonIn', { secs: f.abandonInSecs });
    case 'recording':
      return `${t('status.recording')} · ${formatMinSec(elapsedSecs)}`;
    case 'ready':
      return t('status.ready');
    case 'blocked':
      return t('diagnose.head.fail');
    default:
      return t('status.waiting');
  }
}

// A failed manual start or stop as the recorder widget says it: the known
// refusals by their own texts, anything else with the back end's reason.
export function recorderFailureText(action: 'start' | 'stop', reason: string, t: T): string {
  const why = reason.replace(/^(Error:\s*)?(backend:\s*)?/, '').trim();
  if (why === 'disk full') return t('rail.errDiskFull');
  if (why === 'already recording') return t('rail.errAlready');
  if (why === 'not recording') return t('rail.errNotRecording');
  return t(action === 'start' ? 'rail.errStart' : 'rail.errStop', { error: why });
}

export function sessionText(state: AuthState, userName: string | null | undefined, t: T): string {
  switch (state) {
    case 'ok':
      return userName || t('rail.cloudOn');
    case 'checking':
      return t('rail.cloudChecking');
    case 'invalid':
      return t('rail.cloudInvalid');
    case 'unreachable':
      return t('rail.cloudOffline');
    default:
      return t('rail.cloudOff');
  }
}

export function latencyText(state: RealtimeState, latency: number | null): string {
  if (state === 'connecting') return '…';
  return latency !== null && latency !== undefined ? `${latency} ms` : '—';
}

export function liveText(state: RealtimeState, latency: number | null, t: T): string {
  if (state === 'idle') return '';
  return `${t('rail.liveSync')} · ${latencyText(state, latency)}`;
}

const hasLimit = (s: Storage | null | undefined): s is Storage & { limit_bytes: number } => !!s && !!s.limit_bytes && s.limit_bytes > 0;

// Used bytes against the limit in percent, rounded, at most 100; null without a limit.
export function usagePct(s: Storage | null | undefined): number | null {
  if (!hasLimit(s)) return null;
  return Math.min(100, Math.round(((s.used_bytes ?? 0) / s.limit_bytes) * 100));
}

// Reserved bytes in percent, at most what the usage leaves; null without a
// limit or without reserved bytes.
export function reservedPct(s: Storage | null | undefined): number | null {
  if (!hasLimit(s) || !s.reserved_bytes || s.reserved_bytes <= 0) return null;
  const used = usagePct(s) ?? 0;
  return Math.min(Math.round((s.reserved_bytes / s.limit_bytes) * 100), 100 - used);
}

// Danger from 95 %, warning from 75 %, measured on the exact share (749 MB of
// 1 GB is not yet a warning although it rounds to 75 %).
export function usageLevel(s: Storage | null | undefined): 'danger' | 'warn' | null {
  if (!hasLimit(s)) return null;
  const pct = ((s.used_bytes ?? 0) / s.limit_bytes) * 100;
  if (pct >= 95) return 'danger';
  if (pct >= 75) return 'warn';
  return null;
}

// The exact share in percent; null without a limit.
export function exactUsagePct(s: Storage | null | undefined): number | null {
  return hasLimit(s) ? ((s.used_bytes ?? 0) / s.limit_bytes) * 100 : null;
}

// "2 GB / 5 GB (+500 MB)"; without a limit the used bytes.
export function fullStorageText(s: Storage | null | undefined): string {
  const used = formatBytes(s?.used_bytes ?? 0);
  if (!hasLimit(s)) return used;
  const reserved = s.reserved_bytes && s.reserved_bytes > 0 ? ` (+${formatBytes(s.reserved_bytes)})` : '';
  return `${used} / ${formatBytes(s.limit_bytes)}${reserved}`;
}

// "1.2 / 5 GB" when both carry the same unit, else "500 MB / 5 GB".
export function shortStorageText(s: Storage | null | undefined): string {
  const used = formatBytes(s?.used_bytes ?? 0);
  if (!hasLimit(s)) return used;
  const limit = formatBytes(s.limit_bytes);
  const [usedNumber, usedUnit] = used.split(' ');
  const limitUnit = limit.split(' ')[1];
  return usedUnit === limitUnit ? `${usedNumber} / ${limit}` : `${used} / ${limit}`;
}

// The local library's figure: the used bytes, under a cap "… / 50 GB".
export function localStorageText(usedBytes: number, capGb: number): string {
  const used = formatBytes(usedBytes);
  return capGb > 0 ? `${used} / ${capGb} GB` : used;
}

// The local library's figure as a storage figure against its cap.
export function localFigure(usedBytes: number, capGb: number): Storage {
  return { used_bytes: usedBytes, limit_bytes: capGb > 0 ? capGb * 1e9 : 0 };
}

export const GUILD_PALETTE = ['#C9B27C', '#D78BC0', '#8FA3C9', '#A8C66C', '#E0A383', '#B6A6E0', '#7FB5B0'];

// The guild's own colour, else the palette by its place among the user's
// guild ids in ascending order (its own id when it is not among them).
export function guildColor(guild: Pick<Guild, 'id' | 'color'>, userGuildIds: readonly number[]): string {
  if (guild.color) return guild.color;
  const sorted = [...userGuildIds].sort((a, b) => a - b);
  const at = sorted.indexOf(guild.id);
  const index = at >= 0 ? at : guild.id;
  return GUILD_PALETTE[((index % 7) + 7) % 7];
}
