// Replay display settings: one reactive record per window, kept in local storage.
import { reactive, watch } from 'vue';

export interface ReplaySettings {
  names: 'off' | 'selected' | 'players' | 'all';
  trailS: number;
  fullPath: boolean;
  facing: 'off' | 'players' | 'all';
  viewCone: number;
  npcs: 'all' | 'bosses' | 'none';
  hideDeadAdds: boolean;
  vitals: { for: 'all' | 'bosses' | 'adds' | 'off'; hp: boolean; shield: boolean; values: 'off' | 'pct' | 'abs' | 'both' };
  casts: 'bosses' | 'all' | 'off';
  unitSize: number;
  mapDim: number;
  follow: boolean;
  showMechanics: boolean;
  raidFrames: boolean;
  hiddenMechanics: string[];
  logKinds: { death: boolean; mechanic: boolean; cast: boolean };
}

const KEY = 'replay.settings';

export function defaultReplaySettings(): ReplaySettings {
  return {
    names: 'selected',
    trailS: 4,
    fullPath: false,
    facing: 'players',
    viewCone: 60,
    npcs: 'all',
    hideDeadAdds: true,
    vitals: { for: 'all', hp: true, shield: true, values: 'pct' },
    casts: 'bosses',
    unitSize: 1,
    mapDim: 0.55,
    follow: false,
    showMechanics: true,
    raidFrames: true,
    hiddenMechanics: [],
    logKinds: { death: true, mechanic: true, cast: true },
  };
}

// The defaults overlaid with a stored text; nested records key by key.
export function parseReplaySettings(text: string | null): ReplaySettings {
  const d = defaultReplaySettings();
  let v: unknown = null;
  try {
    v = text ? JSON.parse(text) : null;
  } catch {
    return d;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return d;
  const o = v as Record<string, unknown>;
  const out = { ...d, ...o } as ReplaySettings;
  const sub = (x: unknown) => (x && typeof x === 'object' && !Array.isArray(x) ? x : {});
  out.vitals = { ...d.vitals, ...sub(o.vitals) };
  out.logKinds = { ...d.logKinds, ...sub(o.logKinds) };
  if (!Array.isArray(out.hiddenMechanics)) out.hiddenMechanics = [];
  return out;
}

function read(): string | null {
  try {
    return localStorage.getItem(KEY);
  } catch {
    return null;
  }
}

export const replaySettings = reactive<ReplaySettings>(parseReplaySettings(read()));

watch(
  replaySettings,
  (s) => {
    try {
      localStorage.setItem(KEY, JSON.stringify(s));
    } catch {
      // storage full or off: the settings stay for this window only
    }
  },
  { deep: true },
);

export function resetReplaySettings(): void {
  Object.assign(replaySettings, defaultReplaySettings());
}
