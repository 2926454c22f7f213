// The community chat link the service publishes, and the invitation card's
// state: done for good, or snoozed for this run.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { fetchAppConfig } from '../api';
import { openLink } from '../lib/outside';
import { readLocal, writeLocal } from '../lib/storage';

const URL_KEY = 'community.discordUrl';
const DONE_KEY = 'community.discordPopupDone';
const SNOOZE_UNTIL_KEY = 'community.discordPopupSnoozeUntil';
const SNOOZES_KEY = 'community.discordPopupSnoozes';
export const COMMUNITY_REFRESH_MS = 60 * 60_000;
const SNOOZE_MS = 7 * 24 * 3600_000;

export const validLink = (v: unknown): string | null =>
  typeof v === 'string' && v.startsWith('https://') ? v : null;

export const useCommunityStore = defineStore('community', () => {
  const discordUrl = ref<string | null>(validLink(readLocal(URL_KEY)));
  const done = ref(readLocal(DONE_KEY) === '1');
  const snoozed = ref(Number(readLocal(SNOOZE_UNTIL_KEY) ?? 0) > Date.now());
  let timer: ReturnType<typeof setInterval> | null = null;

  const popupWanted = computed(() => !!discordUrl.value && !done.value && !snoozed.value);

  async function refresh(): Promise<void> {
    try {
      const config = await fetchAppConfig<{ discord_url?: unknown }>();
      discordUrl.value = validLink(config?.discord_url);
      writeLocal(URL_KEY, discordUrl.value);
    } catch {
      // the known link stays
    }
  }
  function start(): void {
    void refresh();
    if (!timer) timer = setInterval(() => void refresh(), COMMUNITY_REFRESH_MS);
  }
  function closePopup(): void {
    done.value = true;
    writeLocal(DONE_KEY, '1');
  }
  function snoozePopup(): void {
    snoozed.value = true;
    const count = Number(readLocal(SNOOZES_KEY) ?? 0) + 1;
    writeLocal(SNOOZES_KEY, String(count));
    writeLocal(SNOOZE_UNTIL_KEY, String(Date.now() + SNOOZE_MS));
    if (count >= 3) closePopup();
  }
  async function openDiscord(): Promise<void> {
    if (discordUrl.value) await openLink(discordUrl.value);
  }
  async function joinFromPopup(): Promise<void> {
    await openDiscord();
    closePopup();
  }
  return { discordUrl, popupWanted, start, refresh, closePopup, snoozePopup, openDiscord, joinFromPopup };
});
