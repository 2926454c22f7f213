// Pieces of the pull list that are plain rules: the upload badges of rows and
// sessions, the history bars of a session, where the hover card goes and what
// it says, and the perspective groups offered for a download of checked rows.
import type { Recording } from '../../stores/cloudLibrary';
import type { QueueEntry } from '../../features/uploads/uploadQueue';
import { initialAndNumber, phaseLabels } from './player';
import { isResetPull, type PullSession } from './sections';
import type { RunEntry } from './runs';

type Translate = (key: string, args?: Record<string, unknown>) => string;

// Percentages below 1 show one decimal, others are rounded.
export const pctText = (p: number): string => (p < 1 ? p.toFixed(1) : String(Math.round(p)));

// The result of a pull row: reset pulls, keys and PvP as they are, kills,
// wipes by their (stage) percent.
export function pullResult(r: RunEntry, t: Translate): string {
  if (isResetPull(r)) return t('tries.resetPull');
  if (r.mode === 'mplus' || r.mode === 'arena' || r.mode === 'bg') return r.result;
  if (r.resultClass === 'killc') return t('result.kill');
  if (r.resultClass === 'wipec') {
    const p = r.stagePct ?? r.pct;
    return p !== undefined ? `${pctText(p)}%` : t('result.wipe');
  }
  return r.result;
}
// The collapsed list's short result: a reset pull "—", else as on pull rows.
export const miniResult = (r: RunEntry, t: Translate): string => (isResetPull(r) ? '—' : pullResult(r, t));

const label = (name: string) => {
  const x = initialAndNumber(name);
  return `${x.initial}${x.number ?? ''}`;
};
const idNumber = (id: number | string | null | undefined) => {
  const n = typeof id === 'number' ? id : Number(id);
  return id === null || id === undefined || id === '' || !Number.isFinite(n) ? -Infinity : n;
};
// A pull's phase label: its phase spans by start, labelled, the last one;
// without spans the cloud phase's name as initial and number.
export function phaseOf(r: Pick<RunEntry, 'detail'>): string {
  const spans = r.detail.spans.filter((s) => s.kind === 'phase').sort((a, b) => a.start - b.start);
  if (!spans.length) {
    const server = r.detail.serverPhase?.name;
    return server ? label(server) : '';
  }
  const labels = phaseLabels(spans.map((s) => s.name ?? ''));
  return labels[labels.length - 1];
}
// How far a session got: of all its pulls' phase spans the one with the
// highest id (the later start on equal ids); without spans the cloud phase
// with the highest numeric id; as initial and number.
export function furthestPhase(pulls: Pick<RunEntry, 'detail'>[]): string {
  let best: { id: number; start: number; name: string } | null = null;
  for (const p of pulls) {
    for (const s of p.detail.spans) {
      if (s.kind !== 'phase') continue;
      const id = idNumber(s.id);
      if (!best || id > best.id || (id === best.id && s.start > best.start)) best = { id, start: s.start, name: s.name ?? '' };
    }
  }
  if (best) return label(best.name);
  let server: { id: number; name: string } | null = null;
  for (const p of pulls) {
    const sp = p.detail.serverPhase;
    if (!sp?.name) continue;
    const id = idNumber(sp.id);
    if (!server || id > server.id) server = { id, name: sp.name };
  }
  return server ? label(server.name) : '';
}

export interface UploadBadge {
  key: string;
  // The percent shown after the label, when there is one.
  pct: number | null;
  // 0 error, 1 active, 2 waiting: the lower, the more urgent.
  rank: number;
  status: string;
}

export function uploadBadge(e: Pick<QueueEntry, 'status' | 'pct'> | null | undefined): UploadBadge | null {
  if (!e) return null;
  switch (e.status) {
    case 'error':
      return { key: 'uploads.uploadFailed', pct: null, rank: 0, status: e.status };
    case 'preparing':
      return { key: 'uploads.preparing', pct: null, rank: 1, status: e.status };
    case 'finalizing':
      return { key: 'uploads.finalizing', pct: null, rank: 1, status: e.status };
    case 'uploading':
      return { key: 'uploads.uploading', pct: e.pct ?? 0, rank: 1, status: e.status };
    case 'paused':
      return { key: 'uploads.paused', pct: e.pct > 0 ? e.pct : null, rank: 2, status: e.status };
    case 'held':
      return { key: 'uploads.held', pct: null, rank: 2, status: e.status };
    case 'queued':
      return { key: 'uploads.queued', pct: null, rank: 2, status: e.status };
    default:
      return null;
  }
}

