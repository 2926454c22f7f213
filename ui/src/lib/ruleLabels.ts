// Labels of game versions, raid difficulties and PvP brackets.
import { i18n } from '../i18n';
import { normalizeGameVersion, type Refusal } from '../features/uploads/uploadRules';

export function gameVersionLabel(version: string): string {
  const key = version === 'classic_era' ? 'classicEra' : ['retail', 'ptr', 'beta', 'classic', 'forever'].includes(version) ? version : 'other';
  return i18n().global.t(`settings.games.version.${key}`);
}

export function difficultyLabel(d: string, version: string | null): string {
  const t = i18n().global.t;
  if (['lfr', 'normal', 'heroic', 'mythic', 'flex'].includes(d)) return t(`settings.act.${d}`);
  if (d === '10h' || d === '25h') return t(`settings.act.h${d.slice(0, 2)}`);
  if (version === 'classic' && (d === '10' || d === '25')) return t(`settings.act.n${d}`);
  return t('settings.act.players', { n: d });
}

const BRACKET_KEYS: Record<string, string> = {
  arena: 'pvpArena',
  solo_shuffle: 'pvpSoloShuffle',
  skirmish: 'pvpSkirmish',
  battleground: 'pvpBattleground',
};
export function bracketLabel(b: string): string {
  return BRACKET_KEYS[b] ? i18n().global.t(`settings.act.${BRACKET_KEYS[b]}`) : b;
}

// Why a guild rule refuses a recording, in the interface language.
export function refusalText(refusal: Refusal, opts: { guildName?: string; keyLevel?: number | null } = {}): string {
  const t = i18n().global.t;
  const who = t(refusal.scope === 'member' ? 'uploadRules.who.member' : 'uploadRules.who.guild');
  const version = gameVersionLabel(refusal.game_version);
  const cut = refusal.activity.indexOf(':');
  const kind = cut < 0 ? refusal.activity : refusal.activity.slice(0, cut);
  const detail = cut < 0 ? '' : refusal.activity.slice(cut + 1);
  let text: string;
  if (refusal.reason === 'difficulty') {
    text = detail
      ? t('uploadRules.refusal.difficulty', { who, difficulty: difficultyLabel(detail, refusal.game_version), version })
      : t('uploadRules.refusal.not_allowed', { who, activity: t('uploadRules.kind.raid'), version });
  } else if (refusal.reason === 'key_level') {
    text =
      typeof opts.keyLevel === 'number'
        ? t('uploadRules.refusal.key_level', { who, level: opts.keyLevel, version })
        : t('uploadRules.refusal.keyLevelAny', { who, version });
  } else if (refusal.reason === 'bracket') {
    text = t('uploadRules.refusal.bracket', { who, bracket: bracketLabel(detail || 'arena'), version });
  } else {
    const known = ['raid', 'mplus', 'pvp', 'clip', 'other'].includes(kind) ? kind : 'other';
    text = t('uploadRules.refusal.not_allowed', { who, activity: t(`uploadRules.kind.${known}`), version });
  }
  if (refusal.source === 'default') text = `${text} ${t('uploadRules.fromDefault')}`;
  return opts.guildName ? t('uploadRules.inGuild', { text, guild: opts.guildName }) : text;
}

// The text of an "upload_not_permitted" refusal from the service.
export function notPermittedText(details: unknown, guildName: string | null): string {
  const t = i18n().global.t;
  if (!details || typeof details !== 'object') return t('uploadRules.notPermitted');
  const d = details as Record<string, unknown>;
  const rule = d.rule as Record<string, unknown> | null | undefined;
  if (rule && typeof rule === 'object' && typeof rule.reason === 'string') {
    // The service's record: any field but the reason may be missing.
    const refusal = {
      scope: rule.scope === 'member' ? 'member' : 'guild',
      game_version: normalizeGameVersion(typeof rule.game_version === 'string' ? rule.game_version : null),
      source: rule.source === 'default' ? 'default' : 'version',
      activity: typeof rule.activity === 'string' ? rule.activity : '',
      reason: rule.reason,
    } as Refusal;
    return refusalText(refusal, {
      guildName: guildName ?? undefined,
      keyLevel: typeof d.key_level === 'number' ? d.key_level : null,
    });
  }
  const text = (v: unknown) => (v === null || v === undefined ? '' : String(v));
  const parts = [text(d.content_type), text(d.difficulty), d.key_level === null || d.key_level === undefined ? '' : `+${text(d.key_level)}`, text(d.game_version)];
  return t('uploads.notPermitted', { rule: parts.filter((x) => x !== '').join(' · ') });
}
