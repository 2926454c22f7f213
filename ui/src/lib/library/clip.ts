// The sound choice and file name of a clip or an export.

export interface SoundRow {
  label: string;
  path: string;
  enabled: boolean;
  volume: number; // percent
}

// The video's own sound {path null} when on, then every enabled track; volumes as factors.
export function soundChoice(videoOn: boolean, videoPercent: number, rows: SoundRow[]): { path: string | null; volume: number }[] {
  const out: { path: string | null; volume: number }[] = [];
  if (videoOn) out.push({ path: null, volume: videoPercent / 100 });
  for (const r of rows) if (r.enabled) out.push({ path: r.path, volume: r.volume / 100 });
  return out;
}

// A file name for the export: characters a file name cannot hold become "_".
export function clipFileName(name: string): string {
  return `${name.replace(/[\\/:*?"<>|]/g, '_')}.mp4`;
}

// The remix: one entry per track, 0 for tracks left out.
export interface MixRow {
  path: string;
  on: boolean;
  vol: number; // factor 0..2
  start: number; // the factor read
}
export const effectiveVolume = (r: MixRow): number => (r.on ? r.vol : 0);
export const mixChanged = (rows: MixRow[]): boolean => rows.some((r) => Math.abs(effectiveVolume(r) - r.start) > 0.001);
// Element volumes without an audio graph: scaled down by the loudest above 1.
export function elementVolumes(rows: MixRow[]): number[] {
  const vols = rows.map(effectiveVolume);
  const max = Math.max(0, ...vols);
  return vols.map((v) => Math.min(1, max > 1 ? v / max : v));
}