// The most urgent badge of a session's pulls, and how many pulls have one.
export function sessionBadge(badges: (UploadBadge | null)[]): { badge: UploadBadge; n: number } | null {
  const shown = badges.filter((b): b is UploadBadge => b !== null);
  if (!shown.length) return null;
  const badge = shown.reduce((best, b) => (b.rank < best.rank ? b : best));
  return { badge, n: shown.length };
}

// One bar per pull (oldest first): resets 12 %, kills 100 %, no percent 40 %,
// else 100 − percent kept within 12..100.
export function historyBars(s: PullSession): { id: string; height: number; cls: string }[] {
  return [...s.pulls].reverse().map((r) => {
    let height: number;
    if (isResetPull(r)) height = 12;
    else if (r.resultClass === 'killc') height = 100;
    else if (r.pct === undefined) height = 40;
    else height = Math.min(100, Math.max(12, 100 - r.pct));
    return { id: r.id, height, cls: r.resultClass };
  });
}

// The hover card's place beside a row: 10 px to its right (248 px wide), else
// on its left; its top with the row's, kept 8 px above the bottom and never
// above 8 px.
export function hoverPlace(
  row: { left: number; right: number; top: number },
  win: { width: number; height: number },
  cardHeight: number,
): { left: number; top: number } {
  const WIDTH = 248;
  let left = row.right + 10;
  if (left + WIDTH > win.width - 6) left = Math.max(6, row.left - 10 - WIDTH);
  const top = Math.max(8, Math.min(row.top, win.height - 8 - cardHeight));
  return { left, top };
}

// The card's fixed English result.
export function hoverResult(r: RunEntry): string {
  if (r.mode === 'mplus' && r.detail.inTime !== undefined) return r.detail.inTime ? 'In Time' : 'Depleted';
  if (r.resultClass === 'killc' && r.mode !== 'arena' && r.mode !== 'bg') return 'Kill';
  if (r.resultClass === 'wipec' && r.mode !== 'arena' && r.mode !== 'bg') {
    const p = r.stagePct ?? r.pct;
    if (p !== undefined) return `Wipe @ ${p < 1 ? p.toFixed(1) : Math.round(p)}%`;
  }
  return r.result;
}

// The perspective chooser for checked rows: one group per character and
// uploader with its recordings, the user's own first, then by name.
export interface PovGroupChoice {
  id: string;
  character: string;
  cls: string;
  isMe: boolean;
  count: number;
  ids: string[];
}
export function downloadGroups(runs: RunEntry[], recsOf: (r: RunEntry) => Recording[], meId: number | null): PovGroupChoice[] {
  const groups = new Map<string, PovGroupChoice>();
  for (const run of runs) {
    for (const rec of recsOf(run)) {
      const p = run.perspectives.find((x) => x.id === String(rec.id));
      const character = p?.character || (typeof rec.uploader_name === 'string' ? rec.uploader_name : '') || '?';
      const isMe = meId !== null && rec.user_id === meId;
      const key = `${isMe ? ':me' : String(rec.user_id ?? '')}:${character}`;
      const g = groups.get(key) ?? { id: key, character, cls: p?.cls || (typeof rec.recorder_class === 'string' ? rec.recorder_class : ''), isMe, count: 0, ids: [] };
      if (g.ids.includes(String(rec.id))) continue;
      g.ids.push(String(rec.id));
      g.count = g.ids.length;
      groups.set(key, g);
    }
  }
  return [...groups.values()].sort((a, b) => Number(b.isMe) - Number(a.isMe) || a.character.localeCompare(b.character));
}
