// Other members' uploads into a shared guild, from their progress on the
// guild channel: a row per cloud recording until it reaches 100 %, its
// recording becomes ready, or it has been silent for 3 minutes. Emptied on
// every sign-out.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useCloudLibraryStore } from '../../stores/cloudLibrary';
import { useSessionStore } from '../../stores/session';

export interface LiveUpload {
  pct: number;
  bytes: number;
  total: number;
  title: string;
  uploaderName: string;
  at: number;
}

const SILENT_MS = 180_000;
const SWEEP_MS = 30_000;

export const useLiveUploadsStore = defineStore('liveUploads', () => {
  const liveUploads = ref<Record<string, LiveUpload>>({});
  let sweep: ReturnType<typeof setInterval> | null = null;

  function dropLive(cloudId: string) {
    const { [cloudId]: _gone, ...rest } = liveUploads.value;
    liveUploads.value = rest;
  }

  // Rows silent too long go, and the list is fetched again to show where
  // their recordings stand.
  function sweepSilent() {
    const now = Date.now();
    const stale = Object.entries(liveUploads.value).filter(([, l]) => now - l.at > SILENT_MS);
    for (const [id] of stale) dropLive(id);
    if (stale.length) useCloudLibraryStore().fetchRecordings();
    if (!Object.keys(liveUploads.value).length && sweep) {
      clearInterval(sweep);
      sweep = null;
    }
  }

  function onLiveProgress(p: Record<string, unknown>) {
    const key = p.recording_id ?? p.cloud_id;
    if (key === undefined || key === null) return;
    const id = String(key);
    const pct = typeof p.pct === 'number' ? p.pct : 0;
    if (pct >= 100) {
      dropLive(id);
      return;
    }
    const num = (v: unknown) => (typeof v === 'number' ? v : undefined);
    liveUploads.value = {
      ...liveUploads.value,
      [id]: {
        pct,
        bytes: num(p.bytes) ?? 0,
        total: num(p.total_bytes) ?? num(p.total) ?? 0,
        title: typeof p.title === 'string' ? p.title : '',
        uploaderName: typeof p.uploader_name === 'string' ? p.uploader_name : '',
        at: Date.now(),
      },
    };
    if (!sweep) sweep = setInterval(sweepSilent, SWEEP_MS);
  }

  useSessionStore().onLogout(() => {
    liveUploads.value = {};
    if (sweep) clearInterval(sweep);
    sweep = null;
  });

  return { liveUploads, onLiveProgress, dropLive };
});
