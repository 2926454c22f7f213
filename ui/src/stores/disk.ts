// Disk status of the recordings drive, polled every 60 s.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { diskStatus, getStorageUsage } from '../api';

export interface DiskStatus {
  critical: boolean;
  free_bytes: number;
  min_free_gb: number;
  low?: boolean;
}

export const useDiskStore = defineStore('disk', () => {
  const warn = ref<DiskStatus | null>(null);
  const dismissed = ref(false);
  const local = ref<{ used_bytes?: number; cap_gb?: number } | null>(null);
  let timer: ReturnType<typeof setInterval> | null = null;

  async function pollDisk(): Promise<void> {
    try {
      const s = await diskStatus<DiskStatus & { ok?: boolean }>(false);
      const bad = s && (s.critical || s.low);
      if (!bad) {
        warn.value = null;
        dismissed.value = false;
      } else if (!dismissed.value) {
        warn.value = s;
      }
    } catch {
      // optional: the banner stays as it is
    }
  }
  async function refreshLocal(): Promise<void> {
    try {
      local.value = await getStorageUsage();
    } catch {
      // optional
    }
  }
  function startDiskPoll(): void {
    void pollDisk();
    if (!timer) timer = setInterval(pollDisk, 60_000);
  }
  function stopDiskPoll(): void {
    if (timer) clearInterval(timer);
    timer = null;
  }
  function dismiss(): void {
    warn.value = null;
    dismissed.value = true;
  }
  return { warn, local, pollDisk, refreshLocal, startDiskPoll, stopDiskPoll, dismiss };
});
