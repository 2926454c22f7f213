// The editing model of a guild's cleanup rules: presets, the day-count check,
// whether the edit differs from what was loaded, and the guild colour text.
export type CleanupContent = 'all' | 'raid' | 'mplus' | 'pvp' | 'clip';
export type CleanupResult = 'all' | 'failure' | 'success';
export interface CleanupRule {
  id?: number | string | null;
  enabled: boolean;
  content: CleanupContent;
  result: CleanupResult;
  older_than_days: number | string;
}
export interface GuildCleanupRules {
  rules: CleanupRule[];
  last_run_at?: string | null;
  last_run_deleted?: number | null;
}
export interface CleanupPreview {
  count: number;
  size_bytes: number;
  locked_skipped: number;
}

export const CLEANUP_CONTENTS: readonly CleanupContent[] = ['all', 'raid', 'mplus', 'pvp', 'clip'];
export const CLEANUP_RESULTS: readonly CleanupResult[] = ['all', 'failure', 'success'];
export const CLEANUP_PRESETS = {
  wipes: { content: 'all', result: 'failure', older_than_days: 14 },
  all: { content: 'all', result: 'all', older_than_days: 90 },
  custom: { content: 'all', result: 'all', older_than_days: 30 },
} as const;

export const newCleanupRule = (preset: keyof typeof CLEANUP_PRESETS): CleanupRule => ({ enabled: true, ...CLEANUP_PRESETS[preset] });

// A whole number of days from 1 to 3650.
export const validDays = (d: unknown) => /^\d+$/.test(String(d ?? '').trim()) && Number(d) >= 1 && Number(d) <= 3650;
export const allDaysValid = (rules: CleanupRule[]) => rules.every((r) => validDays(r.older_than_days));

const comparable = (rules: CleanupRule[]) =>
  JSON.stringify(rules.map((r) => [r.enabled, r.content, r.result, Number(r.older_than_days)]));
export const rulesDiffer = (a: CleanupRule[], b: CleanupRule[]) => comparable(a) !== comparable(b);

// What the service gets: the rules with whole-number day counts.
export const cleanupToSend = (rules: CleanupRule[]): CleanupRule[] =>
  rules.map((r) => ({ ...r, older_than_days: Number(r.older_than_days) }));

// "#3FA9C0" from "3fa9c0" or "#3fa9c0"; null for anything else.
export function parseGuildColor(text: string): string | null {
  const m = /^#?([0-9a-fA-F]{6})$/.exec(text.trim());
  return m ? `#${m[1].toUpperCase()}` : null;
}
