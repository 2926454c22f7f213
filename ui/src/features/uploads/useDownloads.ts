// The shared download actions: what may be downloaded, asking where other
// members' recordings go, queueing them, and downloading all of one's own.
import { computed, ref } from 'vue';
import { diskStatus, pickVideoSaveFolder, pickVideoSavePath } from '../../api/commands';
import { i18n } from '../../i18n';
import { formatBytes } from '../../lib/format';
import { defaultSaveFolder, defaultSavePath } from '../../lib/library/typedSave';
import { reportActionError } from '../../lib/report';
import { isNoFileDialog } from '../../settings/logic';
import type { RunEntry } from '../../lib/library/runs';
import { useCloudLibraryStore, type Recording } from '../../stores/cloudLibrary';
import { useDialogsStore } from '../../stores/dialogs';
import { useDownloadQueueStore } from './downloadQueue';
import { useLibraryStore } from '../../stores/library';
import { useSessionStore } from '../../stores/session';
import { useToastStore } from '../../stores/toast';

// The longest name before ".mp4", in UTF-8 bytes: a folder entry takes 255,
// and the download's part file and a " (n)" beside a taken name need room.
const MAX_NAME_BYTES = 200;

// `text` cut by whole characters to at most `max` UTF-8 bytes.
function cutToBytes(text: string, max: number): string {
  const encoder = new TextEncoder();
  let out = '';
  let bytes = 0;
  for (const ch of text) {
    bytes += encoder.encode(ch).length;
    if (bytes > max) break;
    out += ch;
  }
  return out;
}

