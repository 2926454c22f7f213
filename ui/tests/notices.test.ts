import { describe, expect, it } from 'vitest';
import { onSomeMonitor, savedReplayBounds } from '../src/api/replayWindow';
import { advancedLoggingNotice, storageCleanedNotice } from '../src/lib/notices';

describe('advanced logging notices', () => {
  it('announces each change of state once', () => {
    let warned = false;
    const shown: string[] = [];
    for (const v of [false, false, true, true, null, false]) {
      const r = advancedLoggingNotice(warned, v);
      warned = r.warned;
      if (r.notice) shown.push(r.notice.key);
    }
    expect(shown).toEqual(['advLive.off', 'advLive.on', 'advLive.off']);
  });
});

describe('storage cleaned notices', () => {
  it.each([
    [{ deleted: 0, minFreeGb: 20, freeSpaceUnreachable: false }, null],
    [{ deleted: 5, minFreeGb: 20, freeSpaceUnreachable: true }, 'app.disk.cleanupImpossible'],
    [{ deleted: 1, minFreeGb: 20, freeSpaceUnreachable: false }, 'app.disk.cleanedOne'],
    [{ deleted: 3, minFreeGb: 20, freeSpaceUnreachable: false }, 'app.disk.cleanedMany'],
  ])('%j', (payload, key) => {
    expect(storageCleanedNotice(payload, '2 GB')?.key ?? null).toBe(key);
  });
});

describe('replay window bounds', () => {
  it('ignores saved bounds that are too small or unreadable', () => {
    const fallback = { x: null, y: null, width: 1100, height: 760 };
    expect(savedReplayBounds(JSON.stringify({ x: 5, y: 5, width: 150, height: 900 }))).toEqual(fallback);
    expect(savedReplayBounds('{broken')).toEqual(fallback);
    expect(savedReplayBounds(null)).toEqual(fallback);
    expect(savedReplayBounds(JSON.stringify({ x: 10, y: 20, width: 900, height: 600 }))).toEqual({
      x: 10,
      y: 20,
      width: 900,
      height: 600,
    });
  });

  it('keeps a position only when it lies on an attached monitor', () => {
    const monitors = [
      { position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 },
      { position: { x: 1920, y: 0 }, size: { width: 1280, height: 1024 } },
    ];
    expect(onSomeMonitor(100, 100, monitors)).toBe(true);
    expect(onSomeMonitor(2000, 500, monitors)).toBe(true);
    expect(onSomeMonitor(3300, 100, monitors)).toBe(false);
    expect(onSomeMonitor(-500, 100, monitors)).toBe(false);
  });
});
