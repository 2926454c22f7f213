// The clip actions of the shown run: the clip editor for the selection or the
// whole recording, and the quick clip of a death (8 s before it to 5 s after).
import { computed, ref, type Ref } from 'vue';
import { cloudClip, createClip } from '../api';
import { bridge } from '../bridge';
import type { DeathEntry } from '../lib/analysis/deaths';
import { cloudClipErrorText, deathClipWindow } from '../lib/library/clip';
import { wholeVideoSecs } from '../lib/library/player';
import type { RunDetailInfo } from '../lib/library/runs';
import { formatMinSec } from '../lib/format';
import { reportActionError } from '../lib/report';
import { useCloudLibraryStore } from '../stores/cloudLibrary';
import { useDiskStore } from '../stores/disk';
import { useLibraryStore } from '../stores/library';
import { useSessionStore } from '../stores/session';
import { useToastStore } from '../stores/toast';

export function useClipActions(o: {
  t: (key: string, params?: Record<string, unknown>) => string;
  detail: () => RunDetailInfo;
  // the played video's length (0 while unknown)
  duration: () => number;
  // the local recording a clip is cut from
  localId: () => string;
  // the cloud recording played, if one is
  cloudId: () => string | null;
  selStart: Readonly<Ref<number>>;
  selEnd: Readonly<Ref<number>>;
  // a clip was made: the selection ends
  made: () => void;
}) {
  const library = useLibraryStore();
  const toasts = useToastStore();
  const cloud = useCloudLibraryStore();
  const session = useSessionStore();

  const clipOpen = ref(false);
  const clipMode = ref<'clip' | 'export-full'>('clip');
  const deathClipping = ref(false);
  // An export of the whole recording ends at its video's end.
  const wholeSecs = ref(0);
  const clipName = computed(() => `${o.detail().title} ${formatMinSec(o.selStart.value)}–${formatMinSec(o.selEnd.value)}`);

  function openClip(): void {
    clipMode.value = 'clip';
    clipOpen.value = true;
  }
  async function exportFull(): Promise<void> {
    const d = o.detail();
    const path = d.filePath;
    wholeSecs.value = await wholeVideoSecs(d, path ? bridge().convertFileSrc(path) : '');
    clipMode.value = 'export-full';
    clipOpen.value = true;
  }
  async function clipDeath(death: DeathEntry): Promise<void> {
    if (deathClipping.value) return;
    const w = deathClipWindow(death.time, o.duration());
    if (!w) return;
    const { start, end } = w;
    const id = o.localId();
    deathClipping.value = true;
    const name = o.t('runDetail.clipDeathName', { player: death.player, title: o.detail().title });
    const cloudId = o.cloudId();
    if (cloudId) {
      try {
        const rec = cloud.byId.get(cloudId);
        await cloudClip(cloudId, start, end, name, typeof rec?.guild_id === 'number' ? rec.guild_id : null, false);
        void session.refreshUser();
        void useDiskStore().refreshLocal();
        toasts.push(o.t('runDetail.cloudClipQueued'), 'success');
        o.made();
      } catch (e) {
        toasts.push(cloudClipErrorText(e), 'error', 10_000);
      } finally {
        deathClipping.value = false;
      }
      return;
    }
    try {
      const made = String(await createClip<string>(id, name, start, end, null));
      await library.fetchRecordings();
      library.setFilter('clip');
      library.select(made);
      o.made();
    } catch (e) {
      reportActionError(e, 'runDetail.clipErrFailed');
    } finally {
      deathClipping.value = false;
    }
  }

  return { clipOpen, clipMode, deathClipping, wholeSecs, clipName, openClip, exportFull, clipDeath };
}