// "uploader - title.mp4" with the characters Windows refuses and control
// characters replaced by "_", cut to a length every folder takes.
export function defaultFileName(rec: { id: string; title?: unknown; uploader_name?: unknown }): string {
  const parts = [rec.uploader_name, rec.title].map((x) => (typeof x === 'string' ? x : '')).filter((x) => x.trim() !== '');
  const joined = (parts.length ? parts.join(' - ') : rec.id)
    .replace(/[\\/:*?"<>|]+/g, '_')
    .replace(/[\u0000-\u001f\u007f-\u009f]+/g, '_')
    .trim();
  return `${cutToBytes(joined, MAX_NAME_BYTES).trim()}.mp4`;
}

// The file `name` in the folder `folder`, joined with "/" (the separator of
// this system); null for a name that would leave the folder.
export function joinSavePath(folder: string, name: string): string | null {
  if (!name || name === '.' || name === '..' || /[\\/\0]/.test(name)) return null;
  const dir = folder.replace(/\/+$/, '');
  return `${dir}/${name}`;
}

// One row of the perspective chooser.
export interface PovChoice {
  id: string;
  character: string;
  cls: string;
  isMe: boolean;
  count?: number;
}

// The chooser's rows for a run's downloadable recordings: the user's own
// first, then by character.
export function povChoices(run: Pick<RunEntry, 'perspectives'>, recs: Recording[], myId: number | null | undefined): PovChoice[] {
  const rows = recs.map((r) => {
    const p = run.perspectives.find((x) => x.id === String(r.id));
    const isMe = myId != null && r.user_id === myId;
    return {
      id: String(r.id),
      character: p?.character || (typeof r.uploader_name === 'string' ? r.uploader_name : ''),
      cls: p?.cls || (typeof r.recorder_class === 'string' ? r.recorder_class : ''),
      isMe,
    };
  });
  return rows.sort((a, b) => Number(b.isMe) - Number(a.isMe) || a.character.localeCompare(b.character));
}

// The selected rows add up to this many pulls (a row counts its count, default 1).
export const povPullCount = (povs: PovChoice[], selected: Set<string>) =>
  povs.filter((p) => selected.has(p.id)).reduce((n, p) => n + (p.count ?? 1), 0);

export function useDownloads() {
  const session = useSessionStore();
  const queue = useDownloadQueueStore();
  const library = useLibraryStore();
  const t = i18n().global.t;

  const localCloudIds = computed(
    () => new Set(library.raw.filter((r) => r.cloud_record_id != null && r.file_path).map((r) => String(r.cloud_record_id))),
  );
  const isQueued = (id: string) => {
    const e = queue.find(id);
    return !!e && e.status !== 'error' && e.status !== 'done';
  };
  const isOwn = (rec: Recording) => rec.user_id === session.user?.id;
  function canDownload(rec: Recording | null | undefined): boolean {
    const u = session.user;
    if (!rec || rec.status !== 'ready' || !u) return false;
    if (isOwn(rec)) return !localCloudIds.value.has(String(rec.id));
    const g = (u.guilds ?? []).find((x) => x.id === rec.guild_id);
    return !!g?.members_can_download;
  }
  // The cloud recordings of a pull row that can be fetched now.
  function downloadableOf(run: RunEntry): Recording[] {
    const cloud = useCloudLibraryStore();
    const ids = run.perspectives.filter((p) => !p.isLocal).map((p) => p.id);
    const own = run.source === 'cloud' ? run.id : run.detail.cloudRecordId;
    if (!run.detail.filePath && own) ids.push(own);
    const out: Recording[] = [];
    for (const id of new Set(ids)) {
      const rec = cloud.byId.get(id);
      if (rec && canDownload(rec) && !isQueued(id)) out.push(rec);
    }
    return out;
  }
  const actionLabel = (rec: Recording) => t(isOwn(rec) ? 'downloads.action' : 'downloads.actionSave');

  // Where a file goes: the save dialog, or where the system has none, the
  // typed path (checked by the back end as the download will check it).
  async function askSavePath(name: string): Promise<string | null> {
    const title = t('dialogs.saveVideo');
    try {
      return await pickVideoSavePath<string | null>(name, title);
    } catch (error) {
      if (!isNoFileDialog(error)) throw error;
    }
    return useDialogsStore().askTypedPath({
      title,
      initial: await defaultSavePath(name),
      folder: false,
      submit: (path) => pickVideoSavePath<string>(name, title, path),
    });
  }
  async function askSaveFolder(): Promise<string | null> {
    const title = t('dialogs.videoFolder');
    try {
      return await pickVideoSaveFolder<string | null>(title);
    } catch (error) {
      if (!isNoFileDialog(error)) throw error;
    }
    return useDialogsStore().askTypedPath({
      title,
      initial: await defaultSaveFolder(),
      folder: true,
      submit: (path) => pickVideoSaveFolder<string>(title, path),
    });
  }

  async function download(recordings: Recording[]): Promise<void> {
    const wanted = recordings.filter((r) => canDownload(r) && !isQueued(String(r.id)));
    if (!wanted.length) return;
    const own = wanted.filter(isOwn);
    const foreign = wanted.filter((r) => !isOwn(r));
    const saveTo: Record<string, string> = {};
    try {
      if (foreign.length === 1) {
        const path = await askSavePath(defaultFileName(foreign[0]));
        if (path) saveTo[foreign[0].id] = path;
      } else if (foreign.length > 1) {
        const folder = await askSaveFolder();
        if (folder) {
          for (const r of foreign) {
            const path = joinSavePath(folder, defaultFileName(r));
            if (path) saveTo[r.id] = path;
          }
        }
      }
    } catch (error) {
      // the other members' recordings stay out; one's own still download
      reportActionError(error, 'downloads.saveFailed');
    }
    const items = [...own, ...foreign.filter((r) => saveTo[r.id])].map((r) => ({
      id: String(r.id),
      title: typeof r.title === 'string' ? r.title : '',
      size_bytes: typeof r.size_bytes === 'number' ? r.size_bytes : null,
    }));
    if (!items.length) return;
    queue.enqueue(items, saveTo);
    const toast = useToastStore();
    if (items.length === 1) toast.push(t('downloads.queuedOne', { title: items[0].title }), 'info');
    else toast.push(t('downloads.queuedMany', { n: items.length }), 'info');
  }

  // ---- all of one's own recordings that are only in the cloud ----
  const searching = ref(false);
  const allOwn = ref<{ recs: Recording[]; total: number; free: number | null } | null>(null);
  async function prepareAllOwn(): Promise<void> {
    if (searching.value) return;
    searching.value = true;
    try {
      const recs = await queue.ownMissing<Recording>(localCloudIds.value);
      if (!recs.length) {
        useToastStore().push(t('downloads.allOwnNone'), 'info');
        return;
      }
      const total = recs.reduce((n, r) => n + (typeof r.size_bytes === 'number' ? r.size_bytes : 0), 0);
      const status = await diskStatus<{ free_bytes?: unknown } | null>(false).catch(() => null);
      const free = typeof status?.free_bytes === 'number' ? status.free_bytes : null;
      allOwn.value = { recs, total, free };
    } catch (error) {
      reportActionError(error, 'downloads.listFailed');
    } finally {
      searching.value = false;
    }
  }
  const allOwnFits = computed(() => !allOwn.value || allOwn.value.free === null || allOwn.value.free >= allOwn.value.total);
  const allOwnMessage = computed(() => {
    const plan = allOwn.value;
    if (!plan) return '';
    const size = formatBytes(plan.total);
    if (plan.free === null) return t('downloads.allOwnFreeUnknown', { size });
    const free = formatBytes(plan.free);
    return t(allOwnFits.value ? 'downloads.allOwnMessage' : 'downloads.allOwnNoSpace', { size, free });
  });
  async function confirmAllOwn(): Promise<void> {
    const plan = allOwn.value;
    const fits = allOwnFits.value;
    allOwn.value = null;
    if (plan && fits) await download(plan.recs);
  }
  const cancelAllOwn = () => (allOwn.value = null);

  return {
    localCloudIds,
    isQueued,
    canDownload,
    downloadableOf,
    actionLabel,
    download,
    searching,
    allOwn,
    allOwnFits,
    allOwnMessage,
    prepareAllOwn,
    confirmAllOwn,
    cancelAllOwn,
  };
}
