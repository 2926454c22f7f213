// News from the service: the fetched announcements, the ones the user has
// dismissed (kept in local storage), and which show as a dialog or as cards.
import { defineStore } from 'pinia';
import { computed, ref, watch } from 'vue';
import { fetchAnnouncements } from '../api';
import { i18n } from '../i18n';
import { readLocal, writeLocal } from '../lib/storage';

export interface Announcement {
  id: string | number;
  type: string;
  title: string;
  body: string | null;
  link: string | null;
  link_label: string | null;
  display: string;
  image_url: string | null;
}

const DISMISSED_KEY = 'announcements.dismissed';
export const ANNOUNCEMENTS_INTERVAL_MS = 10 * 60_000;

function readDismissed(): Set<string> {
  try {
    const list = JSON.parse(readLocal(DISMISSED_KEY) ?? '[]');
    return new Set(Array.isArray(list) ? list.map(String) : []);
  } catch {
    return new Set();
  }
}

export const useAnnouncementsStore = defineStore('announcements', () => {
  const list = ref<Announcement[]>([]);
  const dismissed = ref<Set<string>>(readDismissed());
  let timer: ReturnType<typeof setInterval> | null = null;

  const visible = computed(() => list.value.filter((a) => !dismissed.value.has(String(a.id))));
  const modal = computed(() => visible.value.filter((a) => a.display !== 'toast'));
  const toasts = computed(() => visible.value.filter((a) => a.display === 'toast'));

  async function fetch(): Promise<void> {
    try {
      const answer = await fetchAnnouncements<Announcement[]>(i18n().global.locale.value);
      if (Array.isArray(answer)) list.value = answer;
    } catch {
      // the last list stays
    }
  }
  function start(): void {
    void fetch();
    if (!timer) timer = setInterval(() => void fetch(), ANNOUNCEMENTS_INTERVAL_MS);
  }
  watch(
    () => i18n().global.locale.value,
    () => void fetch(),
  );
  function dismiss(id: string | number): void {
    const next = new Set(dismissed.value);
    next.add(String(id));
    dismissed.value = next;
    writeLocal(DISMISSED_KEY, JSON.stringify([...next]));
  }
  function dismissAllModal(): void {
    for (const a of modal.value) dismiss(a.id);
  }
  return { list, dismissed, visible, modal, toasts, fetch, start, dismiss, dismissAllModal };
});
