// The shown run's cloud side for the run detail: its upload state and the
// upload button's texts, the linked cloud record and its library, sharing,
// moving it to another library, and the search for its external log report.
import { computed, ref, type Ref } from 'vue';
import { findWclLink, openUrl } from '../api';
import { matchApiError } from '../api/errors';
import { i18n } from '../i18n';
import { refusalText } from '../lib/ruleLabels';
import { shareable } from '../lib/share';
import type { RunEntry } from '../lib/library/runs';
import { useCloudLibraryStore, type Recording } from '../stores/cloudLibrary';
import { useLibraryStore } from '../stores/library';
import { useSessionStore } from '../stores/session';
import { useUploadQueueStore, type UploadStatus } from '../features/uploads/uploadQueue';

export type RunUploadState = UploadStatus | 'idle';
const BUSY: readonly string[] = ['queued', 'held', 'preparing', 'uploading', 'finalizing'];

// The text of a failed external-log search.
export function wclErrorText(error: unknown): string {
  const t = i18n().global.t;
  const login = () => t('runDetail.wclNeedsLogin');
  return (
    matchApiError<string>(error, {
      not_logged_in: login,
      unauthenticated: login,
      transient: () => t('runDetail.wclTransient'),
      default: () => t('runDetail.wclFailed'),
    }) ?? String(error).replace(/^Error: /, '')
  );
}

// The character the external-log search asks for: the user's perspective's
// character when the roster has its realm, else anyone with a realm.
export function wclCharacter(run: RunEntry): { name: string; realm: string } | null {
  const roster = run.detail.roster.filter((m) => typeof m.realm === 'string' && m.realm !== '');
  const mine = run.perspectives.find((p) => p.isMe)?.character;
  const hit = (mine ? roster.find((m) => m.name === mine) : undefined) ?? roster[0];
  return hit ? { name: hit.name, realm: String(hit.realm) } : null;
}

export function useRunCloud(run: Ref<RunEntry>) {
  const t = i18n().global.t;
  const session = useSessionStore();
  const cloud = useCloudLibraryStore();
  const library = useLibraryStore();
  const uploads = useUploadQueueStore();
  const me = computed(() => session.user?.id ?? null);
  const signedIn = computed(() => session.authState === 'ok' && !!session.user);

  // The linked cloud record: from the own list, replaced by its detail once fetched.
  const linkedId = computed(() => run.value.detail.cloudRecordId);
  const linked = computed<Recording | null>(() => {
    const id = linkedId.value;
    if (!id) return null;
    return cloud.detailCache.get(id) ?? cloud.byId.get(id) ?? cloud.shared.find((r) => r.id === id) ?? null;
  });
  const own = computed(() => !!linked.value && me.value !== null && linked.value.user_id === me.value);
  const canShare = computed(() => shareable(linked.value, me.value));

  const entry = computed(() => (run.value.source === 'local' ? uploads.queue.find((e) => e.id === run.value.id) ?? null : null));
  const state = computed<RunUploadState>(() => entry.value?.status ?? (linkedId.value ? 'done' : 'idle'));
  const busy = computed(() => BUSY.includes(state.value));
  // A guild's upload rules refused the recording (while not queued and not linked).
  const ruleNote = computed(() => {
    if (entry.value || linkedId.value) return '';
    const blocked = uploads.ruleBlocked.get(run.value.id);
    if (!blocked) return '';
    const guild = session.user?.guilds?.find((g) => g.id === blocked.guildId);
    return `${t('uploadRules.blocked')}: ${refusalText(blocked.refusal, { guildName: guild?.name })}`;
  });
  const tooltip = computed(() => {
    const s = state.value;
    if (s === 'idle') {
      if (ruleNote.value) return ruleNote.value;
      return signedIn.value ? t('runDetail.upload') : t('runDetail.uploadNoToken');
    }
    if (s === 'queued' || s === 'held' || s === 'preparing') return t('runDetail.uploadCancel');
    if (s === 'uploading') return `${t('runDetail.uploadCancel')} (${entry.value?.pct ?? 0}%)`;
    if (s === 'finalizing') return t('uploads.finalizing');
    if (s === 'done') return t('runDetail.uploadDone');
    if (s === 'error') return entry.value?.error || t('runDetail.uploadError', { error: '' }).replace(/:\s*$/, '');
    return t('runDetail.upload');
  });
  const libraryLabel = computed(() => {
    const rec = linked.value;
    if (!rec) return t('runDetail.uploadedLabel');
    if (typeof rec.guild_id !== 'number') return t('runDetail.uploadedPersonal');
    return session.user?.guilds?.find((g) => g.id === rec.guild_id)?.name || t('uploads.visGuild');
  });
  const defaultGuild = computed<number | null>(() => {
    const g = linked.value?.guild_id;
    return typeof g === 'number' ? g : session.user?.guilds?.[0]?.id ?? null;
  });

  // ---- external log ----
  const wclFound = ref<string | null>(null);
  const wclBusy = ref(false);
  const wclMessage = ref('');
  let wclTimer: ReturnType<typeof setTimeout> | null = null;
  const wclUrl = computed(() => run.value.detail.wclUrl || wclFound.value);
  const wclOffered = computed(() => (run.value.mode === 'raid' && (run.value.detail.encounterId ?? 0) > 0) || run.value.mode === 'mplus');
  function say(text: string): void {
    wclMessage.value = text;
    if (wclTimer) clearTimeout(wclTimer);
    wclTimer = setTimeout(() => (wclMessage.value = ''), 5000);
  }
  async function searchWcl(): Promise<void> {
    if (wclBusy.value) return;
    if (wclUrl.value) {
      await openUrl(wclUrl.value).catch(() => {});
      return;
    }
    const who = wclCharacter(run.value);
    if (!who) return say(t('runDetail.wclNoRealm'));
    wclBusy.value = true;
    try {
      const r = run.value;
      const found = await findWclLink<string | null>(
        r.id,
        who.name,
        who.realm,
        library.region,
        r.mode === 'mplus' ? 0 : r.detail.encounterId ?? 0,
        r.detail.startedAt,
      );
      if (typeof found === 'string' && found) {
        wclFound.value = found;
        await openUrl(found).catch(() => {});
      } else say(t('runDetail.wclNoReport'));
    } catch (error) {
      say(wclErrorText(error));
    } finally {
      wclBusy.value = false;
    }
  }
  function resetWcl(): void {
    wclFound.value = null;
    wclMessage.value = '';
    if (wclTimer) clearTimeout(wclTimer);
    wclTimer = null;
  }

  return {
    signedIn,
    linked,
    own,
    canShare,
    entry,
    state,
    busy,
    ruleNote,
    tooltip,
    libraryLabel,
    defaultGuild,
    wclUrl,
    wclBusy,
    wclMessage,
    wclOffered,
    searchWcl,
    resetWcl,
  };
}
