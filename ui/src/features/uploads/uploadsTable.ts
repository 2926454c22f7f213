// Figures of the uploads page's table: the full-storage proposal, the
// expiring-recordings chip, the rail's fill colour and storage text, and the
// rows' no-log mark.
import type { Recording } from '../../stores/cloudLibrary';
import { formatBytes } from '../../lib/format';
import { hasNoLogData, modeOf } from '../../lib/library/runs';

const DAY = 86_400_000;

// At 90 % full or more: the up to three largest ready failures, when they
// free at least 5 % of the limit.
export function quotaProposal(usedBytes: number, limitBytes: number, recs: Recording[]): { pct: number; ids: string[]; size: number } | null {
  if (!(limitBytes > 0) || usedBytes / limitBytes < 0.9) return null;
  const failures = recs
    .filter((r) => r.status === 'ready' && ['wipe', 'depleted', 'loss'].includes(String(r.result ?? '')))
    .sort((a, b) => Number(b.size_bytes ?? 0) - Number(a.size_bytes ?? 0))
    .slice(0, 3);
  const size = failures.reduce((n, r) => n + Number(r.size_bytes ?? 0), 0);
  if (!failures.length || size < limitBytes * 0.05) return null;
  return { pct: Math.round((usedBytes / limitBytes) * 100), ids: failures.map((r) => r.id), size };
}

// Whole days left until the expiry (rounded up), or null without one.
export function daysLeft(expiresAt: unknown, now = Date.now()): number | null {
  const at = Date.parse(String(expiresAt ?? ''));
  return Number.isFinite(at) ? Math.ceil((at - now) / DAY) : null;
}

// The ready recordings that expire within 14 days, with the nearest day count.
export function expiringSoon(recs: Recording[], now = Date.now()): { n: number; days: number } | null {
  const days = recs
    .filter((r) => r.status === 'ready')
    .map((r) => daysLeft(r.expires_at, now))
    .filter((d): d is number => d !== null && d <= 14);
  if (!days.length) return null;
  return { n: days.length, days: Math.max(1, Math.min(...days)) };
}

// Red from 95 %, amber from 75 %, else green.
export function fillTone(pct: number): 'red' | 'amber' | 'green' {
  return pct >= 95 ? 'red' : pct >= 75 ? 'amber' : 'green';
}

// "3.2 / 50 GB" with a limit (the unit said once when both share it), else the used size.
export function storageText(used: number, limit: number): string {
  const u = formatBytes(used);
  if (!(limit > 0)) return u;
  const l = formatBytes(limit);
  const unit = (s: string) => s.split(' ').slice(1).join(' ');
  return unit(u) && unit(u) === unit(l) ? `${u.split(' ')[0]} / ${l}` : `${u} / ${l}`;
}

// "1:05" from milliseconds.
export function durationText(ms: unknown): string {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '';
  const s = Math.round(n / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Whether a cloud row shows the no-log mark, by the library's rule: never for
// manual recordings, clips and battlegrounds, nor with a roster (the linked
// local recording's, else the one in the record's cached detail), nor when the
// record was written with Advanced Combat Logging on.
export function cloudNoLogData(
  r: Recording,
  local?: { roster?: readonly unknown[] | null } | null,
  detail?: Recording | null,
): boolean {
  const meta = (detail?.meta ?? r.meta) as { roster?: unknown } | null | undefined;
  const cloudRoster = Array.isArray(meta?.roster) ? meta.roster.length : 0;
  const roster = local?.roster?.length || cloudRoster;
  if (!hasNoLogData(modeOf(typeof r.content_type === 'string' ? r.content_type : null), false, roster)) return false;
  return r.advanced_combatlog_enabled !== true;
}

export type UploadsSortKey = 'started_at' | 'size_bytes' | 'title';
export interface UploadsSort {
  key: UploadsSortKey;
  dir: 'asc' | 'desc';
}
// The sort menu's entries; a second click on the title header gives Z to A,
// which is not among them but has a label of its own for the sort button.
export const UPLOADS_SORTS = [
  { key: 'started_at', dir: 'desc', label: 'uploads.sortNewest' },
  { key: 'started_at', dir: 'asc', label: 'uploads.sortOldest' },
  { key: 'size_bytes', dir: 'desc', label: 'uploads.sortLargest' },
  { key: 'size_bytes', dir: 'asc', label: 'uploads.sortSmallest' },
  { key: 'title', dir: 'asc', label: 'uploads.sortTitle' },
] as const;
export function uploadsSortLabel(sort: UploadsSort): string {
  if (sort.key === 'title' && sort.dir === 'desc') return 'uploads.sortTitleDesc';
  return UPLOADS_SORTS.find((o) => o.key === sort.key && o.dir === sort.dir)?.label ?? 'uploads.sortNewest';
}
