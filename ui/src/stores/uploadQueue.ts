// The upload queue as the widgets read it, in upload order. The scheduler
// that fills and runs it is not built yet.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export type UploadStatus = 'queued' | 'held' | 'preparing' | 'uploading' | 'finalizing' | 'paused' | 'done' | 'error';
export interface QueueEntry {
  id: string;
  title: string;
  status: UploadStatus;
  pct: number;
}

export const useUploadQueueStore = defineStore('uploadQueue', () => {
  const queue = ref<QueueEntry[]>([]);
  return { queue };
});
