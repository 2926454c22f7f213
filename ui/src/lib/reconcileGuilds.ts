// Automatic uploads aimed at guilds the user no longer belongs to are
// switched off.
import { getSettings, saveSettings } from '../api';
import { i18n } from '../i18n';
import { useToastStore } from '../stores/toast';
import type { GuildRef } from './realtimeEvents';

type Settings = Record<string, unknown> & {
  auto_upload_mplus?: boolean;
  auto_upload_mplus_guild_id?: number | null;
  auto_upload_pvp?: boolean;
  auto_upload_pvp_guild_id?: number | null;
  auto_upload_raid_config?: Record<string, { enabled?: boolean; guild_id?: number | null }>;
};
const DIFFICULTIES = ['lfr', 'normal', 'heroic', 'mythic', 'classic'];

// The settings with every target outside `guildIds` cleared and its upload
// switched off; `changed` says whether anything was.
export function withoutGoneGuilds(settings: Settings, guildIds: number[]): { changed: boolean; settings: Settings } {
  const next: Settings = structuredClone(settings);
  const gone = (id: number | null | undefined) => id !== null && id !== undefined && !guildIds.includes(id);
  let changed = false;
  if (gone(next.auto_upload_mplus_guild_id)) {
    next.auto_upload_mplus = false;
    next.auto_upload_mplus_guild_id = null;
    changed = true;
  }
  if (gone(next.auto_upload_pvp_guild_id)) {
    next.auto_upload_pvp = false;
    next.auto_upload_pvp_guild_id = null;
    changed = true;
  }
  for (const d of DIFFICULTIES) {
    const c = next.auto_upload_raid_config?.[d];
    if (c && gone(c.guild_id)) {
      c.enabled = false;
      c.guild_id = null;
      changed = true;
    }
  }
  return { changed, settings: next };
}

export async function reconcileGuildSettings(guilds: GuildRef[] | null | undefined): Promise<void> {
  if (!guilds) return;
  try {
    const current = await getSettings<Settings>();
    const { changed, settings } = withoutGoneGuilds(current, guilds.map((g) => g.id));
    if (!changed) return;
    await saveSettings(settings);
    useToastStore().push(i18n().global.t('uploads.autoUploadGuildGone'), 'info');
  } catch (e) {
    console.error('[session] reconcileGuildSettings error:', e);
  }
}
