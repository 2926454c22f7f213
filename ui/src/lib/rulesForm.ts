// The editing model of one set of upload permissions: a default rule, one
// rule per game version, and the versions that have rules of their own.
// Pure functions.
import { normalizeUploadRule, type UploadPermissions, type UploadRule } from '../features/uploads/uploadRules';

export const GAME_VERSIONS = ['retail', 'ptr', 'beta', 'classic_era', 'classic', 'forever', 'other'] as const;
export type GameVersion = (typeof GAME_VERSIONS)[number];
export const VERSION_DIFFICULTIES: Record<string, string[]> = {
  retail: ['lfr', 'normal', 'heroic', 'mythic'],
  ptr: ['lfr', 'normal', 'heroic', 'mythic'],
  beta: ['lfr', 'normal', 'heroic', 'mythic'],
  classic_era: ['10', '20', '40'],
  classic: ['lfr', 'flex', '10', '25', '10h', '25h'],
};
const ALL_BRACKETS = ['arena', 'solo_shuffle', 'skirmish', 'battleground'];
export const versionBrackets = (v: string): string[] =>
  v === 'classic_era' || v === 'forever' ? ['battleground'] : v === 'classic' ? ['arena', 'skirmish', 'battleground'] : ALL_BRACKETS;
export const versionHasKeys = (v: string) => v !== 'classic_era' && v !== 'forever';

// Key levels are what the fields hold: a number, or empty (null or "").
export interface EditRule {
  raid: { allowed: boolean; difficulties: string[] };
  mplus: { allowed: boolean; min_key_level: number | string | null; max_key_level: number | string | null };
  pvp: { allowed: boolean; brackets: string[] };
  clip: { allowed: boolean };
  other: { allowed: boolean };
}
export interface UploadRulesForm {
  unrestricted: boolean;
  rules: Record<'default' | GameVersion, EditRule>;
  custom: GameVersion[];
}

// A key level as the field holds it: a typed text stays as typed (it is
// checked and converted when saved).
function editLevel(v: unknown): number | string | null {
  if (typeof v === 'number') return Number.isFinite(v) ? Math.trunc(v) : null;
  return typeof v === 'string' ? v : null;
}

function toEdit(rule: UploadRule | EditRule | null | undefined): EditRule {
  const n = normalizeUploadRule(rule as UploadRule);
  return {
    raid: { allowed: n.raid.allowed, difficulties: n.raid.difficulties },
    mplus: { allowed: n.mplus.allowed, min_key_level: editLevel(rule?.mplus?.min_key_level), max_key_level: editLevel(rule?.mplus?.max_key_level) },
    pvp: { allowed: n.pvp.allowed, brackets: n.pvp.brackets },
    clip: { allowed: n.clip.allowed },
    other: { allowed: n.other.allowed },
  };
}

// The rule limited to what exists in `version`; PvP stays allowed only when
// its bracket list was empty or keeps a bracket.
export function reduceToVersion(rule: EditRule, version: string): EditRule {
  const r = toEdit(rule);
  const diffs = VERSION_DIFFICULTIES[version] ?? [];
  const brackets = versionBrackets(version);
  const kept = r.pvp.brackets.filter((b) => brackets.includes(b));
  return {
    ...r,
    raid: { ...r.raid, difficulties: r.raid.difficulties.filter((d) => diffs.includes(d)) },
    pvp: { allowed: r.pvp.allowed && (r.pvp.brackets.length === 0 || kept.length > 0), brackets: kept },
  };
}

export function rulesFormFrom(perm: UploadPermissions | null | undefined): UploadRulesForm {
  const def = toEdit(perm?.default);
  const own = perm?.versions ?? {};
  const rules = { default: def } as UploadRulesForm['rules'];
  for (const v of GAME_VERSIONS) rules[v] = own[v] ? toEdit(own[v]) : reduceToVersion(def, v);
  return { unrestricted: !perm, rules, custom: GAME_VERSIONS.filter((v) => !!own[v]) };
}

function levelOut(v: number | string | null): number | null {
  if (v === null || v === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}
function toRecord(r: EditRule): UploadRule {
  return {
    raid: { allowed: r.raid.allowed, difficulties: [...r.raid.difficulties] },
    mplus: { allowed: r.mplus.allowed, min_key_level: levelOut(r.mplus.min_key_level), max_key_level: levelOut(r.mplus.max_key_level) },
    pvp: { allowed: r.pvp.allowed, brackets: [...r.pvp.brackets] },
    clip: { allowed: r.clip.allowed },
    other: { allowed: r.other.allowed },
  };
}

export function rulesFormToPermissions(form: UploadRulesForm): UploadPermissions | null {
  if (form.unrestricted) return null;
  const versions: Record<string, UploadRule> = {};
  for (const v of form.custom) versions[v] = toRecord(reduceToVersion(form.rules[v], v));
  return { versions, default: toRecord(toEdit(form.rules.default)) };
}

const validLevel = (v: number | string | null) => v === null || v === '' || (/^\d+$/.test(String(v).trim()) && Number(v) >= 1 && Number(v) <= 40);

// The first tab ("default" or a custom version) whose key levels are invalid.
export function firstInvalidRulesTab(form: UploadRulesForm): 'default' | GameVersion | null {
  if (form.unrestricted) return null;
  for (const tab of ['default', ...form.custom] as const) {
    const m = form.rules[tab].mplus;
    if (!validLevel(m.min_key_level) || !validLevel(m.max_key_level)) return tab;
  }
  return null;
}

export function makeVersionCustom(form: UploadRulesForm, version: GameVersion): void {
  if (form.custom.includes(version)) return;
  form.rules[version] = reduceToVersion(form.rules.default, version);
  form.custom.push(version);
}
export function followDefault(form: UploadRulesForm, version: GameVersion): void {
  form.custom = form.custom.filter((v) => v !== version);
  form.rules[version] = reduceToVersion(form.rules.default, version);
}
export function effectiveVersionRule(form: UploadRulesForm, version: GameVersion): EditRule {
  return form.custom.includes(version) ? form.rules[version] : reduceToVersion(form.rules.default, version);
}
