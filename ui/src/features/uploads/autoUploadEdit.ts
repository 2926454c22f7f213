// Editing the automatic-upload settings on the settings form: the raid rows'
// switches, which rows are offered, and the guilds the targets name.
import type { RaidConfigKey, RaidDiffConfig } from './autoUpload';
import { GAME_VERSIONS } from '../../lib/rulesForm';

export const RAID_ROWS: readonly RaidConfigKey[] = ['lfr', 'normal', 'heroic', 'mythic', 'classic'];

interface RaidForm {
  auto_upload_raid: boolean;
  auto_upload_raid_config: Record<RaidConfigKey, RaidDiffConfig>;
}

export const raidRowOn = (form: RaidForm, key: RaidConfigKey) => form.auto_upload_raid && !!form.auto_upload_raid_config[key]?.enabled;

// Turning a row on while raid uploads are off leaves only that row on;
// turning the last row off turns raid uploads off.
export function setRaidRow(form: RaidForm, key: RaidConfigKey, on: boolean): void {
  const cfg = form.auto_upload_raid_config;
  if (on) {
    if (!form.auto_upload_raid) for (const k of RAID_ROWS) if (cfg[k]) cfg[k].enabled = false;
    cfg[key].enabled = true;
    form.auto_upload_raid = true;
    return;
  }
  cfg[key].enabled = false;
  if (!RAID_ROWS.some((k) => cfg[k]?.enabled)) form.auto_upload_raid = false;
}

const CLASSIC_VERSIONS = ['classic_era', 'classic', 'forever'];
export function showClassicRow(form: RaidForm & { games?: { version: string }[] }): boolean {
  return (form.games ?? []).some((g) => CLASSIC_VERSIONS.includes(g.version)) || raidRowOn(form, 'classic');
}

// The guilds any target names, once each, in row order, limited to the account's.
export function targetGuildIds(
  form: RaidForm & { auto_upload_mplus_guild_id: number | null; auto_upload_pvp_guild_id: number | null },
  accountGuildIds: number[],
): number[] {
  const named = [...RAID_ROWS.map((k) => form.auto_upload_raid_config[k]?.guild_id ?? null), form.auto_upload_mplus_guild_id, form.auto_upload_pvp_guild_id];
  const out: number[] = [];
  for (const id of named) if (id !== null && accountGuildIds.includes(id) && !out.includes(id)) out.push(id);
  return out;
}

// "retail" and the versions of the configured games, in version order, never "other".
export function summaryVersions(games: { version: string }[]): string[] {
  const have = new Set(['retail', ...games.map((g) => g.version)]);
  return GAME_VERSIONS.filter((v) => v !== 'other' && have.has(v));
}
