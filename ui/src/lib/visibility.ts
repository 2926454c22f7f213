// The share and visibility choice of one cloud recording: the state the
// dialog opens with and what saving it sends.
export type VisibilityMode = 'private' | 'timed' | 'public';
// "keep" continues a running timed share; a number starts a new one from now.
export type ShareDuration = 'keep' | 1 | 7 | 30;

export interface VisibilityRecording {
  is_public?: unknown;
  shared_until?: unknown;
  analysis_public?: unknown;
  guild_id?: number | null;
}
export interface VisibilityState {
  mode: VisibilityMode;
  duration: ShareDuration;
  analysis: boolean;
}
export interface VisibilityChange {
  isPublic: boolean;
  guildId: number | null;
  shareDays?: number;
  analysisPublic?: boolean;
}

export function sharedUntil(rec: VisibilityRecording, now = Date.now()): number | null {
  const at = Date.parse(String(rec.shared_until ?? ''));
  return Number.isFinite(at) && at > now ? at : null;
}

export function initialVisibility(rec: VisibilityRecording, now = Date.now()): VisibilityState {
  const running = sharedUntil(rec, now) !== null;
  return {
    mode: rec.is_public === true ? 'public' : running ? 'timed' : 'private',
    duration: running ? 'keep' : 7,
    analysis: rec.analysis_public === true,
  };
}

export function visibilityChange(rec: VisibilityRecording, state: VisibilityState, now = Date.now()): VisibilityChange {
  const out: VisibilityChange = { isPublic: state.mode === 'public', guildId: rec.guild_id ?? null };
  if (state.mode === 'timed' && state.duration !== 'keep') out.shareDays = state.duration;
  if (state.mode === 'private' && sharedUntil(rec, now) !== null) out.shareDays = 0;
  if (state.analysis !== (rec.analysis_public === true)) out.analysisPublic = state.analysis;
  return out;
}

// When a timed share ends: the running end for "keep", else now plus the days.
export function shareEnd(rec: VisibilityRecording, duration: ShareDuration, now = Date.now()): number {
  if (duration === 'keep') return sharedUntil(rec, now) ?? now;
  return now + duration * 86_400_000;
}
