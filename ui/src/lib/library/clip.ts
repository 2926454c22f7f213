// The sound choice and file name of a clip or an export, and the texts of a
// failed cloud clip.
import { matchApiError, type ApiError } from '../../api/errors';
import { i18n } from '../../i18n';
import { refusalText } from '../ruleLabels';
import type { Refusal } from '../../features/uploads/uploadRules';

export interface SoundRow {
  label: string;
  path: string;
  enabled: boolean;
  volume: number; // percent
}

// The video's own sound {path null} when on, then every enabled track; volumes as factors.
export function soundChoice(videoOn: boolean, videoPercent: number, rows: SoundRow[]): { path: string | null; volume: number }[] {
  const out: { path: string | null; volume: number }[] = [];
  if (videoOn) out.push({ path: null, volume: videoPercent / 100 });
  for (const r of rows) if (r.enabled) out.push({ path: r.path, volume: r.volume / 100 });
  return out;
}

// A file name for the export: characters a file name cannot hold become "_".
export function clipFileName(name: string): string {
  return `${name.replace(/[\\/:*?"<>|]/g, '_')}.mp4`;
}

// The remix: one entry per track, 0 for tracks left out.
export interface MixRow {
  path: string;
  on: boolean;
  vol: number; // factor 0..2
  start: number; // the factor read
}
export const effectiveVolume = (r: MixRow): number => (r.on ? r.vol : 0);
export const mixChanged = (rows: MixRow[]): boolean => rows.some((r) => Math.abs(effectiveVolume(r) - r.start) > 0.001);
// Element volumes without an audio graph: scaled down by the loudest above 1.
export function elementVolumes(rows: MixRow[]): number[] {
  const vols = rows.map(effectiveVolume);
  const max = Math.max(0, ...vols);
  return vols.map((v) => Math.min(1, max > 1 ? v / max : v));
}

// The text of a failed cloud clip: by service code, then kind, then the
// transient class, then any other service error; a failure that is not a
// service error shows its own text.
export function cloudClipErrorText(error: unknown): string {
  const t = i18n().global.t;
  const transient = () => t('runDetail.clipErrTransient');
  const forbidden = () => t('runDetail.clipErrForbidden');
  const expired = () => t('uploads.authExpired');
  const text = matchApiError<string>(error, {
    not_clippable: () => t('runDetail.clipErrNotClippable'),
    clip_too_long: (e: ApiError) => {
      const max = Number((e.details as { max_ms?: unknown } | null)?.max_ms);
      const min = Number.isFinite(max) ? Math.round(max / 60_000) : 0;
      return t('runDetail.clipErrTooLong', { min });
    },
    quota_exceeded: () => t('runDetail.clipErrQuota'),
    billing_suspended: () => t('runDetail.clipErrBilling'),
    upload_not_permitted: (e: ApiError) => {
      const d = (e.details ?? {}) as { rule?: Refusal | null; key_level?: number | null };
      return d.rule && typeof d.rule === 'object' ? refusalText(d.rule, { keyLevel: d.key_level ?? null }) : t('runDetail.clipErrNotPermitted');
    },
    not_guild_member: forbidden,
    forbidden,
    not_found: () => t('runDetail.clipErrNotFound'),
    unauthenticated: expired,
    not_logged_in: expired,
    network: transient,
    timeout: transient,
    rate_limited: transient,
    unavailable: transient,
    server_error: transient,
    transient,
    default: () => t('runDetail.clipErrFailed'),
  });
  return text ?? String(error).replace(/^Error: /, '');
}

// The name a sound track goes by in the dialogs: the microphone as the user's
// voice, the game by its name, any other application by its name when known,
// else by the track's label.
export function trackName(label: string, voice: string, app?: string | null): string {
  if (label === 'mic') return voice;
  if (/^wow/i.test(label)) return 'World of Warcraft';
  return app || label;
}

// The quick clip of a death: 8 s before it to 5 s after, inside the video
// when its length is known; null when nothing is left.
export function deathClipWindow(time: number, duration: number): { start: number; end: number } | null {
  const start = Math.max(0, time - 8);
  const end = duration > 0 ? Math.min(duration, time + 5) : time + 5;
  return end <= start ? null : { start, end };
}
