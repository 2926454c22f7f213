// Locking and deleting recordings, shared by the pull list, the context menu
// and the run detail. Each caller holds its own delete request.
import { reactive } from 'vue';
import { setPermanent } from '../../api';
import { i18n } from '../../i18n';
import { formatBytes } from '../format';
import { useCloudLibraryStore, type Recording } from '../../stores/cloudLibrary';
import { useLibraryStore } from '../../stores/library';
import { useSessionStore } from '../../stores/session';
import { useToastStore } from '../../stores/toast';
import type { RunEntry } from './runs';

export interface PovGroup {
  key: string;
  character: string;
  cls: string;
  isMe: boolean;
  ids: string[];
}
export interface DeleteRequest {
  open: boolean;
  deleting: boolean;
  progress: { done: number; total: number } | null;
  runs: RunEntry[];
  // deletable: the runs with a part that can go (the dialog's title counts them).
  counts: { local: number; foreign: number; locked: number; deletable: number };
  povGroups: PovGroup[];
  excluded: Set<string>;
  chosenCloudIds: string[];
}

// Size of a file: GB and MB with one decimal, whole KB, else bytes.
export { formatBytes as sizeText } from '../format';

// Locking keeps a recording from cleanup: the local "permanent" flag and the
// cloud record's lock, where the user may set it.
export function useLocking() {
  const library = useLibraryStore();
  const cloud = useCloudLibraryStore();
  const session = useSessionStore();
  function lockableCloud(r: RunEntry): Recording | null {
    const id = r.detail.cloudRecordId;
    const rec = id ? cloud.byId.get(id) ?? null : null;
    return rec && session.canLock(rec) ? rec : null;
  }
  const canLock = (r: RunEntry): boolean => r.source === 'local' || lockableCloud(r) !== null;
  function isLocked(r: RunEntry): boolean {
    const flags: boolean[] = [];
    if (r.source === 'local') flags.push(r.permanent);
    const rec = lockableCloud(r);
    if (rec) flags.push(rec.locked === true);
    return flags.length > 0 && flags.every(Boolean);
  }
  // Changes every flag that differs; returns the number of failures.
  async function setLocked(runs: RunEntry[], on: boolean): Promise<number> {
    let failed = 0;
    for (const r of runs) {
      if (r.source === 'local' && r.permanent !== on) {
        try {
          await setPermanent(r.id, on);
        } catch {
          failed++;
        }
      }
      const rec = lockableCloud(r);
      if (rec && (rec.locked === true) !== on) {
        try {
          await cloud.setLocked(rec.id, on);
        } catch {
          failed++;
        }
      }
    }
    await library.fetchRecordings({ fresh: true });
    return failed;
  }
  return { canLock, isLocked, setLocked, lockableCloud };
}

export function useDeleting(onDone?: () => void) {
  const library = useLibraryStore();
  const cloud = useCloudLibraryStore();
  const session = useSessionStore();
  // Cloud records of a run (linked and perspectives) that the user may lock and that are locked.
  function lockedCloudCount(r: RunEntry): number {
    const ids = new Set([r.detail.cloudRecordId, ...r.perspectives.filter((p) => !p.isLocal).map((p) => p.id)]);
    let n = 0;
    for (const id of ids) {
      const rec = id ? cloud.byId.get(id) : undefined;
      if (rec && session.canLock(rec) && rec.locked === true) n++;
    }
    return n;
  }
  const del = reactive<DeleteRequest>({
    open: false,
    deleting: false,
    progress: null,
    runs: [],
    counts: { local: 0, foreign: 0, locked: 0, deletable: 0 },
    povGroups: [],
    excluded: new Set(),
    chosenCloudIds: [],
  });

  const canDelete = (runs: RunEntry[]): boolean =>
    runs.some((r) => library.localDeletable(r) || library.deletableCloudIds(r).length > 0);

  function chosen(): string[] {
    return del.povGroups.filter((g) => !del.excluded.has(g.key)).flatMap((g) => g.ids);
  }

  function start(runs: RunEntry[]): boolean {
    const counts = { local: 0, foreign: 0, locked: 0, deletable: 0 };
    const groups = new Map<string, PovGroup>();
    for (const r of runs) {
      if (library.localDeletable(r)) counts.local++;
      if (r.source === 'local' && r.permanent) counts.locked++;
      counts.locked += lockedCloudCount(r);
      const cloudIds = library.deletableCloudIds(r);
      if (library.localDeletable(r) || cloudIds.length) counts.deletable++;
      if (!cloudIds.length && r.detail.cloudRecordId) counts.foreign++;
      for (const id of cloudIds) {
        const p = r.perspectives.find((x) => x.id === id);
        const me = !p || p.isMe;
        const key = me ? ':me' : p.character || '?';
        const g = groups.get(key) ?? { key, character: me ? '' : p!.character, cls: p?.cls ?? '', isMe: me, ids: [] };
        g.ids.push(id);
        groups.set(key, g);
      }
    }
    if (!counts.local && !groups.size && !counts.locked) return false;
    Object.assign(del, {
      open: true,
      deleting: false,
      progress: null,
      runs,
      counts,
      povGroups: [...groups.values()].sort((a, b) => (a.isMe === b.isMe ? a.character.localeCompare(b.character) : a.isMe ? -1 : 1)),
      excluded: new Set(),
    });
    del.chosenCloudIds = chosen();
    return true;
  }

  function togglePov(key: string): void {
    const next = new Set(del.excluded);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    del.excluded = next;
    del.chosenCloudIds = chosen();
  }

  async function confirm(mode: 'all' | 'local' | 'cloud'): Promise<boolean> {
    if (del.deleting) return false;
    del.deleting = true;
    try {
      const res = await library.deleteRuns(del.runs, mode, del.chosenCloudIds, (done, total) => {
        del.progress = { done, total };
      });
      del.open = false;
      onDone?.();
      const t = i18n().global.t;
      if (res.failed > 0) {
        useToastStore().push(t('tries.deleteFailed', { n: res.failed }), 'error', 6000);
      }
      if (res.kept.length > 0) {
        useToastStore().push(t('tries.deleteKept', { n: res.kept.length, paths: res.kept.join(', ') }, res.kept.length), 'error', 15_000);
      }
      if (res.freedBytes > 0) useToastStore().push(t('tries.deleteFreed', { size: formatBytes(res.freedBytes) }), 'success');
      return true;
    } catch (e) {
      console.warn('[delete]', e);
      useToastStore().push(i18n().global.t('errors.deleteMany'), 'error', 6000);
      return false;
    } finally {
      del.deleting = false;
    }
  }

  function cancel(): void {
    if (!del.deleting) del.open = false;
  }

  return { del, canDelete, start, togglePov, confirm, cancel };
}
