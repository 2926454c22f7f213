import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { useDiskStore } from '../src/stores/disk';
import { fakeBridge } from './support/fakeBridge';

beforeEach(() => setActivePinia(createPinia()));

describe('the disk warning', () => {
  // Each step: the drive's level after a poll, or a dismissal; then what the banner shows.
  it.each([
    ['a dismissed low warning stays hidden while low, returns when critical', ['low', 'dismiss', 'low', 'critical'], ['low', null, null, 'critical']],
    ['a dismissed critical warning stays hidden while critical', ['critical', 'dismiss', 'critical', 'low'], ['critical', null, null, null]],
    ['recovered space forgets the dismissal', ['low', 'dismiss', 'ok', 'low'], ['low', null, null, 'low']],
  ])('%s', async (_n, steps, shown) => {
    let level = 'ok';
    fakeBridge({ disk_status: () => ({ low: level !== 'ok', critical: level === 'critical', free_bytes: 1, min_free_gb: 10 }) });
    const disk = useDiskStore();
    const seen: (string | null)[] = [];
    for (const step of steps) {
      if (step === 'dismiss') disk.dismiss();
      else {
        level = step;
        await disk.pollDisk();
      }
      seen.push(disk.warn ? (disk.warn.critical ? 'critical' : 'low') : null);
    }
    expect(seen).toEqual(shown);
  });
});
