// The updater: the last update check, a running install with its download
// progress, and the reactions to published releases and encounter databases.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import {
  checkUpdate,
  getEncounterDbInfo,
  getRecordingStatus,
  getSettings,
  installStable,
  installUpdate,
  listenEvent,
  reloadEncounterDb,
} from '../api';
import { i18n } from '../i18n';
import { installFailure } from '../lib/updates';
import { useToastStore } from './toast';

export interface UpdateInfo {
  available: boolean;
  current: string;
  latest: string;
  notes: string;
  latest_is_stable: boolean;
  stable_version: string | null;
  stable_notes: string | null;
  stable_is_downgrade: boolean;
  auto_blocked: boolean;
  // Why this copy cannot install any update; null: it can.
  install_blocked?: string | null;
}
interface EncounterDbInfo {
  schema_version: number;
}

export const useUpdaterStore = defineStore('updater', () => {
  const info = ref<UpdateInfo | null>(null);
  const installing = ref(false);
  const checking = ref(false);
  const downloadPct = ref<number | null>(null);
  const error = ref<string | null>(null);

  void listenEvent('update:progress', (p) => {
    if (p && typeof p.total === 'number' && p.total > 0) {
      downloadPct.value = Math.round((p.downloaded / p.total) * 100);
    }
  }).catch(() => {});

  async function runInstall(call: () => Promise<unknown>): Promise<void> {
    if (installing.value) return;
    installing.value = true;
    downloadPct.value = 0;
    error.value = null;
    try {
      await call();
    } catch (e) {
      const failure = installFailure(e);
      error.value = 'key' in failure ? i18n().global.t(failure.key) : failure.text;
      installing.value = false;
      downloadPct.value = null;
    }
  }
  const install = (auto = false) => runInstall(() => installUpdate(auto));
  const returnToStable = () => runInstall(() => installStable());

  // What the check found, for a caller that shows it: "busy" when one was
  // already running, "failed" when the update server could not be asked.
  async function check(startup = false): Promise<'found' | 'none' | 'failed' | 'busy'> {
    if (checking.value) return 'busy';
    checking.value = true;
    let outcome: 'found' | 'none' | 'failed' = 'failed';
    try {
      const answer = await checkUpdate<UpdateInfo>();
      info.value = answer;
      outcome = answer.available ? 'found' : 'none';
      if (answer.available && startup && answer.latest_is_stable && !answer.install_blocked) {
        const settings = await getSettings<{ auto_update?: boolean }>();
        const recording = await getRecordingStatus<boolean>().catch(() => false);
        if (settings.auto_update && !recording) await install(true);
      }
    } catch {
      // a failed check leaves the last answer
    } finally {
      checking.value = false;
    }
    return outcome;
  }
  const onReleasePublished = () => check(false);

  async function onEncounterDbPublished(): Promise<void> {
    const before = await getEncounterDbInfo<EncounterDbInfo | null>().catch(() => null);
    let after: EncounterDbInfo;
    try {
      after = await reloadEncounterDb<EncounterDbInfo>(false);
    } catch {
      return;
    }
    window.dispatchEvent(new CustomEvent('encounter-db-updated', { detail: after }));
    if (!before || after.schema_version > before.schema_version) {
      const v = after.schema_version;
      useToastStore().push(
        i18n().global.t('settings.integrations.encounterDbUpdatedToast', { v }),
        'success',
      );
    }
  }

  return {
    info,
    installing,
    checking,
    downloadPct,
    error,
    check,
    install,
    returnToStable,
    onReleasePublished,
    onEncounterDbPublished,
  };
});
