// Decisions of the main window frame on back-end notices, kept free of the view.

export interface Notice {
  key: string;
  kind: 'info' | 'success' | 'error';
  duration: number;
  args?: Record<string, unknown>;
}

// "advanced-logging": each change of state is announced once; null changes nothing.
export function advancedLoggingNotice(
  warned: boolean,
  on: boolean | null,
): { notice: Notice | null; warned: boolean } {
  if (on === null) return { notice: null, warned };
  let notice: Notice | null = null;
  if (on === false && !warned) notice = { key: 'advLive.off', kind: 'error', duration: 120_000 };
  if (on === true && warned) notice = { key: 'advLive.on', kind: 'success', duration: 8000 };
  return { notice, warned: !on };
}

// "storage-cleaned": only the cleanup-impossible toast when space cannot be reached.
export function storageCleanedNotice(
  p: { deleted: number; minFreeGb: number; freeSpaceUnreachable: boolean },
  freed: string,
): Notice | null {
  if (p.freeSpaceUnreachable) {
    return { key: 'app.disk.cleanupImpossible', kind: 'error', duration: 12_000, args: { min: p.minFreeGb } };
  }
  if (p.deleted <= 0) return null;
  if (p.deleted === 1) return { key: 'app.disk.cleanedOne', kind: 'info', duration: 12_000, args: { freed } };
  return { key: 'app.disk.cleanedMany', kind: 'info', duration: 12_000, args: { count: p.deleted, freed } };
}
