// The encounter-database information shared by the settings views.
import { reactive } from 'vue';
import { getEncounterDbInfo, reloadEncounterDb } from '../api';
import { probeMessage, reportProbe } from './probe';

// A raid of the database as the back end gives it: its bosses are encounter ids in pull order.
export interface EncounterRaid {
  id: number;
  name?: string | null;
  encounter_ids?: number[];
}
export interface EncounterDbInfo {
  url?: string | null;
  schema_version: number;
  encounter_count: number;
  generated_at?: string | null;
  current_raids?: EncounterRaid[];
  // Only in a reload's answer: false when the service could not be asked and
  // the answer is the database held before.
  fetched?: boolean;
}
export type EncounterDbStatus = 'idle' | 'upToDate' | 'updated' | 'forced' | 'unreachable';

export const encounterDb = reactive({
  info: null as EncounterDbInfo | null,
  reloading: false,
  status: 'idle' as EncounterDbStatus,
  // the text of the last failed load, until one succeeds
  error: null as string | null,
});

export async function loadEncounterDb(): Promise<void> {
  try {
    encounterDb.info = await getEncounterDbInfo<EncounterDbInfo>();
    encounterDb.error = null;
  } catch (e) {
    encounterDb.error = probeMessage(e);
    reportProbe('encounterDb', e, false);
  }
}

// What a reload found: a forced one loaded again; an unforced one updated,
// found nothing newer, or could not ask the service.
export function reloadStatus(force: boolean, before: number, info: EncounterDbInfo | null): EncounterDbStatus {
  if (force) return 'forced';
  if (info?.fetched === false) return 'unreachable';
  return (info?.schema_version ?? 0) > before ? 'updated' : 'upToDate';
}

export async function reloadEncounterDbInfo(force: boolean): Promise<void> {
  encounterDb.reloading = true;
  try {
    const before = encounterDb.info?.schema_version ?? 0;
    const info = await reloadEncounterDb<EncounterDbInfo>(force);
    encounterDb.info = info;
    encounterDb.status = reloadStatus(force, before, info);
  } catch (e) {
    // A failed reload found nothing: no earlier result may stand for it.
    encounterDb.status = 'idle';
    reportProbe('encounterDbReload', e, true);
  } finally {
    encounterDb.reloading = false;
  }
}
