// A guild's upload rule reduced to one game version, for display: what it
// accepts, and the rows that say so.
import { i18n } from '../i18n';
import { bracketLabel, difficultyLabel } from './ruleLabels';
import { VERSION_DIFFICULTIES, versionBrackets, versionHasKeys } from './rulesForm';
import { normalizeUploadRule, type UploadPermissions } from '../features/uploads/uploadRules';

export interface RuleSummary {
  source: 'version' | 'default';
  raid: { allowed: boolean; difficulties: string[] };
  mplus: { allowed: boolean; min: number | null; max: number | null } | null;
  pvp: { allowed: boolean; brackets: string[] };
  clip: boolean;
  other: boolean;
}

export function summarizeRule(permissions: UploadPermissions | null | undefined, version: string): RuleSummary {
  const own = permissions?.versions?.[version];
  const r = normalizeUploadRule(own ?? permissions?.default);
  const diffs = VERSION_DIFFICULTIES[version] ?? [];
  const allowedDiffs = r.raid.difficulties.filter((d) => diffs.includes(d));
  const brackets = versionBrackets(version);
  const kept = r.pvp.brackets.filter((b) => brackets.includes(b));
  return {
    source: own ? 'version' : 'default',
    raid: { allowed: r.raid.allowed, difficulties: allowedDiffs.length === diffs.length ? [] : allowedDiffs },
    mplus: versionHasKeys(version) ? { allowed: r.mplus.allowed, min: r.mplus.min, max: r.mplus.max } : null,
    pvp: {
      allowed: r.pvp.allowed && (r.pvp.brackets.length === 0 || kept.length > 0),
      brackets: r.pvp.brackets.length === 0 || kept.length === brackets.length ? [] : kept,
    },
    clip: r.clip.allowed,
    other: r.other.allowed,
  };
}

export const allowsNothing = (s: RuleSummary) => !s.raid.allowed && !s.mplus?.allowed && !s.pvp.allowed && !s.clip && !s.other;

export interface SummaryRow {
  label: string;
  value: string;
  off: boolean;
}
export function ruleSummaryRows(s: RuleSummary, version: string): SummaryRow[] {
  const t = i18n().global.t;
  const all = t('uploadRules.all');
  const none = t('uploadRules.none');
  const rows: SummaryRow[] = [
    {
      label: t('uploadRules.label.raid'),
      value: !s.raid.allowed ? none : s.raid.difficulties.length ? s.raid.difficulties.map((d) => difficultyLabel(d, version)).join(', ') : all,
      off: !s.raid.allowed,
    },
  ];
  if (s.mplus) {
    const { min, max } = s.mplus;
    const range =
      min !== null && max !== null
        ? t('uploadRules.keyRange', { min, max })
        : min !== null
          ? t('uploadRules.keyFrom', { n: min })
          : max !== null
            ? t('uploadRules.keyTo', { n: max })
            : all;
    rows.push({
      label: version === 'classic' ? t('settings.act.challengeMode') : t('uploadRules.label.mplus'),
      value: s.mplus.allowed ? range : none,
      off: !s.mplus.allowed,
    });
  }
  rows.push({
    label: t('uploadRules.label.pvp'),
    value: !s.pvp.allowed ? none : s.pvp.brackets.length ? s.pvp.brackets.map(bracketLabel).join(', ') : all,
    off: !s.pvp.allowed,
  });
  rows.push({ label: t('uploadRules.label.clip'), value: s.clip ? all : none, off: !s.clip });
  rows.push({ label: t('uploadRules.label.other'), value: s.other ? all : none, off: !s.other });
  return rows;
}
