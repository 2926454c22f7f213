// Disk status of the recordings drive, polled every 60 s.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { diskStatus, getStorageUsage } from '../api';

export interface DiskStatus {
  critical: boolean;
  free_bytes: number;
  min_free_gb: number;
  low?: boolean;
  volume?: string;
  total_bytes?: number;
  used_by_app_bytes?: number;
  media_type?: string;
}
export type DismissedLevel = 'none' | 'low' | 'critical';

// The warning to show: a dismissed low warning comes back when the drive turns critical.
export function diskWarning(status: DiskStatus | null, dismissed: DismissedLevel): DiskStatus | null {
  if (!status) return null;
  if (status.critical) return dismissed === 'critical' ? null : status;
  if (status.low) return dismissed === 'none' ? status : null;
  return null;
}

export const useDiskStore = defineStore('disk', () => {
  const status = ref<DiskStatus | null>(null);
  const dismissed = ref<DismissedLevel>('none');
  const warn = computed(() => diskWarning(status.value, dismissed.value));
  const local = ref<{ used_bytes?: number; cap_gb?: number } | null>(null);
  let timer: ReturnType<typeof setInterval> | null = null;

  async function pollDisk(): Promise<void> {
    try {
      const s = await diskStatus<DiskStatus>(false);
      if (!s || (!s.critical && !s.low)) dismissed.value = 'none';
      status.value = s ?? null;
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
    dismissed.value = status.value?.critical ? 'critical' : 'low';
  }
  return { status, dismissed, warn, local, pollDisk, refreshLocal, startDiskPoll, stopDiskPoll, dismiss };
});
