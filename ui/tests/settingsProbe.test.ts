import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { encounterDb, loadEncounterDb, reloadEncounterDbInfo } from '../src/settings/encounterDb';
import { reportProbe } from '../src/settings/probe';
import { useToastStore } from '../src/stores/toast';
import { setLanguage } from '../src/i18n';
import { fakeBridge } from './support/fakeBridge';

beforeEach(() => {
  setActivePinia(createPinia());
  setLanguage('en');
  Object.assign(encounterDb, { info: null, reloading: false, status: 'idle', error: null });
});

describe('settings failure report', () => {
  it.each([
    ['a text', 'backend: not implemented: x', 'backend: not implemented: x'],
    ['an error', new Error('disk gone'), 'disk gone'],
    ['nothing', undefined, 'unknown error'],
    ['an empty record', {}, 'unknown error'],
  ])('logs %s and toasts when asked', async (_n, error, text) => {
    const bridge = fakeBridge({ ui_log: () => null });
    reportProbe('encoders', error, true);
    reportProbe('disk', error, false);
    await Promise.resolve();
    expect(bridge.named('ui_log').map((c) => c.args.line)).toEqual([
      `[settings] encoders failed: ${text}`,
      `[settings] disk failed: ${text}`,
    ]);
    expect(useToastStore().toasts.map((t) => t.message)).toEqual([`The list of encoders could not be loaded: ${text}`]);
  });
});

describe('boss database', () => {
  const info = (v: number, fetched?: boolean) => ({ url: 'https://db.example/x', schema_version: v, encounter_count: 3, fetched });
  it.each([
    [false, 4, true, 'updated'],
    [false, 3, true, 'upToDate'],
    [false, 3, undefined, 'upToDate'],
    // The service could not be asked: the held version is no news either way.
    [false, 3, false, 'unreachable'],
    [true, 3, true, 'forced'],
  ])('a reload (force %s) to version %d (fetched %s) is %s', async (force, next, fetched, status) => {
    fakeBridge({ get_encounter_db_info: () => info(3), reload_encounter_db: () => info(next, fetched), ui_log: () => null });
    await loadEncounterDb();
    await reloadEncounterDbInfo(force);
    expect(encounterDb.status).toBe(status);
    expect(encounterDb.info?.schema_version).toBe(next);
    expect(encounterDb.reloading).toBe(false);
  });
  it('a failed reload keeps the old information and toasts; a failed load only logs', async () => {
    fakeBridge({ get_encounter_db_info: () => info(3), ui_log: () => null });
    await loadEncounterDb();
    encounterDb.status = 'upToDate';
    await reloadEncounterDbInfo(false);
    expect(encounterDb.info?.schema_version).toBe(3);
    expect(encounterDb.status).toBe('idle');
    expect(useToastStore().toasts).toHaveLength(1);
    fakeBridge({ ui_log: () => null });
    encounterDb.info = null;
    await loadEncounterDb();
    expect(encounterDb.error).toBe('backend: not implemented: get_encounter_db_info');
    expect(useToastStore().toasts).toHaveLength(1);
  });
});
