// A guild's upload rules against a recording's upload activity: which
// recordings the guild accepts per game version.
import { cloudUploadActivities } from '../../api/commands';
import type { UploadActivity } from './autoUpload';

export interface UploadRule {
  raid?: { allowed?: boolean; difficulties?: unknown[] } | null;
  mplus?: { allowed?: boolean; min_key_level?: unknown; max_key_level?: unknown } | null;
  pvp?: { allowed?: boolean; brackets?: unknown[] } | null;
  clip?: { allowed?: boolean } | null;
  other?: { allowed?: boolean } | null;
}
export interface UploadPermissions {
  versions?: Record<string, UploadRule> | null;
  default?: UploadRule | null;
}
export interface GuildUploadRules {
  guild?: UploadPermissions | null;
  member?: UploadPermissions | null;
}
export interface Refusal {
  scope: 'member' | 'guild';
  game_version: string;
  source: 'version' | 'default';
  activity: string;
  reason: 'not_allowed' | 'difficulty' | 'key_level' | 'bracket';
}

const VERSIONS = ['retail', 'ptr', 'beta', 'classic_era', 'classic', 'forever', 'other'];
const DIFFICULTIES = ['lfr', 'normal', 'heroic', 'mythic', 'flex', '10', '20', '25', '40', '10h', '25h'];
const BRACKETS = ['arena', 'solo_shuffle', 'skirmish', 'battleground'];
const VERSION_DIFFICULTIES: Record<string, string[]> = {
  retail: ['lfr', 'normal', 'heroic', 'mythic'],
  ptr: ['lfr', 'normal', 'heroic', 'mythic'],
  beta: ['lfr', 'normal', 'heroic', 'mythic'],
  classic_era: ['10', '20', '40'],
  classic: ['lfr', 'flex', '10', '25', '10h', '25h'],
};

export function normalizeGameVersion(text: string | null | undefined): string {
  const v = String(text ?? '').trim().toLowerCase();
  if (!v) return 'retail';
  return VERSIONS.includes(v) ? v : 'other';
}

function names(list: unknown, known: string[]): string[] {
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const item of list) {
    if (typeof item !== 'string' && typeof item !== 'number') continue;
    const name = String(item).toLowerCase();
    if (known.includes(name) && !out.includes(name)) out.push(name);
  }
  return out;
}

function level(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : null;
}

// Missing parts and flags allow; lists keep the known names only.
export function normalizeUploadRule(rule: UploadRule | null | undefined) {
  const r = rule ?? {};
  return {
    raid: { allowed: r.raid?.allowed !== false, difficulties: names(r.raid?.difficulties, DIFFICULTIES) },
    mplus: { allowed: r.mplus?.allowed !== false, min: level(r.mplus?.min_key_level), max: level(r.mplus?.max_key_level) },
    pvp: { allowed: r.pvp?.allowed !== false, brackets: names(r.pvp?.brackets, BRACKETS) },
    clip: { allowed: r.clip?.allowed !== false },
    other: { allowed: r.other?.allowed !== false },
  };
}

// The refusal of `activity` by the rules, or null when it is accepted.
export function checkUploadRules(rules: GuildUploadRules | null | undefined, activity: UploadActivity): Refusal | null {
  const scope = rules?.member ? 'member' : 'guild';
  const permissions = rules?.member ?? rules?.guild;
  if (!permissions) return null;
  const version = normalizeGameVersion(activity.game_version);
  const type = activity.content_type;
  const kind = type === 'raid' || type === 'mplus' || type === 'clip' ? type : type === 'arena' || type === 'battleground' ? 'pvp' : 'other';
  const difficultyText = String(activity.difficulty ?? '').toLowerCase();
  const difficulty = kind === 'raid' && DIFFICULTIES.includes(difficultyText) ? difficultyText : null;
  const keyLevel = kind === 'mplus' && typeof activity.key_level === 'number' ? activity.key_level : null;
  let bracket: string | null = null;
  if (kind === 'pvp') {
    const b = String(activity.pvp_bracket ?? '');
    bracket = BRACKETS.includes(b) ? b : type === 'battleground' ? 'battleground' : 'arena';
  }
  const byVersion = permissions.versions?.[version];
  const source = byVersion ? 'version' : 'default';
  const rule = normalizeUploadRule(byVersion ?? permissions.default);
  const detail = difficulty ?? bracket;
  const refusal = (reason: Refusal['reason']): Refusal => ({
    scope,
    game_version: version,
    source,
    activity: detail ? `${kind}:${detail}` : kind,
    reason,
  });
  const part = rule[kind as keyof typeof rule] as { allowed: boolean };
  if (!part.allowed) return refusal('not_allowed');
  if (kind === 'raid' && difficulty) {
    const exist = VERSION_DIFFICULTIES[version] ?? [];
    const listed = rule.raid.difficulties.filter((d) => exist.includes(d));
    if (exist.includes(difficulty) && listed.length > 0 && !listed.includes(difficulty)) return refusal('difficulty');
  }
  if (kind === 'mplus' && keyLevel !== null) {
    if ((rule.mplus.min !== null && keyLevel < rule.mplus.min) || (rule.mplus.max !== null && keyLevel > rule.mplus.max)) {
      return refusal('key_level');
    }
  }
  if (kind === 'pvp' && bracket && rule.pvp.brackets.length > 0 && !rule.pvp.brackets.includes(bracket)) {
    return refusal('bracket');
  }
  return null;
}

// Activities are looked up once per recording for the life of the process.
const activityCache = new Map<string, UploadActivity>();

export async function loadUploadActivities(ids: string[]): Promise<Map<string, UploadActivity>> {
  const missing = [...new Set(ids)].filter((id) => !activityCache.has(id));
  if (missing.length > 0) {
    try {
      const found = (await cloudUploadActivities<Record<string, UploadActivity>>(missing)) ?? {};
      for (const [id, activity] of Object.entries(found)) activityCache.set(id, activity);
    } catch (error) {
      console.warn('[uploads] activities unavailable:', error);
    }
  }
  return new Map(ids.filter((id) => activityCache.has(id)).map((id) => [id, activityCache.get(id) as UploadActivity]));
}

// The recordings among ids that the guild's rules refuse; nothing is refused
// while the rules are unavailable or a recording's activity is unknown.
export async function findRuleRefusals(
  session: { loadUploadRules(guildId: number): Promise<GuildUploadRules | null | undefined> },
  ids: string[],
  guildId: number,
): Promise<Map<string, Refusal>> {
  const [rules, activities] = await Promise.all([session.loadUploadRules(guildId), loadUploadActivities(ids)]);
  const out = new Map<string, Refusal>();
  if (!rules) return out;
  for (const [id, activity] of activities) {
    const refusal = checkUploadRules(rules, activity);
    if (refusal) out.set(id, refusal);
  }
  return out;
}
