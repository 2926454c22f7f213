// The changelog dialog's state: open or not, and since which version the
// releases count as new (the version the user ran before this one).
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { readLocal, writeLocal } from '../lib/storage';
import { compareVersions } from '../lib/updates';
import releases from '../lib/changelog.json';

export interface ChangelogItem {
  kind: 'new' | 'improved' | 'fixed';
  de: string;
  en: string;
}
export interface ChangelogRelease {
  version: string;
  date: string;
  items: ChangelogItem[];
}
// The releases shipped with this version, newest first.
export const CHANGELOG = releases as ChangelogRelease[];
const SEEN_KEY = 'dl.changelog.seen';

// Releases newer than `since` and not newer than `current`.
export function freshReleases(
  list: ChangelogRelease[],
  since: string | null,
  current: string | null,
): ChangelogRelease[] {
  if (!since || !current) return [];
  return list.filter((r) => compareVersions(r.version, since) > 0 && compareVersions(r.version, current) <= 0);
}

export const useChangelogStore = defineStore('changelog', () => {
  const open = ref(false);
  const since = ref<string | null>(null);
  const current = ref<string | null>(null);

  function init(version: string): void {
    current.value = version;
    const seen = readLocal(SEEN_KEY);
    writeLocal(SEEN_KEY, version);
    if (seen && freshReleases(CHANGELOG, seen, version).length) {
      since.value = seen;
      open.value = true;
    }
  }
  function show(): void {
    since.value = null;
    open.value = true;
  }
  function close(): void {
    open.value = false;
  }
  return { open, since, current, init, show, close };
});
